from collections.abc import Mapping
import dataclasses
import enum
from typing import Any

import torch


def differentiable_round_half_up(value: torch.Tensor) -> torch.Tensor:
    """
    Rounds to the nearest integer, halves upward (floor(value + 0.5)); the gradient passes through unchanged.
    """

def differentiable_round_half_to_even(value: torch.Tensor) -> torch.Tensor:
    """
    Rounds to the nearest integer, halves to even (torch.round); the gradient passes through unchanged.
    """

class QuantizationStrategy(enum.Enum):
    """How the integer grid sits on the real line."""

    SYMMETRIC = 'symmetric'
    """Signed grid centred on zero, zero point 0."""

    ASYMMETRIC = 'asymmetric'
    """Unsigned grid over [min, max] with a zero point."""

class QuantizationGranularity(enum.Enum):
    """
    Whether a tensor has one range per channel or one for the whole tensor.
    """

    CHANNELWISE = 'channelwise'
    """One range per channel of the described axis."""

    LAYERWISE = 'layerwise'
    """One range for the whole tensor."""

class CalibrationMethod(enum.Enum):
    """How calibration batches set the ranges."""

    MIN_MAX = 'min_max'
    """Running minimum and maximum of the batches."""

class RoundingFunction(enum.Enum):
    """
    Rounding of fake quantization; a member's value is (name, rounding callable).
    """

    HALF_UP = ('half_up', differentiable_round_half_up)
    """Halves round upward."""

    HALF_TO_EVEN = ('half_to_even', differentiable_round_half_to_even)
    """Halves round to even."""

class TensorInfo:
    """
    The tensor a fake quantizer serves: its shape and the axis of its channels.
    """

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, *, shape: tuple[int, ...], channel_axis: int) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    __hash__: None = None

    __match_args__: tuple = ()

class QuantizationType:
    """
    What a fake quantizer does: strategy, granularity, calibration, rounding and bit width.
    """

    calibration_method: CalibrationMethod = CalibrationMethod.MIN_MAX

    rounding_function: RoundingFunction = RoundingFunction.HALF_UP

    bitness: int = 8

    use_weight_scale_factors: bool = False

    use_bias_scale_factors: bool = False

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, *, granularity: QuantizationGranularity, strategy: QuantizationStrategy, calibration_method: CalibrationMethod = CalibrationMethod.MIN_MAX, calibration_options: Mapping[str, Any] = ..., rounding_function: RoundingFunction = RoundingFunction.HALF_UP, bitness: int = 8, use_weight_scale_factors: bool = False, use_bias_scale_factors: bool = False) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    __hash__: None = None

    __match_args__: tuple = ()

class CustomOnnxExport:
    """
    Base of custom ONNX forms. `set_output_and_apply(output, *inputs)` gives the model `output`, while an ONNX export records the class's static `symbolic(graph, *inputs)` in place of the operations that computed it. Only the TorchScript-based exporter (`torch.onnx.export(..., dynamo=False)`) calls `symbolic`; an opset below `_MIN_OPSET_VERSION` is refused.
    """

    @staticmethod
    def symbolic(graph, *inputs):
        """Builds the exported nodes on `inputs`."""

    @classmethod
    def set_output_and_apply(cls, output: torch.Tensor, *inputs) -> torch.Tensor:
        """
        `output` outside an export; under one, the same tensor, recorded as `symbolic` on `inputs`.
        """

__all__: list = ['QuantizationStrategy', 'QuantizationGranularity', 'CalibrationMethod', 'RoundingFunction', 'QuantizationType', 'TensorInfo', 'differentiable_round_half_up', 'differentiable_round_half_to_even', 'CustomOnnxExport']
