import torch
import torch.nn.modules.conv
import torch.nn.modules.module

import kivo.quantization.qnn.mocktier
import kivo.quantization.utils.common
from kivo.quantization.utils.common import (
    QuantizationType as QuantizationType
)


class QuantizedSEBlock(torch.nn.modules.module.Module, kivo.quantization.qnn.mocktier.Mocktier):
    """
    Optimally for Turing+ GPU architecture quantized Squeeze-and-Excitation block.
    """

    def __init__(self, mean: torch.nn.modules.module.Module, conv_reduce: torch.nn.modules.conv.Conv2d, act: torch.nn.modules.module.Module, conv_expand: torch.nn.modules.conv.Conv2d, gate: torch.nn.modules.module.Module, act_quantization_type: kivo.quantization.utils.common.QuantizationType, weight_quantization_type: kivo.quantization.utils.common.QuantizationType) -> None: ...

    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor:
        """Implementation of quantized Squeeze-and-Excitation block."""

class QuantizedSEBlockPascal(torch.nn.modules.module.Module, kivo.quantization.qnn.mocktier.Mocktier):
    """
    Optimally for Pascal GPU architecture quantized Squeeze-and-Excitation block.

    It is important to quantize only SE input and gate output, not all SE block. The reason is that the mean-operation is too slow in int8 precision with NC 4HW4 data format.
    """

    def __init__(self, mean: torch.nn.modules.module.Module, conv_reduce: torch.nn.modules.conv.Conv2d, act: torch.nn.modules.module.Module, conv_expand: torch.nn.modules.conv.Conv2d, gate: torch.nn.modules.module.Module, act_quantization_type: kivo.quantization.utils.common.QuantizationType, **kwargs) -> None: ...

    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor:
        """Implementation of quantized Squeeze-and-Excitation block."""

__all__: list = ['QuantizedSEBlock', 'QuantizedSEBlockPascal']
