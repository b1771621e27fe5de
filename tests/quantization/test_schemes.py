"""The two engine schemes: their pattern groups and quantization types, what reaches the base
constructor, and the errors raised before any work is done.

The pattern classes are replaced by stand-ins that record their keywords, so the tables check what
each scheme asks of the patterns and nothing of the patterns' own work; the base constructor is
replaced by a spy that records its keywords."""
import importlib
import types
from itertools import product

import pytest
import torch.nn as nn

from kivo.graph.rewritebook.matmul import LinearLikeMatmulTransformPattern, LinearLikeMatmulWithBiasTransformPattern
from kivo.graph.rewritebook.silu import AssembleSiluTransformPattern
from kivo.quantization import Mocknet
from kivo.quantization import cpumocknet, gpumocknet
from kivo.quantization.cpumocknet import Cpumocknet
from kivo.quantization.gpumocknet import Gpumocknet
from kivo.quantization.graph.vertexcheck import OpenvinoQActivationRule, TrtQActivationRule
from kivo.quantization.utils.common import (CalibrationMethod, QuantizationGranularity, QuantizationStrategy,
                                            RoundingFunction)

PATTERNS = ["QuantizeConvTransformPattern", "QuantizeLinearTransformPattern", "QuantizeSEBlockTransformPattern",
            "QuantizeSEBlockPascalTransformPattern", "QuantizeConv2dNormSiLUTransformPattern",
            "QuantizeConv2dSiLUTransformPattern", "QuantizedAdaptiveAvgPool2dTransformPattern",
            "QuantizableAddTransformPattern", "QuantizableMatmulTransformPattern"]
CONV_KEYWORDS = ["regular", "dimension", "bn", "activation_rule", "quantization_type"]
BASE_KEYWORDS = ["model", "rewritebook", "activations_quantization_type", "leaf_modules"]


class StandIn:
    def __init__(self, *args, **kwargs):
        assert args == ()  # every pattern is built by keyword
        self.kwargs = kwargs


@pytest.fixture
def P(monkeypatch):
    """Recording stand-ins for the quantization patterns, by name."""
    module = importlib.import_module("kivo.quantization.graph.rewritebook")
    classes = {n: type(n, (StandIn,), {}) for n in PATTERNS}
    for n, cls in classes.items():
        monkeypatch.setattr(module, n, cls)
    return types.SimpleNamespace(**classes)


@pytest.fixture
def base_calls(monkeypatch):
    """The keywords of every base constructor call; the base does no work."""
    calls = []

    def spy(self, *args, **kwargs):
        assert args == ()
        calls.append(kwargs)
        nn.Module.__init__(self)

    monkeypatch.setattr(Mocknet, "__init__", spy)
    return calls


def conv_rows(patterns, rule_class):
    rules = {id(p.kwargs["activation_rule"]) for p in patterns if p.kwargs["activation_rule"] is not None}
    assert len(rules) == 1
    assert all(list(p.kwargs) == CONV_KEYWORDS for p in patterns)
    assert all(isinstance(p.kwargs["activation_rule"], (rule_class, type(None))) for p in patterns)
    return [(p.kwargs["regular"], p.kwargs["dimension"], p.kwargs["bn"], p.kwargs["activation_rule"] is not None)
            for p in patterns]


def objects_of(groups):
    out = []
    for group in groups:
        for pattern in group:
            out.append(pattern)
            rule = getattr(pattern, "kwargs", {}).get("activation_rule")
            if rule is not None:
                out.append(rule)
    return out


SCHEMES = {
    "gpu": (gpumocknet._QuantizationPatternsBuilder, TrtQActivationRule, dict(
        use_weight_scale_factors=False, use_bias_scale_factors=True, quantization_scheme="default")),
    "cpu": (cpumocknet._QuantizationPatternsBuilder, OpenvinoQActivationRule, dict(
        apply_avx2_fix=True, use_weight_scale_factors=False, use_bias_scale_factors=True)),
}


@pytest.mark.parametrize("scheme", SCHEMES)
def test_conv_patterns_in_priority_order_share_one_rule(P, scheme):
    builder_class, rule_class, arguments = SCHEMES[scheme]
    builder = builder_class(**arguments)
    patterns = builder._build_conv_patterns()
    assert type(patterns) is list and len(patterns) == 24
    assert all(type(p) is P.QuantizeConvTransformPattern for p in patterns)
    assert all(p.kwargs["quantization_type"] is builder.w_qtype for p in patterns)
    rows = conv_rows(patterns, rule_class)
    assert rows == list(product((True, False), (1, 2, 3), (True, False), (True, False)))
    assert rows[0] == (True, 1, True, True) and rows[23] == (False, 3, False, False)
    assert [p.kwargs["activation_rule"] is not None for p in patterns] == [True, False] * 12
    again = builder._build_conv_patterns()
    assert again[0].kwargs["activation_rule"] is not patterns[0].kwargs["activation_rule"]


@pytest.mark.parametrize("quantization_scheme, sizes, head", [
    ("default", (3, 27, 2), ["QuantizeSEBlockTransformPattern"]),
    ("pascal", (3, 29, 2), ["QuantizeSEBlockPascalTransformPattern", "QuantizeConv2dNormSiLUTransformPattern",
                            "QuantizeConv2dSiLUTransformPattern"]),
])
def test_gpu_groups(P, quantization_scheme, sizes, head):
    builder = gpumocknet._QuantizationPatternsBuilder(False, True, quantization_scheme)
    groups = builder.build()
    assert type(groups) is list and all(type(g) is tuple for g in groups)
    assert tuple(len(g) for g in groups) == sizes
    assert [type(p) for p in groups[0]] == [AssembleSiluTransformPattern, LinearLikeMatmulWithBiasTransformPattern,
                                            LinearLikeMatmulTransformPattern]
    group2 = groups[1]
    assert [type(p).__name__ for p in group2[:len(head)]] == head
    for p in group2[:len(head)]:
        assert list(p.kwargs) == ["weight_quantization_type", "act_quantization_type"]
        assert p.kwargs["weight_quantization_type"] is builder.w_qtype
        assert p.kwargs["act_quantization_type"] is builder.act_qtype
    conv_rows(group2[len(head):-2], TrtQActivationRule)
    linear_with_rule, linear = group2[-2:]
    assert list(linear.kwargs) == ["activation_rule", "quantization_type"]
    assert type(linear_with_rule.kwargs["activation_rule"]) is TrtQActivationRule and linear.kwargs["activation_rule"] is None
    assert linear_with_rule.kwargs["activation_rule"] is not group2[len(head)].kwargs["activation_rule"]
    assert linear.kwargs["quantization_type"] is builder.w_qtype is linear_with_rule.kwargs["quantization_type"]
    assert [type(p).__name__ for p in groups[2]] == ["QuantizableAddTransformPattern",
                                                    "QuantizedAdaptiveAvgPool2dTransformPattern"]
    assert builder._quantization_scheme is quantization_scheme


def test_cpu_groups(P):
    builder = cpumocknet._QuantizationPatternsBuilder(True, False, True)
    groups = builder.build()
    assert type(groups) is list and all(type(g) is tuple for g in groups)
    assert tuple(len(g) for g in groups) == (2, 27, 1)
    assert [type(p) for p in groups[0]] == [LinearLikeMatmulWithBiasTransformPattern, LinearLikeMatmulTransformPattern]
    group2 = groups[1]
    conv_rows(group2[:24], OpenvinoQActivationRule)
    linear_with_rule, linear, matmul = group2[24:]
    assert type(linear_with_rule.kwargs["activation_rule"]) is OpenvinoQActivationRule
    assert linear_with_rule.kwargs["activation_rule"] is not group2[0].kwargs["activation_rule"]
    assert linear.kwargs == {"activation_rule": None, "quantization_type": builder.w_qtype}
    assert type(matmul) is P.QuantizableMatmulTransformPattern and matmul.kwargs == {}
    assert type(groups[2][0]) is P.QuantizableAddTransformPattern


@pytest.mark.parametrize("scheme", SCHEMES)
def test_two_builds_share_no_pattern_or_rule(P, scheme):
    builder_class, _, arguments = SCHEMES[scheme]
    builder = builder_class(**arguments)
    first, second = objects_of(builder.build()), objects_of(builder.build())
    assert len(first) == len(second)
    assert not {id(o) for o in first} & {id(o) for o in second}
    assert [type(o) for o in first] == [type(o) for o in second]


def qtype_row(qtype):
    return (qtype.granularity, qtype.strategy, qtype.calibration_method, qtype.rounding_function, qtype.bitness)


def test_gpu_quantization_types():
    builder = gpumocknet._QuantizationPatternsBuilder(use_weight_scale_factors=1, use_bias_scale_factors=0,
                                                      quantization_scheme="pascal")
    assert qtype_row(builder.w_qtype) == (QuantizationGranularity.CHANNELWISE, QuantizationStrategy.SYMMETRIC,
                                          CalibrationMethod.MIN_MAX, RoundingFunction.HALF_TO_EVEN, 8)
    assert qtype_row(builder.act_qtype) == (QuantizationGranularity.LAYERWISE, QuantizationStrategy.SYMMETRIC,
                                            CalibrationMethod.MIN_MAX, RoundingFunction.HALF_TO_EVEN, 8)
    flags = (builder.w_qtype.use_weight_scale_factors, builder.w_qtype.use_bias_scale_factors)
    assert flags == (1, 0) and [type(f) for f in flags] == [int, int]  # handed on unchanged
    assert (builder.act_qtype.use_weight_scale_factors, builder.act_qtype.use_bias_scale_factors) == (False, False)


@pytest.mark.parametrize("apply_avx2_fix, bitness", [
    (True, 7), (1, 7), ("x", 7), (False, 8), (0, 8), (None, 8), ("", 8)])
def test_cpu_quantization_types(apply_avx2_fix, bitness):
    builder = cpumocknet._QuantizationPatternsBuilder(apply_avx2_fix, 1, 0)
    assert qtype_row(builder.w_qtype) == (QuantizationGranularity.CHANNELWISE, QuantizationStrategy.SYMMETRIC,
                                          CalibrationMethod.MIN_MAX, RoundingFunction.HALF_UP, bitness)
    assert qtype_row(builder.act_qtype) == (QuantizationGranularity.LAYERWISE, QuantizationStrategy.ASYMMETRIC,
                                            CalibrationMethod.MIN_MAX, RoundingFunction.HALF_UP, 8)
    flags = (builder.w_qtype.use_weight_scale_factors, builder.w_qtype.use_bias_scale_factors)
    assert flags == (1, 0) and [type(f) for f in flags] == [int, int]


def base_call(calls, model, leaf_modules):
    (call,) = calls
    assert list(call) == BASE_KEYWORDS
    assert call["model"] is model and call["leaf_modules"] is leaf_modules
    return call


@pytest.mark.parametrize("leaf_modules", [None, [nn.ReLU]])
def test_gpu_constructor_hands_on_its_arguments(P, base_calls, leaf_modules):
    model = nn.Conv2d(3, 3, 1)
    copy = list(leaf_modules) if leaf_modules is not None else None
    scheme = Gpumocknet(model, leaf_modules) if leaf_modules is not None else Gpumocknet(model)
    assert isinstance(scheme, Mocknet) and type(scheme).__mro__[1] is Mocknet
    call = base_call(base_calls, model, leaf_modules)
    assert leaf_modules == copy
    groups = call["rewritebook"]
    assert tuple(len(g) for g in groups) == (3, 27, 2)  # "default"
    w_qtype = groups[1][1].kwargs["quantization_type"]
    assert (w_qtype.use_weight_scale_factors, w_qtype.use_bias_scale_factors) == (False, True)
    assert call["activations_quantization_type"] is groups[1][0].kwargs["act_quantization_type"]
    assert not vars(scheme).keys() - vars(nn.Module()).keys()  # the scheme keeps nothing of its own


def test_cpu_constructor_hands_on_its_arguments_and_ignores_extra_keywords(P, base_calls):
    model, leaf_modules = nn.Conv2d(3, 3, 1), [nn.ReLU]
    Cpumocknet(model, leaf_modules, False, share_fq_modules=True, quantize_whole_acts=True, anything=1)
    call = base_call(base_calls, model, leaf_modules)
    assert leaf_modules == [nn.ReLU]
    assert tuple(len(g) for g in call["rewritebook"]) == (2, 27, 1)
    w_qtype = call["rewritebook"][1][0].kwargs["quantization_type"]
    assert (w_qtype.bitness, w_qtype.use_weight_scale_factors, w_qtype.use_bias_scale_factors) == (8, False, True)
    assert call["activations_quantization_type"].strategy is QuantizationStrategy.ASYMMETRIC
    Cpumocknet(model=model)
    assert base_calls[1]["leaf_modules"] is None
    assert base_calls[1]["rewritebook"][1][0].kwargs["quantization_type"].bitness == 7


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("make, error, message", [
    (lambda m, l: Gpumocknet(m, l, "Pascal"), ValueError,
     "Unexpected quantization_scheme: Pascal, please pass one of ['default', 'pascal'] quantization schemes"),
    (lambda m, l: Gpumocknet(m, l, None), ValueError,
     "Unexpected quantization_scheme: None, please pass one of ['default', 'pascal'] quantization schemes"),
    (lambda m, l: Gpumocknet(m, l, ""), ValueError,
     "Unexpected quantization_scheme: , please pass one of ['default', 'pascal'] quantization schemes"),
    (lambda m, l: Gpumocknet(m, l, 5), TypeError,
     "Argument 'quantization_scheme' has incorrect type (expected str, got int)"),
    (lambda m, l: Gpumocknet(m, l, quantization_scheme=b"pascal"), TypeError,
     "Argument 'quantization_scheme' has incorrect type (expected str, got bytes)"),
    (lambda m, l: Cpumocknet(m, l, BadTruth()), ZeroDivisionError, "no truth"),
    (lambda m, l: Cpumocknet(m, l, True, False, True, None), TypeError, None),
    (lambda m, l: Gpumocknet(leaf_modules=l), TypeError, None),
])
def test_errors_come_before_any_work(P, base_calls, make, error, message):
    model, leaf_modules = nn.Conv2d(3, 3, 1), [nn.ReLU]
    with pytest.raises(error) as raised:
        make(model, leaf_modules)
    if message is not None:
        assert str(raised.value) == message
    if error is ValueError:
        assert type(raised.value.__cause__) is KeyError
    assert base_calls == [] and leaf_modules == [nn.ReLU]


def test_module_exports():
    assert gpumocknet.__all__ == ["Gpumocknet"] and cpumocknet.__all__ == ["Cpumocknet"]
    assert Gpumocknet.__bases__ == (Mocknet,) and Cpumocknet.__bases__ == (Mocknet,)
    assert set(vars(Gpumocknet)) - {"__module__", "__qualname__", "__doc__"} <= {"__init__"}
