"""Helpers of search-space pretraining."""
from kivo.core.pretrain_utils.permutation import PermutationSampler
from kivo.core.pretrain_utils.averaging import BatchNormAccumulator, average_outer_gradients
from kivo.core.pretrain_utils.meanvarplan import BatchNormUpdateStrategy
from kivo.core.pretrain_utils.fairness import FairBNStrategyV2
