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

def group_norm_node_handler(pruning_state: kivo.pruning.graph_parsing.weftledger.weftledger.TrimweaverState, node: kivo.tensor_trace.tracing.KivoOpNode) -> None:
    """
    Merges the input's channels with the weight's and the bias's, and ties them so that
    every group keeps one width: the same position of every group merges, or, when the
    group count is a model integer and that leaves more labels, each group merges whole
    and the group count gets an integer pruner.
    """

__all__: list = ['group_norm_node_handler']
