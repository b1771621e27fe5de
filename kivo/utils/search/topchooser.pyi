"""
Best architecture of a search space under a latency bound (multiple-choice knapsack).
"""

from typing import Union

import numpy

import kivo.models.arbornet
from kivo.models.arbornet import Arbornet as Arbornet


LpBinary: str = 'Binary'

LpMaximize: int = -1

class LPError(RuntimeError):
    """A linear program of architecture selection that cannot be solved."""

def solve_multiple_choice_knapsack_greedy(costs: list[numpy.ndarray], weights: list[numpy.ndarray], max_weight: float) -> Union[list[int], None]:
    """
    One item per group by a greedy walk over LP-extreme upgrades, most cost per weight first,
    until the first upgrade that does not fit.

    Returns None when the lightest items already weigh more than `max_weight`; never returns a
    choice heavier than `max_weight` (RuntimeError instead).
    """

def solve_multiple_choice_knapsack_pulp(costs: list[numpy.ndarray], weights: list[numpy.ndarray], max_weight: float, execution_time_limit: float = 10.0) -> Union[list[int], None]:
    """
    One item per group of largest total cost within `max_weight`, solved exactly with PuLP's
    CBC solver.

    Returns None when the solver ends without a proven optimum (its time limit); raises
    LPError when the problem is infeasible or unbounded.
    """

def constrained_topchooser(search_space: kivo.models.arbornet.Arbornet, max_latency_value: float, execution_time_limit: float = 10.0) -> list[int]:
    """
    The most probable architecture whose latency is at most `max_latency_value`, solved
    exactly.

    Raises RuntimeError for a search space without initialised latency or when the solver
    times out, and LPError when no architecture meets the bound.
    """

def get_best_arch(search_space: kivo.models.arbornet.Arbornet, max_latency_value: Union[float, None] = None, execution_time_limit: float = 10.0) -> list[int]:
    """
    The search space's best architecture, or with a bound the most probable one that meets it.
    """

__all__: list = ['solve_multiple_choice_knapsack_greedy', 'solve_multiple_choice_knapsack_pulp', 'constrained_topchooser', 'get_best_arch']
