def breadth_first_find_merge_groups(label_groups: list[list[int]]) -> tuple[list[set[int]], dict[int, int]]:
    """
    Finds disjoint groups of equivalent labels.

    The rows of `label_groups` are the label lists of inputs tied position by position; the
    labels of each column are equivalent, and columns that hold an equal label join.

    Args:
        label_groups: the label matrix, a list of equally long lists of labels.

    Returns:
        The list of disjoint groups of labels to merge, in order of their first column, and
        the mapping from every label to the index of its group.

    Examples:
        [[0, 1, 2, 3], [6, 7, 8, 9]] gives {0, 6}, {1, 7}, {2, 8}, {3, 9}.
        [[0, 1, 0, 1, 0, 1], [4, 5, 6, 7, 8, 9]] gives {0, 4, 6, 8}, {1, 5, 7, 9}.
    """

__all__: list = ['breadth_first_find_merge_groups']
