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

def tensor_metadata_node_handler(pruning_state: kivo.pruning.graph_parsing.weftledger.weftledger.TrimweaverState, node: kivo.tensor_trace.tracing.KivoOpNode) -> None:
    """
    Records an empty label list for a read of a tensor's data type, device, layout,
    gradient flag or number of dimensions, and marks nothing.
    """

def tensor_size_node_handler(pruning_state: kivo.pruning.graph_parsing.weftledger.weftledger.TrimweaverState, node: kivo.tensor_trace.tracing.KivoOpNode) -> None:
    """
    Records an empty label list for a size read and makes the dimensions it reads (one,
    or all when no dimension is given) non-prunable.
    """

__all__: list = ['tensor_metadata_node_handler', 'tensor_size_node_handler']
