from typing import Union

import torch

import kivo.quantization.utils.common
from kivo.quantization.utils.common import TensorInfo as TensorInfo


class SymmetricCalibrationFunction:
    """
    Moves a symmetric range: called with the keywords `value` (the batch) and `threshold` (the current magnitude), returns the new magnitude, of the threshold's shape.
    """

    def __call__(self, value: torch.Tensor, threshold: torch.Tensor) -> torch.Tensor: ...

    __abstractmethods__: frozenset = ...

class AsymmetricCalibrationFunction:
    """
    Moves an asymmetric range: called with the keywords `value` (the batch), `threshold_min` and `threshold_max`, returns the new (lower, upper) pair, of the thresholds' shape.
    """

    def __call__(self, value: torch.Tensor, threshold_min: torch.Tensor, threshold_max: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]: ...

    __abstractmethods__: frozenset = ...

class SymmetricMinMaxCalibration(SymmetricCalibrationFunction):
    """
    Running maximum magnitude of the detached batches, per channel of `tensor_info` or over the whole tensor when it is None.
    """

    def __init__(self, tensor_info: Union[kivo.quantization.utils.common.TensorInfo, None] = None) -> None: ...

    def __call__(self, value: torch.Tensor, threshold: torch.Tensor) -> torch.Tensor:
        """The larger of `threshold` and the batch's maximum magnitude."""

    __repr__: instancemethod = ...

    __abstractmethods__: frozenset = ...

class AsymmetricMinMaxCalibration(AsymmetricCalibrationFunction):
    """
    Running minimum and maximum of the detached batches, per channel of `tensor_info` or over the whole tensor when it is None.
    """

    def __init__(self, tensor_info: Union[kivo.quantization.utils.common.TensorInfo, None] = None) -> None: ...

    def __call__(self, value: torch.Tensor, threshold_min: torch.Tensor, threshold_max: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """
        The lower of `threshold_min` and the batch minimum, the higher of `threshold_max` and the batch maximum.
        """

    __repr__: instancemethod = ...

    __abstractmethods__: frozenset = ...

__all__: list = ['SymmetricCalibrationFunction', 'AsymmetricCalibrationFunction', 'SymmetricMinMaxCalibration', 'AsymmetricMinMaxCalibration']
