"""Best architecture under a latency bound: the exact and the greedy multiple-choice knapsack."""
import itertools
import math

import numpy as np
import pulp
import pytest
import torch

from kivo.latency.arbortally import current_latency
from kivo.utils.search import topchooser
from kivo.utils.search.topchooser import (LPError, constrained_topchooser, get_best_arch,
                                          solve_multiple_choice_knapsack_greedy as greedy,
                                          solve_multiple_choice_knapsack_pulp as exact)

# PuLP 3 marks its bundled CBC and direct LpVariable construction deprecated for PuLP 4; both are
# what the selection is built on here.
pytestmark = [pytest.mark.filterwarnings("ignore:PULP_CBC_CMD is deprecated:DeprecationWarning"),
              pytest.mark.filterwarnings("ignore:Constructing LpVariable:DeprecationWarning")]


def arrays(groups):
    return [np.asarray(g, dtype=float) for g in groups]


def brute_force(costs, weights, capacity):
    """(best cost, its choices) over every combination within the capacity, or (None, [])."""
    best, choices = None, []
    for combo in itertools.product(*(range(len(c)) for c in costs)):
        weight = sum(float(weights[g][i]) for g, i in enumerate(combo))
        if weight > capacity:
            continue
        cost = sum(float(costs[g][i]) for g, i in enumerate(combo))
        if best is None or cost > best + 1e-12:
            best, choices = cost, [list(combo)]
        elif abs(cost - best) <= 1e-12:
            choices.append(list(combo))
    return best, choices


def total(values, choice):
    return sum(float(values[g][i]) for g, i in enumerate(choice))


def test_module_surface_and_solver():
    assert topchooser.__all__ == ["solve_multiple_choice_knapsack_greedy", "solve_multiple_choice_knapsack_pulp",
                                  "constrained_topchooser", "get_best_arch"]
    assert issubclass(LPError, RuntimeError) and LPError.__module__ == "kivo.utils.search.topchooser"
    assert topchooser.LpProblem is pulp.LpProblem and topchooser.ConvexHull.__name__ == "ConvexHull"
    # The exact solver needs the CBC binary that PuLP's wheel carries: fail loudly without it.
    assert pulp.getSolver("PULP_CBC_CMD", msg=False).available()


@pytest.mark.parametrize("values, expected", [
    ([3, 1, 2], [0]), ([1, 1, 2], [0, 2]), ([1, 2, 2, 3], [0, 1, 3]), ([1, 2, 3, 4], [0, 1, 2, 3]), ([5], [0]),
])
def test_dominance_pruning(values, expected):
    (result,) = topchooser._find_extreme_items([np.asarray(values, dtype=float)])
    assert result.dtype == np.int64 and result.tolist() == expected


@pytest.mark.parametrize("weights, values, expected", [
    ([], [], []),
    ([1], [4], [0]),
    ([1, 2], [2, 1], [0, 1]),          # two items: kept whole, dominated or not
    ([1, 2, 3], [1, 2, 3], [0, 1, 2]),  # on one line: the hull is degenerate
    ([1, 2, 3], [1, 3, 4], [0, 1, 2]),
    ([1, 2, 3], [1, 1.5, 4], [0, 2]),   # below the chord
    ([1, 2, 3], [1, 3, 2], [0, 1]),     # the chain ends at the most valuable item
    ([1, 1, 2], [1, 2, 3], [1, 2]),     # no weight gain is not rising
    ([1, 2, 3, 4], [0, 3, 4, 4.5], [0, 1, 2, 3]),
    ([1, 2, 4, 5, 6], [0, 2, 3, 3.4, 1], [0, 1, 2, 3]),
    ([1, 2, 4, 5, 6], [0, 2, 3, 3.5, 1], [0, 1, 3]),   # a point on a hull edge is not a corner
])
def test_lp_extreme_items(weights, values, expected):
    (result,) = topchooser._find_lp_extreme_items([np.asarray(values, dtype=float)], [np.asarray(weights, dtype=float)])
    assert result.tolist() == expected


def test_lp_extreme_items_edge_cases():
    # The lightest item is also the most valuable: no edge rises, one position is left.
    (single,) = topchooser._find_lp_extreme_items([np.array([3.0, 1.0, 2.0])], [np.array([1.0, 2.0, 3.0])])
    assert len(single) == 1
    groups = topchooser._find_lp_extreme_items(arrays([[1, 2], [1, 2, 3]]), arrays([[1, 2]]))
    assert len(groups) == 1  # pairs up to the shorter list


KNAPSACK_CASES = [
    # (costs, weights, capacity, greedy result)
    ([[0, 3, 4], [5, 1]], [[1, 2, 4], [3, 1]], 6, [1, 0]),                # the worked example
    ([[0, 6], [0, 1]], [[0, 2], [0, 1]], 1, [0, 0]),                      # the first misfit ends the walk
    ([[0, 1, 4]], [[1, 2, 3]], 2, [0]),                                   # item 1 lies below the chain
    ([[1, 2, 3]], [[1, 2, 3]], 2, [1]),                                   # a collinear chain, paid in order
    ([[1, 2, 3]], [[1, 2, 3]], 3, [2]),
    ([[7], [1, 2]], [[5], [1, 2]], 7, [0, 1]),                            # a one-item group; exact fit
    ([[1, 2]], [[1, 1]], 1, [1]),                                         # equal weights: the costlier one
    ([[0, 3, 1], [2, 0]], [[1, 1, 5], [1, 0]], 1, [1, 1]),                # capacity 0 after the lightest items
    ([[5, 4, 0]], [[4, 2, 1]], 10, [0]),                                  # descending weights, caller numbering
    ([], [], 0.0, []),                                                    # no group: the empty architecture
]


@pytest.mark.parametrize("costs, weights, capacity, expected", KNAPSACK_CASES)
def test_greedy_cases(costs, weights, capacity, expected):
    result = greedy(arrays(costs), arrays(weights), capacity)
    assert result == expected and all(type(i) is int for i in result)
    assert total(weights, result) <= capacity


@pytest.mark.parametrize("costs, weights, capacity, expected", KNAPSACK_CASES)
def test_exact_cases(costs, weights, capacity, expected):
    result = exact(arrays(costs), arrays(weights), capacity)
    best, _ = brute_force(costs, weights, capacity)
    assert len(result) == len(costs) and total(weights, result) <= capacity
    assert total(costs, result) == pytest.approx(best)


def test_too_heavy_and_infeasible():
    costs, weights = arrays([[1, 2], [1]]), arrays([[2, 3], [2]])
    assert greedy(costs, weights, 3.5) is None
    assert greedy([], [], -1.0) is None
    for groups, capacity in [((costs, weights), 3.5), (([], []), -1.0)]:
        with pytest.raises(LPError, match="^multiple-choice knapsack is infeasible to solve$"):
            exact(*groups, capacity)


@pytest.mark.parametrize("scale, gap", [(1.0, 1e-8), (1000.0, 1e-5), (1000.0, 1e-12)])
def test_exact_never_returns_a_choice_within_the_solver_tolerance_but_over_capacity(scale, gap):
    # CBC takes 1000 + 1000 as within 2000 - 1e-5; that choice is cut off and the problem solved again.
    costs, weights = arrays([[0, 1], [0, 1]]), arrays([[0, scale], [0, scale]])
    assert sorted(exact(costs, weights, 2 * scale - gap)) == [0, 1]
    assert exact(costs, weights, 2 * scale) == [1, 1]


def test_exact_meets_a_bound_as_latencies_are_summed(latency_space_factory):
    # 0.1 + 0.2 (stored as single-precision latencies) sums to more than 0.3.
    s = latency_space_factory([2, 2], latencies=[[0.0, 0.1], [0.0, 0.2]], constant=0.0)
    set_probabilities(s, [[0.1, 0.9], [0.05, 0.95]])
    arch = get_best_arch(s, 0.3)
    assert current_latency(s.get_latency_container(), arch) <= 0.3 and arch == [0, 1]
    s = latency_space_factory([2, 2], latencies=[[0.0, 1000.0], [0.0, 1000.0]], constant=0.5)
    set_probabilities(s, [[0.1, 0.9], [0.1, 0.9]])
    assert sorted(get_best_arch(s, 2000.5 - 1e-6)) == [0, 1]


def test_greedy_never_returns_an_overweight_choice():
    # A weight that is not a number gets through every comparison of the walk: the final check
    # refuses the choice instead of returning it.
    with pytest.raises(RuntimeError, match="more than the capacity"):
        greedy(arrays([[1.0]]), arrays([[float("nan")]]), 1.0)


@pytest.mark.parametrize("call, error", [
    (lambda: greedy(arrays([[1, 2]]), arrays([[1, 2]]), "3"), TypeError),
    (lambda: greedy(arrays([[1, 2]]), arrays([[1, 2]])), TypeError),
    (lambda: greedy(arrays([[]]), arrays([[]]), 1.0), IndexError),
    (lambda: greedy(arrays([[1]]), arrays([[1, 2]]), 1.0), IndexError),
    (lambda: greedy(arrays([[1, 9]]), arrays([[1]]), 1.0), IndexError),  # a surplus cost is not dropped
    (lambda: greedy(arrays([[1], [1]]), arrays([[1]]), 1.0), IndexError),
    (lambda: exact(arrays([[1, 2]]), arrays([[1]]), 3.0), IndexError),
    (lambda: exact(arrays([[1, 2]]), arrays([[1, 2]]), None), TypeError),
    (lambda: exact(arrays([[1, 2]]), arrays([[1, 2]]), 3.0, execution_time_limit="1"), TypeError),
])
def test_refused_arguments(call, error):
    with pytest.raises(error):
        call()


def test_greedy_is_feasible_and_exact_is_optimal_on_random_instances():
    rng = np.random.default_rng(5)
    for trial in range(60):
        n_groups, n_items = (6, 4) if trial % 2 else (int(rng.integers(1, 5)), int(rng.integers(1, 5)))
        if trial % 3 == 0:  # small integers: ties of cost, weight and efficiency
            costs = [rng.integers(0, 4, n_items).astype(float) for _ in range(n_groups)]
            weights = [rng.integers(0, 4, n_items).astype(float) for _ in range(n_groups)]
        else:
            costs = [rng.normal(size=n_items) for _ in range(n_groups)]
            weights = [rng.uniform(0.1, 2.0, n_items) for _ in range(n_groups)]
        lightest = sum(float(w.min()) for w in weights)
        capacity = lightest + float(rng.uniform(0, 1.5 * n_groups))
        if trial % 4 == 0:  # a bound met exactly by some combination
            capacity = total(weights, [int(rng.integers(0, n_items)) for _ in range(n_groups)])
        best, _ = brute_force(costs, weights, capacity)
        quick = greedy(costs, weights, capacity)
        if best is None:
            assert quick is None
            continue
        assert quick is not None and total(weights, quick) <= capacity and total(costs, quick) <= best + 1e-9
        solved = exact(costs, weights, capacity)
        assert total(weights, solved) <= capacity + 1e-9
        assert total(costs, solved) == pytest.approx(best, abs=1e-7)


class StandIn:
    """A solver that records the problem and answers with a given status and solution values."""

    def __init__(self, status, values=None, sol_status=None):
        self.status, self.values, self.sol_status, self.problems = status, values or {}, sol_status, []

    def __call__(self, name, **options):
        assert name == "PULP_CBC_CMD" and options == {"msg": False, "timeLimit": 2.5, "logPath": None}
        return self

    def actualSolve(self, problem):
        self.problems.append(problem)
        for variable in problem.variables():
            variable.varValue = self.values.get(variable.name, 0.0)
        if self.sol_status is not None:
            problem.sol_status = self.sol_status
        return self.status


def test_the_written_problem_carries_the_names(monkeypatch, tmp_path):
    stand_in = StandIn(pulp.LpStatusNotSolved)
    monkeypatch.setattr(pulp, "getSolver", stand_in)
    assert exact(arrays([[1, 2, 3], [4]]), arrays([[1, 1, 1], [1]]), 5, execution_time_limit=2.5) is None
    (problem,) = stand_in.problems
    assert problem.name == "multiple_choice_knapsack" and problem.sense == pulp.LpMaximize
    path = tmp_path / "knapsack.lp"
    problem.writeLP(str(path))
    text = path.read_text()
    for name in ("knapsack_objective", "knapsack_weight_constraint", "knapsack_group_0_item_constraint",
                 "knapsack_group_1_item_constraint", "group_0_item_0", "group_0_item_2", "group_1_item_0"):
        assert name in text
    assert all((v.cat, v.lowBound, v.upBound) == (pulp.LpInteger, 0, 1) for v in problem.variables())  # binary


@pytest.mark.parametrize("values, sol_status, expected", [
    ({"group_0_item_1": 1.0, "group_1_item_0": 1.0}, None, [1, 0]),
    ({"group_0_item_1": 0.9999999, "group_0_item_0": 1e-9, "group_1_item_0": 1}, None, [1, 0]),
    ({"group_0_item_1": 1.0}, None, RuntimeError),                                  # group 1 chose nothing
    ({"group_0_item_0": 1.0, "group_0_item_1": 1.0, "group_1_item_0": 1.0}, None, RuntimeError),
    ({"group_0_item_1": 1.0, "group_1_item_0": 1.0}, pulp.LpSolutionIntegerFeasible, None),  # stopped on time
])
def test_the_solution_is_read_robustly(monkeypatch, values, sol_status, expected):
    monkeypatch.setattr(pulp, "getSolver", StandIn(pulp.LpStatusOptimal, values, sol_status))
    call = lambda: exact(arrays([[1, 2], [4]]), arrays([[1, 1], [1]]), 5, 2.5)
    if expected is RuntimeError:
        with pytest.raises(RuntimeError, match="instead of one"):
            call()
    else:
        assert call() == expected


def set_probabilities(space, rows):
    with torch.no_grad():
        for parameter, row in zip(space.architecture_parameters(), rows):
            parameter.copy_(torch.log(torch.tensor(row, dtype=torch.float32)))


def best_by_brute_force(space, bound):
    container = space.get_latency_container()
    probabilities = [p.numpy().astype(float) for p in space.architecture_probabilities]
    best, best_arch = -math.inf, None
    for arch in itertools.product(*(range(len(p)) for p in probabilities)):
        if current_latency(container, list(arch)) > bound:
            continue
        score = sum(math.log(max(p[i], 1e-38)) for p, i in zip(probabilities, arch))
        if score > best:
            best, best_arch = score, list(arch)
    return best, best_arch


def log_probability(space, arch):
    return sum(math.log(max(float(p[i]), 1e-38)) for p, i in zip(space.architecture_probabilities, arch))


@pytest.fixture
def space(latency_space_factory):
    s = latency_space_factory([3, 3, 2], latencies=[[1.0, 2.0, 4.0], [3.0, 1.0, 2.0], [2.0, 5.0]], constant=0.5)
    set_probabilities(s, [[0.2, 0.3, 0.5], [0.6, 0.1, 0.3], [0.25, 0.75]])
    return s


@pytest.mark.parametrize("bound", [4.5, 5.5, 6.5, 7.0, 8.5, 100.0])
def test_constrained_topchooser_meets_the_bound_at_the_best_probability(space, bound):
    arch = get_best_arch(space, bound)
    best, _ = best_by_brute_force(space, bound)
    assert current_latency(space.get_latency_container(), arch) <= bound
    assert log_probability(space, arch) == pytest.approx(best, abs=1e-6)
    if bound == 100.0:
        assert arch == space.best_architecture_int == [2, 0, 1]


def test_topchooser_failures(space, latency_space_factory, monkeypatch):
    with pytest.raises(LPError, match="^multiple-choice knapsack is infeasible to solve$"):
        constrained_topchooser(space, 4.4)
    with pytest.raises(TypeError):
        constrained_topchooser(space, "5")
    with pytest.raises(TypeError):
        get_best_arch(space, execution_time_limit="10")  # converted even without a bound
    with pytest.raises(RuntimeError, match="^Expected search space with the initialized latency$"):
        constrained_topchooser(latency_space_factory([2, 2]), 10.0)
    monkeypatch.setattr(pulp, "getSolver", StandIn(pulp.LpStatusNotSolved))
    with pytest.raises(RuntimeError, match="^best architecture selection timed out$"):
        get_best_arch(space, 5.5, execution_time_limit=2.5)


def test_without_a_bound_no_solver_runs(space, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("no solver expected")

    monkeypatch.setattr(pulp, "getSolver", refuse)
    monkeypatch.setattr(type(space), "get_latency_container", refuse)
    assert get_best_arch(space) == space.best_architecture_int == [2, 0, 1]
    assert get_best_arch(space, None, 0.5) == [2, 0, 1]


def test_an_operation_of_probability_zero_gets_a_finite_cost(space):
    set_probabilities(space, [[0.0, 0.0, 1.0], [0.0, 1.0, 0.0], [1.0, 0.0]])
    assert [p.tolist() for p in space.architecture_probabilities][0] == [0.0, 0.0, 1.0]
    assert get_best_arch(space, 100.0) == [2, 1, 0]
    assert get_best_arch(space, 7.5) == [2, 1, 0]  # weighs exactly 7.5
    arch = get_best_arch(space, 5.0)  # below it: operations of probability 0 must be chosen
    assert current_latency(space.get_latency_container(), arch) <= 5.0


def test_get_best_arch_on_a_search_space_with_mmac_latencies():
    from torch import nn

    from kivo.latency import initialize_latency, max_latency, min_latency
    from kivo.models import Arbornet
    from kivo.models.operations import Choicebox, ConvBN, SearchableMobileInvertedBottleneck as MIB

    model = nn.Sequential(
        ConvBN(3, 8, 3, 2, activation="relu"),
        Choicebox([MIB(8, 8, kernel_size=3), MIB(8, 8, kernel_size=5, expand_ratio=2), ConvBN(8, 8, 1)]),
        Choicebox([ConvBN(8, 16, 3, 2), MIB(8, 16, kernel_size=3, stride=2, expand_ratio=3), ConvBN(8, 16, 1, 2)]),
        ConvBN(16, 4, 1))
    space = Arbornet(model)
    assert initialize_latency("mmac", space, (torch.randn(1, 3, 32, 32),)).latency_type == "mmac"
    set_probabilities(space, [[0.2, 0.5, 0.3], [0.3, 0.6, 0.1]])
    low, high = min_latency(space), max_latency(space)
    assert 0 < low < high
    latencies = [current_latency(space, [a, b]) for a in range(3) for b in range(3)]
    for bound in sorted(set(latencies)) + [(low + high) / 2, high + 1.0]:
        arch = get_best_arch(space, bound)
        best, _ = best_by_brute_force(space, bound)
        assert current_latency(space, arch) <= bound
        assert log_probability(space, arch) == pytest.approx(best, abs=1e-6)
    with pytest.raises(LPError):
        get_best_arch(space, low * (1 - 1e-6))
