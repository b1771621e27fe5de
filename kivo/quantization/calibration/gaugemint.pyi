from collections.abc import Callable
from typing import Union

import kivo.quantization.calibration.functions
from kivo.quantization.calibration.functions import (
    AsymmetricCalibrationFunction as AsymmetricCalibrationFunction,
    SymmetricCalibrationFunction as SymmetricCalibrationFunction
)
from kivo.quantization.calibration.gaugerig import (
    AsymmetricMinMaxGaugerig as AsymmetricMinMaxGaugerig,
    SymmetricMinMaxGaugerig as SymmetricMinMaxGaugerig
)
import kivo.quantization.utils.common
from kivo.quantization.utils.common import (
    CalibrationMethod as CalibrationMethod,
    QuantizationStrategy as QuantizationStrategy,
    QuantizationType as QuantizationType,
    TensorInfo as TensorInfo
)


class CalibrationGaugemint:
    """Constructs calibration functions by QuantizationType."""

    def __init__(self) -> None: ...

    def register_builder(self, key: tuple[kivo.quantization.utils.common.QuantizationStrategy, kivo.quantization.utils.common.CalibrationMethod], builder: Callable) -> None:
        """
        Registers builder for particular QuantizationStrategy and CalibrationMethod.
        """

    def create(self, quantization_type: kivo.quantization.utils.common.QuantizationType, tensor_info: Union[kivo.quantization.utils.common.TensorInfo, None]) -> Union[kivo.quantization.calibration.functions.SymmetricCalibrationFunction, kivo.quantization.calibration.functions.AsymmetricCalibrationFunction]:
        """
        Creates calibration function by quantization description and tensor description.
        """

CALIBRATION_GAUGEMINT: CalibrationGaugemint = ...

__all__: list = ['CALIBRATION_GAUGEMINT']
