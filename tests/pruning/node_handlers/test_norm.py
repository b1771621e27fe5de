import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F


class Normed(nn.Module):
    def __init__(self, norm):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 1)
        self.norm = norm if isinstance(norm, nn.Module) else None
        self.call = None if isinstance(norm, nn.Module) else norm
        for name in ("mean", "var", "w", "b"):
            self.register_buffer(name, torch.rand(8))

    def forward(self, x):
        return self.norm(self.conv(x)) if self.norm is not None else self.call(self.conv(x), self)


@pytest.mark.parametrize(
    "norm, expected, pruned_groups",
    [
        (nn.GroupNorm(1, 8), list(range(8)), None),
        (nn.GroupNorm(2, 8), [0, 1, 2, 3] * 2, None),  # the same position of every group
        (nn.GroupNorm(4, 8), [0, 0, 1, 1, 2, 2, 3, 3], 4),  # whole groups: more labels, and the count follows
        (nn.GroupNorm(8, 8), list(range(8)), 8),
        (lambda x, m: F.instance_norm(x, m.mean, m.var, m.w, m.b), list(range(8)), None),
        (lambda x, m: F.instance_norm(x), list(range(8)), None),
    ],
    ids=["one-group", "positions", "whole-groups", "group-per-channel", "instance-statistics", "instance-plain"],
)
def test_channels_prune_so_every_group_keeps_one_width(pattern, parse, consistent, records_agree, norm, expected,
                                                       pruned_groups):
    parsed = parse(None, torch.randn(2, 3, 4, 4), module=Normed(norm).eval())
    conv, node = parsed.ops[0], parsed.ops[-1]
    out = parsed.labels(node)
    assert pattern(out[1]) == expected and out[1] == parsed.labels(conv)[1]
    assert all(parsed.state.is_prunable[label] for label in out[1])
    for param in node.collect_all_input_nodes()[1:]:
        assert parsed.labels(param)[0] == out[1]
    if pruned_groups is None:
        assert parsed.state.int_pruners == {}
    else:
        (link, pruner), = parsed.state.int_pruners.items()
        assert link == "norm.num_groups" and pruner.get_pruned_value({out[1][0]}) == pruned_groups - 1
    consistent(parsed)
    records_agree(parsed.state)


def test_group_norm_with_a_literal_count_merges_positions(pattern, parse):
    parsed = parse(lambda m, x: F.group_norm(F.conv2d(x, m.w), 4), torch.randn(1, 3, 4, 4),
                   params={"w": torch.randn(8, 3, 1, 1)})
    assert pattern(parsed.labels(parsed.op("group_norm"))[1]) == [0, 1] * 4
    assert parsed.state.int_pruners == {}


def test_instance_norm_module_reads_the_channel_count(parse):
    # nn.InstanceNorm2d compares input.size(1) with num_features: the channels read stay whole
    parsed = parse(None, torch.randn(2, 3, 4, 4), module=Normed(nn.InstanceNorm2d(8, affine=True)).eval())
    assert not any(parsed.state.is_prunable[label] for label in parsed.labels(parsed.ops[-1])[1])
