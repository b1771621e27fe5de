"""
MobileNet-style classification head with its multiply-accumulate count, and an ArcFace head.
"""

from collections.abc import Callable
from typing import Union

import torch
import torch.nn.modules.linear
import torch.nn.modules.module

from kivo.latency.flopmeter import conv_mac_count as conv_mac_count
import kivo.latency.latency_mixin
from kivo.latency.latency_mixin import LatencyMixin as LatencyMixin
from kivo.models.cellforge import make_divisible as make_divisible
from kivo.models.operations.common_operations import ConvBN as ConvBN
from kivo.utils.common import input_hw as input_hw


def ConvBNReLU(in_planes: int, out_planes: int, kernel_size: int = 3, stride: int = 1, groups: int = 1, norm_layer: Union[Callable[..., torch.nn.modules.module.Module], None] = None) -> torch.nn.modules.module.Module:
    """
    Convolution (no bias, (kernel_size - 1) // 2 padding), batch norm (`norm_layer`, None for
    BatchNorm2d) and ReLU6: TorchVision's former ConvBNReLU, which this TorchVision lacks.
    """

class MobileNetBaseHead(torch.nn.modules.module.Module, kivo.latency.latency_mixin.LatencyMixin):
    """
    Last layers of a MobileNet-style classifier: a 1x1 convolution block, global average
    pooling, flattening, optional dropout and a linear layer. Reports its multiply-accumulates
    (latency type "mmac").
    """

    def __init__(self, bottleneck_channels: int, *, activation: Union[str, None] = 'relu6', last_channels: int = 1280, dropout_rate: float = 0.0, num_classes: int = 1000, width_multiplier: float = 1.0) -> None:
        """
        Builds last layers of network.

        Args:
            bottleneck_channels: Number of input channels for convolution before FC layer.
            activation: Name for used activation function.
                This function must be registered in GLOBAL_ACTIVATION_FUNCTION_REGISTRY
                from kivo.operations.verbcatalog.
                If activation is None - there is no activation_function.
                Default value: 'relu6'
            last_channels: Number of output channels for convolution before FC layer. Default value: 1280
            dropout_rate: Default value: 0
            num_classes: Number of predicted classes. Default value: 1000.
            width_multiplier: Adjusts number of channels in each layer (conv2d and fc) by this amount.
        """

    def latency_mmac(self, inputs: tuple[torch.Tensor, ...]) -> float:
        """
        Multiply-accumulates of one sample at the inputs' spatial size, in millions.
        """

    def forward(self, x: torch.Tensor) -> torch.Tensor: ...

class ArcfaceHead(torch.nn.modules.linear.Linear):
    """
    ArcFace layer: unit embeddings compared with unit class vectors, the labelled class's
    cosine replaced by the additive-angular-margin value, all scores scaled by `radius`.
    Parameters follow the published ArcFace paper (m1, m2, m3).
    """

    def __init__(self, bottleneck_channels: int, *, radius: float = 64.0, angle_margin: float = 0.5, cos_margin: float = 0.0, angle_scale: float = 1.0, last_channels: int = 1280, num_classes: int = 1000) -> None:
        """
        Args:
            bottleneck_channels: Number of input channels for convolution before FC layer.
            radius: Radius of sphere for embeddings. Default value: 64.0
            angle_margin: Value for m2 parameter from original paper. Default value: 0.5
            cos_margin: Value for m3 parameter from original paper. Default value: 0.0
            angle_scale: Value for m1 parameter from original paper. Default value: 1.0
            last_channels: Number of output channels for convolution before FC layer. Default value: 1280
            num_classes: Number of predicted classes. Default value: 1000.
        """

    def forward(self, inputs: torch.Tensor, labels: Union[torch.Tensor, None] = None) -> torch.Tensor:
        """
        Scores (batch, num_classes); with labels the labelled class gets the margin. Cosines are
        clamped into [-1 + eps, 1 - eps] of their dtype before the arc cosine.
        """

    @staticmethod
    def corrected_cos(x: torch.Tensor) -> torch.Tensor:
        """
        cos(x) extended past pi as a decreasing function: cos(x) * (-1)**k - 2k, k = x // pi.
        """

__all__: list = ['MobileNetBaseHead']
