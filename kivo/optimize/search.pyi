"""
Architecture search optimizers over the architecture parameters of a search space.
"""

from collections.abc import Callable
from typing import Any, Union

import torch
import torch.optim.optimizer

import kivo.models.arbornet
from kivo.models.arbornet import Arbornet as Arbornet
import kivo.optimize.base
from kivo.optimize.multiplierdescent import (
    make_gradient_ascent as make_gradient_ascent,
    mdmm_upper_bound_lagrangian as mdmm_upper_bound_lagrangian
)


class KivoSearchOptimizer(kivo.optimize.base.BaseSearchSpaceKivoOptimizer):
    """
    Searches the architecture of a search space by its architecture parameters.

    Wrap an optimizer over `search_space.architecture_parameters()`. Every step puts the search
    blocks in architecture mode, samples them, calls the closure, which returns the task loss
    without back-propagating it, back-propagates the search loss (here the task loss itself),
    steps the wrapped optimizer and rescales the blocks.

    Typical use::

        optimizer = KivoSearchOptimizer(search_space, torch.optim.Adam(search_space.architecture_parameters()))
        for x, y in loader:
            optimizer.step(lambda: criterion(search_space(x), y))
        architecture = optimizer.prepare_validation_model()
    """

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, optimizer: Union[torch.optim.optimizer.Optimizer, Any], **options) -> None:
        """
        Args:
            search_space: the search space whose architecture is searched.
            optimizer: the PyTorch optimizer over its architecture parameters.
            options: further options, kept in `_options`.

        The architecture parameters and the optimizer's state at this point are the start that
        `reset_search_state` returns to.
        """

    def step(self, closure: Union[Callable[[], torch.Tensor], None] = None) -> torch.Tensor:
        """
        One search step; returns the task loss (detached).

        Raises:
            TypeError: if `closure` is not callable.
        """

    def reset_search_state(self) -> None:
        """
        Puts the architecture parameters and the wrapped optimizer's state back to the start (the
        gradients of the architecture parameters are dropped), for a fresh search.
        """

    def prepare_validation_model(self) -> list[int]:
        """
        Makes the most probable architecture the forward model (blocks out of architecture
        mode) and returns it, one operation index per search block.
        """

class KivoLagpinhuntOptimizer(KivoSearchOptimizer):
    """
    Searches the most accurate architecture whose latency stays under `max_latency_value`.

    The search loss is the task loss with the latency (the sampled blocks' expected latency
    plus the constant latency) bounded through a Lagrange multiplier (modified differential
    method of multipliers); after every step the multiplier ascends by `multiplier_lr` times
    the violation and stays at least 0. The search space's latency must be initialized.
    """

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, optimizer: Union[torch.optim.optimizer.Optimizer, Any], max_latency_value: float, multiplier_lr: float = 0.01, damping: float = 0.0, **options) -> None:
        """
        Args:
            search_space: the search space whose architecture is searched.
            optimizer: the PyTorch optimizer over its architecture parameters.
            max_latency_value: the latency bound, in the unit of the latency type.
            multiplier_lr: the step size of the multiplier's ascent.
            damping: damping of the multiplier method (0: the basic method).
            options: further options, kept in `_options`.
        """

    def step(self, closure: Union[Callable[[], torch.Tensor], None] = None) -> torch.Tensor:
        """
        One search step, then the multiplier's ascent; returns the task loss (detached).
        """

    def reset_search_state(self) -> None:
        """
        Puts the architecture parameters, the wrapped optimizer's state and the multiplier (0)
        back to the start.
        """

    @property
    def latency_lagrangian_multiplier(self) -> float:
        """The current Lagrange multiplier of the latency bound."""

class KivoWeightedLatencyLossSearchOptimizer(KivoSearchOptimizer):
    """
    Searches with the latency as a weighted loss term: the search loss is the task loss plus
    `latency_loss_weight` times the latency (the sampled blocks' expected latency plus the
    constant latency). The search space's latency must be initialized.
    """

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, optimizer: Union[torch.optim.optimizer.Optimizer, Any], latency_loss_weight: float, **options) -> None:
        """
        Args:
            search_space: the search space whose architecture is searched.
            optimizer: the PyTorch optimizer over its architecture parameters.
            latency_loss_weight: the weight of the latency term.
            options: further options, kept in `_options`.
        """

__all__: list = ['KivoSearchOptimizer', 'KivoLagpinhuntOptimizer', 'KivoWeightedLatencyLossSearchOptimizer']
