"""Calibration of fake-quantizer ranges."""
from kivo.quantization.calibration.functions import (
    AsymmetricCalibrationFunction,
    AsymmetricMinMaxCalibration,
    SymmetricCalibrationFunction,
    SymmetricMinMaxCalibration,
)
from kivo.quantization.calibration.gaugemint import CALIBRATION_GAUGEMINT, CalibrationGaugemint
from kivo.quantization.calibration.gaugerig import AsymmetricMinMaxGaugerig, SymmetricMinMaxGaugerig
