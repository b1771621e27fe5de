import pytest
import torch
import torch.nn.functional as F


def flags(parsed, labels):
    return [parsed.state.is_prunable[label] for label in labels]


def source(m):
    """(1, 4, 3, 3) with prunable channel labels only, as a convolution's output has them."""
    return F.conv2d(m.x, m.w)


PARAMS = {"x": torch.randn(1, 3, 5, 5), "w": torch.randn(4, 3, 3, 3), "fc": torch.randn(5, 36),
          "other": torch.randn(1, 4, 9)}
BLOCKS = [c for c in range(4) for _ in range(9)]  # each channel's label over its 3 x 3 block


@pytest.mark.parametrize(
    "call, out_patterns, prunable",
    [
        (lambda m, s: torch.flatten(s, 1), [None, BLOCKS], True),
        (lambda m, s: s.flatten(start_dim=1), [None, BLOCKS], True),
        (lambda m, s: s.view(s.size(0), -1), [None, BLOCKS], True),
        (lambda m, s: s.reshape(1, 36), [None, BLOCKS], False),  # a written size cannot follow pruning
        (lambda m, s: s.view(1, 4, 9), [None, [0, 1, 2, 3], None], False),
        (lambda m, s: s.view(1, -1, 9), [None, [0, 1, 2, 3], None], True),
        (lambda m, s: torch.reshape(s, (-1, 4, 9)), [None, [0, 1, 2, 3], None], False),
        (lambda m, s: s.unsqueeze(0).squeeze(0), [None, [0, 1, 2, 3], None, None], True),
        (lambda m, s: s.flatten(1).unflatten(1, (-1, 3, 3)), [None, [0, 1, 2, 3], None, None], True),
        (lambda m, s: s.flatten(1).unflatten(1, (4, 9)), [None, [0, 1, 2, 3], None], False),
        (lambda m, s: s.view_as(m.other), [None, [0, 1, 2, 3], list(range(9))], True),  # tied to the other's labels
        (lambda m, s: s.flatten(2).transpose(1, 2).flatten(1), [None, list(range(4)) * 9], True),
        (lambda m, s: s.view(1, 2, 2, 9), [None, None, None, None], False),  # channels regrouped
        (lambda m, s: s.view(torch.int32), [None, [0, 1, 2, 3], None, None], True),
    ],
    ids=["flatten", "flatten-method", "view-inferred", "reshape-written", "view-written", "view-inferred-3d",
         "reshape-tuple", "unsqueeze-squeeze", "unflatten-inferred", "unflatten-written", "view-as", "tiled",
         "regrouped", "view-dtype"],
)
def test_labels_follow_the_dimensions(pattern, parse, consistent, records_agree, call, out_patterns, prunable):
    parsed = parse(lambda m: call(m, source(m)), params=PARAMS)
    node = parsed.ops[-1]
    conv = parsed.op("conv2d")
    out = parsed.labels(node)
    assert [pattern(e) for e in out] == out_patterns
    for entry, want in zip(out, out_patterns):
        if want is not None and len(want) != 9:
            assert set(entry) == set(parsed.labels(conv)[1])
    assert all(flags(parsed, parsed.labels(conv)[1])) == prunable
    consistent(parsed)
    records_agree(parsed.state)


def test_flatten_into_linear_ties_each_channel_to_its_block_of_columns(pattern, parse, consistent):
    parsed = parse(lambda m: F.linear(torch.flatten(source(m), 1), m.fc), params=PARAMS)
    conv, linear = parsed.op("conv2d"), parsed.op("linear")
    fc = linear.args[1]
    columns = parsed.labels(fc)[1]
    assert pattern(columns) == BLOCKS and set(columns) == set(parsed.labels(conv)[1])
    assert all(flags(parsed, columns))
    consistent(parsed)


def test_two_labelled_dimensions_cannot_be_flattened(parse, consistent):
    parsed = parse(lambda m: torch.flatten(m.p), params={"p": torch.randn(3, 4)})
    node = parsed.op("flatten")
    p = node.args[0]
    assert parsed.labels(node) == [None]
    assert not any(flags(parsed, parsed.labels(p)[0] + parsed.labels(p)[1]))
    consistent(parsed)


def test_pass_through_keeps_the_very_label_lists(parse):
    parsed = parse(lambda m: source(m).unsqueeze(1).contiguous().squeeze(1), params=PARAMS)
    conv, squeeze = parsed.op("conv2d"), parsed.op("squeeze")
    assert parsed.labels(squeeze)[1] is parsed.labels(conv)[1]
