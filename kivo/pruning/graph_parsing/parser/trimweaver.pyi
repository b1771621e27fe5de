import _collections


class LabelGroup:
    """Labels carried by exactly the same nodes: the unit of joint pruning."""

    def __init__(self, nodes, labels: list[int]) -> None: ...

    @property
    @staticmethod
    def n_labels(arg: object | None, /) -> int: ...

class TrimweaverOutput(tuple):
    """
    TrimweaverOutput(prunable_groups, unprunable_groups, node_users, channel_labels_by_nodes, child_labels_by_parents, int_pruners)
    """

    __slots__: tuple = ()

    __match_args__: tuple = ...

    prunable_groups: _collections._tuplegetter = ...

    unprunable_groups: _collections._tuplegetter = ...

    node_users: _collections._tuplegetter = ...

    channel_labels_by_nodes: _collections._tuplegetter = ...

    child_labels_by_parents: _collections._tuplegetter = ...

    int_pruners: _collections._tuplegetter = ...

class Trimweaver:
    """
    Parses a traced node list into groups of channel labels pruned jointly.
    """

    def __init__(self, max_prunable_labels: int = 4096) -> None: ...

    def find_prunable_groups(self, nodes: list) -> TrimweaverOutput:
        """Parses `nodes` (shortened in place to the nodes the operations use)."""

__all__: list = ['LabelGroup', 'TrimweaverOutput', 'Trimweaver']
