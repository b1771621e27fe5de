from typing import Union

import torch
import torch.nn.modules.linear
import torch.nn.modules.module

import kivo.quantization.qnn.mocktier
import kivo.quantization.utils.common
from kivo.quantization.utils.common import (
    QuantizationType as QuantizationType
)


class QuantizedLinear(torch.nn.modules.module.Module, kivo.quantization.qnn.mocktier.Mocktier):
    """
    Quantized linear layer: the float linear computation with a fake-quantized weight, then the activation.
    """

    def __init__(self, activation: Union[torch.nn.modules.module.Module, None], quantization_type: kivo.quantization.utils.common.QuantizationType, **linear_kwargs) -> None: ...

    def forward(self, input_tensor: torch.Tensor) -> torch.Tensor: ...

    @classmethod
    def from_float(cls, float_linear: torch.nn.modules.linear.Linear, float_activation: Union[torch.nn.modules.module.Module, None], quantization_type: kivo.quantization.utils.common.QuantizationType) -> torch.nn.modules.module.Module:
        """
        A new layer with copies of the float layer's weight and bias, then the activation; the float layer stays unchanged.
        """

__all__: list = ['QuantizedLinear']
