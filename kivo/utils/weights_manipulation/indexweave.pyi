"""
Index mappings between tensors, the copy through them, and channel choice by batch-norm variance.
"""

from typing import TypeAlias, Union

import torch
import torch.nn.modules.batchnorm


TDimensionMapping: TypeAlias = list[tuple[int, int]]

TIndexweave: TypeAlias = list[Union[list[tuple[int, int]], None]]

def map_tensors(src: torch.Tensor, dst: torch.Tensor, mapping: Union[list[Union[list[tuple[int, int]], None]], None], inplace: bool = False) -> torch.Tensor:
    """
    Copies `src` into a zero tensor shaped like `dst` through `mapping`.

    Entry k of `mapping` maps dimension k: a list of (source index, destination index)
    pairs, or None to take the dimension whole (as do dimensions without an entry). The
    pairs of different dimensions combine as a Cartesian product; destination elements
    that no combination names are 0.

    Returns a new tensor with the shape and device of `dst` and the dtype of `src`, or,
    with `inplace`, `dst` itself holding the result. A `mapping` of None copies `src` into
    `dst` (broadcasting) and returns `dst`. `dst` is written only once the result is
    complete.

    Raises:
        RuntimeError: "Destination indices must be unique".
        ValueError: a dimension mapping without pairs, a pair that is not two indices, or a
            negative index.
    """

def get_mapping_from_bn(bn: torch.nn.modules.batchnorm.BatchNorm2d, dst_channels: int) -> list[tuple[int, int]]:
    """
    The channels of largest running variance of `bn` that a layer of `dst_channels`
    channels keeps: (source channel, k) for k = 0, 1, ..., the kept channels in ascending
    order. A NaN variance ranks below every number; equal variances keep the lower channel.
    With `dst_channels` at or above `num_features` the identity over `num_features`.

    Raises:
        ValueError: "Number of destination channels must be > 0", or "Batch norm's
            track_running_stats argument must be set to True to use pruning".
    """

def make_indices_broadcastable(indices: Union[list[int], None], new_dims: int) -> Union[torch.Tensor, slice]:
    """
    An int64 index column of shape [-1, 1, ..., 1] (`new_dims` ones), or a full slice for None.
    """

__all__: list = ['TDimensionMapping', 'TIndexweave', 'map_tensors', 'get_mapping_from_bn']
