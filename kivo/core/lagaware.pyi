"""
Interface of operation with latency properties.

A module implements `IOperationWithLatency` to report latency information about itself;
its values are built recursively from those of its submodules.
"""

import torch


class IOperationWithLatency:
    """An abstract class for every operation which latency should be tracked."""

    @property
    def latency_expectation(self) -> torch.Tensor:
        """
        Expected latency of the module when its inner choices follow the random distribution
        parameterised by its architecture parameters (using recursive policy):

            output = E(t_module(architecture_parameters))

        where t_module is the module's inference time.

        Returns:
            float: the module's latency expectation.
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
        """

    @property
    def forward_latency(self) -> torch.Tensor:
        """
        Total latency of the current forward pass, every path taken with weight 1 (using
        recursive policy):

            output = t_module_forward

        Returns:
            float: the module's total forward latency.
        """

    __abstractmethods__: frozenset = ...

__all__: list = ['IOperationWithLatency']
