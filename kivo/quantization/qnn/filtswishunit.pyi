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


class QuantizedConv2dNormSiLU(torch.nn.modules.module.Module, kivo.quantization.qnn.mocktier.Mocktier):
    """Quantized Conv2dNormSiLU."""

    def __init__(self, float_conv: torch.nn.modules.conv.Conv2d, float_batch_norm: Union[torch.nn.modules.batchnorm.BatchNorm2d, None], weight_quantization_type: kivo.quantization.utils.common.QuantizationType, act_quantization_type: kivo.quantization.utils.common.QuantizationType) -> None: ...

    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor: ...

__all__: list = ['QuantizedConv2dNormSiLU']
