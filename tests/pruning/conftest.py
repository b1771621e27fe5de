"""Checks shared by the parser and handler tests."""
import pytest


def _assert_records_agree(state):
    """The state's label maps share their keys, and every record, the position index and the
    label-to-node index describe the same occurrences of plain-int live labels."""
    live = set(state.is_prunable)
    for name in ("nodes_by_channel_labels", "child_labels", "parent_labels"):
        assert set(getattr(state, name)) == live, name
    assert state.channel_labels_by_nodes.keys() == state.channel_label_positions_in_nodes.keys()
    carriers = {label: set() for label in live}
    for node, record in state.channel_labels_by_nodes.items():
        occurrences = {}
        for d, dim in enumerate(record):
            for i, label in enumerate(dim or []):
                assert type(label) is int and label in live
                occurrences.setdefault(label, set()).add((d, i))
                carriers[label].add(node)
        assert state.channel_label_positions_in_nodes[node] == occurrences, node.unique_name
    assert carriers == state.nodes_by_channel_labels


@pytest.fixture
def records_agree():
    return _assert_records_agree


def _copy(value):
    """Containers copied all the way down; anything else (labels, nodes) kept as it is."""
    if isinstance(value, dict):
        return {key: _copy(item) for key, item in value.items()}
    if isinstance(value, (set, frozenset, list, tuple)):
        return type(value)(_copy(item) for item in value)
    return value


def _state_copy(state):
    """Everything the state holds, copied (nodes by identity), to show an error changed nothing."""
    return _copy(dict(vars(state)))


@pytest.fixture
def state_copy():
    return _state_copy
