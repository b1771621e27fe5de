"""Quantizer and calibration-function factories, the weight quantization module and the marker."""
import dataclasses

import pytest
import torch
import torch.nn as nn

from kivo.quantization.calibration.functions import AsymmetricMinMaxCalibration, SymmetricMinMaxCalibration
from kivo.quantization.calibration.gaugemint import CALIBRATION_GAUGEMINT, CalibrationGaugemint
from kivo.quantization.calibration.gaugerig import AsymmetricMinMaxGaugerig, SymmetricMinMaxGaugerig
from kivo.quantization.qnn.coefmockunit import Coefmockunit
from kivo.quantization.qnn.mockstep import AsymmetricMockstep, SymmetricMockstep
from kivo.quantization.qnn.mockstepmint import MOCKSTEPMINT, Mockstepmint
from kivo.quantization.qnn.mocksteprig import AsymmetricMocksteprig, SymmetricMocksteprig
from kivo.quantization.qnn.mocktier import Mocktier
from kivo.quantization.utils.common import (
    CalibrationMethod,
    QuantizationGranularity,
    QuantizationStrategy,
    QuantizationType,
    RoundingFunction,
    TensorInfo,
)

SYM, ASYM = QuantizationStrategy.SYMMETRIC, QuantizationStrategy.ASYMMETRIC
CW, LW = QuantizationGranularity.CHANNELWISE, QuantizationGranularity.LAYERWISE
INFO = TensorInfo(shape=(4, 3), channel_axis=0)
NOT_IMPLEMENTED = " is not implemented yet, please use the following types of quantization: "


def qtype(strategy=SYM, granularity=CW, **kwargs):
    return QuantizationType(strategy=strategy, granularity=granularity, **kwargs)


def with_fields(quantization_type, **fields):
    # The dataclass may be frozen; tests need types with values a constructor would refuse.
    copy = dataclasses.replace(quantization_type)
    for name, value in fields.items():
        object.__setattr__(copy, name, value)
    return copy


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return object()


@pytest.mark.parametrize(
    "strategy, granularity, quantizer, calibration, info_seen",
    [
        (SYM, CW, SymmetricMockstep, SymmetricMinMaxCalibration, INFO),
        (ASYM, CW, AsymmetricMockstep, AsymmetricMinMaxCalibration, INFO),
        (SYM, LW, SymmetricMockstep, SymmetricMinMaxCalibration, None),
        (ASYM, LW, AsymmetricMockstep, AsymmetricMinMaxCalibration, None),
    ],
)
def test_quantizer_factory_builds_by_strategy_and_granularity(strategy, granularity, quantizer, calibration, info_seen):
    t = qtype(strategy, granularity, bitness=6, rounding_function=RoundingFunction.HALF_TO_EVEN)
    q = MOCKSTEPMINT.create(t, INFO, dtype=torch.float64)
    assert type(q) is quantizer
    assert q.channel_axis == (0 if info_seen else None)
    assert type(q._calibration_function) is calibration and q._calibration_function.tensor_info == info_seen
    assert q._rounding_function is RoundingFunction.HALF_TO_EVEN.value[1] and q._q_range == 2**6 - 1
    other = MOCKSTEPMINT.create(quantization_type=t, tensor_info=INFO)
    assert other is not q and other._calibration_function is not q._calibration_function
    assert list(MOCKSTEPMINT._builders) == [SYM, ASYM]
    assert [type(b) for b in MOCKSTEPMINT._builders.values()] == [SymmetricMocksteprig, AsymmetricMocksteprig]


def test_quantizer_builders_receive_six_keywords_and_replacement_keeps_place():
    registry = Mockstepmint()
    registry.register_builder(SYM, SymmetricMocksteprig())
    registry.register_builder(ASYM, AsymmetricMocksteprig())
    recorder = Recorder()
    registry.register_builder(key=SYM, builder=recorder)
    registry.create(qtype(SYM, LW, bitness=4), INFO, extra=1)
    ((args, kwargs),) = recorder.calls
    assert args == () and list(kwargs) == [
        "tensor_info", "calibration_function", "rounding_function", "num_bits", "device", "dtype", "extra"]
    assert kwargs["tensor_info"] is None and kwargs["num_bits"] == 4 and kwargs["device"] is None
    assert list(registry._builders) == [SYM, ASYM]
    direct = AsymmetricMocksteprig()(None, AsymmetricMinMaxCalibration(), RoundingFunction.HALF_UP.value[1], 8)
    assert type(direct) is AsymmetricMockstep


@pytest.mark.parametrize(
    "registry, quantization_type, info, kwargs, error, message",
    [
        (Mockstepmint(), qtype(), INFO, {}, ValueError, f"QuantizationStrategy.SYMMETRIC{NOT_IMPLEMENTED}[]."),
        (MOCKSTEPMINT, with_fields(qtype(), strategy="int4"), None, {}, ValueError,
         f"int4{NOT_IMPLEMENTED}[{SYM!r}, {ASYM!r}]."),
        (MOCKSTEPMINT, qtype(), None, {}, ValueError, "Tensor info cannot be None in case of channelwise quantization."),
        (MOCKSTEPMINT, qtype(), INFO, {"num_bits": 4}, TypeError, "multiple values for keyword argument 'num_bits'"),
        (MOCKSTEPMINT, qtype(), INFO, {"extra": 1}, TypeError, "extra"),
        (MOCKSTEPMINT, with_fields(qtype(), calibration_options=None), INFO, {}, TypeError,
         "argument after ** must be a mapping, not NoneType"),
        (MOCKSTEPMINT, with_fields(qtype(), calibration_method="histogram"), INFO, {}, ValueError,
         f"({SYM!r}, 'histogram'){NOT_IMPLEMENTED}[({SYM!r}, {CalibrationMethod.MIN_MAX!r}), "
         f"({ASYM!r}, {CalibrationMethod.MIN_MAX!r})]. "),
    ],
)
def test_quantizer_factory_errors(registry, quantization_type, info, kwargs, error, message):
    with pytest.raises(error) as caught:
        registry.create(quantization_type, info, **kwargs)
    assert message in str(caught.value)
    if error is ValueError:
        assert str(caught.value) == message


def test_quantizer_factory_needs_tensor_info_even_for_layerwise():
    with pytest.raises(TypeError):
        MOCKSTEPMINT.create(qtype(granularity=LW))


@pytest.mark.parametrize(
    "strategy, function",
    [(SYM, SymmetricMinMaxCalibration), (ASYM, AsymmetricMinMaxCalibration)],
)
@pytest.mark.parametrize("info", [INFO, None])
def test_calibration_factory_builds_by_key(strategy, function, info):
    t = qtype(strategy, bitness=3)
    first, second = CALIBRATION_GAUGEMINT.create(t, info), CALIBRATION_GAUGEMINT.create(quantization_type=t, tensor_info=info)
    assert type(first) is function and first.tensor_info == info and first is not second
    builders = CALIBRATION_GAUGEMINT._builders
    assert list(builders) == [(SYM, CalibrationMethod.MIN_MAX), (ASYM, CalibrationMethod.MIN_MAX)]
    assert [type(b) for b in builders.values()] == [SymmetricMinMaxGaugerig, AsymmetricMinMaxGaugerig]


def test_calibration_factory_replacement_options_and_empty_registry():
    registry = CalibrationGaugemint()
    with pytest.raises(ValueError) as caught:
        registry.create(qtype(), INFO)
    assert str(caught.value) == f"({SYM!r}, {CalibrationMethod.MIN_MAX!r}){NOT_IMPLEMENTED}[]. "
    registry.register_builder((SYM, CalibrationMethod.MIN_MAX), SymmetricMinMaxGaugerig())
    registry.register_builder((ASYM, CalibrationMethod.MIN_MAX), AsymmetricMinMaxGaugerig())
    recorder = Recorder()
    registry.register_builder(key=(SYM, CalibrationMethod.MIN_MAX), builder=recorder)
    registry.create(qtype(calibration_options={"momentum": 0.5}), INFO)
    assert recorder.calls == [((INFO,), {"momentum": 0.5})]
    assert list(registry._builders)[0] == (SYM, CalibrationMethod.MIN_MAX)
    with pytest.raises(TypeError, match="unexpected keyword"):
        CALIBRATION_GAUGEMINT.create(qtype(calibration_options={"momentum": 0.5}), INFO)


def unit(use_weight=False, use_bias=False, bias=True):
    weight = nn.Parameter(torch.randn(4, 3))
    b = nn.Parameter(torch.randn(4)) if bias else None
    t = qtype(use_weight_scale_factors=use_weight, use_bias_scale_factors=use_bias)
    return Coefmockunit(weight, b, t, 0), weight, b


OWN = {
    (False, False): [],
    (True, False): ["weight_scale_factor", "_Coefmockunit__weight_onnx_export_parameter"],
    (False, True): ["bias_scale_factor", "_Coefmockunit__bias_onnx_export_parameter"],
    (True, True): ["weight_scale_factor", "bias_scale_factor", "_Coefmockunit__weight_onnx_export_parameter",
                   "_Coefmockunit__bias_onnx_export_parameter"],
}


@pytest.mark.parametrize("use_weight, use_bias", list(OWN))
def test_weight_unit_parameters_and_frozen_tensors(use_weight, use_bias):
    module, weight, bias = unit(use_weight, use_bias)
    own = [name for name, _ in module.named_parameters() if not name.startswith("weight_mockstep.")]
    assert own == OWN[use_weight, use_bias]
    assert weight.requires_grad is not use_weight and bias.requires_grad is not use_bias
    assert (module.weight_scale_factor is None) is not use_weight
    assert module.weight_mockstep.channel_axis == 0
    if use_weight:
        assert module._Coefmockunit__weight_onnx_export_parameter.data_ptr() == weight.data_ptr()
    q_weight, q_bias = module(weight, bias)
    assert torch.allclose(q_weight, module.weight_mockstep(weight))
    assert (q_bias is bias) is not use_bias and torch.equal(q_bias, bias)


def test_weight_unit_without_bias_never_reads_bias_flag():
    base = qtype(use_weight_scale_factors=True)

    class Probe:
        def __getattr__(self, name):
            assert name != "use_bias_scale_factors", "read"
            return getattr(base, name)

    weight = nn.Parameter(torch.randn(4, 3))
    t = Probe()
    module = Coefmockunit(weight=weight, bias=None, quantization_type=t, quantization_axis=0)
    assert module.bias_scale_factor is None and module(weight, None)[1] is None


@pytest.mark.parametrize(
    "built_with_bias, called_with_bias, expected",
    [(True, False, "none"), (False, True, "same")],
)
def test_weight_unit_bias_given_at_call_time(built_with_bias, called_with_bias, expected):
    module, weight, _ = unit(True, True, bias=built_with_bias)
    bias = torch.randn(4) if called_with_bias else None
    out = module(weight=weight, bias=bias)[1]
    assert out is None if expected == "none" else out is bias


def test_weight_unit_failing_bias_freeze_leaves_weight_trainable():
    weight = nn.Parameter(torch.randn(4, 3))
    bias = nn.Parameter(torch.randn(4)) * 1.0  # not a leaf: its flag cannot be switched off
    with pytest.raises(RuntimeError):
        Coefmockunit(weight, bias, qtype(use_weight_scale_factors=True, use_bias_scale_factors=True), 0)
    assert weight.requires_grad and bias.requires_grad


def test_weight_unit_clips_scale_factors_in_use_only():
    module, weight, bias = unit(True, True)
    module.weight_mockstep.quantization_enabled = False
    with torch.no_grad():
        module.weight_scale_factor[0].fill_(2.0)
        module.weight_scale_factor[1].fill_(-0.5)
        module.bias_scale_factor[2] = 2.0
    q_weight, q_bias = module(weight, bias)
    assert torch.allclose(q_weight[0], weight[0] * 1.5) and torch.equal(q_weight[1], torch.zeros(3))
    assert torch.allclose(q_weight[2:], weight[2:]) and torch.allclose(q_bias[2], bias[2] * 1.5)
    assert module.weight_scale_factor[0, 0].item() == 2.0 and module.weight_scale_factor[1, 0].item() == -0.5


@pytest.mark.parametrize("scaled", [True, False])
def test_weight_unit_under_export_passes_export_parameters(monkeypatch, scaled):
    module, weight, bias = unit(scaled, scaled)
    seen = []
    monkeypatch.setattr(module.weight_mockstep, "forward", lambda value: seen.append(value) or value)
    monkeypatch.setattr(torch.onnx, "is_in_onnx_export", lambda: True)
    with torch.no_grad():
        if scaled:
            module.weight_scale_factor.fill_(0.5)
            module.bias_scale_factor.fill_(2.0)
        _, q_bias = module(weight, bias)
    if scaled:
        w_export = module._Coefmockunit__weight_onnx_export_parameter
        b_export = module._Coefmockunit__bias_onnx_export_parameter
        assert seen[0] is w_export and torch.allclose(w_export, weight * 0.5)
        assert q_bias is b_export and torch.allclose(b_export, bias * 1.5)
    else:
        assert seen[0] is weight and q_bias is bias


def test_marker_is_a_plain_base():
    class Plain(nn.Module):
        def __init__(self, size=3):
            super().__init__()
            self.lin = nn.Linear(size, size)

    class Marked(Plain, Mocktier):
        pass

    class Sub(Marked):
        pass

    import inspect
    assert Mocktier.__bases__ == (object,) and type(Mocktier) is type
    assert not isinstance(Plain(), Mocktier) and isinstance(Sub(), Mocktier)
    assert inspect.signature(Marked) == inspect.signature(Plain)
    torch.manual_seed(0)
    plain = Plain()
    torch.manual_seed(0)
    marked = Marked()
    assert list(plain.state_dict()) == list(marked.state_dict())
    x = torch.randn(2, 3)
    assert torch.equal(plain.lin(x), marked.lin(x))
