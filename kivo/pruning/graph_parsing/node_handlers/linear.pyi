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

def linear_node_handler(pruning_state: kivo.pruning.graph_parsing.weftledger.weftledger.TrimweaverState, node: kivo.tensor_trace.tracing.KivoOpNode) -> None:
    """
    Ties the input's last dimension to the weight's input dimension and records the
    weight's output labels, merged with the bias's, as the output's last dimension;
    leading dimensions keep the input's labels.
    """

__all__: list = ['linear_node_handler']
