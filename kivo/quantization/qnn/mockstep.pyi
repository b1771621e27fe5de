from collections.abc import Callable as _Callable
from typing import Union

import torch
import torch.nn.modules.module
import torch.nn.parameter

import kivo.quantization.calibration.functions
from kivo.quantization.calibration.functions import (
    AsymmetricCalibrationFunction as AsymmetricCalibrationFunction,
    SymmetricCalibrationFunction as SymmetricCalibrationFunction
)
import kivo.quantization.utils.common
from kivo.quantization.utils.common import (
    CustomOnnxExport as CustomOnnxExport,
    TensorInfo as TensorInfo,
    differentiable_round_half_up as differentiable_round_half_up
)


class Mockstep(torch.nn.modules.module.Module):
    """
    Base of fake quantizers: quantize-dequantize in floating point on the path of one tensor.

    `forward` calibrates when `calibration_enabled` is set and returns the fake-quantized input when `quantization_enabled` is set (the input itself otherwise). On the first real floating-point input the quantizer's tensors take its dtype and device, unless both were given. Under `torch.onnx.export(..., opset_version=13 or higher, dynamo=False)` it becomes one QuantizeLinear/DequantizeLinear pair whatever the flags.
    """

    def __init__(self, channel_axis: Union[int, None], device: Union[torch.device, None] = None, dtype: Union[torch.dtype, None] = None) -> None: ...

    def calc_fake_quantized_value(self, value: Union[torch.Tensor, torch.nn.parameter.Parameter]) -> torch.Tensor:
        """The fake-quantized value, cut off from autograd, whatever the flags."""

    def calc_scale(self) -> torch.Tensor:
        """The current scale."""

    def calc_zero_point(self) -> torch.Tensor:
        """The current zero point, of the scale's shape."""

    @property
    def channel_axis(self) -> Union[int, None]:
        """Axis of the per-channel parameters; None for one range per tensor."""

    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor: ...

    __abstractmethods__: frozenset = ...

class SymmetricMockstep(Mockstep):
    """
    General symmetric fake quantization module.

    Full-range symmetric quantization: the scale is 2 * max|x| / (2^n - 1), so that the whole signed range (for 8 bits [-128, 127]) is used. The calibrated magnitude `threshold` is refined by the trainable factor `alpha_threshold`, clamped to [0.1, 1.3] at every use.

    Export: `torch.onnx.export(..., opset_version=13 or higher, dynamo=False)` (the TorchScript-based exporter; the default one ignores the custom form) gives one QuantizeLinear/DequantizeLinear pair with an int8 zero point.
    """

    def __init__(self, tensor_info: Union[kivo.quantization.utils.common.TensorInfo, None], calibration_function: Union[kivo.quantization.calibration.functions.SymmetricCalibrationFunction, None] = None, rounding_function: _Callable = ..., num_bits: int = 8, device: Union[torch.device, None] = None, dtype: Union[torch.dtype, None] = None) -> None:
        """
        Args:
            tensor_info: the tensor served, for one range per channel; None for one range per tensor.
            calibration_function: called as f(value=batch, threshold=threshold) in calibration mode; returns the new threshold. None disables calibration.
            rounding_function: rounding inside the training graph.
            num_bits: bit width of the signed grid.
            device, dtype: of the quantizer's tensors; when either is None they follow the first input.
        """

    def calc_scale(self) -> torch.Tensor:
        """The current scale."""

    def calc_zero_point(self) -> torch.Tensor:
        """int8 zeros of the threshold's shape."""

    __abstractmethods__: frozenset = ...

class AsymmetricMockstep(Mockstep):
    """
    General asymmetric fake quantization module.

    Maps [threshold_min, threshold_max] to [0, 255] (for 8 bits). The trainable parameters alpha_threshold and alpha_width adjust threshold_min and the width threshold_max - threshold_min, from which the scale and the zero point are computed.

    Export: `torch.onnx.export(..., opset_version=13 or higher, dynamo=False)` (the TorchScript-based exporter; the default one ignores the custom form) gives one QuantizeLinear/DequantizeLinear pair with a uint8 zero point.
    """

    def __init__(self, tensor_info: Union[kivo.quantization.utils.common.TensorInfo, None], calibration_function: Union[kivo.quantization.calibration.functions.AsymmetricCalibrationFunction, None] = None, rounding_function: _Callable = ..., num_bits: int = 8, device: Union[torch.device, None] = None, dtype: Union[torch.dtype, None] = None) -> None:
        """
        Args:
            tensor_info: the tensor served, for one range per channel; None for one range per tensor.
            calibration_function: called as f(value=batch, threshold_min=..., threshold_max=...) in calibration mode; returns the new (lower, upper) pair. A false value disables calibration.
            rounding_function: rounding inside the training graph.
            num_bits: bit width of the unsigned grid.
            device, dtype: of the quantizer's tensors; when either is None they follow the first input.
        """

    def calc_scale(self) -> torch.Tensor:
        """The current scale."""

    def calc_zero_point(self) -> torch.Tensor:
        """
        The current zero point: integral floats in [0, 2^n - 1], uint8 under export.
        """

    __abstractmethods__: frozenset = ...

__all__: list = ['Mockstep', 'SymmetricMockstep', 'AsymmetricMockstep']
