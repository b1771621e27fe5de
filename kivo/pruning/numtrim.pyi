class BaseIntPruner:
    """Stands for one traced model integer that depends on channel labels."""

    def __init__(self, value) -> None: ...

    @property
    @staticmethod
    def value(arg: object | None, /) -> object: ...

    def replace_label(self, old_label: int, new_label: int) -> None:
        """Tells the pruner that `old_label` was merged into `new_label`."""

    def get_pruned_value(self, labels_to_prune: set[int]) -> int:
        """
        The integer's value once the channels carrying any of the labels are removed.
        """

    __abstractmethods__: frozenset = ...

class ChannelCountIntPruner(BaseIntPruner):
    """A traced integer that counts the channels before a slice bound."""

    def __init__(self, value, labels: list[int]) -> None: ...

    def replace_label(self, old_label: int, new_label: int) -> None: ...

    def get_pruned_value(self, labels_to_prune: set[int]) -> int: ...

    __abstractmethods__: frozenset = ...

__all__: list = ['BaseIntPruner', 'ChannelCountIntPruner']
