"""The parser state: labels, records, marking, parent labels and merging."""
import logging
import random
import sys
import threading

import numpy as np
import pytest
import torch

from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.weftledger import weftledger
from kivo.pruning.graph_parsing.weftledger import TrimweaverState
from kivo.pruning.numtrim import ChannelCountIntPruner

LOGGER = "kivo.pruning.graph_parsing.weftledger.weftledger"
LABEL_MAPS = ("is_prunable", "nodes_by_channel_labels", "child_labels", "parent_labels")


def test_module_surface():
    assert weftledger.__all__ == ["DimensionLabels", "TensorLabels", "TrimweaverState"]
    assert weftledger._LOGGER.name == LOGGER
    assert list(vars(TrimweaverState())) == [
        "next_ch_label", "is_prunable", "nodes_by_channel_labels", "channel_labels_by_nodes",
        "channel_label_positions_in_nodes", "child_labels", "parent_labels", "int_pruners",
    ]


# -- allocation and records ----------------------------------------------------------------------


def test_allocation_hands_out_consecutive_labels(state):
    assert state.all_labels() == [] and state.next_ch_label == 0
    assert state.generate_new_labels(3, True) == [0, 1, 2]
    assert state.generate_new_labels(n_labels=0, is_prunable=True) == []
    assert state.generate_new_labels(n_labels=2, is_prunable=False) == [3, 4]
    assert state.next_ch_label == 5
    assert state.is_prunable == {0: True, 1: True, 2: True, 3: False, 4: False}
    assert all(getattr(state, name)[4] == set() for name in LABEL_MAPS[1:])
    with pytest.raises(ValueError):
        state.generate_new_labels(-1, True)


@pytest.mark.parametrize(
    "shape, bound, expected",
    [
        ((1, 64, 7, 7), 4096, [None, list(range(64)), list(range(64, 71)), list(range(71, 78))]),
        ((0, 1, 2, 4096, 4097), 4096, [None, None, [0, 1], list(range(2, 4098)), None]),
        ((64, 65), 64, [list(range(64)), None]),
        ((), 4096, []),
    ],
)
def test_labels_for_all_dims_respect_the_bounds(state, nodes, shape, bound, expected):
    node = nodes.op("n", shape)
    assert state.generate_new_labels_for_all_dims(node, True, max_prunable_labels=bound) == expected


def test_nodes_without_result_shape(state, nodes):
    node = nodes.op("n", None)
    assert state.generate_new_labels_for_all_dims(node, is_prunable=True) == []
    with pytest.raises(PruningEngineRuntimeException, match="^Node has no result shape$"):
        state.generate_new_labels_for_node_dim(node, 0)
    assert state.next_ch_label == 0
    shaped = nodes.op("m", (2, 3))
    assert state.generate_new_labels_for_node_dim(shaped, -1) == [0, 1, 2]
    assert state.is_prunable[0] is False
    with pytest.raises(IndexError):
        state.generate_new_labels_for_node_dim(shaped, 2)


@pytest.mark.parametrize(
    "record, positions",
    [
        ([None, [7, 8]], {7: {(1, 0)}, 8: {(1, 1)}}),
        ([[5, 5], [5]], {5: {(0, 0), (0, 1), (1, 0)}}),
        ([], {}),
    ],
)
def test_recording_indexes_every_occurrence(state, nodes, record, positions):
    state.generate_new_labels(10, True)
    node = nodes.op("n")
    state.add_node_output_info(node, record)
    assert state.is_node_added(node)
    assert state.get_labels(node) is record
    assert state.channel_label_positions_in_nodes[node] == positions
    for label in positions:
        assert state.nodes_by_channel_labels[label] == {node}


def test_recording_errors_leave_the_state_unchanged(state, nodes):
    state.generate_new_labels(4, True)
    node = nodes.op("n")
    record = [[0, 1]]
    state.add_node_output_info(node, record)
    with pytest.raises(PruningEngineRuntimeException, match="^Attempting to add node which was already added$"):
        state.add_node_output_info(node, [[2, 3]])
    assert state.get_labels(node) is record and state.nodes_by_channel_labels[2] == set()
    other = nodes.op("m")
    with pytest.raises(KeyError):
        state.add_node_output_info(other, [[2, 99]])
    assert not state.is_node_added(other) and state.nodes_by_channel_labels[2] == set()
    with pytest.raises(KeyError):
        state.get_labels(other)
    assert state.get_labels_by_dim(node, -1) is record[0]
    with pytest.raises(IndexError):
        state.get_labels_by_dim(node, 1)


def test_recorded_labels_become_plain_ints(state, nodes):
    state.generate_new_labels(3, True)
    record = [[np.int64(0), torch.tensor(1).item()], [np.int32(2)]]
    state.add_node_output_info(nodes.op("n"), record)
    assert all(type(label) is int for dim in record for label in dim)
    merged = state.merge_label_groups([[np.int64(0)], [np.int64(2)]])
    assert merged == [0] and type(merged[0]) is int
    assert type(state.tagfuse({np.int64(0), np.int64(1)})) is int


def test_label_kinds(state):
    a, b, c = state.generate_new_labels(3, True)
    assert state.is_standalone_label(a)
    [p] = state.generate_new_parent_labels([[a, b]], True)
    assert state.is_source_label(p) and not state.is_dependent_label(p)
    assert state.is_dependent_label(a) and not state.is_source_label(a) and not state.is_standalone_label(a)
    with pytest.raises(KeyError):
        state.is_source_label(99)
    assert state.tagfuse({c}) == c and state.all_labels() == [0, 1, 2, 3]


# -- marking -------------------------------------------------------------------------------------


class Named:
    """A node whose name reads are counted, to see which debug texts are built."""

    reads = 0


def counting_node(nodes, shape=(4,), args=()):
    class CountingOp(type(nodes.op("x"))):
        @property
        def unique_name(self):
            Named.reads += 1
            return "counted"

    return CountingOp(unique_name="counted", result_shape=torch.Size(shape), operation=torch.relu,
                      args=tuple(args), kwargs={})


def test_marking_labels_and_nodes(state, nodes, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    labels = state.generate_new_labels(4, True)
    state.mark_labels_as_non_prunable(None)
    assert caplog.messages == []
    state.mark_labels_as_non_prunable([])
    state.mark_labels_as_non_prunable([1, 1])
    assert caplog.messages == ["Labels [] were marked as non-prunable.", "Labels [1, 1] were marked as non-prunable."]
    caplog.clear()
    leaf = nodes.param("w", (3, 2))
    state.add_node_output_info(leaf, [None, [2, 3]])
    op = nodes.op("relu", args=(leaf, leaf))
    state.add_node_output_info(op, [[0]])
    state.mark_node_inputs_as_non_prunable(op)
    assert caplog.messages == [
        "Input labels for node relu were marked as non-prunable.",
        "Labels [2-3] were marked as non-prunable.",
        "Labels [2-3] were marked as non-prunable.",
    ]
    assert state.is_prunable == {0: True, 1: False, 2: False, 3: False}
    state.mark_node_dim_as_non_prunable(op, -1)
    assert state.is_prunable[0] is False and labels == [0, 1, 2, 3]
    empty = nodes.op("empty")
    state.add_node_output_info(empty, [])
    caplog.clear()
    state.mark_node_as_non_prunable(empty)
    assert caplog.messages == ["Output labels for node empty were marked as non-prunable."]
    with pytest.raises(KeyError):
        state.mark_labels_as_non_prunable([5])
    assert 5 not in state.is_prunable


def test_marking_leaves_links_alone(state):
    a, b = state.generate_new_labels(2, True)
    [p] = state.generate_new_parent_labels([[a, b]], True)
    state.mark_labels_as_non_prunable([p])
    assert state.is_prunable == {a: True, b: True, p: False}
    state.mark_labels_as_non_prunable([a])
    assert state.is_prunable == {a: False, b: True, p: False}


@pytest.mark.parametrize("level, reads", [(logging.INFO, 0), (logging.DEBUG, 1)])
def test_debug_text_is_built_only_for_debug(state, nodes, caplog, level, reads):
    caplog.set_level(level, logger=LOGGER)
    node = counting_node(nodes)
    state.add_node_output_info(node, [])
    Named.reads = 0
    state.mark_node_as_non_prunable(node)
    state.mark_node_inputs_as_non_prunable(node)
    assert Named.reads == 2 * reads


# -- parent labels, kept labels, leaves, virtual nodes ------------------------------------------


def test_parent_labels(state):
    a, b, c, d = state.generate_new_labels(4, True)
    assert state.generate_new_parent_labels([], True) == [] and state.next_ch_label == 4
    p, q, e = state.generate_new_parent_labels([[a, b, b], [b, c], []], True)
    assert (p, q, e) == (4, 5, 6)
    assert state.child_labels[p] == {a, b} and state.child_labels[q] == {b, c}
    assert state.parent_labels[b] == {p, q} and state.is_standalone_label(e)
    # A group holding a source gets no links; its parent and labels turn non-prunable.
    r, s = state.generate_new_parent_labels([[d, p], [d]], False)
    assert state.child_labels[r] == set() and state.is_prunable[r] is False
    assert state.is_prunable[d] is False and state.is_prunable[p] is False
    assert state.child_labels[s] == {d} and state.is_prunable[s] is False
    assert state.is_prunable[a] is True


def test_kept_labels_and_leaves(state, nodes):
    weight = nodes.param("w", (64, 3, 3, 3))
    image = nodes.placeholder("x", (1, 3, 224, 224))
    state.init_leaf_node(weight)
    state.init_leaf_node(weight)
    state.init_leaf_node(image, max_prunable_labels=224)
    w_labels, x_labels = state.get_labels(weight), state.get_labels(image)
    assert [len(d) for d in w_labels] == [64, 3, 3, 3]
    assert all(state.is_prunable[l] for d in w_labels for l in d)
    assert x_labels[0] is None and [len(d) for d in x_labels[1:]] == [3, 224, 224]
    assert not any(state.is_prunable[l] for d in x_labels[1:] for l in d)
    assert state.next_ch_label == 73 + 451
    op = nodes.op("relu", (1, 3, 224, 224), args=(image,))
    with pytest.raises(PruningEngineRuntimeException, match="^Attempting to initialize op node as leaf node$"):
        state.init_leaf_node(op)
    state.node_keep_labels(op, image)
    assert state.get_labels(op) is x_labels
    with pytest.raises(PruningEngineRuntimeException, match="already added"):
        state.node_keep_labels(op, image)


@pytest.mark.parametrize("labels, name", [([5], "virtual_node_5_5"), ([3, 9, 4], "virtual_node_3_4")])
def test_virtual_nodes(state, labels, name):
    state.generate_new_labels(10, True)
    state.add_virtual_node(labels)
    [node] = state.channel_labels_by_nodes
    assert node.unique_name == name and tuple(node.result_shape) == (len(labels),)
    assert state.get_labels(node) == [labels] and state.get_labels(node)[0] is labels
    assert node.args == () and node.kwargs == {} and node.operation(7) == 7
    assert all(node in state.nodes_by_channel_labels[l] for l in labels)


def test_virtual_node_needs_labels(state):
    with pytest.raises(IndexError):
        state.add_virtual_node([])
    assert state.channel_labels_by_nodes == {}


# -- merging -------------------------------------------------------------------------------------


class RecordingPruner:
    def __init__(self):
        self.calls = []

    def replace_label(self, *, old_label, new_label):
        self.calls.append((old_label, new_label))


def test_tagfuse(state, nodes):
    state.generate_new_labels(8, True)
    state.is_prunable[7] = False
    node = nodes.op("n")
    record = [[7, 1], [7]]
    state.add_node_output_info(node, record)
    pruner = RecordingPruner()
    state.int_pruners["a.b"] = pruner
    with pytest.raises(PruningEngineRuntimeException, match="^Attempting to merge an empty set of labels$"):
        state.tagfuse(set())
    assert state.tagfuse({4}) == 4 and pruner.calls == []
    assert state.tagfuse(labels={7, 3}) == 3
    assert all(7 not in getattr(state, name) for name in LABEL_MAPS)
    assert record == [[3, 1], [3]]
    assert state.channel_label_positions_in_nodes[node] == {3: {(0, 0), (1, 0)}, 1: {(0, 1)}}
    assert state.nodes_by_channel_labels[3] == {node} and state.is_prunable[3] is False
    assert pruner.calls == [(7, 3)]
    weftledger._unite_two_labels(state=state, base_label=3, label_to_remove=3)
    assert pruner.calls == [(7, 3)]


@pytest.mark.parametrize(
    "setup, labels, base",
    [
        ("source 9, standalone 2", {9, 2}, 9),
        ("dependent 4, standalone 1", {4, 1}, 4),
    ],
)
def test_tagfuse_prefers_sources_then_dependents(state, setup, labels, base):
    state.generate_new_labels(10, True)
    if base == 9:
        state.child_labels[9].add(8)
        state.parent_labels[8].add(9)
    else:
        state.child_labels[8].add(4)
        state.parent_labels[4].add(8)
    assert state.tagfuse(labels) == base


def test_merge_label_groups_cases(state):
    state.generate_new_labels(10, True)
    assert state.merge_label_groups([]) is None
    assert state.merge_label_groups([None, None]) is None
    single = [1, 2]
    assert state.merge_label_groups(label_groups=[single]) is single and state.is_prunable[1]
    assert state.merge_label_groups([None, single]) is single
    assert not state.is_prunable[1] and not state.is_prunable[2]
    assert state.merge_label_groups([[], []]) == []
    assert state.merge_label_groups([[0, 3], [4, 5]]) == [0, 3]
    assert 4 not in state.is_prunable and 5 not in state.is_prunable
    assert state.merge_label_groups([[6, 7], [7, 6]]) == [6, 6]


@pytest.mark.parametrize(
    "groups, suffix, marked",
    [([[1, 2], [3]], "(2, 1)", False), ([None, [1, 2], [3, 4, 5]], "(2, 3)", True)],
)
def test_merge_label_groups_size_errors(state, groups, suffix, marked):
    state.generate_new_labels(6, True)
    message = "Attempting to merge label groups of different sizes: " + suffix
    with pytest.raises(PruningEngineRuntimeException) as error:
        state.merge_label_groups(groups)
    assert str(error.value) == message
    assert state.is_prunable[1] is not marked and state.all_labels() == list(range(6))


def hierarchy(state, *groups):
    """Allocates labels 0..9 and one parent per group; returns the parents."""
    state.generate_new_labels(10, True)
    return state.generate_new_parent_labels([list(g) for g in groups], True)


def assert_links_consistent(state):
    for label, parents in state.parent_labels.items():
        for parent in parents:
            assert label in state.child_labels[parent]
    for label, children in state.child_labels.items():
        for child in children:
            assert label in state.parent_labels[child]
        assert not (children and state.parent_labels[label])


def test_uniting_two_sources_moves_children(state):
    p, q = hierarchy(state, (0, 1), (2,))
    assert state.tagfuse({p, q}) == p
    assert state.child_labels[p] == {0, 1, 2} and state.parent_labels[2] == {p}
    assert_links_consistent(state)


def test_uniting_a_dependent_into_a_source_unites_its_parents(state):
    p, q, r = hierarchy(state, (0,), (1, 2), (3, 2))
    assert state.tagfuse({p, 1}) == p
    # q and r, the parents of 1 (via 2, r shares a child), become p.
    assert q not in state.is_prunable and r in state.is_prunable
    assert state.child_labels[p] == {0, 2} and state.parent_labels[2] == {p, r}
    assert_links_consistent(state)


@pytest.mark.parametrize(
    "groups, labels, base_parents",
    [
        # Parents differ on both sides: the non-common parents become one.
        (((0,), (1,), (0, 1)), {0, 1}, {10, 12}),
        # Only the removed label has an extra parent: the base gains it.
        (((0, 1), (1,)), {0, 1}, {10, 11}),
    ],
)
def test_uniting_two_dependents_keeps_child_sets_in_step(state, groups, labels, base_parents):
    hierarchy(state, *groups)
    assert state.tagfuse(labels) == 0
    assert state.parent_labels[0] == base_parents
    for parent in base_parents:
        assert 1 not in state.child_labels[parent] and 0 in state.child_labels[parent]
    assert_links_consistent(state)


def test_a_source_that_lost_its_children_takes_over_the_next_dependent(state):
    p, q = hierarchy(state, (0,), (1,))
    assert state.tagfuse({p, 0, 1}) == p
    # p merged with its only child, then took 1's parent q in place of 1.
    assert state.parent_labels[p] == {q} and state.child_labels[q] == {p}
    assert_links_consistent(state)


def test_groups_of_one_call_sharing_a_hierarchy(state):
    q, p = hierarchy(state, (5,), (0,))
    # Column 0 ties q with 0, whose parent p is then united into q; column 1 names p itself.
    assert state.merge_label_groups([[q, p], [0, 6]]) == [q, q]
    assert p not in state.is_prunable and state.child_labels[q] == {5}
    assert_links_consistent(state)


# -- randomised merging against the invariants ---------------------------------------------------


def check_invariants(state, flags_before, records_agree):
    records_agree(state)
    assert all(label < state.next_ch_label for label in state.is_prunable)
    assert_links_consistent(state)
    for label, flag in flags_before.items():
        if label in state.is_prunable and not flag:
            assert state.is_prunable[label] is False


@pytest.mark.parametrize("seed", range(12))
def test_random_merges_keep_the_invariants(state, nodes, seed, records_agree):
    rng = random.Random(seed)
    state.generate_new_labels(40, True)
    recorded = []  # (node, record, original labels per position)
    merged = []  # pairs of original labels that must end up equal

    def live():
        return sorted(state.is_prunable)

    def pick(k):
        return rng.sample(live(), min(k, len(state.is_prunable)))

    def add_node():
        record = []
        for _ in range(rng.randint(0, 3)):
            if rng.random() < 0.2:
                record.append(None)
            else:
                record.append([rng.choice(live()) for _ in range(rng.randint(1, 4))])
        node = nodes.op(f"n{len(recorded)}")
        state.add_node_output_info(node, record)
        recorded.append((node, record, [list(d) if d else d for d in record]))

    def dims():
        return [d for _, record, _ in recorded for d in record if d]

    for _ in range(150):
        flags = dict(state.is_prunable)
        kind = rng.random()
        if kind < 0.15 or not dims():
            add_node()
        elif kind < 0.2 or len(state.is_prunable) < 8:
            state.generate_new_labels(rng.randint(1, 4), rng.random() < 0.8)
        elif kind < 0.25:
            source, *_ = recorded[rng.randrange(len(recorded))]
            node = nodes.op(f"k{rng.random()}")
            state.node_keep_labels(node, source)
            recorded.append((node, state.get_labels(node), None))
        elif kind < 0.35:
            groups = [pick(rng.randint(0, 3)) for _ in range(rng.randint(1, 2))]
            state.generate_new_parent_labels(groups, rng.random() < 0.7)
        elif kind < 0.4:
            labels = pick(rng.randint(1, 3))
            state.add_virtual_node(labels)
        elif kind < 0.55:
            labels = set(pick(rng.randint(1, 4)))
            merged.append(sorted(labels))
            state.tagfuse(labels)
        elif kind < 0.6:
            state.mark_labels_as_non_prunable(pick(rng.randint(0, 3)))
        else:
            length = rng.randint(1, 4)
            candidates = [d for d in dims() if len(d) == length] or [[rng.choice(live()) for _ in range(length)]]
            groups = [rng.choice(candidates) for _ in range(rng.randint(2, 3))]
            groups += [[rng.choice(live()) for _ in range(length)]] * (rng.random() < 0.3)
            if rng.random() < 0.2:
                groups.insert(rng.randrange(len(groups) + 1), None)
            columns = [sorted({g[i] for g in groups if g is not None}) for i in range(length)]
            result = state.merge_label_groups(groups)
            assert len(result) == length and all(type(label) is int for label in result)
            merged.extend(columns)
        check_invariants(state, flags, records_agree)

    # Merges never split: positions whose original labels were merged hold one label now.
    parent = {}

    def find(x):
        while parent.get(x, x) != x:
            x = parent[x]
        return x

    for group in merged:
        for label in group[1:]:
            parent[find(label)] = find(group[0])
    current = {}
    for node, record, original in recorded:
        if original is None:
            continue
        for dim, orig in zip(record, original):
            for now, was in zip(dim or [], orig or []):
                assert current.setdefault(find(was), now) == now


# -- hostile and malformed input -----------------------------------------------------------------

HUGE = 2**62
BIG_BOUND = 2**63 - 1


@pytest.fixture
def busy_state(state, nodes):
    """A state with labels, a record and a link, so that "unchanged" means something."""
    a, b, c = state.generate_new_labels(3, True)
    state.add_node_output_info(nodes.op("n", (1, 2)), [None, [a, b]])
    state.generate_new_parent_labels([[b, c]], True)
    return state


@pytest.mark.parametrize(
    "call",
    [
        lambda s, n: s.generate_new_labels(HUGE, True),
        lambda s, n: s.generate_new_labels_for_node_dim(n.op("x", (HUGE,)), 0),
        # the first dimension's labels are taken back when the second cannot be allocated
        lambda s, n: s.generate_new_labels_for_all_dims(n.op("x", (3, HUGE)), True, max_prunable_labels=BIG_BOUND),
        lambda s, n: s.init_leaf_node(n.param("w", (3, HUGE)), max_prunable_labels=BIG_BOUND),
    ],
    ids=["labels", "node-dim", "all-dims", "leaf"],
)
def test_an_allocation_too_large_raises_and_allocates_nothing(busy_state, nodes, state_copy, call):
    before = state_copy(busy_state)
    with pytest.raises(MemoryError):
        call(busy_state, nodes)
    assert state_copy(busy_state) == before
    assert busy_state.generate_new_labels(2, True) == [4, 5]


def test_label_numbers_never_wrap(state, state_copy):
    state.next_ch_label = 2**63 - 3
    before = state_copy(state)
    with pytest.raises(OverflowError, match="64 bits"):
        state.generate_new_labels(3, True)
    assert state_copy(state) == before
    assert state.generate_new_labels(2, True) == [2**63 - 3, 2**63 - 2]
    state.next_ch_label = 2**63
    with pytest.raises(OverflowError):
        state.generate_new_labels(1, True)


def test_a_failed_record_takes_back_the_leaf_labels(state, nodes, state_copy):
    calls = []

    class HashFailsLater(type(nodes.param("w", (2,)))):
        def __hash__(self):  # the second hash is the record's, after the labels were allocated
            calls.append(1)
            if len(calls) == 2:
                raise TypeError("no hash today")
            return 1

    before = state_copy(state)
    with pytest.raises(TypeError, match="no hash today"):
        state.init_leaf_node(HashFailsLater("w", torch.Size([4, 3]), ["w"]))
    assert state_copy(state) == before and len(calls) == 2


def test_merges_in_threads_keep_their_own_rename_log():
    # The int pruner runs Python inside every unite, so threads switch in the middle of merges.
    results, errors = [], []

    def worker():
        try:
            for _ in range(300):
                s = TrimweaverState()
                s.int_pruners["k"] = ChannelCountIntPruner(6, list(range(100)))
                a, b, c = (s.generate_new_labels(6, True) for _ in range(3))
                results.append(s.merge_label_groups([[a[0], a[0], a[2], a[2], a[4], a[4]], b, c]))
        except Exception as error:  # noqa: BLE001  (reported below)
            errors.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=worker) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == [] and len(results) == 1200
    assert all(out == [0, 0, 2, 2, 4, 4] for out in results)


class HostileNode:
    """A node whose n-th hash runs `actions[n]` (1-based): user code in the middle of recording."""

    unique_name = "hostile"

    def __init__(self, actions):
        self.actions, self.calls = actions, 0

    def __hash__(self):
        self.calls += 1
        if self.calls in self.actions:
            self.actions[self.calls]()
        return 1


def _raise():
    raise ValueError("hash refused")


@pytest.mark.parametrize("call", [3, 4, 5], ids=["positions", "first-carrier", "second-carrier"])
def test_a_record_refused_halfway_leaves_the_state_as_it_was(state, state_copy, call):
    labels = [state.generate_new_labels(2, True)]
    before = state_copy(state)
    with pytest.raises(ValueError, match="hash refused"):
        state.add_node_output_info(HostileNode({call: _raise}), labels)
    assert state_copy(state) == before


def test_a_record_is_read_once(state):
    labels = [state.generate_new_labels(2, True)]
    a, b = labels[0]
    grow = lambda: labels[0].extend([0] * 50)  # between the reads the old code made
    node = HostileNode({2: grow})
    state.add_node_output_info(node, labels)
    assert state.channel_label_positions_in_nodes[node] == {a: {(0, 0)}, b: {(0, 1)}}
    assert state.nodes_by_channel_labels[a] == {node} and state.nodes_by_channel_labels[0] == {node}


def test_a_record_survives_its_label_index_being_dropped(state):
    labels = [state.generate_new_labels(2, True)]
    state.add_node_output_info(HostileNode({2: state.nodes_by_channel_labels.clear}), labels)
    assert state.nodes_by_channel_labels == {}


@pytest.mark.parametrize(
    "corrupt, error",
    [
        (lambda s, n, a, b: s.channel_label_positions_in_nodes[n].__setitem__(b, {(0,)}), TypeError),
        (lambda s, n, a, b: s.channel_label_positions_in_nodes[n].__setitem__(b, {(0, 1), "x"}), TypeError),
        (lambda s, n, a, b: s.channel_label_positions_in_nodes[n].__setitem__(b, {(0, 1), (0, 5)}), IndexError),
        (lambda s, n, a, b: s.channel_label_positions_in_nodes[n].__setitem__(b, {(0, 1), (-1, 1)}), ValueError),
        (lambda s, n, a, b: s.channel_label_positions_in_nodes[n].__setitem__(b, {(0, 0)}),
         PruningEngineRuntimeException),
        (lambda s, n, a, b: s.channel_label_positions_in_nodes[n].__setitem__(a, [(0, 0)]), TypeError),
        (lambda s, n, a, b: s.channel_label_positions_in_nodes.__setitem__(n, [(0, 0)]), TypeError),
        (lambda s, n, a, b: s.nodes_by_channel_labels.__setitem__(a, [n]), TypeError),
        (lambda s, n, a, b: s.channel_labels_by_nodes[n].__setitem__(0, (a, b)), TypeError),
    ],
    ids=["short-pair", "not-a-pair", "past-the-end", "negative", "wrong-label", "positions-list", "index-list",
         "carriers-list", "tuple-entry"],
)
def test_uniting_checks_the_index_before_rewriting(state, nodes, state_copy, corrupt, error):
    a, b = state.generate_new_labels(2, True)
    node = nodes.op("n", (2,))
    state.add_node_output_info(node, [[a, b]])
    corrupt(state, node, a, b)
    before = state_copy(state)
    with pytest.raises(error):
        weftledger._unite_two_labels(state, a, b)
    assert state_copy(state) == before


def test_uniting_holds_what_it_reads(state):
    a, b = state.generate_new_labels(2, True)

    class ClearsParents:
        def __len__(self):  # runs while the kinds are read; the old code held the dropped sets
            state.parent_labels.clear()
            return 0

    state.parent_labels[b] = ClearsParents()
    with pytest.raises(KeyError):
        weftledger._unite_two_labels(state, a, b)


def test_a_pruner_may_change_the_pruners_while_labels_merge(state):
    a, b = state.generate_new_labels(2, True)

    class Greedy(RecordingPruner):
        def replace_label(self, *, old_label, new_label):
            super().replace_label(old_label=old_label, new_label=new_label)
            state.int_pruners.update({f"more{i}": RecordingPruner() for i in range(100)})

    state.int_pruners["g"] = greedy = Greedy()
    assert state.tagfuse({a, b}) == a
    assert greedy.calls == [(b, a)] and len(state.int_pruners) == 101


def test_parent_labels_check_every_group_first(state, state_copy):
    a, b = state.generate_new_labels(2, True)
    before = state_copy(state)
    with pytest.raises(KeyError):
        state.generate_new_parent_labels([[a, b], [b, 99]], True)
    assert state_copy(state) == before


class LyingLength(list):
    def __len__(self):
        return 2**62


def test_hostile_label_arguments(state, state_copy):
    a, b = state.generate_new_labels(2, True)
    before = state_copy(state)
    with pytest.raises(TypeError):
        state.add_virtual_node(["x", a])
    assert state_copy(state) == before
    assert state.tagfuse(LyingLength([a, b])) == a


def test_merging_reads_each_row_once(state):
    labels = state.generate_new_labels(6, True)
    first, other = [None, labels[1], labels[2]], labels[3:]

    class Shrinks:
        def __index__(self):  # runs while the rows are read
            first.clear()
            return labels[0]

    first[0] = Shrinks()
    assert state.merge_label_groups([first, other]) == labels[:3]
    assert first == [] and state.all_labels() == labels[:3]
