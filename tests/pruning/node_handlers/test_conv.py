import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F


def run(parse, module, shape):
    parsed = parse(None, torch.randn(shape), module=module)
    node = [n for n in parsed.ops if n.operation_name.startswith("conv")][-1]
    x, w = node.args[0], node.args[1]
    return parsed, node, x, w, node.args[2]


class Conv(nn.Module):
    """A first convolution gives the tested one prunable input channels."""

    def __init__(self, tested, in_channels):
        super().__init__()
        self.first = nn.Conv2d(3, in_channels, 1) if isinstance(tested, (nn.Conv2d, nn.ConvTranspose2d)) else None
        self.tested = tested

    def forward(self, x):
        return self.tested(self.first(x) if self.first is not None else x)


@pytest.mark.parametrize(
    "tested, in_channels, input_pattern, output_pattern, groups_pruned",
    [
        (nn.Conv2d(6, 4, 3), 6, list(range(6)), list(range(4)), False),
        (nn.Conv2d(6, 8, 3, groups=2), 6, [0, 1, 2, 0, 1, 2], [0, 1, 2, 3, 0, 1, 2, 3], False),
        (nn.Conv2d(6, 2, 1, groups=2), 6, [0, 1, 2, 0, 1, 2], [0, 0], False),  # one output per group
        (nn.Conv2d(4, 4, 3, groups=4), 4, [0, 1, 2, 3], [0, 1, 2, 3], True),  # depthwise
        (nn.Conv2d(4, 8, 3, groups=4), 4, [0, 1, 2, 3], [0, 0, 1, 1, 2, 2, 3, 3], True),  # depth multiplier
        (nn.ConvTranspose2d(6, 4, 2, stride=2), 6, list(range(6)), list(range(4)), False),
        (nn.ConvTranspose2d(4, 6, 2, groups=2), 4, [0, 1, 0, 1], [0, 1, 2, 0, 1, 2], False),
        (nn.ConvTranspose2d(4, 8, 2, groups=4), 4, [0, 1, 2, 3], [0, 0, 1, 1, 2, 2, 3, 3], True),
    ],
    ids=["plain", "grouped", "grouped-one-out", "depthwise", "depth-multiplier", "transposed", "transposed-grouped",
         "transposed-depthwise"],
)
def test_channel_rules(pattern, parse, consistent, records_agree, tested, in_channels, input_pattern, output_pattern,
                       groups_pruned):
    parsed, node, x, w, b = run(parse, Conv(tested, in_channels).eval(), (2, 3, 6, 6))
    flags = parsed.state.is_prunable
    x_labels, w_labels, out = parsed.labels(x), parsed.labels(w), parsed.labels(node)
    assert pattern(x_labels[1]) == input_pattern and pattern(out[1]) == output_pattern
    transposed = isinstance(tested, nn.ConvTranspose2d)
    w_in, w_out = (w_labels[0], w_labels[1]) if transposed else (w_labels[1], w_labels[0])
    if w_in is not None and not (transposed and groups_pruned):
        assert w_in == x_labels[1][:len(w_in)]  # a weight position serves the same position of every group
    if w_out is not None and groups_pruned and transposed:
        assert not any(flags[label] for label in w_out)  # positions inside a group are never pruned alone
    elif w_out is not None:
        assert w_out == out[1][:len(w_out)]
    assert parsed.labels(b)[0] == out[1]
    assert all(flags[label] for label in out[1] + x_labels[1])
    assert out[0] is x_labels[0] and out[2:] == [None, None]
    for kernel in w_labels[2:] + x_labels[2:]:  # kernel and spatial positions are never pruned
        assert kernel is None or not any(flags[label] for label in kernel)
    if groups_pruned:
        (link, pruner), = parsed.state.int_pruners.items()
        assert link == "tested.groups" and pruner.value == tested.groups
        assert pruner.get_pruned_value(set(x_labels[1][:2])) == tested.groups - 2
    else:
        assert parsed.state.int_pruners == {}
    consistent(parsed)
    records_agree(parsed.state)


def test_depthwise_with_a_literal_group_count_stays_whole(parse):
    def fn(m, x):
        return F.conv2d(F.conv2d(x, m.first), m.w, None, 1, 1, 1, 4)

    parsed = parse(fn, torch.randn(1, 3, 6, 6), params={"first": torch.randn(4, 3, 1, 1), "w": torch.randn(4, 1, 3, 3)})
    node = parsed.ops[-1]
    assert parsed.state.int_pruners == {}
    assert not any(parsed.state.is_prunable[label] for label in parsed.labels(node)[1])


@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda m, x: F.conv1d(x, m.w1, m.b), (2, 3, 9)),
        (lambda m, x: F.conv3d(x, m.w3), (2, 3, 5, 5, 5)),
        (lambda m, x: F.conv2d(x, m.w2, bias=m.b), (3, 7, 7)),  # unbatched
        (lambda m, x: F.conv2d(input=x, weight=m.w2, groups=1), (2, 3, 7, 7)),
    ],
    ids=["conv1d", "conv3d", "unbatched", "keywords"],
)
def test_call_forms(parse, consistent, call, shape):
    parsed = parse(call, torch.randn(shape), params={"w1": torch.randn(5, 3, 2), "w2": torch.randn(5, 3, 2, 2),
                                                      "w3": torch.randn(5, 3, 2, 2, 2), "b": torch.randn(5)})
    (node,) = parsed.ops
    w = node.collect_all_input_nodes()[1]
    channel = len(shape) - (len(parsed.labels(w)) - 2) - 1
    out = parsed.labels(node)
    assert out[channel] == parsed.labels(w)[0] and all(parsed.state.is_prunable[label] for label in out[channel])
    assert all(entry is None for d, entry in enumerate(out) if d > channel)
    consistent(parsed)
