"""Fake quantization for int8 inference engines."""
from kivo.quantization.mocknet import Mocknet
