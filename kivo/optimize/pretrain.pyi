"""
The optimizer that pretrains every operation of a search space together.
"""

from collections.abc import Callable
from typing import Any, Union

import torch.optim.optimizer

from kivo.core.pretrain_utils.averaging import (
    average_outer_gradients as fair_nas_average_common_gradients
)
from kivo.core.pretrain_utils.fairness import (
    FairBNStrategyV2 as FairBNStrategyV2
)
from kivo.core.pretrain_utils.permutation import (
    PermutationSampler as PermutationSampler
)
from kivo.distributed.multirank import (
    is_dist as is_dist,
    sync_model as sync_model,
    sync_model_gradients as sync_model_gradients
)
import kivo.models.arbornet
from kivo.models.arbornet import Arbornet as Arbornet
import kivo.optimize.base


class KivoPretrainOptimizer(kivo.optimize.base.BaseSearchSpaceKivoOptimizer):
    """
    Pretrains a search space: every step runs the closure once per architecture of a permutation
    sampler (together they use every operation of every block once), lets their gradients add
    up, keeps the batch-norm statistics fair between them, averages the gradients over the
    processes and divides those outside the search blocks by the number of architectures; then
    the wrapped optimizer steps. The step returns the mean of the closures' losses.

    Typical use::

        search_space.initialize_output_distribution_optimization(sample_input)
        search_space.train()
        optimizer = KivoPretrainOptimizer(search_space, torch.optim.SGD(search_space.parameters(), 0.1))
        for x, y in loader:
            def closure():
                optimizer.zero_grad()
                loss = criterion(search_space(x), y)
                loss.backward()
                return loss
            optimizer.step(closure)
    """

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, optimizer: Union[torch.optim.optimizer.Optimizer, Any], check_recommended_optimizations: bool = True, **options) -> None:
        """
        Args:
            search_space: the search space model to pretrain.
            optimizer: the PyTorch optimizer that applies the updates.
            check_recommended_optimizations: whether steps require output-distribution
                optimization to be enabled on the search space.
            options: experimental options, best left alone: `async_samplers` (True: each
                process of a multi-process run samples its own architectures; refused with
                SyncBatchNorm layers), `average_common_gradients` (True: gradients outside the
                search blocks become means), `update_indices_on_every_kivo_step` (False). Others
                go to the base class.
        """

    def step(self, closure: Union[Callable[[], Any], None] = None) -> Any:
        """
        One pretraining step over fresh architectures; returns the mean loss of the closures
        (a float or a 0-dimensional tensor, new and detached), or None when none returned one.
        """

    def zero_grad(self, *, set_to_none: Union[bool, None] = None) -> None:
        """
        Clears the gradients, except between the architectures of a step (their gradients add up).
        """

__all__: list = ['KivoPretrainOptimizer']
