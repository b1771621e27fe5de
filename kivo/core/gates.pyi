"""
Core NAS gates.

Gates propagate the input through different subsets of a search block's operations and sum
the outputs; the weighted ones control which weights of the sum obtain a gradient in the
backward pass. Weights are taken by operation index, never by position in the map.
"""

from collections.abc import Sequence

import numpy
import torch
import torch.nn.modules.module


def darts_gate(operations: Sequence[torch.nn.modules.module.Module], gate_input: torch.Tensor, forward_weights: torch.Tensor) -> torch.Tensor:
    """
    Gate that applies weighted sum of all operations.

    The sum over every operation i of forward_weights[i] * operations[i](gate_input), in index
    order (the weighting of the DARTS method); the integer 0 when there are no operations.
    """

def subsample_gate(operations: Sequence[torch.nn.modules.module.Module], gate_input: torch.Tensor, forward_weights: torch.Tensor, forward_map: numpy.ndarray) -> torch.Tensor:
    """
    Gate that applies weighted sum of some operations.

    The sum over i in forward_map, in its order, of forward_weights[i] * operations[i](gate_input);
    only the listed operations run, and the weights of the others get no gradient. The map is
    any iterable of indices (list, tuple, array); an index listed twice counts twice.
    """

def unweighted_gate(operations: Sequence[torch.nn.modules.module.Module], gate_input: torch.Tensor, forward_map: numpy.ndarray) -> torch.Tensor:
    """
    Gate that applies sum of some operations.

    The sum over i in forward_map, in its order, of operations[i](gate_input), with no weights.
    """

__all__: list = ['darts_gate', 'subsample_gate', 'unweighted_gate']
