"""Kernel mappings between convolution weights of different kernel sizes."""

from typing import TypeAlias, Union

import torch


TIndexweave: TypeAlias = list[Union[list[tuple[int, int]], None]]

def get_filterpick(src: torch.Tensor, dst: torch.Tensor) -> list[Union[list[tuple[int, int]], None]]:
    """
    One (source index, destination index) mapping per kernel dimension of two convolution
    weights laid out [C_out, C_in, K_1, ..., K_n].

    Equal kernel shapes map each position to itself. A larger destination kernel holds the
    whole source kernel from offset (D - S) // 2. A smaller one takes the D x ... x D window
    of the source whose squared weights, summed over all filters, are largest (the first in
    row-major order on ties); the two weights must then have equal channel counts.

    Raises:
        RuntimeError: "Kernel pruning works only with square convolution kernels" when the
            kernel sizes differ and a kernel is not square.
        ValueError: a shrink with other channel counts, or of more than 3 kernel dimensions.
    """
