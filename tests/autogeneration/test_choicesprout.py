"""Search-variant generation in one call: its tables, the two passes through the driver, and whole
models that become search spaces whose sampled and extracted networks run."""
import copy
import functools
import io
import os
import pickle
import subprocess
import sys
import textwrap

import pytest
import torch
import torch.fx as fx
import torchvision
from torch import nn
from torchvision.models.mobilenetv2 import InvertedResidual

import kivo.autogeneration as autogeneration
import kivo.autogeneration.choicesprout as choicesprout
from kivo.autogeneration import TransformationParameters, generate_pruned_search_variants_model
from kivo.autogeneration.reshaper import PatternsNotFoundError
from kivo.graph.rewritebook.yolo import YoloBottleNeckBlockFusePattern, YoloC3BlockTransformPattern
from kivo.models import Arbornet
from kivo.models.operations import Choicebox
from kivo.models.yolo.blocks import C3, BottleNecksSequence, Bottleneck, ConvBNActivation
from torchvision.models.resnet import BasicBlock


def cba(c_in, c_out, kernel=1, stride=1):
    conv = nn.Conv2d(c_in, c_out, kernel, stride, kernel // 2, bias=False)
    return ConvBNActivation(conv, nn.BatchNorm2d(c_out), nn.SiLU())


def c3(c, n, skip):
    h = c // 2
    chain = BottleNecksSequence([Bottleneck(cba(h, h // 2), cba(h // 2, h, 3), skip) for _ in range(n)])
    return C3(cba(c, h), cba(c, h), cba(2 * h, c), chain)


def yolo_model():
    """A strided conv block before each of two C3 blocks: three skip bottlenecks, then one plain."""
    model = nn.Sequential(cba(3, 16, 3, 2), c3(16, 3, True), cba(16, 32, 3, 2), c3(32, 1, False))
    generator = torch.Generator().manual_seed(0)
    for module in model.modules():  # distinct statistics, so a wrong channel choice shows
        if isinstance(module, nn.BatchNorm2d):
            module.running_var.copy_(torch.rand(module.num_features, generator=generator) + 0.5)
            module.running_mean.copy_(torch.randn(module.num_features, generator=generator))
    return model.eval()


def choice_points(model):
    return [m for m in model.modules() if isinstance(m, Choicebox)]


def parameter_count(model):
    return sum(p.numel() for p in model.parameters())


# -- tables -----------------------------------------------------------------------------------------

# Five widths per basic block; a block with a downsample branch has no width-0 (skip only) variant.
RESNET18_VARIANTS = [5, 5, 4, 5, 4, 5, 4, 5]


@pytest.mark.parametrize("index, width", list(enumerate([1.0, 0.75, 0.5, 0.25, 0.0])))
def test_default_descriptors(index, width):
    space = choicesprout.DEFAULT_SPEED_UP_SEARCH_SPACE
    assert type(space) is tuple and len(space) == 5
    descriptor = space[index]
    assert isinstance(descriptor, TransformationParameters)
    assert (descriptor.width_mult, descriptor.kernel_size, descriptor.depth_mult) == (width, None, 1.0)


REWRITEBOOK_ORDER = [
    "ResNetBottleneckDownsampleSCTransformPattern", "ResNetBottleneckSCTransformPattern",
    "MobileNetBlockSCTransformPattern", "MobileNetBlockTransformPattern", "ResNetBottleneckTransformPattern",
    "ResNetBlockDownsampleSCTransformPattern", "ResNetBlockSCTransformPattern", "ResNetBlockTransformPattern",
    "EfficientNetV2SInvertedResidualSCTransformPattern", "EfficientNetV2SInvertedResidualTransformPattern",
]


def test_rewritebook_order_and_partials():
    book = choicesprout.REWRITEBOOK
    assert type(book) is tuple and len(book) == 12
    for entry, zero_conv in zip(book[:2], (True, False)):
        assert type(entry) is functools.partial and entry.func is YoloC3BlockTransformPattern
        assert entry.args == () and entry.keywords == {"match_zero_conv": zero_conv}
    modules = {"ResNet": "resnet", "MobileNet": "mobilenet", "EfficientNetV2S": "efficientnetv2s"}
    for entry, name in zip(book[2:], REWRITEBOOK_ORDER):
        source = next(v for k, v in modules.items() if name.startswith(k))
        assert entry is getattr(__import__(f"kivo.graph.rewritebook.{source}", fromlist=[name]), name)
    built = [entry(search_variant_descriptors=choicesprout.DEFAULT_SPEED_UP_SEARCH_SPACE) for entry in book]
    assert [p._match_pattern.match_zero_conv for p in built[:2]] == [True, False]
    assert all(p._search_variant_descriptors is choicesprout.DEFAULT_SPEED_UP_SEARCH_SPACE for p in built)


@pytest.mark.parametrize("index, length, skip", [(0, 13, True), (1, 13, False), (2, 12, True), (24, 1, True), (25, 1, False)])
def test_fuse_patterns(index, length, skip):
    patterns = choicesprout.FUSE_PATTERNS
    assert type(patterns) is list and len(patterns) == 26
    assert all(type(p) is YoloBottleNeckBlockFusePattern for p in patterns)
    assert (patterns[index].pattern.n_repeats, patterns[index].pattern.match_sc) == (length, skip)


def test_module_form_and_bound_default(monkeypatch):
    assert choicesprout.__all__ == ["generate_pruned_search_variants_model"]
    assert autogeneration.generate_pruned_search_variants_model is choicesprout.generate_pruned_search_variants_model
    assert autogeneration.TransformationParameters is TransformationParameters
    defaults = choicesprout.generate_pruned_search_variants_model.__defaults__
    assert defaults[0] is choicesprout.DEFAULT_SPEED_UP_SEARCH_SPACE and defaults[1:] == (None, None, False)
    monkeypatch.setattr(choicesprout, "DEFAULT_SPEED_UP_SEARCH_SPACE", (TransformationParameters(width_mult=0.5),))
    generated = generate_pruned_search_variants_model(torchvision.models.resnet18(weights=None).eval())
    assert [len(point.search_variants) for point in choice_points(generated)] == RESNET18_VARIANTS


def test_arguments_reach_both_passes(monkeypatch):
    calls = []

    def recording(**kwargs):
        calls.append(dict(kwargs, leaf_modules=copy.copy(kwargs["leaf_modules"])))
        return real(**kwargs)

    real = choicesprout.reshaper
    monkeypatch.setattr(choicesprout, "reshaper", recording)
    model = yolo_model()
    excluded = [model[2]]
    descriptors = (TransformationParameters(width_mult=1.0), TransformationParameters(width_mult=0.5))
    generated = generate_pruned_search_variants_model(model, descriptors, excluded, None, True)
    fuse, block = calls
    for call in calls:
        assert call["excluded_modules"] is excluded and call["concrete_args"] is None
        assert call["keep_debug_names"] is True and call["error_if_patterns_not_found"] is True
    assert fuse["model"] is model and fuse["leaf_modules"] is None
    assert list(fuse["rewritebook"]) == choicesprout.FUSE_PATTERNS
    assert [type(m) for m in block["leaf_modules"]] == [BottleNecksSequence, BottleNecksSequence]
    assert len(block["rewritebook"]) == 12
    assert all(p._search_variant_descriptors is descriptors for p in block["rewritebook"])
    assert excluded == [model[2]]  # the driver grew the fuse pass's list, not the caller's
    assert not all(name.isdigit() for name, _ in generated.kivo_modules.named_children())
    assert all(len(point.search_variants) == 2 for point in choice_points(generated))


def test_nothing_to_fuse_and_nothing_to_replace():
    model = torchvision.models.resnet18(weights=None)
    fused, leaves = choicesprout._fuse_modules(model)
    assert fused is model and leaves == []
    with pytest.raises(PatternsNotFoundError) as caught:
        generate_pruned_search_variants_model(nn.Linear(4, 4))
    assert str(caught.value) == ""


def test_wrong_argument_counts():
    with pytest.raises(TypeError):
        generate_pruned_search_variants_model(yolo_model(), (), None, None, False, "extra")
    with pytest.raises(TypeError):
        generate_pruned_search_variants_model()
    with pytest.raises(TypeError):
        choicesprout._fuse_modules(yolo_model(), None, None, False, "extra")


# -- resnet18 and the documented example ------------------------------------------------------------

def test_resnet18_every_basic_block_and_the_source_left_as_it_was():
    model = torchvision.models.resnet18(weights=None).train()
    model.layer2.eval()
    flags = {name: m.training for name, m in model.named_modules()}
    state = {k: v.clone() for k, v in model.state_dict().items()}
    generated = generate_pruned_search_variants_model(model)
    assert isinstance(generated, fx.GraphModule) and generated.training
    assert [name for name, _ in generated.kivo_modules.named_children()] == [str(i) for i in range(8)]
    assert [len(point.search_variants) for point in choice_points(generated)] == RESNET18_VARIANTS
    assert not any(isinstance(m, BasicBlock) for m in generated.modules())
    assert {name: m.training for name, m in model.named_modules()} == flags
    assert model.state_dict().keys() == state.keys()
    assert all(torch.equal(v, state[k]) for k, v in model.state_dict().items())


def test_documented_example_keeps_the_excluded_block():
    my_model = nn.Sequential(InvertedResidual(3, 32, 2, 6), InvertedResidual(32, 32, 1, 6)).eval()
    descriptors = (TransformationParameters(width_mult=0.5, kernel_size=5), TransformationParameters(kernel_size=7),
                   TransformationParameters(width_mult=0.33))
    generated = generate_pruned_search_variants_model(my_model, search_variant_descriptors=descriptors,
                                                      excluded_modules=[my_model[0]])
    assert any(m is my_model[0] for m in generated.modules())
    (point,) = choice_points(generated)
    assert len(point.search_variants) == 3
    space = Arbornet(generated)
    space.sample_random_arch()
    assert space(torch.randn(2, 3, 16, 16)).shape == (2, 32, 8, 8)


# -- whole models -------------------------------------------------------------------------------------

# (builder, input size, choice points, variant 0 gives the source's output exactly)
WHOLE_MODELS = [
    (torchvision.models.resnet18, 64, 8, True),
    (torchvision.models.resnet50, 64, 16, True),
    (torchvision.models.mobilenet_v2, 64, 17, True),
    # 30 MBConv blocks and 8 expanding fused blocks; the rebuilt squeeze-and-excitation may differ.
    (torchvision.models.efficientnet_v2_s, 64, 38, False),
    (yolo_model, 32, 2, True),
]


def build(builder):
    return builder() if builder is yolo_model else builder(weights=None).eval()


@pytest.mark.parametrize("builder, size, points, exact", WHOLE_MODELS)
def test_whole_model_becomes_a_search_space(builder, size, points, exact):
    model = build(builder)
    x = torch.randn(2, 3, size, size)
    with torch.no_grad():
        expected = model(x)
    generated = generate_pruned_search_variants_model(model)
    assert isinstance(generated, fx.GraphModule) and len(choice_points(generated)) == points
    with torch.no_grad():
        default = generated(x)
    assert default.shape == expected.shape
    if exact:
        torch.testing.assert_close(default, expected, rtol=1e-4, atol=1e-5)

    space = Arbornet(generated)
    assert len(space.choiceboxs) == points
    with torch.no_grad():
        for _ in range(5):
            space.sample_random_arch()
            assert space(x).shape == expected.shape
        plain = space.get_network_by_indexes([0] * points)
        assert not any(isinstance(m, Choicebox) and isinstance(m.search_variants, nn.ModuleList)
                       for m in plain.modules())
        if exact:
            torch.testing.assert_close(plain(x), expected, rtol=1e-4, atol=1e-5)
        else:
            assert plain(x).shape == expected.shape
        half = space.get_network_by_indexes([2] * points)
        assert half(x).shape == expected.shape
    assert parameter_count(half) < parameter_count(model)


@pytest.mark.parametrize("builder", [torchvision.models.resnet18, yolo_model])
def test_generated_model_copies_pickles_and_traces_again(builder):
    generated = generate_pruned_search_variants_model(build(builder))
    x = torch.randn(1, 3, 32, 32)
    with torch.no_grad():
        expected = generated(x)
        buffer = io.BytesIO()
        torch.save(generated, buffer)
        buffer.seek(0)
        copies = [copy.deepcopy(generated), pickle.loads(pickle.dumps(generated)),
                  torch.load(buffer, weights_only=False), fx.symbolic_trace(generated)]
        for other in copies:
            torch.testing.assert_close(other(x), expected)


GENERATE_SCRIPT = textwrap.dedent("""
    import sys, torch, torchvision
    from kivo.autogeneration import generate_pruned_search_variants_model
    torch.manual_seed(0)
    model = generate_pruned_search_variants_model(torchvision.models.mobilenet_v2(weights=None).eval())
    torch.save(dict(model.state_dict()), sys.argv[1])
""")


def test_generation_does_not_depend_on_the_hash_seed(tmp_path):
    states = []
    for seed in ("1", "2"):
        path = tmp_path / f"state{seed}.pt"
        env = dict(os.environ, PYTHONHASHSEED=seed, OMP_NUM_THREADS="1")
        subprocess.run([sys.executable, "-c", GENERATE_SCRIPT, str(path)], env=env, check=True, timeout=300)
        states.append(torch.load(path))
    first, second = states
    assert list(first) == list(second)
    assert all(torch.equal(first[k], second[k]) for k in first)
