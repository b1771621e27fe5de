"""Base class of the optimizers that drive a search space."""

from collections.abc import Callable
from typing import Any, Union

import torch.optim.optimizer

import kivo.core.search_space
from kivo.core.search_space import SearchSpace as SearchSpace


class BaseSearchSpaceKivoOptimizer(torch.optim.optimizer.Optimizer):
    """
    Stands in for a PyTorch optimizer while a search space is trained.

    `step(closure)` prepares the gradients with `_kivo_step(closure)`, which subclasses define, then
    runs the wrapped optimizer's step and returns the loss. Parameter groups, defaults, state and
    state dicts are the wrapped optimizer's, so learning-rate schedulers built on this optimizer
    drive the wrapped one.
    """

    def __init__(self, search_space: kivo.core.search_space.SearchSpace, optimizer: Union[torch.optim.optimizer.Optimizer, Any], **options) -> None:
        """
        Args:
            search_space: the search space model the optimizer trains.
            optimizer: the PyTorch optimizer that applies the updates.
            options: further options, kept in `_options`.
        """

    @property
    def search_space(self) -> kivo.core.search_space.SearchSpace:
        """The search space model."""

    @property
    def param_groups(self) -> list[dict[str, Any]]:
        """The wrapped optimizer's parameter groups."""

    @param_groups.setter
    def param_groups(self, groups: list[dict[str, Any]]) -> None: ...

    @property
    def defaults(self) -> dict[str, Any]:
        """The wrapped optimizer's defaults."""

    @property
    def state(self) -> dict[Any, Any]:
        """The wrapped optimizer's state."""

    def state_dict(self) -> dict[str, Any]:
        """The wrapped optimizer's state dict."""

    def load_state_dict(self, state_dict: dict[str, Any]) -> None:
        """Loads a state dict into the wrapped optimizer."""

    def add_param_group(self, param_group: dict[str, Any]) -> None:
        """Adds a parameter group to the wrapped optimizer."""

    def zero_grad(self, *, set_to_none: Union[bool, None] = None) -> None:
        """
        Clears the gradients through the wrapped optimizer, handing `set_to_none` on when given.
        """

    def step(self, closure: Union[Callable[[], Any], None] = None) -> Any:
        """
        Prepares the gradients with `_kivo_step(closure)`, runs the wrapped optimizer's step and
        returns the loss `_kivo_step` gave.
        """

    def __getstate__(self) -> dict[str, Any]: ...

    def __setstate__(self, state: dict[str, Any]) -> None: ...

__all__: list = ['BaseSearchSpaceKivoOptimizer']
