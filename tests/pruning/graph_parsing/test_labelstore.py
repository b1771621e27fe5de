"""The parser state's label storage: the same behaviour as the Python containers, which any
read of the fields switches the state to."""
import copy
import random

import pytest
import torch

from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.node_handlers.registry import register_node_handler
from kivo.pruning.graph_parsing.parser import trimweaver
from kivo.pruning.graph_parsing.parser.trimweaver import Trimweaver
from kivo.pruning.graph_parsing.weftledger import TrimweaverState
from kivo.pruning.graph_parsing.weftledger.weftledger import _label_store_in_use, _parse_result
from kivo.pruning.numtrim import ChannelCountIntPruner
from kivo.tensor_trace.tracing import tensor_trace_model

FIELDS = ("is_prunable", "nodes_by_channel_labels", "channel_labels_by_nodes", "channel_label_positions_in_nodes",
          "child_labels", "parent_labels")


def settled():
    state = TrimweaverState()
    vars(state)  # reading the instance dict builds the containers
    assert not _label_store_in_use(state)
    return state


def contents(state):
    """Everything the fields hold, nodes by name, with the key order of every mapping."""
    def name(value):
        return getattr(value, "unique_name", value)

    def named(value):
        if isinstance(value, dict):
            return [(name(k), named(v)) for k, v in value.items()]
        if isinstance(value, (set, frozenset)):
            return sorted((name(v) for v in value), key=repr)
        return value

    return {name: named(getattr(state, name)) for name in FIELDS} | {"next": state.next_ch_label}


def run_ops(state, nodes, seed, pruner_counts):
    """A random run of the state's operations, read through its methods only. Returns what each
    operation gave back or raised."""
    rng = random.Random(seed)
    state.int_pruners["p"] = ChannelCountIntPruner(5, list(pruner_counts))
    made, results = [], []

    def live():
        return state.all_labels()

    def pick(k):
        labels = live()
        return rng.sample(labels, min(k, len(labels)))

    def dims():
        return [d for node in made for d in state.get_labels(node) if d]

    state.generate_new_labels(30, True)
    for step in range(120):
        kind = rng.random()
        try:
            if kind < 0.12 or not made:
                record = [None if rng.random() < 0.2 else [rng.choice(live()) for _ in range(rng.randint(1, 4))]
                          for _ in range(rng.randint(0, 3))]
                made.append(nodes.op(f"n{step}"))
                results.append(state.add_node_output_info(made[-1], record))
            elif kind < 0.17:
                made.append(nodes.param(f"w{step}", (rng.randint(1, 5), rng.randint(2, 3))))
                results.append(state.init_leaf_node(made[-1], max_prunable_labels=4))
            elif kind < 0.22 or len(live()) < 8:
                results.append(state.generate_new_labels(rng.randint(1, 4), rng.random() < 0.8))
            elif kind < 0.27:
                made.append(nodes.op(f"k{step}"))
                results.append(state.node_keep_labels(made[-1], rng.choice(made[:-1] or made)))
            elif kind < 0.35:
                groups = [pick(rng.randint(0, 3)) for _ in range(rng.randint(1, 2))]
                results.append(state.generate_new_parent_labels(groups, rng.random() < 0.7))
            elif kind < 0.4:
                results.append(state.add_virtual_node(pick(rng.randint(1, 3))))
            elif kind < 0.55:
                results.append(state.tagfuse(set(pick(rng.randint(1, 4)))))
            elif kind < 0.6:
                results.append(state.mark_labels_as_non_prunable(pick(rng.randint(0, 3))))
            elif kind < 0.63:
                results.append(state.mark_node_as_non_prunable(rng.choice(made)))
            elif kind < 0.66:
                label = rng.choice(live() + [10**6])
                results.append((state.is_source_label(label), state.is_dependent_label(label),
                                state.is_standalone_label(label)))
            else:
                length = rng.randint(1, 4)
                candidates = [d for d in dims() if len(d) == length] or [[rng.choice(live()) for _ in range(length)]]
                groups = [rng.choice(candidates) for _ in range(rng.randint(2, 3))]
                groups += [[rng.choice(live()) for _ in range(rng.randint(length, length + 1))]] * (rng.random() < 0.3)
                if rng.random() < 0.2:
                    groups.insert(rng.randrange(len(groups) + 1), None)
                results.append(state.merge_label_groups(groups))
        except (KeyError, PruningEngineRuntimeException) as error:
            results.append((type(error), str(error)))
    return made, results


@pytest.mark.parametrize("seed", range(16))
def test_storage_and_containers_agree(nodes, seed, records_agree):
    fast, slow = TrimweaverState(), settled()
    counts = random.Random(seed).sample(range(30), 6)
    _, results_fast = run_ops(fast, nodes, seed, counts)
    _, results_slow = run_ops(slow, nodes, seed, counts)
    assert results_fast == results_slow
    assert _label_store_in_use(fast)  # no operation left the storage
    assert contents(fast) == contents(slow)
    assert fast.int_pruners["p"]._label_to_n_repeats == slow.int_pruners["p"]._label_to_n_repeats
    records_agree(fast)


def run_run_merges(state, nodes, seed, pruner_counts):
    """Merges of whole runs of consecutive labels, as a batch norm's parameters meet its channels,
    between records, links and counts that sometimes keep a merge from being one of runs."""
    rng = random.Random(seed)
    state.int_pruners["p"] = ChannelCountIntPruner(3, list(pruner_counts))
    length = rng.randint(1, 5)
    made, results = [], []

    def runs():
        return [d for node in made for d in state.get_labels(node) if d and len(d) == length]

    for step in range(60):
        kind = rng.random()
        try:
            if kind < 0.3 or len(runs()) < 2:
                made.append(nodes.param(f"w{step}", (length, rng.randint(1, 3))))
                results.append(state.init_leaf_node(made[-1], max_prunable_labels=8))
            elif kind < 0.4:
                made.append(nodes.op(f"k{step}"))
                results.append(state.node_keep_labels(made[-1], rng.choice(made[:-1])))
            elif kind < 0.45:
                results.append(state.mark_labels_as_non_prunable(rng.choice(runs())))
            elif kind < 0.47:
                results.append(state.generate_new_parent_labels([rng.sample(rng.choice(runs()), 1)], True))
            elif kind < 0.55:
                state.int_pruners["p"]._label_to_n_repeats[rng.choice(state.all_labels())] = rng.randint(0, 2)
            else:
                # Fresh per-channel tensors met with one or two runs already there, now and then
                # marked, met twice, out of order or beside a None.
                groups = rng.sample(runs(), rng.randint(1, 2))
                for k in range(rng.randint(1, 4)):
                    made.append(nodes.param(f"b{step}_{k}", (length,)))
                    state.init_leaf_node(made[-1], max_prunable_labels=8)
                    fresh = state.get_labels(made[-1])[0]
                    if rng.random() < 0.2:  # a concatenation's channels: runs in another order
                        fresh = rng.sample(fresh, length)
                    groups.insert(rng.randrange(len(groups) + 1), fresh)
                    if rng.random() < 0.2:
                        state.mark_labels_as_non_prunable(groups[0])
                if rng.random() < 0.05:
                    groups.append(groups[0])
                if rng.random() < 0.05:
                    groups.append(rng.sample(rng.choice(groups), length))
                if rng.random() < 0.1:
                    groups.insert(rng.randrange(len(groups) + 1), None)
                results.append(state.merge_label_groups(groups))
        except (KeyError, ValueError, PruningEngineRuntimeException) as error:
            results.append((type(error), str(error)))
    return results


@pytest.mark.parametrize("seed", range(24))
def test_run_merges_agree_with_the_containers(nodes, seed, records_agree):
    fast, slow = TrimweaverState(), settled()
    counts = random.Random(seed).sample(range(12), 3)
    assert run_run_merges(fast, nodes, seed, counts) == run_run_merges(slow, nodes, seed, counts)
    assert _label_store_in_use(fast)
    assert contents(fast) == contents(slow)
    assert fast.int_pruners["p"]._label_to_n_repeats == slow.int_pruners["p"]._label_to_n_repeats
    records_agree(fast)


def run_large_merges(state, nodes):
    """Past what the storage keeps inline or reuses: thousands of labels in one run, and labels
    that thousands of nodes hold, merged as runs and one by one."""
    results = []
    held = nodes.param("held", (2,))
    state.init_leaf_node(held, max_prunable_labels=8)
    for k in range(5000):
        state.node_keep_labels(nodes.op(f"k{k}"), held)
    wide = [state.generate_new_labels(3000, True) for _ in range(3)]
    for k, labels in enumerate(wide):
        state.add_node_output_info(nodes.op(f"wide{k}", (1, 3000)), [None, labels])
    results.append(state.merge_label_groups([wide[1], wide[0], wide[2]]))
    fresh = nodes.param("fresh", (2,))
    state.init_leaf_node(fresh, max_prunable_labels=8)
    results.append(state.merge_label_groups([state.get_labels(fresh)[0], state.get_labels(held)[0]]))
    results.append(state.tagfuse(set(state.get_labels(held)[0]) | {wide[0][7]}))
    return results


def test_large_merges_agree_with_the_containers(nodes, records_agree):
    fast, slow = TrimweaverState(), settled()
    assert run_large_merges(fast, nodes) == run_large_merges(slow, nodes)
    assert _label_store_in_use(fast)
    assert contents(fast) == contents(slow)
    records_agree(fast)


def test_reading_or_writing_a_field_settles_the_state(state, nodes):
    a, b = state.generate_new_labels(2, True)
    node = nodes.op("n", (2,))
    state.add_node_output_info(node, [[a, b]])
    assert _label_store_in_use(state)
    flags = state.is_prunable
    assert type(flags) is dict and flags == {a: True, b: True} and not _label_store_in_use(state)
    assert list(vars(state))[:8] == ["next_ch_label", *FIELDS, "int_pruners"] and "_label_store" not in vars(state)
    # The state works on the containers it handed out from now on.
    flags[a] = False
    assert state.merge_label_groups([[a], [b]]) == [a] and flags == {a: False}
    assert state.get_labels(node) == [[a, a]]

    for change in (lambda s: setattr(s, "child_labels", {}), lambda s: delattr(s, "parent_labels"),
                   lambda s: s.__dict__.update(x=1), copy.copy):
        fresh = TrimweaverState()
        fresh.generate_new_labels(1, True)
        change(fresh)
        assert not _label_store_in_use(fresh) and fresh.is_prunable == {0: True}


def test_copies_take_the_containers(state, nodes):
    state.add_node_output_info(nodes.op("n"), [state.generate_new_labels(2, True)])
    twin = copy.deepcopy(state)
    assert contents(twin) == contents(state)
    assert twin.generate_new_labels(1, True) == [2] and state.all_labels() == [0, 1]


def test_a_state_initialised_again_starts_empty(state, nodes):
    state.add_node_output_info(nodes.op("n"), [state.generate_new_labels(3, True)])
    state.__init__()
    assert _label_store_in_use(state) and state.all_labels() == [] and state.next_ch_label == 0
    state.is_prunable  # settled, then initialised again: back on the storage
    state.__init__()
    assert _label_store_in_use(state) and vars(state)["channel_labels_by_nodes"] == {}


@pytest.mark.parametrize("outside", ["counter", "node-equality", "int-subclass"])
def test_what_the_storage_cannot_model_goes_to_the_containers(state, nodes, outside):
    state.generate_new_labels(3, True)
    if outside == "counter":
        state.next_ch_label = 10
        assert state.generate_new_labels(2, True) == [10, 11] and state.next_ch_label == 12
    elif outside == "node-equality":
        class Named(type(nodes.op("x"))):
            def __eq__(self, other):
                return self.unique_name == other.unique_name

            def __hash__(self):
                return hash(self.unique_name)

        state.add_node_output_info(Named(unique_name="m", result_shape=None, operation=torch.relu, args=(), kwargs={}),
                                   [[0]])
        assert state.is_node_added(Named(unique_name="m", result_shape=None, operation=torch.relu, args=(), kwargs={}))
    else:
        class Label(int):
            pass

        record = [[Label(1)]]
        state.add_node_output_info(nodes.op("n"), record)
        assert type(record[0][0]) is int
    assert not _label_store_in_use(state)


@pytest.mark.parametrize("action", ["read", "allocate"])
def test_a_pruner_that_uses_the_state_mid_merge(nodes, action):
    def make(state):
        labels = [state.generate_new_labels(4, True) for _ in range(3)]
        for k, row in enumerate(labels):
            state.add_node_output_info(nodes.op(f"n{k}", (4,)), [row])
        seen = []

        class Reader:
            def replace_label(self, *, old_label, new_label):
                if action == "read":
                    seen.append((old_label, new_label, dict(state.is_prunable)))
                else:
                    seen.append((old_label, new_label, state.generate_new_labels(1, old_label % 2 == 0)))

        state.int_pruners["r"] = Reader()
        state.int_pruners["c"] = ChannelCountIntPruner(4, labels[2])
        return labels, seen

    fast, slow = TrimweaverState(), settled()
    (rows, seen_fast), (twin_rows, seen_slow) = make(fast), make(slow)
    assert fast.merge_label_groups(rows) == slow.merge_label_groups(twin_rows) == [0, 1, 2, 3]
    assert seen_fast == seen_slow and len(seen_fast) == 8
    assert not _label_store_in_use(fast)
    assert contents(fast) == contents(slow)
    assert fast.int_pruners["c"]._label_to_n_repeats == slow.int_pruners["c"]._label_to_n_repeats


@pytest.mark.parametrize(
    "corrupt, error",
    [
        (lambda dim, b: dim.__setitem__(1, 99), PruningEngineRuntimeException),
        (lambda dim, b: dim.pop(), IndexError),
        (lambda dim, b: dim.__setitem__(1, b + 0.0), None),  # equal to the label: rewritten
    ],
    ids=["other-label", "shorter", "float"],
)
def test_records_changed_behind_the_state(nodes, corrupt, error):
    outcomes = []
    for state in (TrimweaverState(), settled()):
        a, b = state.generate_new_labels(2, True)
        node = nodes.op("n", (2,))
        state.add_node_output_info(node, [[a, b]])
        corrupt(state.get_labels(node)[0], b)
        if error is None:
            assert state.tagfuse({a, b}) == a
        else:
            with pytest.raises(error):
                state.tagfuse({a, b})
        outcomes.append((state.get_labels(node), contents(state)))
    assert outcomes[0] == outcomes[1]


def test_channel_count_pruners_hear_of_merges_after_outside_changes(state, nodes):
    a, b, c = (state.generate_new_labels(2, True) for _ in range(3))
    pruner = state.int_pruners["p"] = ChannelCountIntPruner(2, [a[0]])
    state.merge_label_groups([a, b])  # b[0] goes into a[0]: nothing counted to move
    assert pruner._label_to_n_repeats == {a[0]: 1}
    pruner._label_to_n_repeats[c[1]] = 3  # counted from outside the merges
    state.merge_label_groups([a, c])
    assert pruner._label_to_n_repeats == {a[0]: 1, c[1]: 3, a[1]: 3}
    state.int_pruners["q"] = other = ChannelCountIntPruner(1, [a[1]])
    d = state.generate_new_labels(2, True)
    state.merge_label_groups([d, a])
    assert other._label_to_n_repeats == {a[1]: 1} and pruner._label_to_n_repeats == {a[0]: 1, c[1]: 3, a[1]: 3}
    assert _label_store_in_use(state)


def py_flag_first(x):
    return x


@register_node_handler(py_flag_first)
def _python_handler(pruning_state, node):
    """A handler written in Python: reads and changes the state through its fields."""
    (source,) = node.args
    [labels] = pruning_state.channel_labels_by_nodes[source]
    assert all(pruning_state.is_prunable[label] for label in labels)
    pruning_state.is_prunable[labels[0]] = False
    assert pruning_state.nodes_by_channel_labels[labels[0]] == {source}
    pruning_state.node_keep_labels(node, source)
    assert pruning_state.channel_label_positions_in_nodes[node] == {label: {(0, i)} for i, label in enumerate(labels)}


def test_a_python_handler_registered_for_an_operation(nodes):
    w = nodes.param("w", (4,))
    x = nodes.op("x", (4,), args=(w,), operation=py_flag_first)
    y = nodes.op("y", (4,), args=(x,), operation=torch.relu)
    out = Trimweaver().find_prunable_groups([w, x, y])
    [prunable] = out.prunable_groups
    [unprunable] = out.unprunable_groups
    assert prunable.nodes == unprunable.nodes == {w, x, y}
    assert prunable.labels == [1, 2, 3] and unprunable.labels == [0]
    assert out.channel_labels_by_nodes[y] == [[0, 1, 2, 3]]


@pytest.mark.parametrize("build", ["resnet18", "mobilenet_v3_small", "vit_b_16"])
def test_real_parses_stay_on_the_storage(build, records_agree, one_thread):
    import torchvision

    kwargs = {"image_size": 32} if build == "vit_b_16" else {}
    model = getattr(torchvision.models, build)(weights=None, **kwargs).eval()
    graph, _, _ = tensor_trace_model(model, (torch.randn(1, 3, 32, 32),))
    parser = Trimweaver()
    parser._parse_graph(graph)
    assert _label_store_in_use(parser._state)
    records_agree(parser._state)


def test_a_collector_callback_that_uses_the_state_while_it_settles(state, nodes):
    import gc

    state.add_node_output_info(nodes.op("n", (40,)), [state.generate_new_labels(40, True)])
    added = []

    def callback(phase, info):
        if phase == "start" and not added:
            added.append(state.generate_new_labels(1, False))

    thresholds = gc.get_threshold()
    gc.callbacks.append(callback)
    gc.set_threshold(1, 1, 1)
    try:
        flags = state.is_prunable  # building the containers allocates: the collector runs
    finally:
        gc.set_threshold(*thresholds)
        gc.callbacks.remove(callback)
    assert added == [[40]]
    assert flags is state.is_prunable and flags == {**dict.fromkeys(range(40), True), 40: False}
    assert state.next_ch_label == 41 and state.generate_new_labels(1, True) == [41]


def groups_of(pairs):
    return [(sorted(node.unique_name for node in nodes), list(labels)) for nodes, labels in pairs]


@pytest.mark.parametrize("seed", range(0, 24, 3))
def test_parse_result_groups_agree_with_the_containers(nodes, seed):
    """The storage's groups at the end of a parse, against the containers' after the same
    demotion of parents, for random runs and run merges (labels of a group in a row and
    interleaved with other groups' labels)."""
    for run in (run_ops, run_run_merges):
        fast, slow = TrimweaverState(), settled()
        counts = random.Random(seed).sample(range(12), 3)
        run(fast, nodes, seed, counts)
        run(slow, nodes, seed, counts)
        by_parent, prunable, unprunable, _ = _parse_result(fast)
        for parent, children in slow.child_labels.items():
            if children and not all(slow.is_prunable[child] for child in children):
                slow.is_prunable[parent] = False
        expected = trimweaver._get_label_groups(slow)
        assert groups_of(prunable) == groups_of((g.nodes, g.labels) for g in expected[0])
        assert groups_of(unprunable) == groups_of((g.nodes, g.labels) for g in expected[1])
        assert by_parent == {parent: children for parent, children in slow.child_labels.items() if children}


@pytest.mark.parametrize("stand_in", [lambda label: label + 0.0, lambda label: None], ids=["equal-float", "none"])
def test_a_run_merge_base_whose_record_holds_no_plain_int(nodes, stand_in):
    """A merge's base whose record slot was changed behind the state: the merged labels are
    still plain ints, on the storage as on the containers."""
    outcomes = []
    for state in (TrimweaverState(), settled()):
        a, b = state.generate_new_labels(2, True), state.generate_new_labels(2, True)
        node = nodes.op("n", (2,))
        state.add_node_output_info(node, [list(a)])
        state.get_labels(node)[0][0] = stand_in(a[0])
        merged = state.merge_label_groups([a, b])
        assert [type(label) for label in merged] == [int, int]
        outcomes.append((merged, contents(state)))
    assert outcomes[0] == outcomes[1]


def test_pruner_counts_of_labels_not_yet_made_or_far_beyond(nodes):
    """A count dict may name labels the state makes later, and ints no parse reaches."""
    outcomes = []
    for state in (TrimweaverState(), settled()):
        pruner = state.int_pruners["p"] = ChannelCountIntPruner(3, [40, 10**15, -3])
        low, high = state.generate_new_labels(40, True)[:10], state.generate_new_labels(10, True)
        state.add_node_output_info(nodes.op("n", (10,)), [list(high)])
        outcomes.append((state.merge_label_groups([low, high]), dict(pruner._label_to_n_repeats), contents(state)))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][1][0] == 1  # label 40 went into label 0, with its count
