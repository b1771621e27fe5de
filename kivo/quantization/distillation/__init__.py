"""Distillation markers of the quantization procedures."""
from kivo.quantization.distillation.modules import QuantDistillationModule
