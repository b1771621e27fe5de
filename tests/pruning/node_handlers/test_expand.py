import pytest
import torch


@pytest.mark.parametrize(
    "in_shape, call, kept, fresh",
    [
        ((3, 1), lambda m, x: x.expand(3, 4), {0: 0}, {1: 4}),
        ((3, 1), lambda m, x: x.expand((3, 4)), {0: 0}, {1: 4}),
        ((3, 1), lambda m, x: x.expand(-1, 4), {0: 0}, {1: 4}),
        ((3, 1), lambda m, x: x.expand_as(m.other), {0: 0}, {1: 4}),
        ((3,), lambda m, x: x.expand(2, 3), {1: 0}, {0: 2}),
        ((3,), lambda m, x: x.expand(1, 3), {1: 0}, {}),
        ((3, 4), lambda m, x: x.expand(3, 4), {0: 0, 1: 1}, {}),
        ((), lambda m, x: x.expand(3, 4), {}, {0: 3, 1: 4}),
    ],
    ids=["one-by-one", "sequence", "minus-one", "expand_as", "leading", "leading-size-1", "same", "zero-dim"],
)
def test_changed_dimensions_get_fresh_prunable_labels(parse, in_shape, call, kept, fresh):
    parsed = parse(call, torch.randn(in_shape), params={"other": torch.randn(3, 4)})
    (node,) = parsed.ops
    x = node.args[0]
    in_labels, out = parsed.labels(x), parsed.labels(node)
    assert len(out) == len(node.result_shape)
    for d, entry in enumerate(out):
        if d in kept:
            assert entry is in_labels[kept[d]]
        elif d in fresh:
            assert len(entry) == fresh[d] and all(parsed.state.is_prunable[label] for label in entry)
            assert not set(entry) & {label for e in in_labels if e for label in e}
        else:
            assert entry is None
    for other in node.collect_all_input_nodes()[1:]:  # expand_as's target ties nothing
        theirs = {label for e in parsed.labels(other) if e for label in e}
        assert theirs and not theirs & {label for e in out if e for label in e}


def test_fresh_labels_are_allocated_in_dimension_order(parse):
    parsed = parse(lambda m, x: x.expand(2, 5, 3), torch.randn(1, 1, 3))
    out = parsed.labels(parsed.op("expand"))
    assert out[0] + out[1] == list(range(out[0][0], out[0][0] + 7))


@pytest.mark.parametrize("bound, fresh", [(4, [None, [0, 1, 2, 3]]), (5, "labels")])
def test_fresh_labels_follow_the_parsers_bound(parse, bound, fresh):
    parsed = parse(lambda m, x: x.expand(5, 4, 3), torch.randn(1, 1, 3), max_prunable_labels=bound)
    node = parsed.op("expand")
    out, x = parsed.labels(node), parsed.labels(node.args[0])
    assert out[2] is x[2]
    if fresh == "labels":
        assert [len(entry) for entry in out[:2]] == [5, 4]
    else:
        assert [None if e is None else len(e) for e in out[:2]] == [None, 4]


def test_a_huge_stride_zero_view_parses_without_allocating(find_groups):
    out = find_groups(lambda m, x: x.expand(2**40, 3), torch.zeros(1, 3))
    (node,) = [n for n in out.channel_labels_by_nodes if getattr(n, "operation_name", None) == "expand"]
    labels = out.channel_labels_by_nodes[node]
    assert labels[0] is None and len(labels[1]) == 3
    assert sum(group.n_labels for group in out.prunable_groups + out.unprunable_groups) < 10
