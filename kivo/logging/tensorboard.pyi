from typing import TypeAlias, Union

import torch.optim.optimizer

import kivo.optimize.pretrain
from kivo.optimize.pretrain import (
    KivoPretrainOptimizer as KivoPretrainOptimizer
)
import kivo.optimize.search
from kivo.optimize.search import (
    KivoLagpinhuntOptimizer as KivoLagpinhuntOptimizer,
    KivoSearchOptimizer as KivoSearchOptimizer,
    KivoWeightedLatencyLossSearchOptimizer as KivoWeightedLatencyLossSearchOptimizer
)
from kivo.visualization.latency import (
    plot_latency_heatmap as plot_latency_heatmap
)
from kivo.visualization.search import (
    plot_probability_heatmap as plot_probability_heatmap
)


OptimizerClass: TypeAlias = Union[torch.optim.optimizer.Optimizer, kivo.optimize.pretrain.KivoPretrainOptimizer, kivo.optimize.search.KivoSearchOptimizer]

def kivo_log_begin(logger, optimizer: Union[torch.optim.optimizer.Optimizer, kivo.optimize.pretrain.KivoPretrainOptimizer, kivo.optimize.search.KivoSearchOptimizer]) -> None:
    """
    Log the initial information of a run.

    logger: the writer to use; None: no logging.
    optimizer: the optimizer instance.
    """

def kivo_log_step(logger, optimizer: Union[torch.optim.optimizer.Optimizer, kivo.optimize.pretrain.KivoPretrainOptimizer, kivo.optimize.search.KivoSearchOptimizer], step: int) -> None:
    """
    Log the information of a training step.

    logger: the writer to use; None: no logging.
    optimizer: the optimizer instance.
    step: the current step.
    """

def kivo_log_train_end(logger, optimizer: Union[torch.optim.optimizer.Optimizer, kivo.optimize.pretrain.KivoPretrainOptimizer, kivo.optimize.search.KivoSearchOptimizer], epoch: int) -> None:
    """
    Log the information at the end of a training epoch.

    logger: the writer to use; None: no logging.
    optimizer: the optimizer instance.
    epoch: the current epoch.
    """

def kivo_log_validation_end(logger, optimizer: Union[torch.optim.optimizer.Optimizer, kivo.optimize.pretrain.KivoPretrainOptimizer, kivo.optimize.search.KivoSearchOptimizer], epoch: int) -> None:
    """
    Log the information at the end of a validation.

    logger: the writer to use; None: no logging.
    optimizer: the optimizer instance.
    epoch: the current epoch.
    """

def log_pretrain_begin(logger, optimizer: kivo.optimize.pretrain.KivoPretrainOptimizer) -> None:
    """
    Append the initial information of a pretraining run (nothing).

    logger: the writer.
    optimizer: the optimizer instance.
    """

def log_pretrain_step(logger, optimizer: kivo.optimize.pretrain.KivoPretrainOptimizer, step: int) -> None:
    """
    Append the information of a pretraining step (nothing).

    logger: the writer.
    optimizer: the optimizer instance.
    step: the current step.
    """

def log_pretrain_train_end(logger, optimizer: kivo.optimize.pretrain.KivoPretrainOptimizer, epoch: int) -> None:
    """
    Append the end-of-epoch information of a pretraining run (nothing).

    logger: the writer.
    optimizer: the optimizer instance.
    epoch: the current epoch.
    """

def log_pretrain_validation_end(logger, optimizer: kivo.optimize.pretrain.KivoPretrainOptimizer, epoch: int) -> None:
    """
    Append the validation information of a pretraining run (nothing).

    logger: the writer.
    optimizer: the optimizer instance.
    epoch: the current epoch.
    """

def log_search_begin(logger, optimizer: kivo.optimize.search.KivoSearchOptimizer) -> None:
    """
    Write the latency heat map and the latency loss weight of a search run.

    logger: the writer.
    optimizer: the optimizer instance.
    """

def log_search_step(logger, optimizer: kivo.optimize.search.KivoSearchOptimizer, step: int) -> None:
    """
    Write the per-step records of a search run.

    logger: the writer.
    optimizer: the optimizer instance.
    step: the current step.
    """

def log_search_train_end(logger, optimizer: kivo.optimize.search.KivoSearchOptimizer, epoch: int) -> None:
    """
    Write the per-epoch records of a search run.

    logger: the writer.
    optimizer: the optimizer instance.
    epoch: the current epoch.
    """

def log_search_validation_end(logger, optimizer: kivo.optimize.search.KivoSearchOptimizer, epoch: int) -> None:
    """
    Write the validated architecture, its log-probability and its latency.

    logger: the writer.
    optimizer: the optimizer instance.
    epoch: the current epoch.
    """

__all__: list = ['kivo_log_begin', 'kivo_log_step', 'kivo_log_train_end', 'kivo_log_validation_end']
