from collections.abc import Callable, Sequence
from typing import TypeAlias, Union

import torch.nn.modules.module

import kivo.pruning.trimledger
from kivo.pruning.trimledger import (
    ModelTrimledger as ModelTrimledger
)


PruningConfig: TypeAlias = Union[Sequence[int], Sequence[float]]

def default_min_channels_to_leave(current_layer_channels: int, absolute_min_channels: int = 16, relative_min_channels: float = 0.25) -> int:
    """
    The channels a group must keep: the larger of `absolute_min_channels` and the truncated
    `relative_min_channels` share, never more than the group has.
    """

def default_channel_search_step(current_layer_channels: int) -> int:
    """The step of a group's prune count: 4 above 64 channels, else 1."""

class PruningTagpicker:
    """
    Chooses the channel labels to prune from a calibrated `ModelTrimledger`.
    """

    def __init__(self) -> None: ...

    def select(self, trimledger: kivo.pruning.trimledger.ModelTrimledger) -> list[int]:
        """Chooses the labels to prune, remembers them and returns them."""

    @property
    def labels_for_pruning(self) -> list[int]:
        """The labels of the last selection."""

    __abstractmethods__: frozenset = ...

class TopKPruningTagpicker(PruningTagpicker):
    """
    Selects, per prunable group, the channels of lowest importance as a pruning configuration says.
    """

    def __init__(self) -> None: ...

    def get_config_for_pruning(self, trimledger: kivo.pruning.trimledger.ModelTrimledger) -> Union[Sequence[int], Sequence[float]]:
        """
        The pruning configuration for the record, one entry per prunable group.
        """

    def select(self, trimledger: kivo.pruning.trimledger.ModelTrimledger) -> list[int]:
        """
        Derives the configuration, then the labels of the least important channels.
        """

    @staticmethod
    def get_labels_by_config(trimledger: kivo.pruning.trimledger.ModelTrimledger, pruning_config: Union[Sequence[int], Sequence[float]]) -> list[int]:
        """
        The least important labels of every group, as many as the configuration says.
        """

    @property
    def pruning_cfg(self) -> Union[Sequence[int], Sequence[float], None]:
        """The configuration of the last selection, or None."""

    __abstractmethods__: frozenset = ...

class UniformPruningTagpicker(TopKPruningTagpicker):
    """Removes the same share of channels from every prunable group."""

    def __init__(self, pruning_ratio: float) -> None: ...

    def get_config_for_pruning(self, trimledger: kivo.pruning.trimledger.ModelTrimledger) -> Union[Sequence[int], Sequence[float]]:
        """`pruning_ratio` once per prunable group."""

    __abstractmethods__: frozenset = ...

class OptunaPruningTagpicker(TopKPruningTagpicker):
    """
    Chooses per-group prune counts by a TPE search under a latency target.

    Each trial proposes how many channels to remove from every prunable group, prunes a copy of the
    model and measures it; the objective is the share of channel importance kept minus
    `latency_penalty` times the squared distance of the latency from the target, relative to the
    unpruned model's latency. Options: `show_progress_bar` (False; a bar that counts trials),
    `latency_penalty` (300.0), `seed` (1337); other keywords are ignored.

    The search opens with up to eight trials that remove the same share of its range from every
    group, each share interpolated from the latencies measured before, so that the sampler starts
    next to the target; their trials carry the user attribute "uniform_share", and every trial its
    measured "latency". A best trial still more than 5% of the unpruned latency away from the
    target gives a warning. Optuna's own INFO lines are off during a search, and its verbosity comes
    back afterwards, also after an error.
    """

    def __init__(self, model: torch.nn.modules.module.Module, latency_calculation_function: Callable[[torch.nn.modules.module.Module], float], target_latency: float, *, min_channels_to_leave_fn: Callable[[int], int] = ..., channel_search_step_fn: Callable[[int], int] = ..., n_search_steps: int = 200, **kwargs) -> None: ...

    def get_config_for_pruning(self, trimledger: kivo.pruning.trimledger.ModelTrimledger) -> Union[Sequence[int], Sequence[float]]:
        """Runs the search and returns the prune counts of the best trial."""

    def select(self, trimledger: kivo.pruning.trimledger.ModelTrimledger) -> list[int]:
        """
        Searches the prune counts under the latency target and returns the labels to prune.
        """

    @property
    def baseline_latency(self) -> Union[float, None]:
        """The latency of the unpruned model."""

    @property
    def minimal_network_latency(self) -> Union[float, None]:
        """The latency of the smallest model the channel limits allow."""

    @property
    def n_search_steps(self) -> int:
        """The number of trials of one search."""

    __abstractmethods__: frozenset = ...

class OptimalPruningTagpicker(OptunaPruningTagpicker):
    """
    Chooses per-group prune counts by a TPE search under a latency target.

    Each trial proposes how many channels to remove from every prunable group, prunes a copy of the
    model and measures it; the objective is the share of channel importance kept minus
    `latency_penalty` times the squared distance of the latency from the target, relative to the
    unpruned model's latency. Options: `show_progress_bar` (False; a bar that counts trials),
    `latency_penalty` (300.0), `seed` (1337); other keywords are ignored.

    The search opens with up to eight trials that remove the same share of its range from every
    group, each share interpolated from the latencies measured before, so that the sampler starts
    next to the target; their trials carry the user attribute "uniform_share", and every trial its
    measured "latency". A best trial still more than 5% of the unpruned latency away from the
    target gives a warning. Optuna's own INFO lines are off during a search, and its verbosity comes
    back afterwards, also after an error.
    """

    __abstractmethods__: frozenset = ...

__all__: list = ['default_channel_search_step', 'default_min_channels_to_leave', 'PruningTagpicker', 'TopKPruningTagpicker', 'UniformPruningTagpicker', 'OptimalPruningTagpicker']
