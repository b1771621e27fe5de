from typing import Union

import torch
import torch.nn.modules.batchnorm
import torch.nn.modules.conv
import torch.nn.modules.module

import kivo.quantization.qnn.mocktier
import kivo.quantization.utils.common
from kivo.quantization.utils.common import (
    QuantizationType as QuantizationType
)


class BaseQuantizedConvNd(torch.nn.modules.module.Module, kivo.quantization.qnn.mocktier.Mocktier):
    """Base class for quantized convolutional layer."""

    def __init__(self, convolution_type: type, activation: Union[torch.nn.modules.module.Module, None], quantization_type: kivo.quantization.utils.common.QuantizationType, **conv_kwargs) -> None: ...

    def forward(self): ...

    @classmethod
    def from_float(cls, float_conv: Union[torch.nn.modules.conv._ConvNd, torch.nn.modules.conv._ConvTransposeNd], float_batch_norm: Union[torch.nn.modules.batchnorm._BatchNorm, None], float_activation: Union[torch.nn.modules.module.Module, None], quantization_type: kivo.quantization.utils.common.QuantizationType) -> torch.nn.modules.module.Module:
        """
        A new layer with copies of the float convolution's weight and bias, the batch norm folded in by its running statistics, then the activation; the float layers stay unchanged.
        """

class QuantizedConvNd(BaseQuantizedConvNd):
    """General version of quantized convolutional layer."""

    def __init__(self, convolution_type: type, activation: Union[torch.nn.modules.module.Module, None], quantization_type: kivo.quantization.utils.common.QuantizationType, **conv_kwargs) -> None: ...

    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor: ...

class QuantizedConvTransposeNd(BaseQuantizedConvNd):
    """General version of quantized transposed convolutional layer."""

    def __init__(self, convolution_type: type, activation: Union[torch.nn.modules.module.Module, None], quantization_type: kivo.quantization.utils.common.QuantizationType, **conv_kwargs) -> None: ...

    def forward(self, input_tensor: torch.Tensor, output_size: Union[list[int], None] = None) -> torch.Tensor: ...

__all__: list = ['BaseQuantizedConvNd', 'QuantizedConvNd', 'QuantizedConvTransposeNd']
