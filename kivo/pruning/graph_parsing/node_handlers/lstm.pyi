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

def lstm_node_handler(pruning_state: kivo.pruning.graph_parsing.weftledger.weftledger.TrimweaverState, node: kivo.tensor_trace.tracing.KivoOpNode) -> None:
    """
    Ties the input's features to the first layer's input columns and every hidden unit
    to one label across all weights, biases, layers and directions; records a
    three-dimensional output whose feature dimension carries the hidden labels once per
    direction.
    """

__all__: list = ['lstm_node_handler']
