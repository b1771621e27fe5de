"""YOLO-style convolution, bottleneck, bottleneck-chain and C3 blocks."""

from typing import Any, Union

import torch
import torch.nn.modules.batchnorm
import torch.nn.modules.container
import torch.nn.modules.conv
import torch.nn.modules.module


class ConvBNActivation(torch.nn.modules.module.Module):
    """Default Conv+BN+Act block, but with modules names like in YoloV5."""

    def __init__(self, conv: torch.nn.modules.conv.Conv2d, bn: torch.nn.modules.batchnorm.BatchNorm2d, act: torch.nn.modules.module.Module) -> None:
        """
        Args:
            conv: Convolution module.
            bn: Batchnorm module.
            act: Activation function.
        """

    def forward(self, x: torch.Tensor) -> torch.Tensor: ...

    def forward_fuse(self, x: torch.Tensor) -> torch.Tensor:
        """
        act(conv(x)): the forward pass once the batch norm is fused into the convolution.
        """

class Bottleneck(torch.nn.modules.module.Module):
    """Default Bottleneck block, but with modules names like in YoloV5."""

    def __init__(self, conv1: ConvBNActivation, conv2: ConvBNActivation, skip: bool) -> None:
        """
        Args:
            conv1: First convolution in bottleneck.
            conv2: Second convolution in bottleneck.
            skip: Add skip connection or not.
        """

    def forward(self, x: torch.Tensor) -> torch.Tensor: ...

class BottleNecksSequence(torch.nn.modules.module.Module):
    """
    Stack of Bottleneck blocks.
    We need this to make leaf module to find C3 and Conv+C3 blocks.
    Also store expansion and depth for pruning.
    """

    def __init__(self, bottlenecks: Union[torch.nn.modules.container.Sequential, list[Bottleneck]]) -> None:
        """
        Args:
            bottlenecks: List or Sequential module with stacked Bottleneck blocks.
        """

    @property
    def bottlenecks_count(self) -> int:
        """Number of bottlenecks following each other."""

    @property
    def width_expansion(self) -> float:
        """Adjusts number of inner channels in each bottleneck by this amount."""

    @property
    def args(self) -> dict[str, Any]:
        """The chain's construction arguments: in_channels and skip."""

    def forward(self, x: torch.Tensor) -> torch.Tensor: ...

class C3(torch.nn.modules.module.Module):
    """C3 block from Yolov5."""

    def __init__(self, cv1: ConvBNActivation, cv2: ConvBNActivation, cv3: ConvBNActivation, bottlenecks: BottleNecksSequence) -> None:
        """
        Args:
            cv1: The first input module with conv2d, batch norm2d and activation. Output goes to bottlenecks.
            cv2: The second input module with conv2d, batch norm2d and activation.
            cv3: conv2d, batch norm2d and activation module. Input - concated outputs of bottlenecks and cv2.
            bottlenecks: Sequence of bottlenecks.
        """

    def forward(self, x: torch.Tensor) -> torch.Tensor: ...

__all__: list = ['ConvBNActivation', 'Bottleneck', 'BottleNecksSequence', 'C3']
