"""YOLO rewrites on traced models built from the package's blocks: bottleneck chains fused into one
sequence of the very matched layers, then C3 blocks replaced by width-and-depth variants."""
import copy

import pytest
import torch
import torch.fx as fx
from torch import nn

from kivo.autogeneration.reshaper import PatternsNotFoundError, reshaper
from kivo.graph.midform import ModelMidform, find_pattern
from kivo.graph.reshapeknobs import TransformationParameters
from kivo.graph.rewritebook.yolo import (
    YoloBottleNeckBlockFusePattern,
    YoloC3BlockTransformPattern,
    _create_pruned_bottlenecks,
)
from kivo.models.operations import Choicebox
from kivo.models.yolo.blocks import C3, BottleNecksSequence, Bottleneck, ConvBNActivation
from kivo.utils.weights_manipulation.indexweave import get_mapping_from_bn

FUSE_PATTERNS = [YoloBottleNeckBlockFusePattern(match_sc, n) for n in range(13, 0, -1) for match_sc in (True, False)]


def cba(c_in, c_out, kernel=1, stride=1, act=None):
    conv = nn.Conv2d(c_in, c_out, kernel, stride, kernel // 2, bias=False)
    return ConvBNActivation(conv, nn.BatchNorm2d(c_out), act if act is not None else nn.SiLU())


def chain(c, n, skip, inner=None):
    inner = inner or c // 2
    flags = skip if isinstance(skip, list) else [skip] * n
    return BottleNecksSequence([Bottleneck(cba(c, inner), cba(inner, c, 3), flag) for flag in flags])


def c3(c, n, skip, inner=None):
    h = inner or c // 2
    return C3(cba(c, h), cba(c, h), cba(2 * h, c), chain(h, n, skip))


def randomized(model, seed=0):
    """Batch norms with distinct running statistics, so channel choice and outputs show."""
    generator = torch.Generator().manual_seed(seed)
    for module in model.modules():
        if isinstance(module, nn.BatchNorm2d):
            module.running_var.copy_(torch.rand(module.num_features, generator=generator) + 0.5)
            module.running_mean.copy_(torch.randn(module.num_features, generator=generator))
            module.weight.data.copy_(torch.randn(module.num_features, generator=generator))
    return model.eval()


def yolo_model(first_chain=3):
    """A strided conv block in front of each of two C3 blocks: skip bottlenecks, then one plain one."""
    return randomized(nn.Sequential(cba(3, 16, 3, 2), c3(16, first_chain, True),
                                    cba(16, 32, 3, 2, nn.ReLU()), c3(32, 1, False)))


def descriptors(*pairs, kernel_size=None):
    return tuple(TransformationParameters(width_mult=w, depth_mult=d, kernel_size=kernel_size) for w, d in pairs)


def layers(sequence):
    return [(id(b.cv1.conv), id(b.cv1.bn), id(b.cv1.act), id(b.cv2.conv), id(b.cv2.bn), id(b.cv2.act), b.add)
            for b in sequence.body]


def sequences(graph_module):
    """The bottleneck sequences the rewrites made, longest first."""
    found = [m for m in graph_module.kivo_modules.children() if isinstance(m, BottleNecksSequence)]
    return sorted(found, key=lambda m: -m.bottlenecks_count)


def x_input():
    return torch.randn(2, 3, 32, 32, generator=torch.Generator().manual_seed(1))


# -- fusion -------------------------------------------------------------------------------------------

def test_fusion_pass_joins_each_chain_from_the_very_layers():
    model = yolo_model()
    x = x_input()
    expected = model(x)
    fused = reshaper(model, tuple(FUSE_PATTERNS))
    found = sequences(fused)
    assert [s.bottlenecks_count for s in found] == [3, 1]
    assert [layers(s) for s in found] == [layers(model[1].bottle), layers(model[3].bottle)]
    assert [s.args["skip"] for s in found] == [True, False]
    calls = [n for n in fused.graph.nodes if n.op == "call_module" and n.target.startswith("kivo_modules.")]
    assert len(calls) == 2
    torch.testing.assert_close(fused(x), expected)
    with torch.no_grad():  # the fused module shares the model's parameters
        model[1].bottle.body[2].cv2.conv.weight.mul_(3.0)
    torch.testing.assert_close(fused(x), model(x))


def test_fusion_of_a_chain_of_14_leaves_its_first_bottleneck_and_the_c3_patterns_leave_the_block():
    model = randomized(nn.Sequential(cba(3, 16, 3, 2), c3(16, 14, True)))
    x = x_input()
    expected = model(x)
    fused = reshaper(model, tuple(FUSE_PATTERNS))
    [found] = sequences(fused)
    assert layers(found) == layers(model[1].bottle)[1:]
    torch.testing.assert_close(fused(x), expected)
    patterns = tuple(YoloC3BlockTransformPattern(descriptors((0.5, 0.5)), zero) for zero in (True, False))
    with pytest.raises(PatternsNotFoundError):
        reshaper(fused, patterns, leaf_modules=[BottleNecksSequence])


class FunctionalBottleneck(nn.Module):
    """One plain bottleneck whose activations are a module, a function and a tensor method."""

    def __init__(self):
        super().__init__()
        self.conv1, self.bn1, self.act = nn.Conv2d(4, 2, 1), nn.BatchNorm2d(2), nn.Hardswish()
        self.conv2, self.bn2 = nn.Conv2d(2, 4, 3, padding=1), nn.BatchNorm2d(4)

    def forward(self, x, y):
        a = self.act(self.bn1(self.conv1(x)))
        b = torch.relu(self.bn2(self.conv2(a))).sigmoid()
        return torch.cat([b, y], 1)


def functional_mapping(nodes):
    keys = ["conv1", "bn1", "act", "conv2", "bn2", "relu"]
    suffixes = ["_cv1_conv", "_cv1_conv_bn", "_cv1_conv_a", "_cv2_conv", "_cv2_conv_bn", "_cv2_conv_a"]
    return {"b0" + suffix: nodes[key] for suffix, key in zip(suffixes, keys)}


def test_fusion_hook_reuses_modules_and_turns_function_activations_into_modules():
    model = randomized(FunctionalBottleneck())
    graph_module = fx.symbolic_trace(model)
    nodes = {n.name: n for n in graph_module.graph.nodes}
    mapping = functional_mapping(nodes)
    pattern = YoloBottleNeckBlockFusePattern(num_bottlenecks=1, match_sc=False)
    assert pattern.pattern is pattern.pattern
    assert (pattern.pattern.n_repeats, pattern.pattern.match_sc) == (1, False)
    one = pattern._create_replacement_module(graph_module, mapping)
    two = pattern._create_replacement_module(root_module=graph_module, pattern_mapping=mapping)
    assert one is not two and layers(one)[0][:5] == layers(two)[0][:5]
    block = one.body[0]
    assert block.cv1.conv is model.conv1 and block.cv1.act is model.act and block.cv2.bn is model.bn2
    x = torch.randn(1, 4, 5, 5)
    torch.testing.assert_close(block.cv2.act(x), torch.relu(x))
    torch.testing.assert_close(one(x), torch.relu(model.bn2(model.conv2(model.act(model.bn1(model.conv1(x)))))))
    assert not any(isinstance(m, BottleNecksSequence) for m in graph_module.modules())  # the hook adds nothing


def test_fusion_hook_reads_every_key_of_every_bottleneck():
    model = yolo_model()
    midform = ModelMidform(model)
    pattern = YoloBottleNeckBlockFusePattern(True, 2)
    [match] = [m for m in find_pattern(midform, pattern.pattern)]
    del match["b1_cv2_conv_bn"]
    with pytest.raises(KeyError, match="b1_cv2_conv_bn"):
        pattern._create_replacement_module(midform.graph_module, match)
    eleven = YoloBottleNeckBlockFusePattern(True, 11)
    long_model = randomized(nn.Sequential(cba(3, 16, 3, 2), c3(16, 11, True)))
    long_midform = ModelMidform(long_model)
    [match] = list(find_pattern(long_midform, eleven.pattern))
    assert "b10_cv2_conv_a" in match
    made = eleven._create_replacement_module(long_midform.graph_module, match)
    assert layers(made) == layers(long_model[1].bottle)
    with pytest.raises(IndexError):  # no bottleneck to build from
        YoloBottleNeckBlockFusePattern(True, 0)._create_replacement_module(long_midform.graph_module, {})


# -- pruned bottleneck sequence ------------------------------------------------------------------------

def identity(n):
    return [(i, i) for i in range(n)]


@pytest.mark.parametrize("count, depth_mult, kept", [
    (3, 0.5, 2), (5, 0.5, 2), (9, 0.5, 4), (1, 0.5, 1), (3, 0.0, 1), (3, -1.0, 1), (3, 1, 3), (3, 2.0, 3),
    (3, 1e300, 3), (3, float("inf"), 3),
])
def test_pruned_sequence_keeps_the_first_rounded_share_of_bottlenecks(count, depth_mult, kept):
    source = randomized(chain(8, count, True))
    pruned = _create_pruned_bottlenecks(source, 8, {0: identity(8)}, depth_mult)
    assert pruned.bottlenecks_count == kept
    assert [b.cv1.act for b in pruned.body] == [b.cv1.act for b in list(source.body)[:kept]]
    x = torch.randn(1, 8, 4, 4)
    if kept == count:  # full width and depth: the same computation from copied weights
        torch.testing.assert_close(pruned(x), source(x))


@pytest.mark.parametrize("dst_channels, inner, expansion", [(6, 3, 0.5), (5, 2, 0.4), (7, 4, 4 / 7)])
def test_pruned_sequence_inner_width_follows_the_chain_expansion(dst_channels, inner, expansion):
    source = randomized(chain(8, 2, [True, False]))
    outer = get_mapping_from_bn(source.body[0].cv2.bn, dst_channels)
    snapshot = copy.deepcopy(source.state_dict())
    pruned = _create_pruned_bottlenecks(bottlenecks=source, dst_channels=dst_channels, ch_mapping={0: outer, 5: None},
                                        depth_mult=1.0, init_w_const=0.0)
    assert pruned.width_expansion == pytest.approx(expansion)
    assert [b.add for b in pruned.body] == [True, False] and pruned.args == {"in_channels": dst_channels, "skip": True}
    kept_outer = [s for s, _ in outer]
    for new, old in zip(pruned.body, source.body):
        assert new.cv1.conv.weight.shape[:2] == (inner, dst_channels)
        assert new.cv2.conv.weight.shape[:2] == (dst_channels, inner)
        assert new.cv1.act is old.cv1.act and new.cv2.act is old.cv2.act
        kept_inner = [s for s, _ in get_mapping_from_bn(old.cv1.bn, inner)]  # each bottleneck's own choice
        torch.testing.assert_close(new.cv1.conv.weight, old.cv1.conv.weight[kept_inner][:, kept_outer])
        torch.testing.assert_close(new.cv2.conv.weight, old.cv2.conv.weight[kept_outer][:, kept_inner])
        torch.testing.assert_close(new.cv2.bn.running_var, old.cv2.bn.running_var[kept_outer])
    after = source.state_dict()
    assert all(torch.equal(after[k], v) for k, v in snapshot.items()) and source.bottlenecks_count == 2


@pytest.mark.parametrize("kwargs, error, message", [
    ({"depth_mult": "half"}, TypeError, None),
    ({"depth_mult": float("nan")}, ValueError, "NaN"),
    ({"ch_mapping": {1: identity(8)}}, KeyError, "0"),
    ({"dst_channels": 1, "ch_mapping": {0: [(0, 0)]}}, ValueError, "Number of destination channels must be > 0"),
])
def test_pruned_sequence_errors(kwargs, error, message):
    arguments = {"bottlenecks": randomized(chain(8, 2, True)), "dst_channels": 8, "ch_mapping": {0: identity(8)},
                 "depth_mult": 1.0, **kwargs}
    with pytest.raises(error, match=message):
        _create_pruned_bottlenecks(**arguments)


# -- C3 blocks -----------------------------------------------------------------------------------------

def c3_match(model, zero_conv, leaf=True):
    midform = ModelMidform(model, leaf_modules=[BottleNecksSequence] if leaf else None)
    pattern = YoloC3BlockTransformPattern(descriptors((1.0, 1.0)), zero_conv)
    return midform, pattern, list(find_pattern(midform, pattern.pattern))


def c3_model(zero_in=3, zero_stride=2, chain_length=3):
    return randomized(nn.Sequential(cba(zero_in, 16, 3, zero_stride), c3(16, chain_length, True)))


@pytest.mark.parametrize("zero_conv", [False, True])
def test_c3_variants_narrow_shorten_and_keep_the_output_width(zero_conv):
    model = c3_model()
    midform, pattern, [match] = c3_match(model, zero_conv)
    root = midform.graph_module
    x = x_input()
    source = model if zero_conv else model[1]
    source_input = x if zero_conv else model[0](x)
    half = pattern._create_pruned_module(root, match, descriptors((0.5, 0.5))[0])
    full = pattern._create_pruned_module(root_module=root, pattern_mapping=match, descriptor=descriptors((1.0, 1.0))[0])
    if zero_conv:
        assert type(half) is nn.Sequential and [type(m) for m in half] == [ConvBNActivation, C3]
        assert half[0].conv.out_channels == 8 and half[0].act is model[0].act
        block = half[1]
    else:
        block = half
    assert type(block) is C3 and block.bottle.bottlenecks_count == 2
    widths = [(b.conv.in_channels, b.conv.out_channels) for b in (block.cv1, block.cv2, block.cv3)]
    assert widths == [(8 if zero_conv else 16, 4), (8 if zero_conv else 16, 4), (8, 16)]
    assert block.cv1.act is model[1].cv1.act and block.bottle.body[0].cv2.act is model[1].bottle.body[0].cv2.act
    assert half(source_input).shape == source(source_input).shape
    torch.testing.assert_close(full(source_input), source(source_input))
    # the kernel size of a descriptor is never read
    sized = pattern._create_pruned_module(root, match, descriptors((0.5, 0.5), kernel_size=5)[0])
    assert {k: v.shape for k, v in sized.state_dict().items()} == {k: v.shape for k, v in half.state_dict().items()}
    assert all(torch.equal(v, half.state_dict()[k]) for k, v in sized.state_dict().items())


def test_c3_inner_mapping_of_the_concatenation_puts_the_chain_first():
    """conv_1 keeps channels 0 and 2 of 4, conv_2 keeps 1 and 5 of 6: conv_3 reads 0, 2, 5 and 9."""
    model = randomized(nn.Sequential(cba(3, 8), C3(cba(8, 4), cba(8, 6), cba(10, 8), chain(4, 1, True))))
    model[1].cv1.bn.running_var.copy_(torch.tensor([4.0, 1.0, 3.0, 2.0]))
    model[1].cv2.bn.running_var.copy_(torch.tensor([1.0, 5.0, 2.0, 1.5, 0.5, 4.0]))
    midform, pattern, [match] = c3_match(model, False)
    made = pattern._create_pruned_module(midform.graph_module, match, descriptors((0.4, 1.0))[0])
    assert (made.cv1.conv.out_channels, made.cv2.conv.out_channels, made.cv3.conv.in_channels) == (2, 2, 4)
    torch.testing.assert_close(made.cv3.conv.weight, model[1].cv3.conv.weight[:, [0, 2, 5, 9]])


@pytest.mark.parametrize("zero_in, zero_stride, zero_conv, skip_type", [
    (3, 2, False, nn.Identity),  # the C3 block alone keeps its input's shape
    (3, 2, True, type(None)),    # the strided zero conv comes first
    (16, 1, True, nn.Identity),
    (8, 1, True, type(None)),    # conv_0's input width is the one compared
])
def test_c3_skip_module_reads_conv_0_first(zero_in, zero_stride, zero_conv, skip_type):
    model = c3_model(zero_in, zero_stride)
    midform, pattern, [match] = c3_match(model, zero_conv)
    assert type(pattern._create_skip_module(midform.graph_module, match)) is skip_type


def test_c3_pattern_members_and_failing_hooks_leave_the_graph():
    model = c3_model()
    midform, pattern, [match] = c3_match(model, True)
    assert pattern.pattern is pattern.pattern and pattern.pattern.match_zero_conv is True
    given = descriptors((0.5, 1.0))
    narrow = YoloC3BlockTransformPattern(search_variant_descriptors=given, match_zero_conv=False)
    assert narrow.pattern.match_zero_conv is False and narrow._search_variant_descriptors[0] is given[0]
    before = str(midform.graph_module.graph)
    with pytest.raises(ValueError, match="Number of destination channels must be > 0"):
        pattern._create_pruned_module(midform.graph_module, match, descriptors((0.0, 1.0))[0])
    model[1].cv2.bn.track_running_stats = False
    with pytest.raises(ValueError, match="track_running_stats"):
        pattern(midform.graph_module, match)
    assert str(midform.graph_module.graph) == before and not hasattr(midform.graph_module, "kivo_modules")


class JoinedC3(nn.Module):
    """A C3-like block whose two branches are joined by `join`."""

    def __init__(self, join, cv3_in):
        super().__init__()
        self.zero, self.cv1, self.cv2 = cba(3, 8), cba(8, 4), cba(8, 4)
        self.bottle, self.cv3, self.join = chain(4, 1, True), cba(cv3_in, 8), join

    def forward(self, x):
        x = self.zero(x)
        return self.cv3(self.join(self.bottle(self.cv1(x)), self.cv2(x)))


JOINS = {
    "c3": (lambda a, b: torch.cat([a, b], 1), 8),
    "c3_keyword": (lambda a, b: torch.cat((a, b), dim=1), 8),
    "swapped": (lambda a, b: torch.cat([b, a], 1), 8),
    "dim_2": (lambda a, b: torch.cat([a, b], 2), 4),
    "default_dim": (lambda a, b: torch.cat([a, b]), 4),
    "negative_dim": (lambda a, b: torch.cat([a, b], -3), 8),
    "sum": (lambda a, b: a + b, 4),
}


@pytest.mark.parametrize("join", JOINS)
def test_c3_pattern_rebuilds_only_the_c3_concatenation(join):
    model = randomized(JoinedC3(*JOINS[join]))
    x = torch.randn(1, 3, 8, 8)
    expected = model(x)
    midform, pattern, [match] = c3_match(model, False)
    before = str(midform.graph_module.graph)
    replaced = pattern(midform.graph_module, match)
    midform.recompile()
    if join.startswith("c3"):
        assert match["cat"] in replaced and isinstance(midform.graph_module.kivo_modules.cv3_act, C3)
        torch.testing.assert_close(midform.graph_module(x), expected)
    else:
        assert replaced == set() and str(midform.graph_module.graph) == before
        assert not hasattr(midform.graph_module, "kivo_modules")


def test_fused_model_gets_one_choice_point_per_c3_block_defaulting_to_the_source():
    model = yolo_model()
    x = x_input()
    expected = model(x)
    fused = reshaper(model, tuple(FUSE_PATTERNS))
    variants = descriptors((1.0, 1.0), (0.5, 0.5), (0.0, 1.0))
    patterns = tuple(YoloC3BlockTransformPattern(search_variant_descriptors=variants, match_zero_conv=zero)
                     for zero in (True, False))
    generated = reshaper(fused, patterns, leaf_modules=[BottleNecksSequence])
    boxes = [m for m in generated.modules() if isinstance(m, Choicebox)]
    # the strided zero conv has no skip form, so each block has its two narrowed variants
    assert len(boxes) == 2 and [len(b.search_variants) for b in boxes] == [2, 2]
    assert all(type(b.search_variants[1]) is nn.Sequential for b in boxes)
    torch.testing.assert_close(generated(x), expected)
    for box in boxes:
        box.set_default_operation(1)
    assert generated(x).shape == expected.shape


class SkipChain(nn.Module):
    """Two skip bottlenecks, the second one's add written as `add`, joined with a side branch as in C3."""

    def __init__(self, add):
        super().__init__()
        self.pre, self.side = cba(4, 4), cba(4, 4)
        self.first, self.second, self.add = chain(4, 1, True).body[0], chain(4, 1, True).body[0], add

    def forward(self, x):
        y = self.first(self.pre(x))
        return torch.cat([self.add(y, self.second.cv2(self.second.cv1(y))), self.side(x)], 1)


ADDS = {
    "sum": (lambda x, y: x + y, True),
    "swapped": (lambda x, y: y + x, True),
    "method": (lambda x, y: x.add(y), True),
    "alpha": (lambda x, y: torch.add(x, y, alpha=2.0), False),
}


@pytest.mark.parametrize("add", ADDS)
def test_fusion_rebuilds_only_plain_skip_sums(add):
    function, fuses = ADDS[add]
    model = randomized(SkipChain(function))
    x = torch.randn(1, 4, 6, 6)
    expected = model(x)
    midform = ModelMidform(model)
    pattern = YoloBottleNeckBlockFusePattern(True, 2)
    [match] = list(find_pattern(midform, pattern.pattern))
    before = str(midform.graph_module.graph)
    replaced = pattern(midform.graph_module, match)
    midform.recompile()
    if fuses:
        assert len(replaced) == 14 and len(sequences(midform.graph_module)) == 1
    else:
        assert replaced == set() and str(midform.graph_module.graph) == before
    torch.testing.assert_close(midform.graph_module(x), expected)
