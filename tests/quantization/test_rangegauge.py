"""The calibration context and the calibration run, on fake-quantized models whose quantized layers are
built by hand and traced as leaves."""
import math

import pytest
import torch
import torch.fx as fx
import torchvision
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from kivo.graph.vertexcheck import ReluRelu6ActivationRule
from kivo.quantization.calibration import rangegauge
from kivo.quantization.calibration.rangegauge import calibrate_quantized_model, calibration_context
from kivo.quantization.graph.rewritebook import QuantizeConvTransformPattern, QuantizeLinearTransformPattern
from kivo.quantization.mocknet import Mocknet
from kivo.quantization.qnn.add import QuantizedAdd
from kivo.quantization.qnn.conv import QuantizedConvNd
from kivo.quantization.qnn.linear import QuantizedLinear
from kivo.quantization.qnn.mockstep import Mockstep
from kivo.quantization.qnn.mocktier import Mocktier
from kivo.quantization.utils.common import QuantizationGranularity, QuantizationStrategy, QuantizationType

ACT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.LAYERWISE)
WEIGHT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.CHANNELWISE)


class TierLeaves(fx.Tracer):
    def is_leaf_module(self, m, name):
        return isinstance(m, Mocktier) or super().is_leaf_module(m, name)


class Given(Mocknet):
    """Quantized layers come with the model; the weight step only traces them as leaves. Counts the
    model calls and records the mode switches and, per call, the flags and the gradient mode."""

    def _quantize_weights(self, model):
        return fx.GraphModule(model, TierLeaves().trace(model))

    def __init__(self, model):
        super().__init__(model, [], ACT_TYPE)
        self.switches, self.seen = [], []

    def enable_quantization_mode(self, mode=True):
        self.switches.append(("quantization", mode))
        return super().enable_quantization_mode(mode)

    def enable_calibration_mode(self, mode=True):
        self.switches.append(("calibration", mode))
        return super().enable_calibration_mode(mode)

    def forward(self, x):
        self.seen.append((flags(self), torch.is_grad_enabled()))
        return super().forward(x)


def flags(model):
    return [(q.calibration_enabled, q.quantization_enabled) for q in model.modules() if isinstance(q, Mockstep)]


def tiny():
    return Given(nn.Sequential(QuantizedConvNd.from_float(float_conv=nn.Conv2d(2, 2, 1), float_batch_norm=None,
                                                          float_activation=nn.ReLU(), quantization_type=WEIGHT_TYPE)))


class ShortPasses:
    """Reports 100 batches per pass but yields only `yielded` of them."""

    def __init__(self, yielded):
        self.yielded = yielded

    def __len__(self):
        return 100

    def __iter__(self):
        return ((torch.randn(1, 2, 2, 2),) for _ in range(self.yielded))


class Bars:
    """Bar factory standing in for tqdm: records each bar's total, whether it shows, and what it yields."""

    def __init__(self):
        self.bars = []

    def __call__(self, iterable, total, disable):
        bar = [total, disable, 0]
        self.bars.append(bar)
        for item in iterable:
            bar[2] += 1
            yield item


LOADER = DataLoader(TensorDataset(torch.randn(100, 2, 2, 2)), batch_size=1)
START = "Calibrating quantization thresholds for {} epochs ({} steps)."
END = "Calibration finished."

# keywords, loader, model calls, bars (total, yielded), printed lines
RUN_CASES = {
    "whole-pass": (dict(verbose=2), LOADER, 100, [(100, 100)], [START.format(1, 100), END]),
    "250-steps": (dict(n_steps=250, verbose=2), LOADER, 250, [(100, 100), (100, 100), (50, 50)],
                  [START.format("2.500", 250), END]),
    "50-steps": (dict(n_steps=50, verbose=2), LOADER, 50, [(50, 50)], [START.format("0.500", 50), END]),
    "steps-equal-length": (dict(n_steps=100, epochs=3, verbose=2), LOADER, 100, [(100, 100)],
                           [START.format("1.000", 100), END]),
    "0-steps": (dict(n_steps=0, verbose=2), LOADER, 0, [], [START.format("0.000", 0), END]),
    "negative-steps": (dict(n_steps=-1, verbose=2), LOADER, 0, [], [START.format("-0.010", -1), END]),
    "0-epochs": (dict(epochs=0, verbose=2), LOADER, 0, [], [START.format(0, 0), END]),
    "two-epochs-bars-only": (dict(epochs=2, verbose=1), LOADER, 200, [(100, 100), (100, 100)], []),
    "silent": (dict(), LOADER, 100, [(100, 100)], []),
    "below-0-bars-only": (dict(n_steps=30, verbose=-1), LOADER, 30, [(30, 30)], []),
    # a short pass still counts as a whole one
    "short-passes": (dict(n_steps=250, verbose=2), ShortPasses(60), 170, [(100, 60), (100, 60), (50, 50)],
                     [START.format("2.500", 250), END]),
    "empty-loader": (dict(verbose=2), [], 0, [], [START.format(1, 0), END]),
    "empty-loader-0-steps": (dict(n_steps=0, verbose=2), [], 0, [], [START.format("0.000", 0), END]),
}


@pytest.mark.parametrize("kwargs, loader, calls, bars, lines", RUN_CASES.values(), ids=RUN_CASES.keys())
def test_run(monkeypatch, capsys, kwargs, loader, calls, bars, lines):
    factory = Bars()
    monkeypatch.setattr(rangegauge, "tqdm", factory)
    net = tiny()
    before = flags(net)
    assert calibrate_quantized_model(net, loader, **kwargs) is None
    assert len(net.seen) == calls
    assert all(seen == ([(True, False)] * 2, False) for seen in net.seen)
    hidden = kwargs.get("verbose", 0) == 0
    assert factory.bars == [[total, hidden, yielded] for total, yielded in bars]
    assert capsys.readouterr().out.splitlines() == lines
    assert net.switches == [("quantization", False), ("calibration", True)]
    assert flags(net) == before and torch.is_grad_enabled()


def test_real_bar_and_keyword_converter():
    net = tiny()
    loader = [{"image": torch.randn(1, 2, 2, 2)} for _ in range(3)]
    calibrate_quantized_model(quantized_model=net, dataloader=loader, n_steps=None, epochs=1,
                              sample_to_model_inputs=lambda s: ([], {"x": s["image"]}), verbose=1)
    assert len(net.seen) == 3


def test_refusals_change_nothing(capsys):
    net = tiny()
    before = flags(net)
    with pytest.raises(ValueError, match="Cannot calibrate for 5 steps on a data loader of length 0"):
        calibrate_quantized_model(net, [], n_steps=5, verbose=2)
    with pytest.raises(TypeError):
        calibrate_quantized_model(net, iter([]), verbose=2)
    assert net.switches == [] and flags(net) == before and capsys.readouterr().out == ""


def two_convs():
    return nn.Sequential(*[QuantizedConvNd.from_float(float_conv=nn.Conv2d(2, 2, 1), float_batch_norm=None,
                                                      float_activation=None, quantization_type=WEIGHT_TYPE)
                           for _ in range(2)])


def differing():
    net = Given(two_convs())
    quantizers = [q for q in net.modules() if isinstance(q, Mockstep)]
    for q, pair in zip(quantizers, [(False, True), (True, False), (True, True), (False, False)]):
        q.calibration_enabled, q.quantization_enabled = pair
    return net


class Boom(Exception):
    pass


def test_flags_come_back_after_a_run_and_after_a_failing_call(capsys):
    net = differing()
    before = flags(net)
    assert len(before) == 4
    calibrate_quantized_model(net, LOADER, n_steps=3)
    assert flags(net) == before

    calls = []

    def converter(sample):
        calls.append(sample)
        if len(calls) == 2:
            raise Boom()
        return (sample[0],), {}

    error = None
    try:
        calibrate_quantized_model(net, LOADER, sample_to_model_inputs=converter, verbose=2)
    except Boom as e:
        error = e
    assert error is not None and len(calls) == 2 and len(net.seen) == 4
    assert flags(net) == before and torch.is_grad_enabled()
    assert capsys.readouterr().out.splitlines() == [START.format(1, 100)]
    with torch.no_grad(), pytest.raises(TypeError):  # a keyword part that is no mapping
        calibrate_quantized_model(net, LOADER, sample_to_model_inputs=lambda s: ((s[0],), None))
    assert flags(net) == before


def test_decorator_calibrates_during_each_call_and_keeps_flags_set_between_calls():
    net = differing()
    quantizers = [q for q in net.modules() if isinstance(q, Mockstep)]
    context = calibration_context(net)
    assert context._fq_layers == quantizers and context._quantized_model is net

    @context
    def run():
        assert flags(net) == [(True, False)] * 4
        net(torch.randn(1, 2, 2, 2))

    before = flags(net)
    run()
    assert flags(net) == before
    quantizers[0].calibration_enabled = quantizers[0].quantization_enabled = True  # between two calls
    run()
    assert flags(net) == [(True, True)] + before[1:]
    assert context._prev_calibration == [] and context._prev_quantization == []


def test_nested_entries_give_back_their_own_record():
    net = differing()
    before = flags(net)
    quantizer = next(q for q in net.modules() if isinstance(q, Mockstep))
    with calibration_context(net) as outer_context:
        assert isinstance(outer_context, calibration_context)
        with outer_context:
            quantizer.quantization_enabled = True
            with outer_context:
                assert flags(net) == [(True, False)] * 4
            assert (quantizer.calibration_enabled, quantizer.quantization_enabled) == (True, True)
        assert flags(net) == [(True, False)] * 4
    assert flags(net) == before


class FailingSwitch(Given):
    def enable_calibration_mode(self, mode=True):
        super().enable_calibration_mode(mode)
        raise Boom()


class NoModes(nn.Module):
    def __init__(self):
        super().__init__()
        self.q = QuantizedConvNd.from_float(float_conv=nn.Conv2d(2, 2, 1), float_batch_norm=None,
                                            float_activation=None, quantization_type=WEIGHT_TYPE)


@pytest.mark.parametrize("make, error", [
    (lambda: FailingSwitch(two_convs()), Boom),
    (NoModes, AttributeError),
], ids=["switch-fails-after-changing-flags", "no-mode-methods"])
def test_failed_entry_changes_nothing(make, error):
    model = make()
    for q in model.modules():
        if isinstance(q, Mockstep):
            q.quantization_enabled = False
    before = flags(model)
    context = calibration_context(model)
    with pytest.raises(error):
        with context:
            pass
    assert flags(model) == before
    assert context._prev_calibration == [] and context._prev_quantization == []
    with pytest.raises(error):
        calibrate_quantized_model(model, LOADER)
    assert flags(model) == before


def test_model_without_quantizers_still_runs():
    class Plain(nn.Module):
        def __init__(self):
            super().__init__()
            self.calls, self.switches = 0, []

        def enable_quantization_mode(self, mode):
            self.switches.append(mode)

        enable_calibration_mode = enable_quantization_mode

        def forward(self, x):
            self.calls += 1

    model = Plain()
    calibrate_quantized_model(model, LOADER, n_steps=7)
    assert model.calls == 7 and model.switches == [False, True]


# ---- calibrated models track their float models


class FixtureCNN(nn.Module):
    """Convolution, batch norm and ReLU twice, a residual addition, pooling and a linear layer."""

    def __init__(self):
        super().__init__()
        self.conv1, self.bn1, self.relu1 = nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU()
        self.conv2, self.bn2, self.relu2 = nn.Conv2d(8, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU()
        self.add = QuantizedAdd()
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(8, 10)

    def forward(self, x):
        x = self.relu1(self.bn1(self.conv1(x)))
        x = self.add(self.relu2(self.bn2(self.conv2(x))), x)
        return self.fc(torch.flatten(self.pool(x), 1))


def randomise_norms(model):
    for m in model.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.running_mean.uniform_(-0.5, 0.5)
            m.running_var.uniform_(0.5, 2.0)
            m.weight.data.uniform_(0.5, 1.5)
            m.bias.data.uniform_(-0.5, 0.5)


def fold(conv, bn, activation=None):
    return QuantizedConvNd.from_float(float_conv=conv, float_batch_norm=bn, float_activation=activation,
                                      quantization_type=WEIGHT_TYPE)


def quantized_fixture_cnn(model):
    q = FixtureCNN()
    q.load_state_dict(model.state_dict())
    q.conv1, q.bn1, q.relu1 = fold(model.conv1, model.bn1, nn.ReLU()), nn.Identity(), nn.Identity()
    q.conv2, q.bn2, q.relu2 = fold(model.conv2, model.bn2, nn.ReLU()), nn.Identity(), nn.Identity()
    q.fc = QuantizedLinear.from_float(float_linear=model.fc, float_activation=None, quantization_type=WEIGHT_TYPE)
    return q


def quantized_resnet(model):
    """Every convolution with its batch norm folded into a quantized convolution, the classifier quantized."""
    q = torchvision.models.resnet18(weights=None)
    q.load_state_dict(model.state_dict())
    q.conv1, q.bn1 = fold(model.conv1, model.bn1), nn.Identity()
    for name in ["layer1", "layer2", "layer3", "layer4"]:
        for block, float_block in zip(getattr(q, name), getattr(model, name)):
            block.conv1, block.bn1 = fold(float_block.conv1, float_block.bn1), nn.Identity()
            block.conv2, block.bn2 = fold(float_block.conv2, float_block.bn2), nn.Identity()
            if block.downsample is not None:
                block.downsample = nn.Sequential(fold(float_block.downsample[0], float_block.downsample[1]))
    q.fc = QuantizedLinear.from_float(float_linear=model.fc, float_activation=None, quantization_type=WEIGHT_TYPE)
    return q


def sqnr_db(reference, value):
    return 10 * math.log10(reference.pow(2).sum().item() / (reference - value).pow(2).sum().item())


def thresholds(model):
    for q in model.modules():
        if isinstance(q, Mockstep):
            if hasattr(q, "threshold"):
                yield q.threshold, q.threshold
            else:
                yield q.threshold_min, q.threshold_max


def one_group():
    rule = ReluRelu6ActivationRule()
    convs = [QuantizeConvTransformPattern(regular, dim, bn, act, WEIGHT_TYPE)
             for regular in (True, False) for dim in (1, 2, 3) for bn in (True, False) for act in (rule, None)]
    return [tuple(convs + [QuantizeLinearTransformPattern(rule, WEIGHT_TYPE),
                           QuantizeLinearTransformPattern(None, WEIGHT_TYPE)])]


def by_hand(quantize):
    return lambda model: Given(quantize(model))


def by_patterns(model):
    return Mocknet(model, one_group(), ACT_TYPE)


@pytest.mark.parametrize("make_float, fake_quantize, size", [
    (FixtureCNN, by_hand(quantized_fixture_cnn), 16),
    (torchvision.models.resnet18, by_hand(quantized_resnet), 64),
    (FixtureCNN, by_patterns, 16),
    (torchvision.models.resnet18, by_patterns, 64),
], ids=["fixture-cnn-by-hand", "resnet18-by-hand", "fixture-cnn", "resnet18"])
def test_calibrated_model_tracks_the_float_model(one_thread, make_float, fake_quantize, size):
    model = make_float(weights=None) if make_float is torchvision.models.resnet18 else make_float()
    randomise_norms(model)
    model.eval()
    net = fake_quantize(model).eval()
    assert sum(isinstance(m, QuantizedConvNd) for m in net.modules()) == sum(
        isinstance(m, nn.Conv2d) for m in model.modules())
    batches = [(torch.randn(2, 3, size, size),) for _ in range(8)]
    calibrate_quantized_model(net, batches)
    assert net.is_full_mockstep_enabled and not net.is_full_calibration_enabled
    for low, high in thresholds(net):
        assert torch.isfinite(low).all() and torch.isfinite(high).all()
        width = high - low if low is not high else high
        assert (width > 0).all()
    with torch.no_grad():
        x = torch.randn(4, 3, size, size)
        ratio = sqnr_db(model(x), net(x))
    print(f"SQNR {ratio:.1f} dB")
    assert ratio > 20.0
