"""
Overwriting a tensor in place with a source tensor carried through an index mapping.
"""

from typing import TypeAlias, Union

import torch

from kivo.utils.weights_manipulation.indexweave import (
    map_tensors as map_tensors
)


TDimensionMapping: TypeAlias = list[tuple[int, int]]

TIndexweave: TypeAlias = list[Union[list[tuple[int, int]], None]]

def apply_nd_mapping(src: torch.Tensor, dst: torch.Tensor, mapping: Union[list[Union[list[tuple[int, int]], None]], None]) -> None:
    """
    Overwrites every element of `dst`: the positions that `mapping` reaches receive the
    elements of `src` (converted to the dtype of `dst`), all others 0. A `mapping` of None
    copies `src` whole, broadcasting. Writing a parameter that requires gradients needs
    `torch.no_grad()`. On an error `dst` is unchanged.
    """

def apply_mapping_4d(src: torch.Tensor, dst: torch.Tensor, out_mapping: Union[list[tuple[int, int]], None], in_mapping: Union[list[tuple[int, int]], None], kernel_h_mapping: Union[list[tuple[int, int]], None], kernel_w_mapping: Union[list[tuple[int, int]], None]) -> None:
    """
    apply_nd_mapping for a [out, in, kernel height, kernel width] weight, one mapping per dimension.
    """

def apply_mapping_2d(src: torch.Tensor, dst: torch.Tensor, out_mapping: Union[list[tuple[int, int]], None], in_mapping: Union[list[tuple[int, int]], None]) -> None:
    """
    apply_nd_mapping through [out_mapping, in_mapping]; later dimensions are taken whole.
    """

def apply_mapping_1d(src: torch.Tensor, dst: torch.Tensor, mapping: Union[list[tuple[int, int]], None]) -> None:
    """
    apply_nd_mapping through [mapping], for per-channel vectors (biases, batch-norm tensors).
    """
