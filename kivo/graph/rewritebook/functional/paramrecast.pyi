"""
Argument records of the functional calls that convert to modules, and their conversion.
"""

import _collections
from typing import Any

from kivo.utils.common import as_pair as as_pair


def convert(args: Any) -> Any: ...

class Conv2dFunctionArgs(tuple):
    """Conv2dFunctionArgs(weight, bias, stride, padding, dilation, groups)"""

    __slots__: tuple = ()

    __match_args__: tuple = ...

    weight: _collections._tuplegetter = ...

    bias: _collections._tuplegetter = ...

    stride: _collections._tuplegetter = ...

    padding: _collections._tuplegetter = ...

    dilation: _collections._tuplegetter = ...

    groups: _collections._tuplegetter = ...

class Conv2dModuleArgs(tuple):
    """
    Conv2dModuleArgs(in_channels, out_channels, kernel_size, stride, padding, dilation, groups, bias, padding_mode)
    """

    __slots__: tuple = ()

    __match_args__: tuple = ...

    in_channels: _collections._tuplegetter = ...

    out_channels: _collections._tuplegetter = ...

    kernel_size: _collections._tuplegetter = ...

    stride: _collections._tuplegetter = ...

    padding: _collections._tuplegetter = ...

    dilation: _collections._tuplegetter = ...

    groups: _collections._tuplegetter = ...

    bias: _collections._tuplegetter = ...

    padding_mode: _collections._tuplegetter = ...

def convert_conv2d_func_to_module_args(args: Conv2dFunctionArgs) -> Conv2dModuleArgs:
    """
    Converts torch.nn.functional.conv2d function arguments to torch.nn.Conv2d module arguments.
    """

class BatchNormFunctionArgs(tuple):
    """
    BatchNormFunctionArgs(running_mean, running_var, weight, bias, training, momentum, eps)
    """

    __slots__: tuple = ()

    __match_args__: tuple = ...

    running_mean: _collections._tuplegetter = ...

    running_var: _collections._tuplegetter = ...

    weight: _collections._tuplegetter = ...

    bias: _collections._tuplegetter = ...

    training: _collections._tuplegetter = ...

    momentum: _collections._tuplegetter = ...

    eps: _collections._tuplegetter = ...

class BatchNormModuleArgs(tuple):
    """
    BatchNormModuleArgs(num_features, eps, momentum, affine, track_running_stats, device, dtype)
    """

    __slots__: tuple = ()

    __match_args__: tuple = ...

    num_features: _collections._tuplegetter = ...

    eps: _collections._tuplegetter = ...

    momentum: _collections._tuplegetter = ...

    affine: _collections._tuplegetter = ...

    track_running_stats: _collections._tuplegetter = ...

    device: _collections._tuplegetter = ...

    dtype: _collections._tuplegetter = ...

def convert_batch_norm_func_to_module_args(args: BatchNormFunctionArgs) -> BatchNormModuleArgs:
    """
    Converts torch.nn.functional.batch_norm function arguments to torch.nn.BatchNorm module arguments.

    Weight and bias, and the two running statistics, come together or not at all; weight and bias
    agree in length, device and dtype. Without weight and bias the number of features is the
    length of the running statistics (0 when there are none either).
    """

class AdaptiveAvgPool2dFunctionArgs(tuple):
    """AdaptiveAvgPool2dFunctionArgs(output_size,)"""

    __slots__: tuple = ()

    __match_args__: tuple = ('output_size')

    output_size: _collections._tuplegetter = ...

class AdaptiveAvgPool2dModuleArgs(tuple):
    """AdaptiveAvgPool2dModuleArgs(output_size,)"""

    __slots__: tuple = ()

    __match_args__: tuple = ('output_size')

    output_size: _collections._tuplegetter = ...

def convert_adaptive_avg_pool2d_func_to_module_args(args: AdaptiveAvgPool2dFunctionArgs) -> AdaptiveAvgPool2dModuleArgs:
    """
    Converts torch.nn.functional.adaptive_avg_pool2d function arguments to torch.nn.AdaptiveAvgPool2d
    module arguments.
    """
