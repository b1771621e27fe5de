"""Fake quantizers and quantized layers."""
from kivo.quantization.qnn.mockstep import AsymmetricMockstep, Mockstep, SymmetricMockstep
