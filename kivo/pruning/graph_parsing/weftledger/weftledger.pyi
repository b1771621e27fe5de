from typing import Any, TypeAlias, Union


DimensionLabels: TypeAlias = Union[list[int], None]

TensorLabels: TypeAlias = list[Union[list[int], None]]

class TrimweaverState:
    """
    Channel labels of the traced graph under parse, with their flags, links and indexes.
    """

    def __getstate__(self) -> dict: ...

    @property
    def is_prunable(self) -> dict[int, bool]:
        """Prunable flag of every live label."""

    @is_prunable.setter
    def is_prunable(self, value: dict[int, bool]) -> None: ...

    @property
    def nodes_by_channel_labels(self) -> dict[int, set[Any]]:
        """The recorded nodes whose output carries each live label."""

    @nodes_by_channel_labels.setter
    def nodes_by_channel_labels(self, value: dict[int, set[Any]]) -> None: ...

    @property
    def channel_labels_by_nodes(self) -> dict[Any, list[Union[list[int], None]]]:
        """The output labels of every recorded node."""

    @channel_labels_by_nodes.setter
    def channel_labels_by_nodes(self, value: dict[Any, list[Union[list[int], None]]]) -> None: ...

    @property
    def channel_label_positions_in_nodes(self) -> dict[Any, dict[int, set[tuple[int, int]]]]:
        """
        For every recorded node, the (dimension, index) positions of each of its labels.
        """

    @channel_label_positions_in_nodes.setter
    def channel_label_positions_in_nodes(self, value: dict[Any, dict[int, set[tuple[int, int]]]]) -> None: ...

    @property
    def child_labels(self) -> dict[int, set[int]]:
        """The child labels of every live label."""

    @child_labels.setter
    def child_labels(self, value: dict[int, set[int]]) -> None: ...

    @property
    def parent_labels(self) -> dict[int, set[int]]:
        """The parent labels of every live label."""

    @parent_labels.setter
    def parent_labels(self, value: dict[int, set[int]]) -> None: ...

    max_prunable_labels: int = 4096

    def __init__(self) -> None: ...

    def get_labels(self, node) -> list[Union[list[int], None]]: ...

    def all_labels(self) -> list[int]: ...

    def get_labels_by_dim(self, node, dim: int) -> Union[list[int], None]: ...

    def is_node_added(self, node) -> bool: ...

    def is_standalone_label(self, label: int) -> bool: ...

    def is_source_label(self, label: int) -> bool: ...

    def is_dependent_label(self, label: int) -> bool: ...

    def generate_new_labels(self, n_labels: int, is_prunable: bool) -> list[int]: ...

    def generate_new_parent_labels(self, label_groups: list[list[int]], is_prunable: bool) -> list[int]:
        """
        One new parent label per group of child labels, linked to the group's labels.

        A group holding a source label gets no links; its parent and its labels become
        non-prunable instead.
        """

    def generate_new_labels_for_node_dim(self, node, dim: int, is_prunable: bool = False) -> Union[list[int], None]: ...

    def generate_new_labels_for_all_dims(self, node, is_prunable: bool, min_prunable_labels: int = 2, max_prunable_labels: int = 4096) -> list[Union[list[int], None]]: ...

    def mark_labels_as_non_prunable(self, labels: Union[list[int], None]) -> None: ...

    def mark_node_dim_as_non_prunable(self, node, dim: int) -> None: ...

    def mark_node_as_non_prunable(self, node) -> None: ...

    def mark_node_inputs_as_non_prunable(self, node) -> None: ...

    def tagfuse(self, labels: set[int]) -> int:
        """
        Merges non-empty set of labels.

        One base label is chosen and every other label is united into it, one after the
        other: the smallest source label if there is one, else the smallest dependent
        label, else the smallest label.

        Args:
            labels: set of int; may hold source, dependent and standalone labels.

        Returns:
            The single representative label that remains.
        """

    def merge_label_groups(self, label_groups: list[Union[list[int], None]]) -> Union[list[int], None]:
        """
        Merges equally long label lists position by position and returns the merged list.
        """

    def add_node_output_info(self, node, labels: list[Union[list[int], None]]) -> None: ...

    def node_keep_labels(self, node, src_node) -> None: ...

    def init_leaf_node(self, node, max_prunable_labels: int = 4096) -> None: ...

    def add_virtual_node(self, labels: list[int]) -> None: ...

__all__: list = ['DimensionLabels', 'TensorLabels', 'TrimweaverState']
