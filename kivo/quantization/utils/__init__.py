"""Shared types of fake quantization."""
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
