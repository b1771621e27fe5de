"""
Transformation parameters: the description of one search variant of a matched block.
"""

from typing import Union

import numpy


class TransformationParameters:
    """Container with a single configuration for graph transformation."""

    def __init__(self, width_mult: Union[float, numpy.float32] = 1.0, kernel_size: Union[int, None] = None, depth_mult: Union[float, numpy.float32] = 1.0) -> None:
        """
        Args:
            width_mult: Multiplier of the block's inner channel counts; at least 0 and finite.
            kernel_size: Kernel size of the variant's convolutions; None keeps the block's.
            depth_mult: Multiplier of the number of repeated blocks; between 0 and 1.
        """

    @property
    def width_mult(self) -> float:
        """Channel multiplier of the variant."""

    @property
    def kernel_size(self) -> Union[int, None]:
        """
        Kernel size of the variant's convolutions, or None to keep the block's.
        """

    @property
    def depth_mult(self) -> float:
        """Multiplier of the number of repeated blocks."""

    __str__: instancemethod = ...

    __repr__: instancemethod = ...
