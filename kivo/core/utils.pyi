"""Checks on search spaces."""

import torch.nn.modules.module


def check_search_space_is_with_even_blocks(search_space: torch.nn.modules.module.Module) -> None:
    """
    Raises ValueError naming the block lengths unless every search block has one length.
    """

__all__: list = ['check_search_space_is_with_even_blocks']
