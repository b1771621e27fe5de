"""Optimizers that train search spaces."""
from kivo.optimize.pretrain import KivoPretrainOptimizer
from kivo.optimize.search import (
    KivoLagpinhuntOptimizer,
    KivoSearchOptimizer,
    KivoWeightedLatencyLossSearchOptimizer,
)
