"""
Base classes to implement for operations that will be selected during search process.
"""

import torch
import torch.nn.modules.module

from kivo.core.lagaware import (
    IOperationWithLatency as IOperationWithLatency
)
import kivo.core.taggedunit
from kivo.core.taggedunit import (
    NamedLatencyModule as NamedLatencyModule
)


class ChoiceactWrapper(kivo.core.taggedunit.NamedLatencyModule):
    """
    Wraps a plain module as a named latency module, one alternative operation of a choice point.

    Forward and backward behave as the wrapped operation's. Subclasses define the four latency
    properties; operations that own architecture parameters derive from Choiceunit instead.
    """

    def __init__(self, operation: torch.nn.modules.module.Module, operation_name: str = None) -> None:
        """
        Args:
            operation: the module to wrap (registered as the submodule `_operation`).
            operation_name: the custom name; None keeps the wrapper's class name.
        """

    @property
    def operation_instance(self) -> torch.nn.modules.module.Module:
        """The wrapped module itself."""

    def forward(self, *inputs):
        """Calls the wrapped module with the inputs."""

    __abstractmethods__: frozenset = ...

class ChoiceactWithConstantLatency(ChoiceactWrapper):
    """
    An operation wrapper whose latency is one constant number.

    The latency is a 0-dimensional non-persistent buffer: it moves and changes dtype with the
    module, but it is not in the state dictionary (latencies travel in the latency container).
    """

    def __init__(self, operation: torch.nn.modules.module.Module, operation_name: str = None, latency: float = 0.0) -> None:
        """
        Args:
            operation: the module to wrap.
            operation_name: the custom name; None keeps the class name.
            latency: the constant latency (-1.0 means not set).
        """

    def reset_latency(self, latency: float) -> None:
        """
        Reset latency value.

        The new value is a new tensor with the current buffer's dtype and device.
        """

    @property
    def constant_latency(self) -> torch.Tensor:
        """The operation's constant forward latency (the buffer itself)."""

    @property
    def latency_expectation(self) -> torch.Tensor:
        """
        Expected latency of the module when its inner choices follow the random distribution
        parameterised by its architecture parameters (using recursive policy):

            output = E(t_module(architecture_parameters))

        where t_module is the module's inference time.

        Returns:
            float: the module's latency expectation.
            This method is overriden and will return constant float value that defines operation
            latency.
        """

    @property
    def forward_latency_expectation(self) -> torch.Tensor:
        """
        Expected latency of the module on the forward pass (using recursive policy): some
        paths are fixed to be used in the forward pass and their weights are rescaled from
        the paths' architecture parameters:

            output = E(t_module_forward(architecture_parameters))

        Returns:
            float: the module's forward latency expectation.
            This method is overriden and will return constant float value that defines operation
            latency.
        """

    @property
    def loss_latency_expectation(self) -> torch.Tensor:
        """
        The value from which the latency loss over the architecture parameters is computed.

        It is differentiable in the module's own parameters only: the expectations of the
        submodules are computed without gradient tracking and then combined with the
        module's own parameters. It has no meaning beyond the loss.

        Returns:
            float or tensor: the latency expectation used to compute the gradients of
            the architecture parameters (a tensor when differentiable parameters took part).
            This method is overriden and will return constant float value that defines operation
            latency.
        """

    @property
    def forward_latency(self) -> torch.Tensor:
        """
        Total latency of the current forward pass, every path taken with weight 1 (using
        recursive policy):

            output = t_module_forward

        Returns:
            float: the module's total forward latency.
            This method is overriden and will return constant float value that defines operation
            latency.
        """

    __abstractmethods__: frozenset = ...

__all__: list = ['ChoiceactWrapper', 'ChoiceactWithConstantLatency']
