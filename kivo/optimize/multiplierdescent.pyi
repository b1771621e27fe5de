"""
Lagrange-multiplier helpers for a loss that must stay under an upper bound.
"""

from typing import Union

import torch


def make_gradient_ascent(tensor: torch.Tensor) -> torch.Tensor:
    """
    The tensor's values, with the gradient that reaches `tensor` negated: a descending optimizer
    then makes it ascend (use it on a Lagrange multiplier).
    """

def clip_negative(tensor: torch.Tensor) -> torch.Tensor:
    """The positive entries kept, the others 0."""

def clip_positive(tensor: torch.Tensor) -> torch.Tensor:
    """
    The negative entries kept, the others 0 (positive entries come out as -0.0).
    """

def mdmm_upper_bound_lagrangian(main_loss: torch.Tensor, constraint_loss: torch.Tensor, multiplier: torch.Tensor, constraint: Union[float, torch.Tensor], damping: Union[float, torch.Tensor]) -> torch.Tensor:
    """
    Modified differential method of multipliers for constraint_loss <= constraint:
    main_loss - margin * (multiplier - damping * clip_positive(margin).detach()), where
    margin = constraint - constraint_loss. The damping term fades oscillations while the bound
    is violated.
    """

def bdmm_upper_bound_lagrangian(main_loss: torch.Tensor, constraint_loss: torch.Tensor, multiplier: torch.Tensor, constraint: Union[float, torch.Tensor]) -> torch.Tensor:
    """
    Basic differential method of multipliers for constraint_loss <= constraint:
    main_loss - multiplier * (constraint - constraint_loss).
    """

__all__: list = ['make_gradient_ascent', 'clip_negative', 'clip_positive', 'mdmm_upper_bound_lagrangian', 'bdmm_upper_bound_lagrangian']
