"""
Layers made like a source layer, and the transfer of its weights into them through index mappings.
"""

from typing import TypeAlias, Union

import torch
import torch.nn.modules.batchnorm
import torch.nn.modules.conv
import torch.nn.modules.linear
import torch.nn.modules.normalization

from kivo.models.operations.common_operations import (
    same_padding as same_padding
)
from kivo.utils.weights_manipulation.coefweave import (
    apply_mapping_1d as apply_mapping_1d,
    apply_mapping_2d as apply_mapping_2d,
    apply_nd_mapping as apply_nd_mapping
)
from kivo.utils.weights_manipulation.filterpick import (
    get_filterpick as get_filterpick
)


_shape_t: TypeAlias = Union[int, list[int], torch.Size]

TDimensionMapping: TypeAlias = list[tuple[int, int]]

TIndexweave: TypeAlias = list[Union[list[tuple[int, int]], None]]

def conv_nd_like(src_conv: Union[torch.nn.modules.conv._ConvNd, torch.nn.modules.conv._ConvTransposeNd], dst_in_channels: int, dst_out_channels: int, dst_kernel_size: Union[int, tuple[int, ...], None] = None, init_w_const: Union[float, None] = 0.0) -> Union[torch.nn.modules.conv._ConvNd, torch.nn.modules.conv._ConvTransposeNd]:
    """
    A new layer of the class of `src_conv` with `dst_in_channels` inputs and `dst_out_channels`
    outputs, configured like the source: its stride, dilation, padding mode, bias presence and
    (for a transposed layer) output padding; its groups, except that a depthwise source (groups
    equal to in_channels) gets `dst_in_channels` groups; its kernel size and padding, unless
    `dst_kernel_size` is given (not None or 0): then that kernel size with `same_padding` at the
    source's dilation. On the device and in the dtype of the source's weight, in its training
    mode. Every weight element is `init_w_const` (None keeps torch's initialization); the bias
    keeps torch's initialization. Nothing is copied from the source.
    """

conv1d_like = conv_nd_like

conv2d_like = conv_nd_like

conv3d_like = conv_nd_like

def linear_like(src_linear: torch.nn.modules.linear.Linear, dst_in_features: int, dst_out_features: int, init_w_const: Union[float, None] = 0.0) -> torch.nn.modules.linear.Linear:
    """
    A new torch.nn.Linear with a bias exactly when `src_linear` has one, on the source weight's
    device and dtype, in its training mode; the weight filled as in conv_nd_like.
    """

def bn_like(src_bn: torch.nn.modules.batchnorm._BatchNorm, dst_num_features: int) -> torch.nn.modules.batchnorm._BatchNorm:
    """
    A new batch norm of the class of `src_bn` with `dst_num_features` features and its eps,
    momentum, affine and track_running_stats, in its training mode and on its device and dtype,
    holding torch's initial values.
    """

def layer_norm_like(src_ln: torch.nn.modules.normalization.LayerNorm, dst_num_shape: Union[int, list[int], torch.Size]) -> torch.nn.modules.normalization.LayerNorm:
    """
    A new torch.nn.LayerNorm of normalized shape `dst_num_shape` with the eps, elementwise_affine
    and bias presence of `src_ln`, in its training mode and on its device and dtype.
    """

def conv_nd_bn_like(src_conv: Union[torch.nn.modules.conv._ConvNd, torch.nn.modules.conv._ConvTransposeNd], src_bn: torch.nn.modules.batchnorm._BatchNorm, dst_in_channels: int, dst_out_channels: int, dst_kernel_size: Union[int, None] = None, init_w_const: Union[float, None] = None) -> tuple[Union[torch.nn.modules.conv._ConvNd, torch.nn.modules.conv._ConvTransposeNd], torch.nn.modules.batchnorm._BatchNorm]:
    """
    (conv_nd_like(...), bn_like(src_bn, dst_out_channels)); the weight keeps torch's
    initialization unless `init_w_const` is given.
    """

conv1d_bn_like = conv_nd_bn_like

conv2d_bn_like = conv_nd_bn_like

conv3d_bn_like = conv_nd_bn_like

def conv_nd_apply_mapping(src_conv: Union[torch.nn.modules.conv._ConvNd, torch.nn.modules.conv._ConvTransposeNd], dst_conv: Union[torch.nn.modules.conv._ConvNd, torch.nn.modules.conv._ConvTransposeNd], out_mapping: Union[list[tuple[int, int]], None], in_mapping: Union[list[tuple[int, int]], None]) -> None:
    """
    Overwrites the weight and bias of `dst_conv` from `src_conv`: output channels through
    `out_mapping`, input channels through `in_mapping` (None takes a dimension whole), kernel
    positions through get_filterpick. Positions no mapping reaches become 0. A transposed
    layer's bias follows `in_mapping` when it is depthwise.

    Raises:
        ValueError: the two layers are of different classes, or only one has a bias. Nothing
            is written when a check or a mapping fails.
    """

conv1d_apply_mapping = conv_nd_apply_mapping

conv2d_apply_mapping = conv_nd_apply_mapping

conv3d_apply_mapping = conv_nd_apply_mapping

def linear_apply_mapping(src_linear: torch.nn.modules.linear.Linear, dst_linear: torch.nn.modules.linear.Linear, out_mapping: Union[list[tuple[int, int]], None], in_mapping: Union[list[tuple[int, int]], None]) -> None:
    """
    Overwrites the weight (through [out_mapping, in_mapping]) and bias (through out_mapping) of
    `dst_linear` from `src_linear`; positions no mapping reaches become 0.

    Raises:
        ValueError: only one of the layers has a bias. Nothing is written on an error.
    """

def bn_apply_mapping(src_bn: torch.nn.modules.batchnorm._BatchNorm, dst_bn: torch.nn.modules.batchnorm._BatchNorm, mapping: Union[list[tuple[int, int]], None]) -> None:
    """
    Overwrites the weight and bias (when affine), the running mean and variance (when tracking)
    of `dst_bn` from `src_bn` through `mapping`, and copies num_batches_tracked; channels no pair
    reaches become 0.

    Raises:
        ValueError: the affine or track_running_stats flags differ. Nothing is written on an error.
    """

def ln_apply_mapping(src_ln: torch.nn.modules.normalization.LayerNorm, dst_ln: torch.nn.modules.normalization.LayerNorm, mapping: Union[list[Union[list[tuple[int, int]], None]], None]) -> None:
    """
    Overwrites the weight and bias of `dst_ln` from `src_ln` through `mapping` (one entry per
    normalized dimension; None copies whole); nothing is copied without elementwise affine.

    Raises:
        ValueError: the elementwise_affine flags differ, or only one has a bias. Nothing is
            written on an error.
    """

def conv_nd_bn_apply_mapping(src_conv: Union[torch.nn.modules.conv._ConvNd, torch.nn.modules.conv._ConvTransposeNd], src_bn: torch.nn.modules.batchnorm._BatchNorm, dst_conv: Union[torch.nn.modules.conv._ConvNd, torch.nn.modules.conv._ConvTransposeNd], dst_bn: torch.nn.modules.batchnorm._BatchNorm, out_mapping: Union[list[tuple[int, int]], None], in_mapping: Union[list[tuple[int, int]], None]) -> None:
    """
    conv_nd_apply_mapping for the convolutions and bn_apply_mapping through `out_mapping` for the
    batch norms; both pairs are checked before either layer is written.
    """

conv1d_bn_apply_mapping = conv_nd_bn_apply_mapping

conv2d_bn_apply_mapping = conv_nd_bn_apply_mapping

conv3d_bn_apply_mapping = conv_nd_bn_apply_mapping

def create_conv_nd_and_apply_mapping(src_conv: Union[torch.nn.modules.conv._ConvNd, torch.nn.modules.conv._ConvTransposeNd], dst_in_channels: int, dst_out_channels: int, out_mapping: Union[list[tuple[int, int]], None], in_mapping: Union[list[tuple[int, int]], None], dst_kernel_size: Union[int, None] = None, init_w_const: Union[float, None] = 0.0) -> Union[torch.nn.modules.conv._ConvNd, torch.nn.modules.conv._ConvTransposeNd]:
    """
    conv_nd_like, then conv_nd_apply_mapping into the new layer, which is returned.
    """

create_conv1d_and_apply_mapping = create_conv_nd_and_apply_mapping

create_conv2d_and_apply_mapping = create_conv_nd_and_apply_mapping

create_conv3d_and_apply_mapping = create_conv_nd_and_apply_mapping

def create_bn_and_apply_mapping(src_bn: torch.nn.modules.batchnorm._BatchNorm, dst_num_features: int, mapping: Union[list[tuple[int, int]], None]) -> torch.nn.modules.batchnorm._BatchNorm:
    """bn_like, then bn_apply_mapping into the new layer, which is returned."""

def create_ln_and_apply_mapping(src_ln: torch.nn.modules.normalization.LayerNorm, dst_num_shape: Union[int, list[int], torch.Size], mapping: Union[list[Union[list[tuple[int, int]], None]], None]) -> torch.nn.modules.normalization.LayerNorm:
    """
    layer_norm_like, then ln_apply_mapping into the new layer, which is returned.
    """

def create_conv_nd_bn_and_apply_mapping(src_conv: Union[torch.nn.modules.conv._ConvNd, torch.nn.modules.conv._ConvTransposeNd], src_bn: torch.nn.modules.batchnorm._BatchNorm, dst_in_channels: int, dst_out_channels: int, out_mapping: Union[list[tuple[int, int]], None], in_mapping: Union[list[tuple[int, int]], None], dst_kernel_size: Union[int, None] = None, init_w_const: Union[float, None] = 0.0) -> tuple[Union[torch.nn.modules.conv._ConvNd, torch.nn.modules.conv._ConvTransposeNd], torch.nn.modules.batchnorm._BatchNorm]:
    """
    The new convolution of create_conv_nd_and_apply_mapping and the new batch norm of
    create_bn_and_apply_mapping (`dst_out_channels` features, through `out_mapping`), as a pair.
    """

create_conv1d_bn_and_apply_mapping = create_conv_nd_bn_and_apply_mapping

create_conv2d_bn_and_apply_mapping = create_conv_nd_bn_and_apply_mapping

create_conv3d_bn_and_apply_mapping = create_conv_nd_bn_and_apply_mapping

def create_linear_and_apply_mapping(src_linear: torch.nn.modules.linear.Linear, dst_in_features: int, dst_out_features: int, out_mapping: Union[list[tuple[int, int]], None], in_mapping: Union[list[tuple[int, int]], None], init_w_const: Union[float, None] = 0.0) -> torch.nn.modules.linear.Linear:
    """
    linear_like, then linear_apply_mapping into the new layer, which is returned.
    """
