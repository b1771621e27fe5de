"""The quantization description and its enumerations, and the custom-export base outside an export."""
import copy
import pickle

import pytest
import torch

from kivo.quantization.utils.common import (
    CalibrationMethod,
    CustomOnnxExport,
    QuantizationGranularity,
    QuantizationStrategy,
    QuantizationType,
    RoundingFunction,
    TensorInfo,
    differentiable_round_half_to_even,
    differentiable_round_half_up,
)


def test_enumerations():
    assert [m.name for m in QuantizationStrategy] == ["SYMMETRIC", "ASYMMETRIC"]
    assert [m.name for m in QuantizationGranularity] == ["CHANNELWISE", "LAYERWISE"]
    assert [m.name for m in CalibrationMethod] == ["MIN_MAX"]
    assert RoundingFunction.HALF_UP.value[1] is differentiable_round_half_up
    assert RoundingFunction.HALF_TO_EVEN.value[1] is differentiable_round_half_to_even
    assert str(QuantizationStrategy.SYMMETRIC) == "QuantizationStrategy.SYMMETRIC"
    assert {QuantizationStrategy.SYMMETRIC: 1}[QuantizationStrategy.SYMMETRIC] == 1


def test_quantization_type_defaults_and_copies():
    q = QuantizationType(granularity=QuantizationGranularity.CHANNELWISE, strategy=QuantizationStrategy.SYMMETRIC)
    assert (q.bitness, dict(q.calibration_options), q.use_weight_scale_factors, q.use_bias_scale_factors) == (
        8, {}, False, False)
    assert q.calibration_method is CalibrationMethod.MIN_MAX and q.rounding_function is RoundingFunction.HALF_UP
    other = QuantizationType(granularity=QuantizationGranularity.CHANNELWISE, strategy=QuantizationStrategy.SYMMETRIC)
    assert other.calibration_options is not q.calibration_options
    assert pickle.loads(pickle.dumps(q)) == q == copy.deepcopy(q)
    with pytest.raises(TypeError):
        QuantizationType(QuantizationGranularity.CHANNELWISE, QuantizationStrategy.SYMMETRIC)
    info = TensorInfo(shape=(4, 2), channel_axis=0)
    assert (info.shape, info.channel_axis) == ((4, 2), 0)


def test_custom_export_outside_an_export_gives_the_output():
    output = torch.ones(2)
    assert CustomOnnxExport.set_output_and_apply(output, torch.zeros(2), 3) is output
