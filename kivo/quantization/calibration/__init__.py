"""Calibration of fake-quantizer ranges."""
from kivo.quantization.calibration.functions import (
    AsymmetricCalibrationFunction,
    AsymmetricMinMaxCalibration,
    SymmetricCalibrationFunction,
    SymmetricMinMaxCalibration,
)
