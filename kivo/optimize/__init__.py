"""Optimizers that train search spaces."""
from kivo.optimize.pretrain import KivoPretrainOptimizer
