"""
Averaging of gradients and tensors over sampled architectures and processes, and the
running-statistics accumulators of a pretraining step.
"""

from collections.abc import Callable, Iterable

import torch

import kivo.core.search_space
from kivo.core.search_space import SearchSpace as SearchSpace


def check_accumulator(fn: Callable) -> Callable:
    """
    Decorator of accumulator methods: the wrapper runs `fn` (dropping its result) only while the
    accumulator given as first argument is valid, and raises RuntimeError otherwise.
    """

class BatchNormAccumulator:
    """
    Class for moving mean and moving average accumulation and update across all sampled models.
    """

    def __init__(self, model: kivo.core.search_space.SearchSpace) -> None:
        """
        Accumulators for every batch norm that tracks running statistics: those outside the search
        blocks, then those of every operation of every block.
        """

    def accumulate(self, indices: Iterable[Iterable[int]]) -> None:
        """
        Accumulates the statistics of the outer batch norms and of the operations `indices` names,
        one entry per block (an operation index, or an iterable of them), and restores their start
        values.
        """

    def apply(self) -> None:
        """
        Writes the mean of every accumulated statistic back and averages it over the processes.
        """

def average_outer_gradients(model: kivo.core.search_space.SearchSpace, divisor: int) -> None:
    """
    Divides the gradient of every parameter outside the search blocks by `divisor`.
    """

def barrier_average_gradients(model: kivo.core.search_space.SearchSpace, divisor: int) -> None:
    """
    `average_outer_gradients`, then, in a multi-process run, the mean over the processes of every
    gradient. Every process issues the same collectives whatever gradients it holds: a process
    without a gradient that another holds takes part with zeros, and a gradient that no process
    holds stays absent.
    """

def barrier_average_tensor(tensor: torch.Tensor, sampling_count: int = 1) -> None:
    """
    Sums `tensor` over the processes in place and divides it by the world size times
    `sampling_count` (not at all when that is 1).
    """

__all__: list = ['BatchNormAccumulator', 'average_outer_gradients', 'barrier_average_gradients', 'barrier_average_tensor']
