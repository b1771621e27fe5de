from collections.abc import Sequence
from typing import Union

import numpy
import torch

import kivo.core.choicerule
from kivo.core.choicerule import (
    NasForwardBackwardPolicy as NasForwardBackwardPolicy
)
from kivo.utils.common import cast_to_numpy as cast_to_numpy


class BlockOperationSampler:
    """
    Samples the operations of one search block.

    Before each forward pass the block calls `sample` with its weights (one per operation) and
    its architecture-mode flag. Operations are drawn without replacement from the softmax of
    the weights, with torch's default generator on the weights' device, as many as the policy
    says: `train_fw` forward operations in normal mode; `arch_fw` forward and `arch_bw`
    backward operations in architecture mode, the shorter list a subset of the longer. Lists
    given by the caller are used as given; when only one is given in architecture mode, the
    other is drawn so that the subset rule holds.
    """

    def __init__(self, policy: kivo.core.choicerule.NasForwardBackwardPolicy) -> None: ...

    @property
    def operations_count(self) -> int:
        """The policy's number of operations."""

    @property
    def forward_indices(self) -> Union[numpy.ndarray, None]:
        """Positions of the operations that run forward, or None."""

    @property
    def backward_indices(self) -> Union[numpy.ndarray, None]:
        """
        Positions of the operations whose weights get gradients (architecture mode), or None.
        """

    @property
    def forward_weights(self) -> Union[torch.Tensor, None]:
        """
        Softmax of the weights at the forward positions, differentiable; None without them.
        """

    @property
    def backward_weights(self) -> Union[torch.Tensor, None]:
        """
        Softmax of the weights at the backward positions, differentiable; None without them.
        """

    def sample(self, weights: torch.Tensor, arch_mode: bool, forward_indices: Union[Sequence[int], None] = None, backward_indices: Union[Sequence[int], None] = None) -> None:
        """
        Chooses the forward (and, in architecture mode, backward) operations.

        Args:
            weights: the block's weights, one per operation; kept by reference.
            arch_mode: whether the architecture is being trained.
            forward_indices: positions to run forward instead of a draw.
            backward_indices: positions whose weights get gradients (architecture mode only).
        """

    def reset_forward_indices(self) -> None:
        """Forgets the forward positions; the backward ones and the weights stay."""

__all__: list = ['BlockOperationSampler']
