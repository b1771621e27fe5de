import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.node_handlers.channelwise import batch_norm_node_handler, channelwise_node_handler
from kivo.pruning.graph_parsing.weftledger import TrimweaverState
from kivo.tensor_trace.tracing import KivoParameterNode


@pytest.mark.parametrize(
    "call",
    [
        lambda m: F.max_pool2d(m.p, 2),
        lambda m: F.adaptive_avg_pool2d(m.p, 1),
        lambda m: F.interpolate(m.p, scale_factor=2.0),
        lambda m: F.pad(m.p, (1, 1, 2, 2)),
        lambda m: F.grid_sample(m.p, m.grid, align_corners=False),
    ],
    ids=["max_pool2d", "adaptive_avg_pool2d", "interpolate", "pad-spatial", "grid_sample"],
)
def test_only_channel_labels_survive(parse, consistent, call):
    parsed = parse(call, params={"p": torch.randn(2, 4, 6, 6), "grid": torch.rand(2, 3, 3, 2)})
    node = parsed.ops[-1]
    p = node.args[0]
    flags = parsed.flags()
    out = parsed.labels(node)
    assert out[0] is None and out[2:] == [None, None]
    assert out[1] is parsed.labels(p)[1]
    assert all(flags[label] for label in out[1])
    # batch, spatial and grid positions reach no labelled output dimension: pruning them would
    # change the output's unlabelled dimensions
    assert not any(flag for label, flag in flags.items() if label not in out[1])
    consistent(parsed)


def test_channels_last_padding_makes_the_channels_non_prunable(parse):
    # (N, H, W, C): padding H and W reads dimension 1 as channels; C, dimension 3, reaches the
    # output without labels, so it must not stay prunable
    parsed = parse(lambda m: F.pad(m.p, (0, 0, 1, 1, 1, 1)), params={"p": torch.randn(2, 6, 6, 4)})
    node = parsed.op("pad")
    assert parsed.labels(node) == [None, None, None, None]
    assert not any(parsed.flags().values())


def test_input_by_keyword_is_not_implemented(leaf, op):
    state = TrimweaverState()
    x = leaf(state, 2, 4, 6, 6)
    with pytest.raises(NotImplementedError, match="^Unimplemented elementwise function call\n"):
        channelwise_node_handler(state, op(F.max_pool2d, (), {"input": x, "kernel_size": 2}, (2, 4, 3, 3)))


def test_padding_over_channels_makes_them_non_prunable(parse, consistent):
    parsed = parse(lambda m: F.relu(F.pad(m.p, (0, 0, 0, 0, 1, 1))), params={"p": torch.randn(2, 4, 6, 6)})
    node = parsed.op("pad")
    channels = parsed.labels(node.args[0])[1]
    assert parsed.labels(node) == [None, None, None, None]
    assert not any(parsed.state.is_prunable[label] for label in channels)
    consistent(parsed)


def test_padding_a_vector_has_no_channels_to_follow(parse, consistent):
    parsed = parse(lambda m: F.pad(m.v, (1, 1)), params={"v": torch.randn(6)})
    node = parsed.op("pad")
    assert not any(parsed.state.is_prunable[label] for label in parsed.labels(node.args[0])[0])
    consistent(parsed)


def test_batch_norm_merges_per_channel_tensors_with_the_input(parse):
    bn = nn.BatchNorm2d(4).eval()
    parsed = parse(lambda m: F.batch_norm(m.p, m.rm, m.rv, m.w, m.b), params={
        "p": torch.randn(2, 4, 3, 3), "w": bn.weight.detach(), "b": bn.bias.detach()},
        buffers={"rm": bn.running_mean, "rv": bn.running_var})
    node = parsed.op("batch_norm")
    (p, rm, rv), w, b = node.args, node.kwargs["weight"], node.kwargs["bias"]
    labels = parsed.labels(node)
    assert labels is parsed.labels(p)
    assert [parsed.labels(t)[0] for t in (rm, rv, w, b)] == [labels[1]] * 4
    assert len(set(labels[1])) == 4 and all(parsed.state.is_prunable[label] for label in labels[1])
    assert all(entry is not None and len(entry) == size for entry, size in zip(labels, (2, 4, 3, 3)))


def test_batch_norm_input_by_keyword_and_repeated_input(leaf, op):
    state = TrimweaverState()
    x, mean = leaf(state, 2, 4, 3, 3, name="x"), leaf(state, 4, name="mean")
    node = op(F.batch_norm, (), {"input": x, "running_mean": mean, "running_var": None, "weight": x}, (2, 4, 3, 3))
    batch_norm_node_handler(state, node)
    assert state.get_labels(node) is state.get_labels(x)
    assert state.get_labels(x)[1] == state.get_labels(mean)[0]


@pytest.mark.parametrize("shape", [(4, 4), ()])
def test_batch_norm_parameter_must_be_one_dimensional(leaf, op, shape):
    state = TrimweaverState()
    x, bad = leaf(state, 2, 4, 3, 3, name="x"), leaf(state, *shape, name="bad")
    node = op(F.batch_norm, (x, None, None, bad), {}, (2, 4, 3, 3))
    with pytest.raises(PruningEngineRuntimeException,
                       match="^One of the batch norm parameters has more than one dimension$"):
        batch_norm_node_handler(state, node)
    assert not state.is_node_added(node)


def test_batch_norm_parameter_without_labels_makes_channels_non_prunable(leaf, op):
    # the input's 8 channels have prunable labels; the 8-entry weight got none (a bound of 4)
    state = TrimweaverState()
    x = leaf(state, 2, 8, 3, 3, name="x")
    w = KivoParameterNode("w", torch.Size([8]), ["w"])
    state.init_leaf_node(w, max_prunable_labels=4)
    node = op(F.batch_norm, (x, None, None, w), {"training": True}, (2, 8, 3, 3))
    batch_norm_node_handler(state, node)
    channels = state.get_labels(node)[1]
    assert len(channels) == 8 and not any(state.is_prunable[label] for label in channels)


def test_batch_norm_channel_count_mismatch(leaf, op):
    state = TrimweaverState()
    x, mean = leaf(state, 2, 4, 3, 3, name="x"), leaf(state, 5, name="mean")
    with pytest.raises(PruningEngineRuntimeException, match="^Attempting to merge label groups of different sizes: "):
        batch_norm_node_handler(state, op(F.batch_norm, (x, mean, None), {}, (2, 4, 3, 3)))


def test_batch_norm_after_padding_over_channels_keeps_the_index(parse, records_agree):
    def fn(m, x):
        y = F.pad(x, (0, 0, 0, 0, 1, 1))
        return F.batch_norm(y, m.mean, m.var, m.w, m.b, False)

    parsed = parse(fn, torch.randn(1, 4, 3, 3), params={"w": torch.ones(6), "b": torch.zeros(6)},
                   buffers={"mean": torch.zeros(6), "var": torch.ones(6)})
    pad, bn = parsed.op("pad"), parsed.op("batch_norm")
    assert parsed.labels(pad)[1] is None and len(parsed.labels(bn)[1]) == 6
    records_agree(parsed.state)
