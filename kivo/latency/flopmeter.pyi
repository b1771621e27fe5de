"""
Closed-form multiply-accumulate counts (in millions by default) of convolutions and blocks.
"""

from typing import TypeAlias, Union

from kivo.utils.common import as_pair as as_pair


TRepeatableInt: TypeAlias = Union[int, tuple[int, int]]

def ceildiv(x, y): ...

def conv_out_spatial_size(input_size: Union[int, tuple[int, int]], kernel_size: Union[int, tuple[int, int]], stride: Union[int, tuple[int, int]] = (1, 1), padding: Union[int, tuple[int, int]] = (0, 0), dilation: Union[int, tuple[int, int]] = (1, 1)) -> tuple[int, int]:
    """
    Calculates output spatial size of convolution.

    Every TRepeatableInt parameter is an int or a pair; an int is repeated to correspond [int int].
    Sizes come out with floor rounding; a zero or negative size is returned as it is.

    Args:
        input_size: Height and width of the input.
        kernel_size: Height and width of the kernel.
        stride: Stride along height and width.
        padding: Number of pixels for symmetrical padding, along height and width.
        dilation: Dilation along height and width.

    Returns:
        Height and width of the output.
    """

def conv_mac_count(spatial_size: Union[int, tuple[int, int]], kernel_size: Union[int, tuple[int, int]], stride: Union[int, tuple[int, int]], in_channels: int, padding: Union[int, tuple[int, int]] = (0, 0), out_channels: Union[int, None] = None, groups: Union[int, None] = 1, calculate_in_millions: bool = True) -> tuple[float, tuple[int, int]]:
    """
    Calculates number of multiply-accumulates and output shape of conv

    Args:
        spatial_size: Height and width of the input.
        kernel_size: Height and width of the kernel.
        stride: Stride along height and width.
        in_channels: Number of input channels.
        padding: Number of pixels for symmetrical padding, along height and width.
        out_channels: Number of output channels; None counts one filter per input channel
            (a depthwise convolution).
        groups: Number of groups of the convolution.
        calculate_in_millions: Whether the count is given in millions.

    Returns:
        The count, and the height and width of the output.
    """

def mib_mac_count(spatial_size: Union[int, tuple[int, int]], kernel_size: Union[int, tuple[int, int]], expand_ratio: Union[float, None], stride: Union[int, tuple[int, int]], in_channels: int, out_channels: int, padding: Union[int, None] = None, calculate_in_millions: bool = True) -> float:
    """
    Calculates Mobile Inverted Bottleneck MAC operations.

    A 1x1 expansion to round(in_channels * expand_ratio) channels, a depthwise convolution and a
    1x1 projection. Without a ratio the block behaves itself as DWS + conv1x1.

    Args:
        spatial_size: Height and width of the input.
        kernel_size: Height and width of the depthwise kernel.
        expand_ratio: Expansion ratio of the hidden channels, or None for no expansion.
        stride: Stride of the depthwise convolution, along height and width.
        in_channels: Number of input channels.
        out_channels: Number of output channels.
        padding: Number of pixels for symmetrical padding of the depthwise convolution.
        calculate_in_millions: Whether the count is given in millions.

    Returns:
        The count of the three convolutions.
    """

def rn_mac_count(spatial_size: Union[int, tuple[int, int]], squeeze_kernel_size: Union[int, tuple[int, int]], expand_kernel_size: Union[int, tuple[int, int]], expand_ratio: Union[float, None], stride: Union[int, tuple[int, int]], in_channels: int, out_channels: int, padding: Union[int, None] = None, calculate_in_millions: bool = True):
    """
    Calculates MAC for ResNet-v2 block.

    A squeeze convolution to round(in_channels * expand_ratio) hidden channels, then an expand
    convolution (stride 1, no padding) to the output channels.

    Args:
        spatial_size: Height and width of the input.
        squeeze_kernel_size: Height and width of the squeeze kernel.
        expand_kernel_size: Height and width of the expand kernel.
        expand_ratio: Ratio of the hidden channels to the input channels.
        stride: Stride of the squeeze convolution, along height and width.
        in_channels: Number of input channels.
        out_channels: Number of output channels.
        padding: Number of pixels for symmetrical padding of the squeeze convolution.
        calculate_in_millions: Whether the count is given in millions.

    Returns:
        The count of the two convolutions.
    """

__all__: list = ['conv_out_spatial_size', 'conv_mac_count', 'mib_mac_count', 'rn_mac_count']
