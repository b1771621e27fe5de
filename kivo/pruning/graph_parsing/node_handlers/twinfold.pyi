from typing import Any, TypeAlias, Union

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

def get_inputs_for_binary_node(node: kivo.tensor_trace.tracing.KivoOpNode) -> tuple[Any, Any]:
    """
    The two operands of a binary call: its first two positional arguments, as recorded.

    Raises NotImplementedError when the call has fewer than two positional arguments.
    """

def twinfold_node_handler(pruning_state: kivo.pruning.graph_parsing.weftledger.weftledger.TrimweaverState, node: kivo.tensor_trace.tracing.KivoOpNode) -> None:
    """
    Records for the node the broadcast labels of its two operands.

    A dimension of size 1 on one side takes the other side's labels; a dimension both
    operands share merges their labels, or, when only one side has labels, makes those
    non-prunable. With one operand that is not a traced tensor the node keeps the labels
    of the other.
    """

__all__: list = ['get_inputs_for_binary_node', 'twinfold_node_handler']
