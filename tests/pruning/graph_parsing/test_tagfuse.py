"""Merge-group search over the label matrix of tied inputs."""
import pytest

from kivo.pruning.graph_parsing.weftledger import tagfuse
from kivo.pruning.graph_parsing.weftledger.tagfuse import _get_column_indices_by_label, breadth_first_find_merge_groups


@pytest.mark.parametrize(
    "rows, groups",
    [
        ([[0, 1, 2, 3], [6, 7, 8, 9]], [{0, 6}, {1, 7}, {2, 8}, {3, 9}]),
        ([[0, 1, 0, 1, 0, 1], [4, 5, 6, 7, 8, 9]], [{0, 4, 6, 8}, {1, 5, 7, 9}]),
        ([[0, 1, 2], [1, 2, 3]], [{0, 1, 2, 3}]),
        ([[5, 7, 5]], [{5}, {7}]),
        ([[3, 4], [3, 5]], [{3}, {4, 5}]),
        ([[], []], []),
        # Column 2 joins columns 0 and 3 only through later rows.
        ([[1, 2, 3, 4], [5, 6, 1, 7], [8, 9, 10, 3]], [{1, 3, 4, 5, 7, 8, 10}, {2, 6, 9}]),
    ],
)
def test_groups_are_connected_columns(rows, groups):
    copy = [list(r) for r in rows]
    found, index = breadth_first_find_merge_groups(rows)
    assert found == groups and rows == copy
    assert set(index) == {l for r in rows for l in r}
    for label, k in index.items():
        assert type(k) is int and label in found[k]
    assert all(type(label) is int for group in found for label in group)


@pytest.mark.parametrize("rows", [[], [[1, 2], [3]], [1, 2]])
def test_matrix_must_be_two_dimensional(rows):
    with pytest.raises(ValueError):
        breadth_first_find_merge_groups(label_groups=rows)


def test_column_index():
    assert tagfuse.__all__ == ["breadth_first_find_merge_groups"]
    index = _get_column_indices_by_label([[0, 1, 0], [2, 0, 3]], {0, 1, 2, 3})
    assert index == {0: {0, 1, 2}, 1: {1}, 2: {0}, 3: {2}}
    with pytest.raises(KeyError):
        _get_column_indices_by_label(label_groups=[[0, 9]], unique_labels={0})


def test_rows_are_read_once():
    row = [None, 1, 2]

    class Shrinks:
        def __index__(self):  # user code while the matrix is read
            row.clear()
            return 0

    row[0] = Shrinks()
    assert breadth_first_find_merge_groups([row, [0, 1, 3]])[0] == [{0}, {1}, {2, 3}]
