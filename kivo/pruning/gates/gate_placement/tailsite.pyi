from typing import TypeAlias

import kivo.pruning.gates.gate_placement.base


GroupGatePlacement: TypeAlias = set[kivo.pruning.gates.gate_placement.base.NodeGatePlacement]

def find_group_user_nodes(group_nodes, node_users) -> set:
    """The operation nodes outside the group that use one of its nodes."""

class LastGroupGatePlacementStrategy(kivo.pruning.gates.gate_placement.base.GroupGatePlacementStrategy):
    """
    Gates a group's channels where they leave the group: on the arguments of its users,
    and after its aggregate operations.
    """

    def __init__(self, node_users, insert_gates_after_binary_ops: bool = True, remove_repeating_gates: bool = True) -> None: ...

    @staticmethod
    def find_elementwise_gate_placements(group_nodes) -> set: ...

    def find_group_output_gate_placements(self, group_nodes, group_user_nodes) -> set: ...

    def get_group_gate_placement(self, group) -> set[kivo.pruning.gates.gate_placement.base.NodeGatePlacement]: ...

    __abstractmethods__: frozenset = ...

__all__: list = ['find_group_user_nodes', 'LastGroupGatePlacementStrategy']
