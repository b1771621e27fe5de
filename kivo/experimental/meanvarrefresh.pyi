"""Batch-norm re-tuning of a search space (experimental)."""

from collections.abc import Callable
from typing import Any, Tuple, TypeAlias

import torch.utils.data.dataloader

import kivo.models.arbornet
from kivo.models.arbornet import Arbornet as Arbornet
from kivo.utils.batch_norm import tune_bn_stats as tune_bn_stats
from kivo.utils.feedtonet import (
    default_sample_to_model_inputs as default_sample_to_model_inputs
)


DataLoaderSampleToModelInputs: TypeAlias = Callable[[Any], tuple[Tuple, dict[str, Any]]]

def enable_search_space_bn_tune_regime(search_space: kivo.models.arbornet.Arbornet, enable: bool = True) -> None:
    """
    Sets `bn_update_mode` of every search block to `enable`: in that mode a block's forward pass
    also runs its other backward operations without gradients, so their batch norms update too.
    """

class bn_tune_regime:
    """
    Context manager holding every block in batch-norm update mode while `is_search_step` is true;
    the mode is off on leaving, whatever it was before.
    """

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, is_search_step: bool) -> None: ...

    def __enter__(self) -> None: ...

    def __exit__(self, type, value, traceback) -> None: ...

def tune_search_space_bns(search_space: kivo.models.arbornet.Arbornet, is_search_step: bool, bn_tune_dataloader: torch.utils.data.dataloader.DataLoader, tune_steps: int = 20, sample_to_model_inputs: Callable[[Any], tuple[Tuple, dict[str, Any]]] = ...) -> None:
    """
    Re-estimates the batch-norm statistics of the search space on at most `tune_steps` batches
    (all of them when None), statistics reset first and accumulated as cumulative averages. For a
    search step every block's batch-norm update mode is on, so the statistics of every sampled
    operation refresh, not only those on the forward path. Momentums, training flags and the
    blocks' modes are as before afterwards, also after an error.
    """

__all__: list = ['tune_search_space_bns', 'bn_tune_regime', 'enable_search_space_bn_tune_regime']
