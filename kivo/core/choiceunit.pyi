from collections.abc import Iterator

import torch.nn.parameter

import kivo.core.taggedunit
from kivo.core.taggedunit import (
    NamedLatencyModule as NamedLatencyModule
)


class Choiceunit(kivo.core.taggedunit.NamedLatencyModule):
    """
    Choiceunit class.

    The base of every module that owns architecture parameters. An architecture search
    trains two kinds of parameters: architecture parameters, which define the chosen
    architecture and are updated on validation data, and model (normal) parameters, all
    the others, updated on training data.

    A searchable module has three states: train and eval, the ordinary training flag, and
    arch, in which `calculate_architecture_gradients` is raised and the gradients of the
    architecture parameters are computed.
    """

    def __init__(self, choiceunit_name: str = None) -> None:
        """
        Args:
            choiceunit_name: the module's custom name; None keeps the class name.
        """

    @property
    def calculate_architecture_gradients(self) -> bool:
        """
        Whether architecture gradients are calculated in current state.

        Setting it changes this module only; `enable_arch_mode` switches the whole tree.
        """

    @calculate_architecture_gradients.setter
    def calculate_architecture_gradients(self, calculate: bool) -> None: ...

    def enable_arch_mode(self, mode: bool = True) -> None:
        """
        Sets the module in architecture mode.

        Args:
            mode: whether to enable or disable architecture search mode.
        """

    def disable_arch_mode(self) -> None:
        """Disables the architecture mode in the module."""

    def architecture_parameters(self, recurse: bool = True) -> Iterator[torch.nn.parameter.Parameter]:
        """
        Gets architecture parameters.

        Args:
            recurse: whether to include those of every Choiceunit below this module.

        Returns:
            A lazy iterator over the architecture parameters.
        """

    def model_parameters(self, recurse: bool = True) -> Iterator[torch.nn.parameter.Parameter]:
        """
        Gets model parameters.

        Every parameter of `parameters(recurse=recurse)` that is not an architecture parameter,
        in the same order as from the module's `parameters()`.

        Args:
            recurse: whether to include the parameters of submodules.

        Returns:
            A lazy iterator over the model parameters.
        """

    __abstractmethods__: frozenset = ...

__all__: list = ['Choiceunit']
