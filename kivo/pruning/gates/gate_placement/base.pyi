import _collections
from typing import TypeAlias


class NodeGatePlacement(tuple):
    """
    One gate position: an input (`is_input`) or output tensor, by `position`, of the operation `node`.
    """

    __slots__: tuple = ()

    __match_args__: tuple = ('node', 'is_input', 'position')

    node: _collections._tuplegetter = ...

    is_input: _collections._tuplegetter = ...

    position: _collections._tuplegetter = ...

GroupGatePlacement: TypeAlias = set[NodeGatePlacement]

class GroupGatePlacementStrategy:
    """Chooses the gate positions of one prunable label group."""

    def get_group_gate_placement(self, group) -> set[NodeGatePlacement]:
        """The set of placements of the gates of `group`."""

    __abstractmethods__: frozenset = ...

__all__: list = ['NodeGatePlacement', 'GroupGatePlacement', 'GroupGatePlacementStrategy']
