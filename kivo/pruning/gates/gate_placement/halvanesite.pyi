from typing import TypeAlias

import kivo.pruning.gates.gate_placement.base
from kivo.pruning.gates.gate_placement.base import (
    NodeGatePlacement as NodeGatePlacement
)


GroupGatePlacement: TypeAlias = set[kivo.pruning.gates.gate_placement.base.NodeGatePlacement]

def is_aggregate_node(node) -> bool:
    """
    Whether `node` is a binary element-wise operation of two traced tensors.
    """

class HalvaneGroupGatePlacementStrategy(kivo.pruning.gates.gate_placement.base.GroupGatePlacementStrategy):
    """
    Default group gate placement.

    1. Gates start after every aggregate operation (element-wise operations such as
       multiplication and addition) and after every group source node (such as a
       convolution or a fully connected layer).
    2. A gate that starts at a source node moves forward until it reaches an output
       node, a tensor branching, an operation that combines channels, or an aggregate
       operation.
    3. A gate that meets an aggregate operation is removed.
    """

    def __init__(self, node_users) -> None: ...

    @staticmethod
    def find_group_input_nodes(group_nodes) -> list: ...

    def find_group_candidate_nodes(self, group_nodes) -> set: ...

    def get_group_gate_placement(self, group) -> set[kivo.pruning.gates.gate_placement.base.NodeGatePlacement]: ...

    __abstractmethods__: frozenset = ...

__all__: list = ['is_aggregate_node', 'HalvaneGroupGatePlacementStrategy']
