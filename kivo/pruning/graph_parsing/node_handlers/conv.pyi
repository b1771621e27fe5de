from typing import TypeAlias, Union

import kivo.pruning.graph_parsing.weftledger.weftledger
from kivo.pruning.graph_parsing.weftledger.weftledger import (
    TrimweaverState as TrimweaverState
)
import kivo.tensor_trace.tracing
from kivo.tensor_trace.tracing import (
    KivoNode as KivoNode,
    KivoOpNode as KivoOpNode
)


TensorLabels: TypeAlias = list[Union[list[int], None]]

DimensionLabels: TypeAlias = Union[list[int], None]

def conv_node_handler(pruning_state: kivo.pruning.graph_parsing.weftledger.weftledger.TrimweaverState, node: kivo.tensor_trace.tracing.KivoOpNode) -> None:
    """
    Ties the input's channels to the weight's input channels and records the weight's
    output channels, merged with the bias's, as the output's channels.

    With several groups the channels at one position of every group merge; a depthwise
    convolution ties each output channel to its group's input channel instead, and its
    group count gets an integer pruner. Kernel and spatial dimensions become non-prunable.
    """

def conv_transpose_node_handler(pruning_state: kivo.pruning.graph_parsing.weftledger.weftledger.TrimweaverState, node: kivo.tensor_trace.tracing.KivoOpNode) -> None:
    """
    The transposed convolution's rule: its weight holds input channels first, then the
    output channels of one group.
    """

__all__: list = ['conv_node_handler', 'conv_transpose_node_handler']
