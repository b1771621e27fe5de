"""Batch-norm update strategies for search-space pretraining."""

from typing import Union

from kivo.core.choicecell import Choicecell as Choicecell
from kivo.core.pretrain_utils.averaging import (
    BatchNormAccumulator as BatchNormAccumulator
)
import kivo.core.search_space
from kivo.core.search_space import SearchSpace as SearchSpace


class BatchNormUpdateStrategy:
    """
    Hooks that the pretraining loop calls around the sampled architectures of a step, so that
    every architecture weighs alike in the batch-norm statistics.

    Order: `init` once; per step `pretrain_step_start`, then per architecture `pre_model_step`,
    its forward and backward pass, `post_model_step`; then `pretrain_step_end`.
    """

    def __init__(self) -> None: ...

    def init(self, search_space: kivo.core.search_space.SearchSpace) -> None:
        """Binds the search space whose batch norms are handled."""

    def pretrain_step_start(self, training: bool = True) -> None:
        """
        Right before the sampled architectures of one step; `training` tells whether the batch
        norms are in training mode.
        """

    def pre_model_step(self, indices: Union[list[list[int]], None] = None) -> None:
        """
        Right before an architecture's forward and backward pass (`indices`: one list of
        operation indices per block, or None).
        """

    def post_model_step(self, indices: Union[list[list[int]], None] = None) -> None:
        """Right after an architecture's forward and backward pass."""

    def pretrain_step_end(self) -> None:
        """After all sampled architectures of the step."""

    __abstractmethods__: frozenset = ...

class BatchNormNoStrategy(BatchNormUpdateStrategy):
    """Leaves the batch norms alone."""

    def pretrain_step_start(self, training: bool = True) -> None: ...

    def pre_model_step(self, indices: Union[list[list[int]], None] = None) -> None: ...

    def post_model_step(self, indices: Union[list[list[int]], None] = None) -> None: ...

    def pretrain_step_end(self) -> None: ...

    __abstractmethods__: frozenset = ...

class FairMeanvarplanByRunningStats(BatchNormUpdateStrategy):
    """
    Lets every architecture update the statistics from the same start values, collects them after
    each and writes their mean back at the end of the step (a BatchNormAccumulator per step).
    """

    def __init__(self) -> None: ...

    def pretrain_step_start(self, training: bool = True) -> None:
        """A fresh accumulator when training, none otherwise."""

    def pre_model_step(self, indices: Union[list[list[int]], None] = None) -> None: ...

    def post_model_step(self, indices: Union[list[list[int]], None] = None) -> None:
        """Accumulates the statistics the architecture `indices` left."""

    def pretrain_step_end(self) -> None:
        """Writes the means back and drops the accumulator."""

    __abstractmethods__: frozenset = ...

class FairMeanvarplanByMomentum(BatchNormUpdateStrategy):
    """
    Sets the momentum of the batch norms outside the search blocks before each of the n
    architectures of a step from a table computed once, so that the batch norms' own updates give
    one update by the mean batch value: m_k = m / (n - (n - (k + 1)) m).
    """

    def __init__(self) -> None: ...

    def init(self, search_space: kivo.core.search_space.SearchSpace) -> None:
        """
        Binds the search space and computes the momentum table.

        Raises:
            ValueError: when the blocks differ in length (or there are none), or an outer batch
                norm has momentum None.
        """

    def pretrain_step_start(self, training: bool = True) -> None: ...

    def pre_model_step(self, indices: Union[list[list[int]], None] = None) -> None:
        """Sets the momentums of the next architecture."""

    def post_model_step(self, indices: Union[list[list[int]], None] = None) -> None: ...

    def pretrain_step_end(self) -> None:
        """Restores the momentums saved at `init`."""

    __abstractmethods__: frozenset = ...

__all__: list = ['BatchNormUpdateStrategy', 'BatchNormNoStrategy', 'FairMeanvarplanByRunningStats', 'FairMeanvarplanByMomentum']
