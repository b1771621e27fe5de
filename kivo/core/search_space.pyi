from collections.abc import Iterator, Sequence
from typing import Union

import torch
import torch.nn.modules.module
import torch.nn.parameter


class SearchSpace(torch.nn.modules.module.Module):
    """
    Base class of search space models.

    The search blocks (Choicecell) are found below the model when read, in the order of the
    pre-order module walk (block order); architectures hold one operation index per block.
    """

    @property
    def search_blocks(self) -> list[torch.nn.modules.module.Module]:
        """
        The search blocks below the model, in block order (a new list on every read).
        """

    def sample(self, forward_indices: Union[Sequence[int], None] = None) -> None:
        """
        Samples every search block.

        Without an architecture each block draws in its own mode; with one (one operation index per
        block) that architecture becomes the current one.
        """

    def sample_random_arch(self) -> None:
        """
        Selects an architecture drawn uniformly (torch's default generator) as the current one.
        """

    def has_valid_arch(self) -> bool:
        """Whether every search block has forward indices."""

    @property
    def forward_architecture_int(self) -> list[int]:
        """The current architecture: the first forward index of every block."""

    @property
    def forward_architecture(self) -> list[Union[list[int], None]]:
        """The forward indices of every block (None for a block not sampled)."""

    @property
    def best_architecture_int(self) -> list[int]:
        """The most probable operation of every block."""

    def architecture_parameters(self) -> Iterator[torch.nn.parameter.Parameter]:
        """The weight parameter of every search block, each once, in block order."""

    @property
    def architecture_probabilities(self) -> list[torch.Tensor]:
        """Per block, the detached operation probabilities (CPU tensors)."""

    @property
    def latency_expectation(self) -> torch.Tensor:
        """
        Sum of the blocks' latency expectations (without any constant latency).
        """

    @property
    def forward_latency(self) -> torch.Tensor:
        """
        Latency of the current architecture's operations, a one-element tensor.
        """

    @property
    def per_scope_parameters(self) -> tuple[list[torch.nn.parameter.Parameter], list[torch.nn.parameter.Parameter]]:
        """
        (parameters outside every search block, parameters inside the blocks), each in
        parameters() order; together they are parameters() exactly.
        """

    @property
    def per_scope_batch_norms(self) -> tuple[list[torch.nn.modules.module.Module], list[list[list[torch.nn.modules.module.Module]]]]:
        """
        (batch norms outside every search block; per block, per operation, its batch norms).
        Every batch norm is in exactly one place.
        """
