"""Backbone block transform patterns on traced torchvision models (weights=None, eval mode, random
batch-norm statistics): variants reproduce the matched blocks at full width, narrow the inner
widths by running variance, re-kernel, and the skip forms stand in for shape-keeping blocks."""
import copy
import pickle

import pytest
import torch
import torch.fx as fx
import torch.nn.functional as F
import torchvision
from torch import nn

from kivo.autogeneration.reshaper import reshaper
from kivo.graph.midform import ModelMidform, find_pattern
from kivo.graph.reshapeknobs import TransformationParameters as TP
from kivo.graph.rewritebook import mobilenet, resnet
from kivo.graph.rewritebook.efficientnetv2s import (
    SE,
    EfficientNetV2SInvertedResidualSCTransformPattern,
    EfficientNetV2SInvertedResidualTransformPattern,
)
from kivo.graph.rewritebook.mobilenet import MobileNetBlockSCTransformPattern, MobileNetBlockTransformPattern
from kivo.graph.rewritebook.resnet import (
    ResNetBlockDownsampleSCTransformPattern,
    ResNetBlockSCTransformPattern,
    ResNetBlockTransformPattern,
    ResNetBottleneckDownsampleSCTransformPattern,
    ResNetBottleneckSCTransformPattern,
    ResNetBottleneckTransformPattern,
)
from kivo.models.operations import Choicebox, SkipConnection
from kivo.utils.common import scale_channels_number

RESNET_BLOCKS = (ResNetBlockTransformPattern, ResNetBlockSCTransformPattern, ResNetBlockDownsampleSCTransformPattern)
RESNET_BOTTLENECKS = (ResNetBottleneckTransformPattern, ResNetBottleneckSCTransformPattern,
                      ResNetBottleneckDownsampleSCTransformPattern)
MOBILENET = (MobileNetBlockTransformPattern, MobileNetBlockSCTransformPattern)
EFFICIENTNET = (EfficientNetV2SInvertedResidualTransformPattern, EfficientNetV2SInvertedResidualSCTransformPattern)
ALL_CLASSES = RESNET_BLOCKS + RESNET_BOTTLENECKS + MOBILENET + EFFICIENTNET
# The generation's priority order (the two YOLO patterns left out).
PRIORITY = (ResNetBottleneckDownsampleSCTransformPattern, ResNetBottleneckSCTransformPattern,
            MobileNetBlockSCTransformPattern, MobileNetBlockTransformPattern, ResNetBottleneckTransformPattern,
            ResNetBlockDownsampleSCTransformPattern, ResNetBlockSCTransformPattern, ResNetBlockTransformPattern,
            EfficientNetV2SInvertedResidualSCTransformPattern, EfficientNetV2SInvertedResidualTransformPattern)
FIVE = tuple(TP(w) for w in (1.0, 0.75, 0.5, 0.25, 0.0))


def randomized(model):
    """The model in eval mode with batch-norm statistics and affine values far from their defaults."""
    torch.manual_seed(0)
    with torch.no_grad():
        for module in model.modules():
            if isinstance(module, nn.BatchNorm2d):
                module.running_var.uniform_(0.2, 3.0)
                module.running_mean.normal_(0, 0.5)
                module.weight.uniform_(0.5, 1.5)
                module.bias.normal_(0, 0.2)
    return model.eval()


class Recorder(fx.Interpreter):
    """Runs a graph module and keeps a copy of every node's output (in-place activations later
    overwrite the tensors themselves)."""

    def run_node(self, n):
        out = super().run_node(n)
        self.values[n] = out.clone() if isinstance(out, torch.Tensor) else out
        return out


def record(graph_module, x):
    recorder = Recorder(graph_module)
    recorder.values = {}
    with torch.no_grad():
        recorder.run(x)
    return recorder.values


_TRACED = {}


def traced(name, size=64):
    """(midform, recorded node outputs) of a randomized torchvision model, built once per name."""
    if name not in _TRACED:
        model = randomized(getattr(torchvision.models, name)(weights=None))
        midform = ModelMidform(copy.deepcopy(model))
        _TRACED[name] = model, midform, record(midform.graph_module, torch.randn(1, 3, size, size))
    return _TRACED[name][1:]


def block_io(values, match):
    """The tensor entering a matched block and the one its replacement must give."""
    last = next(k for k in ("add", "conv_2_a", "conv_1_bn") if k in match)
    return values[match["conv_0"].args[0]], values[match[last]]


def matches(name, cls):
    midform, _ = traced(name)
    return list(find_pattern(midform, cls._MATCH_PATTERN))


def run(module, x):
    with torch.no_grad():
        return module.eval()(x)


def kept_channels(bn, width):
    """The `width` channels of largest running variance, ascending: the choice computed directly."""
    return sorted(torch.argsort(bn.running_var, descending=True)[:width].tolist())


# -- ResNet --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("arch, classes, counts", [
    ("resnet18", RESNET_BLOCKS, (8, 5, 3)),
    ("resnet50", RESNET_BOTTLENECKS, (0, 12, 4)),
])
def test_resnet_full_width_variants_compute_every_matched_block(arch, classes, counts):
    midform, values = traced(arch)
    for cls, count in zip(classes, counts):
        found = matches(arch, cls)
        assert len(found) == count, cls.__name__
        for match in found:
            variant = cls._create_pruned_module(midform.graph_module, match, TP(1.0))
            assert isinstance(variant, SkipConnection) == ("add" in match)
            x, expected = block_io(values, match)
            torch.testing.assert_close(run(variant, x), expected, rtol=1e-4, atol=1e-4)


def assert_rows(new, src, rows, dim):
    """Entries 0, 1, ... of `new` along `dim` are the entries `rows` of `src`."""
    torch.testing.assert_close(new.detach(), src.detach().index_select(dim, torch.tensor(rows)), rtol=0, atol=0)


@pytest.mark.parametrize("arch, cls, inner", [
    ("resnet18", ResNetBlockTransformPattern, ("conv_0",)),
    ("resnet18", ResNetBlockDownsampleSCTransformPattern, ("conv_0",)),
    ("resnet50", ResNetBottleneckDownsampleSCTransformPattern, ("conv_0", "conv_1")),
    ("resnet50", ResNetBottleneckSCTransformPattern, ("conv_0", "conv_1")),
])
def test_resnet_half_width_narrows_inner_widths_to_the_channels_of_largest_variance(arch, cls, inner):
    midform, values = traced(arch)
    gm = midform.graph_module
    for match in matches(arch, cls):
        variant = cls._create_pruned_module(gm, match, TP(0.5))
        main = variant.operation if isinstance(variant, SkipConnection) else variant
        layers = [m for m in main.modules() if isinstance(m, (nn.Conv2d, nn.BatchNorm2d))]
        convs, bns = layers[0::2], layers[1::2]
        sources = [gm.get_submodule(match[k].target) for k in ("conv_0", "conv_1", "conv_2") if k in match]
        kept_in = None
        for i, (conv, bn, src) in enumerate(zip(convs, bns, sources)):
            src_bn = gm.get_submodule(match[f"conv_{i}_bn"].target)
            narrowed = f"conv_{i}" in inner
            width = scale_channels_number(src_bn.num_features, 0.5) if narrowed else src_bn.num_features
            rows = kept_channels(src_bn, width) if narrowed else list(range(width))
            assert (conv.out_channels, bn.num_features) == (width, width)
            weight = src.weight if kept_in is None else src.weight.index_select(1, torch.tensor(kept_in))
            assert_rows(conv.weight, weight, rows, 0)
            for name in ("weight", "bias", "running_mean", "running_var"):
                assert_rows(getattr(bn, name), getattr(src_bn, name), rows, 0)
            kept_in = rows
        assert convs[0].in_channels == sources[0].in_channels  # the block's input width stays
        x, expected = block_io(values, match)
        assert run(variant, x).shape == expected.shape


def test_resnet_downsample_copies_are_independent_of_the_source_and_each_other():
    midform, _ = traced("resnet18")
    gm = midform.graph_module
    match = matches("resnet18", ResNetBlockDownsampleSCTransformPattern)[0]
    source = gm.get_submodule(match["downsample"].target)
    before = source.weight.detach().clone()
    one, two = (ResNetBlockDownsampleSCTransformPattern._create_pruned_module(gm, match, TP(w)) for w in (1.0, 0.5))
    copies = [one.downsample[0], two.downsample[0]]
    assert all(c is not source for c in copies) and copies[0] is not copies[1]
    assert not {p.data_ptr() for p in one.downsample.parameters()} & {p.data_ptr() for p in two.downsample.parameters()}
    torch.testing.assert_close(copies[1].weight, source.weight, rtol=0, atol=0)  # not narrowed
    with torch.no_grad():
        copies[0].weight.add_(1.0)
    torch.testing.assert_close(source.weight, before, rtol=0, atol=0)
    torch.testing.assert_close(copies[1].weight, before, rtol=0, atol=0)


@pytest.mark.parametrize("arch, cls, kernel, width, error", [
    ("resnet18", ResNetBlockSCTransformPattern, 5, 1.0, None),
    ("resnet18", ResNetBlockDownsampleSCTransformPattern, 5, 1.0, None),
    ("resnet18", ResNetBlockSCTransformPattern, 1, 1.0, None),          # the 1x1 window of largest norm
    ("resnet18", ResNetBlockSCTransformPattern, 1, 0.5, "Have different number of channels.Got src with shape: "),
    ("resnet50", ResNetBottleneckDownsampleSCTransformPattern, 5, 1.0, None),
    ("resnet50", ResNetBottleneckSCTransformPattern, 1, 0.5, "Have different number of channels.Got src with shape: "),
])
def test_resnet_rekernelled_variants(arch, cls, kernel, width, error):
    midform, values = traced(arch)
    gm = midform.graph_module
    match = matches(arch, cls)[0]
    if error:
        before = {k: v.clone() for k, v in gm.state_dict().items()}
        with pytest.raises(ValueError, match=error):
            cls._create_pruned_module(gm, match, TP(width, kernel))
        after = gm.state_dict()
        assert before.keys() == after.keys() and all(torch.equal(v, after[k]) for k, v in before.items())
        return
    variant = cls._create_pruned_module(gm, match, TP(width, kernel))
    convs = [m for m in variant.operation.modules() if isinstance(m, nn.Conv2d)]
    # the basic block re-kernels its first convolution, the bottleneck its middle one
    rekernelled = 0 if cls in RESNET_BLOCKS else 1
    sources = [gm.get_submodule(match[f"conv_{i}"].target) for i in range(len(convs))]
    for i, (conv, src) in enumerate(zip(convs, sources)):
        assert conv.kernel_size == ((kernel, kernel) if i == rekernelled else src.kernel_size)
    x, expected = block_io(values, match)
    if kernel > 3:  # a larger kernel holds the source centred in zeros: the same output
        torch.testing.assert_close(run(variant, x), expected, rtol=1e-4, atol=1e-4)
    else:
        src = sources[rekernelled].weight
        norms = (src ** 2).sum((0, 1))
        r, c = divmod(int(torch.argmax(norms)), 3)
        torch.testing.assert_close(convs[rekernelled].weight, src[:, :, r:r + 1, c:c + 1], rtol=0, atol=0)


PLAIN = {**{c: ResNetBlockTransformPattern for c in RESNET_BLOCKS},
         **{c: ResNetBottleneckTransformPattern for c in RESNET_BOTTLENECKS},
         **{c: MobileNetBlockTransformPattern for c in MOBILENET + EFFICIENTNET}}


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_pattern_is_one_object_per_class_and_hooks_are_static(cls):
    one, two = cls(search_variant_descriptors=FIVE), cls(search_variant_descriptors=(TP(0.5),))
    assert one.pattern is two.pattern is cls._MATCH_PATTERN
    assert all(c._MATCH_PATTERN is not cls._MATCH_PATTERN for c in ALL_CLASSES if c is not cls)
    assert cls._create_skip_module is PLAIN[cls]._create_skip_module  # skip forms inherit the plain hook
    assert "_create_pruned_module" in vars(cls) and "__init__" not in vars(cls)


def test_skip_forms_call_the_plain_hook_through_its_class(monkeypatch):
    midform, _ = traced("resnet18")
    match = matches("resnet18", ResNetBlockSCTransformPattern)[0]
    seen = []

    def plain(root_module, pattern_mapping, descriptor):
        seen.append((root_module, pattern_mapping, descriptor))
        return nn.Identity()

    monkeypatch.setattr(ResNetBlockTransformPattern, "_create_pruned_module", staticmethod(plain))
    descriptor = TP(0.5)
    made = ResNetBlockSCTransformPattern(search_variant_descriptors=FIVE)._create_pruned_module(
        midform.graph_module, match, descriptor)
    assert isinstance(made, SkipConnection) and isinstance(made.operation, nn.Identity) and made.downsample is None
    assert seen == [(midform.graph_module, match, descriptor)]


def test_resnet_main_branch_builders():
    midform, _ = traced("resnet18")
    gm = midform.graph_module
    match = matches("resnet18", ResNetBlockTransformPattern)[0]
    identity = [(i, i) for i in range(64)]
    half = [(i, i // 2) for i in range(0, 64, 2)]
    # without a mapping of the second convolution, its width stays and any given width is ignored
    branch = resnet._create_resnet_block_main_branch(gm, match, half, 32, dst_channels_1_2=7, dst_kernel_size=5)
    assert [type(m) for m in branch] == [nn.Conv2d, nn.BatchNorm2d, nn.ReLU, nn.Conv2d, nn.BatchNorm2d]
    assert branch[2] is gm.get_submodule(match["conv_0_a"].target)
    assert (branch[0].kernel_size, branch[3].kernel_size, branch[3].out_channels) == ((5, 5), (3, 3), 64)
    branch = resnet._create_resnet_block_main_branch(gm, match, identity, 64, half, 32, 5)
    assert (branch[0].kernel_size, branch[3].kernel_size, branch[3].out_channels) == ((3, 3), (5, 5), 32)
    with pytest.raises(KeyError):
        resnet._create_resnet_block_main_branch(gm, {k: v for k, v in match.items() if k != "conv_1"}, half, 32)
    with pytest.raises(TypeError):
        resnet._create_resnet_block_main_branch(gm, match, half)


def conv_bn_relu(c_in, c_out, k):
    return [nn.Conv2d(c_in, c_out, k, padding=k // 2, bias=False), nn.BatchNorm2d(c_out), nn.ReLU()]


def test_plain_bottleneck_variant_ends_in_its_activation():
    """torchvision bottlenecks all end in a sum; a chain of three convolution blocks is a plain one."""
    model = randomized(nn.Sequential(*conv_bn_relu(8, 6, 1), *conv_bn_relu(6, 6, 3), *conv_bn_relu(6, 12, 1)))
    midform = ModelMidform(model)
    [match] = find_pattern(midform, ResNetBottleneckTransformPattern._MATCH_PATTERN)
    x = torch.randn(2, 8, 7, 7)
    for width, kernel in ((1.0, None), (1.0, 5), (0.5, None)):
        variant = ResNetBottleneckTransformPattern._create_pruned_module(midform.graph_module, match, TP(width, kernel))
        assert len(variant) == 5 and len(variant[0]) == 5 and variant[4] is model[8]
        assert variant[0][3].kernel_size == (kernel or 3,) * 2
        assert variant[0][3].out_channels == variant[2].in_channels == scale_channels_number(6, width)
        if width == 1.0:
            torch.testing.assert_close(run(variant, x), run(model, x), rtol=1e-5, atol=1e-5)
    skip = ResNetBottleneckTransformPattern._create_skip_module(midform.graph_module, match)
    assert skip is None  # 8 channels in, 12 out


# -- MobileNet -----------------------------------------------------------------------------------------

def test_mobilenet_full_width_variants_compute_every_block():
    midform, values = traced("mobilenet_v2")
    gm = midform.graph_module
    for cls, count in ((MobileNetBlockTransformPattern, 17), (MobileNetBlockSCTransformPattern, 10)):
        found = matches("mobilenet_v2", cls)
        assert len(found) == count
        for match in found:
            variant = cls._create_pruned_module(gm, match, TP(1.0))
            main = variant.operation if cls is MobileNetBlockSCTransformPattern else variant
            assert isinstance(variant, SkipConnection) == (cls is MobileNetBlockSCTransformPattern)
            assert len(main) == 8 and main[2] is gm.get_submodule(match["conv_0_a"].target)
            assert main[5] is gm.get_submodule(match["dws_a"].target)
            x, expected = block_io(values, match)
            torch.testing.assert_close(run(variant, x), expected, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("width, kernel", [(0.5, None), (1.0, 5), (0.5, 5)])
def test_mobilenet_narrowed_and_rekernelled_variants(width, kernel):
    midform, values = traced("mobilenet_v2")
    gm = midform.graph_module
    for match in matches("mobilenet_v2", MobileNetBlockSCTransformPattern):
        variant = MobileNetBlockSCTransformPattern._create_pruned_module(gm, match, TP(width, kernel))
        main = variant.operation
        src = {k: gm.get_submodule(match[k].target) for k in ("conv_0", "dws", "dws_bn", "conv_1")}
        hidden = scale_channels_number(src["dws_bn"].num_features, width)
        rows = kept_channels(src["dws_bn"], hidden)
        assert main[3].groups == main[3].in_channels == main[3].out_channels == hidden
        assert (main[0].in_channels, main[6].out_channels) == (src["conv_0"].in_channels, src["conv_1"].out_channels)
        assert main[0].kernel_size == main[6].kernel_size == (1, 1)
        assert main[3].kernel_size == ((kernel, kernel) if kernel else src["dws"].kernel_size)
        assert_rows(main[0].weight, src["conv_0"].weight, rows, 0)
        assert_rows(main[6].weight, src["conv_1"].weight, rows, 1)
        for name in ("weight", "bias", "running_mean", "running_var"):
            assert_rows(getattr(main[4], name), getattr(src["dws_bn"], name), rows, 0)
        x, expected = block_io(values, match)
        out = run(variant, x)
        if width == 1.0:
            torch.testing.assert_close(out, expected, rtol=1e-4, atol=1e-4)
        assert out.shape == expected.shape


def test_mobilenet_skip_hook_ignores_descriptors_and_gives_identity_only_for_shape_keeping_blocks():
    midform, values = traced("mobilenet_v2")
    gm = midform.graph_module
    keeping = {id(m["conv_0"]) for m in matches("mobilenet_v2", MobileNetBlockSCTransformPattern)}
    for match in matches("mobilenet_v2", MobileNetBlockTransformPattern):
        forms = [cls(search_variant_descriptors=d)._create_skip_module(gm, match)
                 for cls in MOBILENET for d in ((TP(1.0),), FIVE)]
        x, expected = block_io(values, match)
        if id(match["conv_0"]) in keeping:
            assert all(isinstance(f, nn.Identity) for f in forms)
        else:
            assert forms == [None] * 4 and x.shape != expected.shape


def test_mobilenet_main_branch_arguments():
    midform, _ = traced("mobilenet_v2")
    gm = midform.graph_module
    match = matches("mobilenet_v2", MobileNetBlockSCTransformPattern)[0]
    build = mobilenet._mobile_inverted_bottleneck_main_branch
    dws = gm.get_submodule(match["dws"].target)
    widths = (gm.get_submodule(match["conv_0"].target).in_channels, dws.in_channels,
              gm.get_submodule(match["conv_1"].target).out_channels)
    branch = build(gm, match, [None, None, None], widths)  # four arguments: kernel kept, any iterable of three
    assert branch[3].kernel_size == dws.kernel_size
    for init in (None, 1.0):
        again = build(gm, match, (None, None, None), widths, None, init)
        torch.testing.assert_close(again[0].weight, branch[0].weight, rtol=0, atol=0)
    with pytest.raises(TypeError):
        build(gm, match, (None, None, None), widths, None, 0.0, "seventh")
    with pytest.raises(ValueError, match="too many values to unpack"):
        build(gm, match, (None, None, None), widths + (1,))
    with pytest.raises(ValueError, match="need more than 2 values to unpack"):
        build(gm, match, (None, None), widths)
    with pytest.raises(ValueError, match="Number of destination channels must be > 0"):
        MobileNetBlockTransformPattern._create_pruned_module(gm, match, TP(0.0))


# -- EfficientNetV2-S ----------------------------------------------------------------------------------

def test_efficientnet_variants_have_nine_children_and_the_block_output_shape():
    midform, values = traced("efficientnet_v2_s")
    gm = midform.graph_module
    found = matches("efficientnet_v2_s", EfficientNetV2SInvertedResidualTransformPattern)
    assert len(found) == 30
    for match in found:
        gate = gm.get_submodule(match["se_gate"].target)
        act = gm.get_submodule(match["se_a"].target)
        x, _ = block_io(values, match)
        expected = values[match["conv_1_bn"]]
        variants = [EfficientNetV2SInvertedResidualTransformPattern._create_pruned_module(gm, match, d)
                    for d in (TP(1.0), TP(0.5, 5))]
        for variant in variants:
            assert len(variant) == 9 and isinstance(variant[6], SE)
            se = variant[6]
            assert se._gate is gate and se._a is act  # the matched objects, shared by every variant
            assert se._conv_reduce.in_channels == se._conv_expand.out_channels == variant[3].out_channels
            assert not se._conv_reduce.weight.any() and not se._conv_expand.weight.any()
            assert run(variant, x).shape == expected.shape
        assert variants[1][3].kernel_size == (5, 5)
        assert variants[1][6]._conv_reduce.kernel_size == gm.get_submodule(match["se_conv_reduce"].target).kernel_size


class Block(nn.Module):
    """An EfficientNetV2-S style block: 8 -> hidden -> 8 with squeeze-and-excitation, whose
    activation and gate may be written as functions."""

    def __init__(self, hidden=16, reduced=4, gate="module", act="module", skip=False):
        super().__init__()
        self.conv_0, self.conv_0_bn, self.conv_0_a = nn.Conv2d(8, hidden, 1, bias=False), nn.BatchNorm2d(hidden), nn.SiLU()
        self.dws = nn.Conv2d(hidden, hidden, 3, padding=1, groups=hidden, bias=False)
        self.dws_bn, self.dws_a = nn.BatchNorm2d(hidden), nn.SiLU()
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc1, self.fc2 = nn.Conv2d(hidden, reduced, 1), nn.Conv2d(reduced, hidden, 1)
        self.act, self.gate_kind, self.skip = (nn.SiLU() if act == "module" else None), gate, skip
        self.gate = nn.Sigmoid() if gate == "module" else None
        self.conv_1, self.conv_1_bn = nn.Conv2d(hidden, 8, 1, bias=False), nn.BatchNorm2d(8)

    def forward(self, x):
        y = self.dws_a(self.dws_bn(self.dws(self.conv_0_a(self.conv_0_bn(self.conv_0(x))))))
        s = self.fc1(self.pool(y))
        s = self.act(s) if self.act is not None else F.silu(s)
        s = self.fc2(s)
        s = self.gate(s) if self.gate is not None else F.hardsigmoid(s)
        out = self.conv_1_bn(self.conv_1(s * y))
        return out + x if self.skip else out


KEYS = {"conv_0": "conv_0", "conv_0_bn": "conv_0_bn", "conv_0_a": "conv_0_a", "dws": "dws", "dws_bn": "dws_bn",
        "dws_a": "dws_a", "se_mean": "pool", "se_conv_reduce": "fc1", "se_a": ("act", "silu"), "se_conv_expand": "fc2",
        "se_gate": ("gate", "hardsigmoid"), "mul": "mul", "conv_1": "conv_1", "conv_1_bn": "conv_1_bn"}


def block_match(model):
    """The block traced with plain torch.fx and its match, made by hand so that function calls stay."""
    gm = fx.symbolic_trace(randomized(model))
    nodes = {n.name: n for n in gm.graph.nodes}
    mapping = {key: nodes[next(n for n in ((name,) if isinstance(name, str) else name) if n in nodes)]
               for key, name in KEYS.items()}
    if model.skip:
        mapping["add"] = nodes["add"]
    return gm, mapping


@pytest.mark.parametrize("hidden, expected", [(10, 2), (12, 3), (14, 4), (16, 4), (1, 1)])
def test_efficientnet_reduced_width_rounds_halves_to_even_and_is_at_least_one(hidden, expected):
    gm, match = block_match(Block())
    variant = EfficientNetV2SInvertedResidualTransformPattern._create_pruned_module(gm, match, TP(hidden / 16))
    se = variant[6]
    assert variant[3].out_channels == hidden
    assert (se._conv_reduce.out_channels, se._conv_expand.in_channels) == (expected, expected)
    assert run(variant, torch.randn(2, 8, 5, 5)).shape == (2, 8, 5, 5)


@pytest.mark.parametrize("gate, act", [("function", "function"), ("function", "module"), ("module", "function")])
def test_efficientnet_function_gate_and_activation_keep_their_functions(gate, act):
    """A hard-sigmoid gate written as a function stays a hard sigmoid, and an activation written as
    a function becomes a module computing it; matched modules stay the very objects."""
    model = Block(gate=gate, act=act, skip=True)
    gm, match = block_match(model)
    variants = [EfficientNetV2SInvertedResidualSCTransformPattern._create_pruned_module(gm, match, TP(w))
                for w in (1.0, 0.5)]
    t = torch.randn(3, 16, 1, 1)
    for variant in variants:
        assert isinstance(variant, SkipConnection) and variant.downsample is None
        se = variant.operation[6]
        torch.testing.assert_close(se._gate(t), F.hardsigmoid(t) if gate == "function" else torch.sigmoid(t))
        torch.testing.assert_close(se._a(t), F.silu(t))
        if gate == "module":
            assert se._gate is model.gate
        if act == "module":
            assert se._a is model.act
        x = torch.randn(2, 8, 6, 6)
        # zero SE weights: the gate sees only the new expand convolution's bias
        bias = se._conv_expand.bias.detach().view(1, -1, 1, 1)
        inner = variant.operation
        with torch.no_grad():
            y = inner[5](inner[4](inner[3](inner[2](inner[1](inner[0](x))))))
            scaled = y * se._gate(bias.expand(2, -1, 1, 1))
            torch.testing.assert_close(run(variant, x), inner[8](inner[7](scaled)) + x)


def test_se_module_computes_the_scaling_and_traces():
    reduce, expand = nn.Conv2d(8, 2, 1), nn.Conv2d(2, 8, 1)
    with torch.no_grad():
        expand.weight.zero_()
        expand.bias.zero_()
    se = SE(reduce, nn.ReLU(), expand, nn.Sigmoid())
    assert [name for name, _ in se.named_children()] == ["_conv_reduce", "_a", "_conv_expand", "_gate"]
    assert [name for name, _ in se.named_parameters()] == [
        "_conv_reduce.weight", "_conv_reduce.bias", "_conv_expand.weight", "_conv_expand.bias"]
    assert se._conv_reduce is reduce
    x = torch.randn(2, 8, 5, 7)
    torch.testing.assert_close(se(x), x * 0.5, rtol=0, atol=0)
    with torch.no_grad():
        expand.weight.normal_()
    expected = x * torch.sigmoid(expand(torch.relu(reduce(x.mean((2, 3), keepdim=True)))))
    torch.testing.assert_close(se(x), expected)
    traced_se = fx.symbolic_trace(se)
    assert any(n.op == "call_method" and n.target == "mean" for n in traced_se.graph.nodes)
    torch.testing.assert_close(traced_se(x), expected)
    torch.testing.assert_close(copy.deepcopy(se)(x), expected)
    torch.testing.assert_close(pickle.loads(pickle.dumps(se))(x), expected)


# -- the ten patterns in the generation's order --------------------------------------------------------

def generated(name, descriptors, **kwargs):
    """The source model, its recorded input and output, and the driver's result for the ten patterns."""
    traced(name)
    source, _, values = _TRACED[name]
    gm = reshaper(source, tuple(cls(search_variant_descriptors=descriptors) for cls in PRIORITY), **kwargs)
    io = [next(v for n, v in values.items() if n.op == op) for op in ("placeholder", "output")]
    return source, io, gm


@pytest.mark.parametrize("arch, choice_points, sizes", [
    ("resnet18", 8, {4: 3, 5: 5}),   # a downsample block has no skip form
    ("mobilenet_v2", 17, None),
])
def test_generation_order_gives_the_choice_points_and_variant_zero_is_the_source(arch, choice_points, sizes):
    source, (x, expected), gm = generated(arch, FIVE)
    boxes = list(gm.kivo_modules.children())
    assert len(boxes) == choice_points and all(isinstance(box, Choicebox) for box in boxes)
    if sizes:
        counts = {}
        for box in boxes:
            counts[len(box.search_variants)] = counts.get(len(box.search_variants), 0) + 1
        assert counts == sizes
    torch.testing.assert_close(run(gm, x), expected, rtol=1e-3, atol=1e-3)
    torch.testing.assert_close(run(source, x), expected, rtol=0, atol=0)  # the source is unchanged


def test_generation_order_on_efficientnet_v2_s():
    """The 30 MBConv blocks go to the plain EfficientNetV2-S pattern (stochastic depth stands
    between each sum and its block), the eight expanding fused blocks to the plain basic block."""
    _, (x, expected), gm = generated("efficientnet_v2_s", (TP(1.0), TP(0.5)), keep_debug_names=True)
    stages = {2: 4, 3: 4, 4: 6, 5: 9, 6: 15}
    fused = {f"features_{s}_{i}_block_1_1" for s in (2, 3) for i in range(stages[s])}
    mbconv = {f"features_{s}_{i}_block_3_1" for s in (4, 5, 6) for i in range(stages[s])}
    boxes = dict(gm.kivo_modules.named_children())
    assert boxes.keys() == fused | mbconv
    for name, box in boxes.items():
        variant = box.search_variants[0]
        assert type(variant) is nn.Sequential
        if name in fused:
            assert [type(m) for m in variant] == [nn.Conv2d, nn.BatchNorm2d, nn.SiLU, nn.Conv2d, nn.BatchNorm2d]
            assert variant[0].kernel_size == (3, 3) and variant[0].out_channels == 4 * variant[0].in_channels
        else:
            assert len(variant) == 9 and isinstance(variant[6], SE)
    assert run(gm, x).shape == expected.shape


def test_efficientnet_skip_block_through_the_driver():
    model = randomized(Block(skip=True))
    gm = reshaper(model, tuple(cls(search_variant_descriptors=(TP(1.0), TP(0.5), TP(0.0))) for cls in PRIORITY))
    [box] = gm.kivo_modules.children()
    full, half, skip = box.search_variants
    assert isinstance(full, SkipConnection) and len(full.operation) == 9 and isinstance(full.operation[6], SE)
    assert full.operation[6]._gate is half.operation[6]._gate is model.gate and isinstance(skip, nn.Identity)
    x = torch.randn(2, 8, 6, 6)
    torch.testing.assert_close(run(gm, x), run(full, x))
