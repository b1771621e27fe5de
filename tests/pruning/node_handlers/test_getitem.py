import pytest
import torch

from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.node_handlers import getitem
from kivo.pruning.graph_parsing.weftledger import TrimweaverState
from kivo.tensor_trace.numtrail import TraceableInt

F = slice(None)
A, B = "A", "B"


def source(state, tensor):
    """A recorded (n, 8, 4) tensor with labels [None, A, B]; returns the node and a reader."""
    x = tensor(state, 3, 8, 4, bare=(0,), name="x")
    return x, lambda: state.get_labels(x)


@pytest.mark.parametrize(
    "index, expected, marked",
    [
        ((F, 2), [None, B], {A}),
        ((None,), [None, None, A, B], set()),
        ((F, slice(3, 4)), [None, None, B], {A}),
        ((F, [0, 2]), [None, None, B], {A}),
        (([0, 1], F, [0, 1]), [None, A], {B}),
        ((0, F, [0, 1]), [A, None], {B}),
        ((), [None, A, B], set()),
        ((F, slice(-3, None)), [None, "A[5:]", B], {A}),  # a plain negative start cuts by position
        ((F, slice(-8, None)), [None, A, B], set()),  # ... unless it reaches the first channel
        ((F, slice(None, -1)), [None, "A[:7]", B], {A}),
        ((F, F, slice(None, None, 2)), [None, A, "B-merged"], set()),
    ],
    ids=["int", "none", "one-label", "list", "separated-arrays", "int-then-array", "empty", "negative-start",
         "negative-start-whole", "negative-stop", "step"],
)
def test_output_labels(tensor, index, expected, marked):
    state = TrimweaverState()
    x, get = source(state, tensor)
    before = {name: list(get()[d]) for name, d in ((A, 1), (B, 2))}
    out_shape = torch.zeros(3, 8, 4)[index].shape
    out = getitem._get_output_labels_for_getitem_op(pruning_state=state, index=index, get_labels=get,
                                                    input_shape=(3, 8, 4), output_shape=out_shape)
    now = {A: get()[1], B: get()[2]}
    assert len(out) == len(out_shape)
    if index == ():
        assert all(a is b for a, b in zip(out, get()))
    for entry, want in zip(out, expected):
        if want in (A, B):  # a sliced dimension gets a new list, a trailing one the very entry
            assert entry == now[want]
        elif want == "A[5:]":
            assert entry == now[A][5:]
        elif want == "A[:7]":
            assert entry == now[A][:7]
        elif want == "B-merged":
            assert entry == now[B][::2] and now[B][0] == now[B][1] and now[B][2] == now[B][3]
        else:
            assert entry is None
    for name, labels in before.items():
        prunable = [state.is_prunable[label] for label in now[name]]
        assert not any(prunable) if name in marked else all(prunable), name


@pytest.mark.parametrize(
    "index",
    [(True,), (F, True), ([True, False, True],), (torch.tensor([True, False, True]),), ([torch.tensor(True)], F)],
    ids=["bool", "bool-later", "bool-list", "bool-tensor", "bool-tensor-in-list"],
)
def test_boolean_index_makes_every_input_dimension_non_prunable(tensor, index):
    state = TrimweaverState()
    x, get = source(state, tensor)
    out = getitem._get_output_labels_for_getitem_op(pruning_state=state, index=index, get_labels=get,
                                                    input_shape=(3, 8, 4), output_shape=(1, 2, 3))
    assert out == [None, None, None]
    assert not any(state.is_prunable.values())


def test_too_many_items_fail(tensor):
    state = TrimweaverState()
    x, get = source(state, tensor)
    with pytest.raises(IndexError):
        getitem._get_output_labels_for_getitem_op(pruning_state=state, index=(F, F, F, 0), get_labels=get,
                                                  input_shape=(3, 8, 4), output_shape=(3, 8, 4))


@pytest.mark.parametrize(
    "index, n_in, n_out, expected",
    [
        (([0, 1], 0, torch.tensor([1, 2])), 3, 1, (0, 1)),
        ((F, torch.tensor([0, 1]), F), 3, 3, (1, 1)),
        (([0, 1], F, [0, 1]), 3, 2, (0, 1)),
        ((F, [[0, 1], [1, 2]]), 3, 4, (1, 2)),
        ((F, 0), 3, 2, (0, 0)),
    ],
    ids=["adjacent-with-int", "tensor-in-middle", "separated", "2d-array", "no-arrays"],
)
def test_advanced_indexing_info(index, n_in, n_out, expected):
    assert getitem._get_advanced_indexing_info(index=index, n_input_dims=n_in, n_output_dims=n_out) == expected


@pytest.mark.parametrize(
    "slice_obj, labels, expected",
    [(slice(3, 4), [1, 2, 3, 4, 5], None), (slice(5, 2), [1, 2, 3], None), (F, None, None),
     (slice(None, None, 2), [1, 2, 3, 4, 5], [1, 3, 5]), (slice(-2, None), [1, 2, 3], [2, 3])],
    ids=["one", "empty", "unlabelled", "step", "negative"],
)
def test_dim_slice(slice_obj, labels, expected):
    assert getitem._get_output_labels_for_dim_slice(slice_obj=slice_obj, dim_labels=labels) == expected


def traced(value):
    return TraceableInt(value, "block.bound")


@pytest.mark.parametrize(
    "slice_obj, size, marked, merged, pruner",
    [
        (F, 8, [], [], None),
        (slice(5, 2), 8, [], [], None),
        (slice(2, None), 8, "all", [], None),
        (slice(None, 6), 8, "all", [], None),
        (slice(None, -1), 8, "all", [], None),
        (slice(-3, None), 8, "all", [], None),
        (slice(0, 1), 8, "all", [], None),
        (slice(None, None, 2), 8, [], [{0, 1}, {2, 3}, {4, 5}, {6, 7}], None),
        (slice(1, None, 2), 8, [], [{0, 1}, {2, 3}, {4, 5}, {6, 7}], None),
        (slice(-7, None, 2), 8, "all", [], None),  # counts from the end: moves with any pruned channel
        (slice(-8, None, 2), 8, [], [{0, 1}, {2, 3}, {4, 5}, {6, 7}], None),
        (slice(1, None, 8), 8, "all", [], None),  # one channel, no block to keep its offset
        (slice(-4, None, 2), 8, "all", [], None),
        (slice(2, None, 2), 8, "all", [], None),
        (slice(None, None, 3), 7, [], [{0, 1, 2}, {3, 4, 5}, {6}], None),
        (slice(None, traced(6)), 8, [], [], [0, 1, 2, 3, 4, 5]),
        (slice(None, traced(8)), 8, [], [], None),
        (slice(None, traced(-2)), 8, "all", [], None),
        (slice(traced(-3), None), 8, "all", [], None),
        (slice(traced(-8), None, 2), 8, [], [{0, 1}, {2, 3}, {4, 5}, {6, 7}], None),
        (slice(traced(2), None), 8, [], [], [0, 1]),
        (slice(traced(0), None), 8, [], [], None),
        (slice(traced(3), None, 2), 8, [], [{2, 3}, {4, 5}, {6, 7}], [0, 1]),  # the block it starts in goes whole
        (slice(traced(2), 6), 8, "all", [], None),
    ],
    ids=["full", "empty", "start", "stop", "negative-stop", "negative-start", "one-label", "step", "step-offset",
         "step-negative-start", "step-negative-start-whole", "step-one-label", "step-negative-start-cut",
         "step-start-cut", "step-3-of-7", "traced-stop",
         "traced-stop-end", "traced-negative-stop", "traced-negative-start", "traced-negative-start-whole",
         "traced-start", "traced-start-0", "traced-start-step",
         "traced-start-plain-stop"],
)
def test_slice_preprocessing(tensor, slice_obj, size, marked, merged, pruner):
    state = TrimweaverState()
    node = tensor(state, size)
    original = list(state.get_labels(node)[0])
    getitem._preprocess_slicing(pruning_state=state, slice_obj=slice_obj,
                                get_input_dim_labels=lambda: state.get_labels(node)[0])
    now = state.get_labels(node)[0]
    flags = [state.is_prunable[label] for label in now]
    assert flags == ([False] * size if marked == "all" else [True] * size)
    groups = {}
    for position, label in enumerate(now):
        groups.setdefault(label, set()).add(position)
    assert sorted(map(sorted, groups.values())) == sorted(
        map(sorted, merged + [{p} for p in range(size) if not any(p in m for m in merged)]))
    if pruner is None:
        assert state.int_pruners == {}
    else:
        (link, made), = state.int_pruners.items()
        bound = slice_obj.start if slice_obj.start is not None else slice_obj.stop
        assert link == "block.bound" and made.value is bound
        assert made.get_pruned_value({original[p] for p in pruner}) == int(made.value) - len(pruner)


@pytest.mark.parametrize(
    "index, expected",
    [
        (0, (0,)), (True, (True,)), (F, (F,)), (None, (None,)), (Ellipsis, (F, F, F, F)),
        ((Ellipsis, 1), (F, F, F, 1)), ((None, Ellipsis), (None, F, F, F, F)),
        ((Ellipsis, None, 2), (F, F, F, None, 2)), ((True, Ellipsis), (True, F, F, F)),
        ((0, 1, 2, 3, 4, Ellipsis), (0, 1, 2, 3, 4)), ([0, 2], ([0, 2],)), ([], ([],)), ([0, F], (0, F)), ((), ()),
    ],
    ids=["int", "bool", "slice", "none", "ellipsis", "ellipsis-int", "none-ellipsis", "ellipsis-none-int",
         "bool-ellipsis", "too-many", "int-list", "empty-list", "mixed-list", "empty-tuple"],
)
def test_preprocess_index(index, expected):
    assert getitem._preprocess_index(index=index, n_input_dims=4) == expected


def test_preprocess_index_wraps_traced_integers_and_tensors():
    t, i = torch.tensor([1]), TraceableInt(1, "k")
    assert getitem._preprocess_index(index=t, n_input_dims=4)[0] is t
    assert getitem._preprocess_index(index=i, n_input_dims=4)[0] is i
    assert getitem._preprocess_index(index=Ellipsis, n_input_dims=0) == ()


@pytest.mark.parametrize(
    "index, message",
    [((Ellipsis, 0, Ellipsis), "^Too many ellipsis values found in index: 2$"), (1.5, "^Unknown index type: .*float")],
    ids=["two-ellipses", "float"],
)
def test_preprocess_index_errors(index, message):
    with pytest.raises(PruningEngineRuntimeException, match=message):
        getitem._preprocess_index(index=index, n_input_dims=4)


def test_handler_on_traced_calls(parse, consistent, records_agree):
    def fn(m, x):
        y = m.p[:, 1:3]  # cut by position
        z = m.q[:, ::2]  # strided: blocks of two merge
        w = m.r[:, -2:]  # plain negative start: cut by position too
        v = m.s[..., m.k]  # a traced index array
        return y, z, w, v

    parsed = parse(fn, torch.randn(1), params={"p": torch.randn(2, 6), "q": torch.randn(2, 6), "r": torch.randn(2, 6),
                                               "s": torch.randn(2, 5)},
                   buffers={"k": torch.tensor([0, 2, 4])})
    y, z, w, v = [n for n in parsed.ops if n.operation_name == "__getitem__"]
    flags = parsed.state.is_prunable
    p_labels = parsed.labels(y.args[0])[1]
    assert parsed.labels(y)[1] == p_labels[1:3] and not any(flags[label] for label in p_labels)
    q_labels = parsed.labels(z.args[0])[1]
    assert parsed.labels(z)[1] == q_labels[::2] and len(set(q_labels)) == 3 and all(flags[label] for label in q_labels)
    assert not any(flags[label] for label in parsed.labels(w.args[0])[1])
    s, k = v.args[0], v.args[1][1]
    assert parsed.labels(v) == [parsed.labels(s)[0], None]
    assert not any(flags[label] for label in parsed.labels(s)[1] + parsed.labels(k)[0])  # the index picks by value
    consistent(parsed)
    records_agree(parsed.state)


def test_traced_boolean_mask_of_two_dimensions_cannot_be_placed(parse, consistent):
    parsed = parse(lambda m, x: m.p[m.mask], torch.randn(1), params={"p": torch.randn(3, 4, 5)},
                   buffers={"mask": torch.rand(3, 4) > 0.5})
    node = parsed.op("__getitem__")
    assert parsed.labels(node) == [None, None]
    assert not any(parsed.state.is_prunable[label] for e in parsed.labels(node.args[0]) for label in e)
    consistent(parsed)


def test_output_length_mismatch(tensor, op):
    state = TrimweaverState()
    x = tensor(state, 3, 8, name="x")
    node = op(torch.Tensor.__getitem__, (x, (F, 0)), {}, ())
    message = "^Whoops... Number of output labels does not match output shape$"
    with pytest.raises(PruningEngineRuntimeException, match=message):
        getitem.getitem_node_handler(state, node)
    assert not state.is_node_added(node)
