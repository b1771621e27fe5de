"""MobileNet-style stems that report their multiply-accumulate counts."""

import functools
from typing import Union

import torch
import torch.nn.modules.module

from kivo.latency.flopmeter import (
    conv_mac_count as conv_mac_count,
    mib_mac_count as mib_mac_count
)
import kivo.latency.latency_mixin
from kivo.latency.latency_mixin import LatencyMixin as LatencyMixin
from kivo.models.cellforge import make_divisible as make_divisible


class MobileNetBaseStem(torch.nn.modules.module.Module, kivo.latency.latency_mixin.LatencyMixin):
    def __init__(self, *, activation: Union[str, None] = 'relu6', in_channels: int = 3, strides: tuple[int, int] = (2, 1), output_channels: tuple[int, int] = (32, 16), kernel_sizes: tuple[int, int] = (3, 3), width_multiplier: float = 1.0, min_channels: int = 8) -> None:
        """
        Args:
            activation: Name of an activation registered in GLOBAL_ACTIVATION_FUNCTION_REGISTRY for
                both layers; None for no activation.
            in_channels: Channels of the input tensor.
            strides: Strides of the first convolution and of the bottleneck.
            output_channels: Output channels of both layers before width scaling and rounding.
            kernel_sizes: Kernel sizes of the first convolution and of the bottleneck.
            width_multiplier: Factor applied to both channel counts.
            min_channels: Divisor of the channel rounding, and the smallest channel count.
        """

    def latency_mmac(self, inputs: tuple[torch.Tensor, ...]) -> float:
        """
        Multiply-accumulates of one sample at the inputs' spatial size, in millions.
        """

    def forward(self, x: torch.Tensor) -> torch.Tensor: ...

MobileNetCifarStem: functools.partial = ...

__all__: list = ['MobileNetBaseStem', 'MobileNetCifarStem']
