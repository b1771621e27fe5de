from collections.abc import Callable
from typing import Union

import torch

import kivo.quantization.calibration.gaugemint
import kivo.quantization.qnn.mockstep
from kivo.quantization.qnn.mockstep import Mockstep as Mockstep
from kivo.quantization.qnn.mocksteprig import (
    AsymmetricMocksteprig as AsymmetricMocksteprig,
    SymmetricMocksteprig as SymmetricMocksteprig
)
import kivo.quantization.utils.common
from kivo.quantization.utils.common import (
    QuantizationGranularity as QuantizationGranularity,
    QuantizationStrategy as QuantizationStrategy,
    QuantizationType as QuantizationType,
    TensorInfo as TensorInfo
)


CALIBRATION_GAUGEMINT: kivo.quantization.calibration.gaugemint.CalibrationGaugemint = ...

class Mockstepmint:
    """Constructs Mockstep objects by QuantizationType."""

    def __init__(self) -> None: ...

    def register_builder(self, key: kivo.quantization.utils.common.QuantizationStrategy, builder: Callable):
        """
        Registers builder for particular QuantizationStrategy.

        Parameters
        ----------
        key:
            A key that identifies the builder.
        builder:
            Callable object that builds the Mockstep module from the quantization description and the tensor description.
        """

    def create(self, quantization_type: kivo.quantization.utils.common.QuantizationType, tensor_info: Union[kivo.quantization.utils.common.TensorInfo, None], device: Union[torch.device, None] = None, dtype: Union[torch.dtype, None] = None, **kwargs) -> kivo.quantization.qnn.mockstep.Mockstep:
        """
        Creates Mockstep module by quantization description and tensor description.

        Parameters
        ----------
        quantization_type:
            Quantization description.
        tensor_info:
            Description of the target tensor. Can be None in case of layerwise quantization.
        device:
            The desired device of quantization parameters. Default is None.
        dtype:
            The desired dtype of quantization parameters. Default is None.

        Returns
        -------
        Mockstep
            Fake quantization module.
        """

MOCKSTEPMINT: Mockstepmint = ...

__all__: list = ['MOCKSTEPMINT']
