"""
Sequential block models from operation strings, and the MobileNet channel rounding.
"""

from typing import Union

import torch.nn.modules.container
import torch.nn.modules.module

from kivo.models.operations.choicebox import Choicebox as Choicebox
from kivo.models.operations.verbcatalog import (
    get_searchable_op_class_with_params as get_searchable_op_class_with_params
)
from kivo.utils.common import (
    init_convnet_params as init_convnet_params
)


def make_divisible(v: int, divisor: int, min_value: Union[int, None] = None) -> int:
    """
    Ensure that all layers have a channel number divisible by `divisor`.

    Rounds `v` to the nearest multiple of `divisor` (halves up), never below `min_value` (None:
    `divisor`) and never more than 10 % below `v` (one more `divisor` is added then).
    """

def build_simple_block_model(in_channels: int, search_ops: list[str], blocks_out_channels: list[int], blocks_count: list[int], blocks_stride: list[int], width_multiplier: float = 1.0, min_channels: int = 8, stem: Union[torch.nn.modules.module.Module, None] = None, head: Union[torch.nn.modules.module.Module, None] = None, init_weights_kn: bool = True) -> torch.nn.modules.container.Sequential:
    """
    Simple sequential block model whose blocks are choice points over `search_ops`, ready
    to be wrapped in the search space model.

    Args:
        in_channels: Number of input channels for model.
        search_ops: List of string operations descriptions for search_blocks.
        blocks_out_channels: List of output channels for each block in the network.
        blocks_count: List of number of block repeats.
        blocks_stride: List of strides for each block in the network.
        width_multiplier: Adjusts number of channels in each layer by this amount.
        min_channels: Minimum value parameter of the MobileNet channel rounding (its divisor).
        stem: First layers of the network.
        head: Last layers of the network
        init_weights_kn: Flag for Kaiming He initialization. Default value: True

    Returns:
        torch.nn.Sequential of the stem (if passed), the blocks and the head (if passed).
    """

def build_frozen_simple_block_model(in_channels: int, blocks_op_name: list[str], blocks_out_channels: list[int], blocks_count: list[int], blocks_stride: list[int], width_multiplier: float = 1.0, min_channels: int = 8, stem: Union[torch.nn.modules.module.Module, None] = None, head: Union[torch.nn.modules.module.Module, None] = None, init_weights_kn: bool = True) -> torch.nn.modules.container.Sequential:
    """
    Simple sequential block model used for creating the searched model from string
    descriptions of operations.

    Args:
        in_channels: Number of input channels for model.
        blocks_op_name: List of string operations descriptions for operations in the model.
        blocks_out_channels: List of output channels for each block in the network.
        blocks_count: List of number of block repeats.
        blocks_stride: List of strides for each block in the network.
        width_multiplier: Adjusts number of channels in each layer by this amount.
        min_channels: Minimum value parameter of the MobileNet channel rounding (its divisor).
        stem: First layers of the network.
        head: Last layers of the network
        init_weights_kn: Flag for Kaiming He initialization. Default value: True

    Returns:
        torch.nn.Sequential of the stem (if passed), the blocks and the head (if passed).
    """

__all__: list = ['make_divisible', 'build_simple_block_model', 'build_frozen_simple_block_model']
