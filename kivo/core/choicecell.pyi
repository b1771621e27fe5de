from collections.abc import Iterable, Sequence
from typing import Union

import numpy
import torch
import torch.nn.modules.container
import torch.nn.modules.module

import kivo.core.choicerule
from kivo.core.choicerule import (
    NasForwardBackwardPolicy as NasForwardBackwardPolicy,
    SimpleSamplePolicy as SimpleSamplePolicy
)
import kivo.core.choiceunit
from kivo.core.choiceunit import Choiceunit as Choiceunit
from kivo.core.gates import nas_gate as nas_gate
from kivo.core.samplers import (
    BlockOperationSampler as BlockOperationSampler
)


def choicecell_running_stats_update(operations: Sequence[torch.nn.modules.module.Module], forward_map: Sequence[int], backward_map: Iterable[int], *gate_input) -> torch.Tensor:
    """
    Runs every operation of backward_map and returns the output of the single forward one.

    Used in batch-norm update mode: the batch norms of every run operation update their running
    statistics (in training mode), but only the forward operation runs under the caller's
    gradient mode; the others run without gradient tracking and their outputs are dropped. The
    forward operation runs last when it is not in backward_map.

    Args:
        operations: the block's operations.
        forward_map: exactly one operation index.
        backward_map: the operation indices to run.
        *gate_input: the inputs of every operation call.
    """

class Choicecell(kivo.core.choiceunit.Choiceunit):
    """
    Choicecell class.

    The search block: use it to choose some operation at some location of a network. Before
    each forward pass the block is sampled: its sampler chooses the operations that run
    forward and, in architecture mode, the operations whose weights get gradients. Every
    operation has its own weight; its probability is the softmax of the block weights.
    """

    def __init__(self, operations: Sequence[torch.nn.modules.module.Module], initial_block_parameters: Union[torch.Tensor, None] = None, policy: Union[kivo.core.choicerule.NasForwardBackwardPolicy, None] = None, rescale: bool = True, name: str = None) -> None:
        """
        Args:
            operations: the alternative operations, in operation-index order.
            initial_block_parameters: initial weights, one per operation (copied); zeros if None.
            policy: how many operations are sampled; PROXYLESS_EFFICIENT (1, 1, 2) if None. Its
                operations_count must equal the number of operations.
            rescale: whether `rescale` keeps unsampled operations' probabilities.
            name: the block's custom name; None keeps the class name.
        """

    def __len__(self) -> int:
        """Number of operations."""

    def sample(self, forward_indices: Union[Sequence[int], None] = None, backward_indices: Union[Sequence[int], None] = None) -> torch.nn.modules.module.Module:
        """
        Samples the operations of the next forward pass and keeps a snapshot of the weights.

        Args:
            forward_indices: operations to run forward instead of a draw.
            backward_indices: operations whose weights get gradients (architecture mode only).

        Returns:
            The block itself.
        """

    @property
    def forward_indices(self) -> Union[numpy.ndarray, None]:
        """Operations that run forward, or None before a sample."""

    @property
    def backward_indices(self) -> Union[numpy.ndarray, None]:
        """
        Operations whose weights get gradients, or None unless the last sample ran in
        architecture mode.
        """

    def reset_forward_indices(self) -> None:
        """Forgets the forward indices; the next forward pass needs a new sample."""

    def set_block_parameters(self, block_parameters: torch.Tensor) -> None:
        """
        Manually set operation weights.

        The values are copied into the existing weight parameter (broadcast and converted to its
        shape, dtype and device), so optimizers keep their reference to it.
        """

    @property
    def operations(self) -> torch.nn.modules.container.ModuleList:
        """The block's operations (the list itself)."""

    @property
    def operation_names(self) -> list[str]:
        """The name of every operation."""

    def probabilities(self, indices: Union[torch.Tensor, numpy.ndarray, None] = None) -> torch.Tensor:
        """
        Current operation probabilities.

        The softmax of the weights over all operations, or over `indices` (in their order; the
        result sums to 1 over them). Differentiable with respect to the weights.
        """

    @property
    def latency_expectation(self) -> torch.Tensor:
        """
        Latency expectation over all operations, weighted by their probabilities.
        """

    @property
    def forward_latency_expectation(self) -> torch.Tensor:
        """
        Latency expectation over the forward operations, by their probabilities renormalised
        over the forward set.
        """

    @property
    def loss_latency_expectation(self) -> torch.Tensor:
        """
        Latency expectation over the backward operations, by their probabilities renormalised
        over the backward set: the latency loss term of an architecture step. Its gradient
        reaches exactly the weights of the backward operations.
        """

    @property
    def forward_latency(self) -> torch.Tensor:
        """Sum of the forward operations' latencies, each with weight 1."""

    @property
    def normal_forward(self) -> bool:
        """
        Whether forward calls the single forward operation directly, without the gate.
        """

    @normal_forward.setter
    def normal_forward(self, do_normal_forward: bool = True) -> None: ...

    @property
    def rescale_parameter(self) -> bool:
        """Whether `rescale` changes the weights."""

    @rescale_parameter.setter
    def rescale_parameter(self, rescale: bool = True) -> None: ...

    @property
    def bn_update_mode(self) -> bool:
        """
        Whether forward runs every backward operation to update batch-norm statistics.
        """

    @bn_update_mode.setter
    def bn_update_mode(self, mode: bool = True) -> None: ...

    def rescale(self) -> None:
        """
        Rescale weights, updated via architecture optimizer.

        Call it after every call of the architecture optimizer's step(). It shifts the weights of
        the backward operations so that the operations that were not sampled keep the
        probabilities they had when the block was sampled:

            p_was[i_unsampled] = p_rescaled[i_unsampled]
            p_after_update[i_sampled] = scale_factor * p_rescaled[i_sampled]

        Nothing changes when rescaling is off or every operation was sampled for the backward pass.
        """

    def forward(self, *inputs: torch.Tensor) -> torch.Tensor:
        """
        Runs the sampled operations on the inputs through the generalised gate.

        In normal forward mode the single forward operation is called directly; in batch-norm
        update mode every backward operation runs and the forward one's output is returned.
        """

    def get_op_by_index(self, index: int) -> torch.nn.modules.module.Module:
        """The operation at `index`."""

    def extend(self, modules: Sequence[torch.nn.modules.module.Module]) -> None:
        """
        Extends ModuleList of operations and list of probabilities.

        The new operations get weight 0; the weight parameter stays the same object, grown, and
        its gradient is dropped (it had the old length). An optimizer's state for the weights is
        sized for the old length: rebuild the architecture optimizer after extending.
        """

    __abstractmethods__: frozenset = ...

__all__: list = ['Choicecell']
