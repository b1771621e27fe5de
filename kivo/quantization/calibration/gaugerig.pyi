import kivo.quantization.calibration.functions
from kivo.quantization.calibration.functions import (
    AsymmetricCalibrationFunction as AsymmetricCalibrationFunction,
    SymmetricCalibrationFunction as SymmetricCalibrationFunction
)
import kivo.quantization.utils.common
from kivo.quantization.utils.common import TensorInfo as TensorInfo


class SymmetricMinMaxGaugerig:
    def __call__(self, tensor_info: kivo.quantization.utils.common.TensorInfo) -> kivo.quantization.calibration.functions.SymmetricCalibrationFunction: ...

class AsymmetricMinMaxGaugerig:
    def __call__(self, tensor_info: kivo.quantization.utils.common.TensorInfo) -> kivo.quantization.calibration.functions.AsymmetricCalibrationFunction: ...

__all__: list = ['SymmetricMinMaxGaugerig', 'AsymmetricMinMaxGaugerig']
