from typing import Union

import torch
import torch.nn.modules.module

import kivo.quantization.utils.common
from kivo.quantization.utils.common import (
    QuantizationType as QuantizationType
)


class Coefmockunit(torch.nn.modules.module.Module):
    """
    Fake-quantizes a layer's weight, after optional trainable scale factors of the weight and the bias (clipped to [_MIN_SCALE_FACTOR, _MAX_SCALE_FACTOR] at every use).
    """

    def __init__(self, weight: torch.Tensor, bias: Union[torch.Tensor, None], quantization_type: kivo.quantization.utils.common.QuantizationType, quantization_axis: int) -> None: ...

    def forward(self, weight: torch.Tensor, bias: Union[torch.Tensor, None]) -> tuple[torch.Tensor, Union[torch.Tensor, None]]: ...

__all__: list = ['Coefmockunit']
