"""Operation modules and the package's searchable operations."""

from typing import Union

import torch
import torch.nn.modules.activation
import torch.nn.modules.module

import kivo.latency.latency_mixin
from kivo.latency.latency_mixin import LatencyMixin as LatencyMixin
from kivo.models.operations.verbcatalog import (
    get_searchable_op_class_with_params as get_searchable_op_class_with_params,
    reg_activation_class as reg_activation_class,
    reg_activation_class as reg_activation_class_decorator,
    register_searchable_op as register_searchable_op
)
import kivo.utils.registry


GLOBAL_ACTIVATION_FUNCTION_REGISTRY: kivo.utils.registry.RegistryWithStrKeys = ...

SEARCHABLE_OPS_REGISTRY: kivo.utils.registry.RegistryWithStrKeys = ...

class ConvBN(torch.nn.modules.module.Module, kivo.latency.latency_mixin.LatencyMixin):
    """
    A 2-d convolution, optionally followed by batch norm and an activation.

    Children: `conv`, then `bn` (None without batch norm; the convolution then has a bias)
    and `activation` (None for none).
    """

    def __init__(self, in_channels: int, out_channels: int, kernel_size: int = 3, stride: int = 1, padding: Union[int, None] = None, *, bn: bool = True, activation: Union[str, None] = None, groups: int = 1) -> None:
        """
        Args:
            in_channels, out_channels, kernel_size, stride: those of the convolution.
            padding: the convolution's padding; None means (kernel_size - 1) // 2.
            bn: batch norm after the convolution.
            activation: a key of GLOBAL_ACTIVATION_FUNCTION_REGISTRY ("relu", "relu6", ...),
                or None for no activation.
            groups: the convolution's groups (the channel count for a depthwise convolution).
        """

    def forward(self, x: torch.Tensor) -> torch.Tensor: ...

    def latency_mmac(self, inputs: tuple[torch.Tensor, ...]) -> float:
        """
        Millions of multiply-accumulates of the convolution for one sample at the spatial size
        of the first input (batch norm and activation are not counted).
        """

class SearchableMobileInvertedBottleneck(torch.nn.modules.module.Module, kivo.latency.latency_mixin.LatencyMixin):
    """
    Mobile inverted bottleneck: a 1x1 expansion (only with `expand_ratio` or `dw_channels`), a
    depthwise convolution and a 1x1 linear projection, each with batch norm; the input is added
    back when the stride is 1 and the channel counts match.

    Registered as the searchable operation "mib" with the short names "k" (kernel_size)
    and "e" (expand_ratio): "mib_k=5_e=6".
    """

    def __init__(self, in_channels: int, out_channels: int, dw_channels: Union[int, None] = None, kernel_size: int = 3, stride: int = 1, padding: Union[int, None] = None, activation: Union[str, None] = 'relu6', expand_ratio: Union[float, None] = None) -> None:
        """
        Args:
            in_channels, out_channels: channels of the input and of the output.
            dw_channels: channels of the depthwise stage (an expansion to them); None for none.
            kernel_size, stride, padding: those of the depthwise convolution; padding None means
                (kernel_size - 1) // 2.
            activation: a key of GLOBAL_ACTIVATION_FUNCTION_REGISTRY after the expansion and the
                depthwise convolution, or None.
            expand_ratio: the depthwise stage has round(in_channels * expand_ratio) channels; None
                for no expansion. Given with dw_channels, both must ask for the same width.
        """

    def forward(self, x: torch.Tensor) -> torch.Tensor: ...

    def latency_mmac(self, inputs: tuple[torch.Tensor, ...]) -> float:
        """
        Millions of multiply-accumulates of the three convolutions for one sample at the spatial
        size of the first input (mib_mac_count; batch norms, activations and the residual add are
        not counted).
        """

class SkipConnection(torch.nn.modules.module.Module):
    """
    A residual block: `operation(x) + x`, or `operation(x) + downsample(x)` with a
    downsample branch.
    """

    def __init__(self, operation: torch.nn.modules.module.Module, downsample: Union[torch.nn.modules.module.Module, None] = None) -> None: ...

    def forward(self, x: torch.Tensor) -> torch.Tensor: ...

def same_padding(kernel_size: Union[int, tuple[int, ...]], dilation: Union[int, tuple[int, ...]] = 1) -> Union[int, tuple[int, ...]]:
    """
    The padding that keeps a convolution's output size at stride 1 for odd kernel sizes:
    dilation * (kernel_size - 1) // 2 per dimension. An int when both are ints, else a tuple
    with one value per dimension.
    """

__all__: list = ['GLOBAL_ACTIVATION_FUNCTION_REGISTRY', 'reg_activation_class', 'reg_activation_class_decorator', 'SEARCHABLE_OPS_REGISTRY', 'register_searchable_op', 'get_searchable_op_class_with_params', 'ConvBN', 'SearchableMobileInvertedBottleneck']
