"""Architectures covering every operation of every block once per pass."""

from collections.abc import Iterator
from typing import Union

import torch.nn.modules.module


class PermutationSampler:
    """
    Each pass yields N architectures (one operation index per block, N the common number of
    operations per block) that together select every operation of every block exactly once.
    """

    def __init__(self, search_space: torch.nn.modules.module.Module, random_state: Union[int, None] = None) -> None:
        """
        Args:
            search_space: a search space whose blocks all have the same number of operations.
            random_state: seed of the sampler's own generator; the same seed gives the same sequence.
        """

    def __len__(self) -> int:
        """The number of architectures of one pass."""

    def __iter__(self) -> Iterator[list[int]]:
        """One pass of architectures."""

__all__: list = ['PermutationSampler']
