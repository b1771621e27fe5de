"""The default batch-norm strategy of the pretrain optimizer."""

from typing import Union

import kivo.core.pretrain_utils.meanvarplan
from kivo.core.pretrain_utils.meanvarplan import (
    BatchNormUpdateStrategy as BatchNormUpdateStrategy,
    FairMeanvarplanByMomentum as FairMeanvarplanByMomentum
)
import kivo.core.search_space
from kivo.core.search_space import SearchSpace as SearchSpace


class FairBNStrategyV2(kivo.core.pretrain_utils.meanvarplan.BatchNormUpdateStrategy):
    """
    Keeps the batch-norm statistics fair between the architectures of a pretraining step: after
    a step the statistics of the batch norms outside the search blocks equal one update by the
    mean of the architectures' batch values.

    With blocks of equal length and every outer momentum set, the momentums are changed before
    each architecture (as FairMeanvarplanByMomentum does); otherwise the statistics are restored
    after each architecture, and the means written back at the end of the step (the batch count
    rises by one per step, so momentum None keeps a cumulative average). A hook that fails
    leaves the strategy idle, with the step's changes undone, before the error goes on.
    """

    def __init__(self) -> None: ...

    def init(self, search_space: kivo.core.search_space.SearchSpace) -> None:
        """Binds the search space and picks the momentum or the accumulated form."""

    def pretrain_step_start(self, training: bool = True) -> None: ...

    def pre_model_step(self, indices: Union[list[list[int]], None] = None) -> None: ...

    def post_model_step(self, indices: Union[list[list[int]], None] = None) -> None: ...

    def pretrain_step_end(self) -> None: ...

    __abstractmethods__: frozenset = ...

__all__: list = ['FairBNStrategyV2']
