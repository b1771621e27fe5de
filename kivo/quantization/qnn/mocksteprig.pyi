from collections.abc import Callable
from typing import Union

import torch

import kivo.quantization.qnn.mockstep
from kivo.quantization.qnn.mockstep import Mockstep as Mockstep
import kivo.quantization.utils.common
from kivo.quantization.utils.common import TensorInfo as TensorInfo


class SymmetricMocksteprig:
    """Creates channelwise symmetric Mockstep module."""

    def __call__(self, tensor_info: kivo.quantization.utils.common.TensorInfo, calibration_function: Callable, rounding_function: Callable, num_bits: int, device: Union[torch.device, None] = None, dtype: Union[torch.dtype, None] = None) -> kivo.quantization.qnn.mockstep.Mockstep: ...

class AsymmetricMocksteprig:
    """Creates channelwise asymmetric Mockstep module."""

    def __call__(self, tensor_info: kivo.quantization.utils.common.TensorInfo, calibration_function: Callable, rounding_function: Callable, num_bits: int, device: Union[torch.device, None] = None, dtype: Union[torch.dtype, None] = None) -> kivo.quantization.qnn.mockstep.Mockstep: ...

__all__: list = ['SymmetricMocksteprig', 'AsymmetricMocksteprig']
