"""
Core NAS gates.

Gates propagate the input through different subsets of a search block's operations and sum
the outputs; the weighted ones control which weights of the sum obtain a gradient in the
backward pass. Weights are taken by operation index, never by position in the map.
"""

from collections.abc import Sequence
from typing import Union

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

def nas_gate(operations: Sequence[torch.nn.modules.module.Module], forward_weights: torch.Tensor, forward_map: numpy.ndarray, backward_weights: Union[torch.Tensor, None], backward_map: Union[numpy.ndarray, None], *gate_input) -> torch.Tensor:
    """
    Generalized proxyless gate.

    A more general version of the ProxylessNAS gate: a single operation (or a few) runs in the
    forward pass while the weights of many or all operations are updated.

    The output is sum_i forward_weights[i] * operations[forward_map[i]](*gate_input), in map
    order; weights are taken by position in their map, not by operation index. The forward
    operations' outputs get their usual gradients; the forward weights get none. Backward
    weight j gets sum(g * operations[backward_map[j]](*gate_input)), g being the output's
    gradient, as if the output had been the backward-weighted sum. Backward-map operations
    that did not run forward run once in the backward pass, for their values only, under the
    autocast setting of the forward pass; so memory is about that of a forward and backward
    pass through the forward operations.

    Args:
        operations: the block's operations, indexable and with a length.
        forward_weights: one weight per position of forward_map.
        forward_map: indices of the operations that run forward (walked three times).
        backward_weights: one weight per position of backward_map; the tensor whose gradient
            the gate computes. None with no backward map.
        backward_map: indices of the operations whose weights get gradients, or None.
        *gate_input: the block inputs, passed positionally to every operation that runs.
    """

__all__: list = ['darts_gate', 'subsample_gate', 'unweighted_gate', 'nas_gate']
