"""Helpers of search-space pretraining."""
from kivo.core.pretrain_utils.permutation import PermutationSampler
