"""Greedy against exact multiple-choice knapsack on random positive-cost instances of 20 and 40
groups x 8 items: time ratio, smallest and mean value ratio (goal 0.99 or more), and a check that
neither answer is ever over capacity."""
import time
import warnings

import numpy as np

from kivo.utils.search.topchooser import (solve_multiple_choice_knapsack_greedy as greedy,
                                          solve_multiple_choice_knapsack_pulp as exact)

warnings.filterwarnings("ignore", category=DeprecationWarning)  # PuLP's note on the CBC wheel


def instance(rng, groups, items):
    costs = [rng.uniform(1.0, 10.0, items) for _ in range(groups)]
    weights = [rng.uniform(1.0, 10.0, items) for _ in range(groups)]
    lightest = sum(float(w.min()) for w in weights)
    heaviest = sum(float(w.max()) for w in weights)
    return costs, weights, lightest + rng.uniform(0.2, 0.6) * (heaviest - lightest)


def value(values, choice):
    return sum(float(values[g][i]) for g, i in enumerate(choice))


rng = np.random.default_rng(0)
for groups in (20, 40):
    t_greedy = t_exact = 0.0
    ratios = []
    for _ in range(10):
        costs, weights, capacity = instance(rng, groups, 8)
        start = time.perf_counter()
        quick = greedy(costs, weights, capacity)
        t_greedy += time.perf_counter() - start
        start = time.perf_counter()
        best = exact(costs, weights, capacity)
        t_exact += time.perf_counter() - start
        for choice in (quick, best):
            assert value(weights, choice) <= capacity + 1e-9, "over capacity"
        ratios.append(value(costs, quick) / value(costs, best))
    print(f"{groups} groups x 8 items, 10 instances: greedy {t_greedy / 10 * 1e3:.2f} ms, exact "
          f"{t_exact / 10 * 1e3:.2f} ms, time ratio exact/greedy {t_exact / t_greedy:.1f}; value ratio "
          f"greedy/exact min {min(ratios):.4f}, mean {np.mean(ratios):.4f}; never over capacity")
