// Best architecture under a latency bound as a multiple-choice knapsack (one group per search
// block, one item per operation): exact through PuLP and CBC, or greedy over each group's
// LP-extreme items.
#include "kivo/class_builder.hpp"
#include "kivo/numbers.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace {

using Row = std::vector<double>;
using Rows = std::vector<Row>;
using Index = std::vector<int64_t>;

// Picks one operation per search block so that the total value is largest within a weight limit.
// The exact path builds a binary program, solves it with CBC and adds up the weights again itself,
// cutting off a choice that is too heavy and solving anew. The greedy path prunes each group to a
// chain of worthwhile items and buys upgrades along the chains. get_best_arch enters the exact
// path with log-probabilities as values and latencies as weights. What the code calls costs is
// maximised throughout. The module init fills the shared handles.
nb::handle numpy, pulp, ConvexHull, QhullError, LPError, Arbornet;

// Probabilities below this are taken as this before the logarithm, so an operation of probability
// 0 gets a finite (very low) cost instead of -inf, which the solvers cannot handle.
constexpr double MIN_PROBABILITY = std::numeric_limits<float>::min();

nb::object int64_array(const Index &values) {
    nb::list items;
    for (int64_t v : values) items.append(nb::int_(v));
    return numpy.attr("array")(items, "dtype"_a = numpy.attr("int64"));
}

// A Python list and not one array, since the groups can differ in length.
nb::object index_arrays(const std::vector<Index> &groups) {
    nb::list out;
    for (const Index &g : groups) out.append(int64_array(g));
    return out;
}

// ---- dominance pruning and LP-extreme items ----

// Position 0 and every position whose value beats all before it (a running maximum that rises;
// NaN propagates as numpy's maximum does, and nothing after it rises).
Index extreme_items(const Row &values) {
    Index kept;
    if (values.empty()) return kept;
    kept.push_back(0);
    double running = values[0];
    for (size_t k = 1; k < values.size(); ++k) {
        // NaN is handled by hand because std::max(running, NaN) returns `running` and would step
        // over it.
        double next = (std::isnan(running) || std::isnan(values[k])) ? std::nan("") : std::max(running, values[k]);
        // The test is strict, so ties are dropped: {3, 1, 5, 5, 7} keeps positions 0, 2 and 4.
        if (next > running) kept.push_back(static_cast<int64_t>(k));
        running = next;
    }
    return kept;
}

Index all_positions(size_t n) {
    Index out(n);
    std::iota(out.begin(), out.end(), int64_t{0});
    return out;
}

// Corners of the rising part of the upper hull boundary of the (weight, value) points, in ascending
// weight; all positions when the points span no area.
Index lp_extreme_items(const Row &values, const Row &weights, size_t group) {
    size_t n = values.size();
    // Two points span no area, and Qhull needs at least three in the plane.
    if (n <= 2) return all_positions(n);
    if (weights.size() != n)
        kivo::raise(PyExc_ValueError, "Expected as many weights as values in group %zu (%zu != %zu)", group,
                    weights.size(), n);
    nb::list points;
    for (size_t k = 0; k < n; ++k) {
        nb::list point;
        // Weight is the x coordinate and value the y coordinate; the direction of the walk further
        // down relies on this.
        point.append(nb::float_(weights[k]));
        point.append(nb::float_(values[k]));
        points.append(point);
    }
    Index hull;
    try {
        nb::object vertices = ConvexHull(numpy.attr("array")(points, "dtype"_a = numpy.attr("float64"))).attr("vertices");
        for (nb::handle v : kivo::as_list(vertices)) {
            int64_t vertex = nb::cast<int64_t>(v);
            // Vertices are used as unchecked indexes into `weights` and `values` below, so their
            // range is checked here.
            if (vertex < 0 || static_cast<size_t>(vertex) >= n)
                kivo::raise(PyExc_IndexError, "Convex hull vertex %lld is not a point of group %zu",
                            static_cast<long long>(vertex), group);
            hull.push_back(vertex);
        }
    } catch (nb::python_error &e) {
        // Qhull raises this error for flat input such as collinear points, where keeping every
        // position is the answer. Other Python errors pass through.
        if (!e.matches(QhullError)) throw;
        return all_positions(n);
    }
    // An empty hull would also make seq.size() - 1 wrap around.
    if (hull.empty()) return all_positions(n);
    // Clockwise, three times over, so the run of rising edges lies whole in the sequence.
    std::reverse(hull.begin(), hull.end());
    Index seq;
    for (int copy = 0; copy < 3; ++copy) seq.insert(seq.end(), hull.begin(), hull.end());
    size_t edges = seq.size() - 1;
    // Both coordinates have to grow. The lower boundary runs back towards smaller weight in this
    // direction, so its edges do not count, nor does the falling part of the upper one.
    auto rising = [&](size_t j) {
        size_t a = static_cast<size_t>(seq[j]), b = static_cast<size_t>(seq[j + 1]);
        return weights[b] - weights[a] > 0.0 && values[b] - values[a] > 0.0;
    };
    auto first = [&](size_t from, bool want) {
        for (size_t j = from; j < edges; ++j)
            if (rising(j) == want) return j;
        // With no match the search stays where it began, which keeps the range built below from
        // being empty.
        return from;
    };
    // Skips a run that the start of the sequence may have cut in half, then takes the next whole
    // one. For the (weight, value) points (0,0), (1,3), (2,4), (3,1) and a clockwise hull {1, 2,
    // 3, 0}, edge 0 rises, edge 1 does not, the next rise is at edge 3 and it ends at edge 5.
    // Entries 3 to 5 of the sequence are 0, 1, 2.
    size_t first_false = first(0, false);
    size_t first_true = first(first_false, true);
    size_t second_false = first(first_true, false);
    // The extra 1 takes in the far end of the last rising edge, since the searches count edges and
    // not vertices.
    return Index(seq.begin() + static_cast<std::ptrdiff_t>(first_true),
                 seq.begin() + static_cast<std::ptrdiff_t>(second_false) + 1);
}

Row take(const Row &row, const Index &positions) {
    Row out;
    out.reserve(positions.size());
    for (int64_t p : positions) out.push_back(row[static_cast<size_t>(p)]);
    return out;
}

// Expects each group's values already in ascending weight order, because a later position survives
// by beating the earlier ones. chain_of sorts before it calls extreme_items.
nb::object find_extreme_items(nb::handle p) {
    std::vector<Index> out;
    for (const Row &values : kivo::to_double_rows(p)) out.push_back(extreme_items(values));
    return index_arrays(out);
}

nb::object find_lp_extreme_items(nb::handle p, nb::handle w) {
    Rows values = kivo::to_double_rows(p), weights = kivo::to_double_rows(w);
    std::vector<Index> out;
    // Groups are paired by position, and those beyond the shorter argument are left out.
    for (size_t g = 0; g < std::min(values.size(), weights.size()); ++g)
        out.push_back(lp_extreme_items(values[g], weights[g], g));
    return index_arrays(out);
}

// ---- greedy solver ----

struct Chain {
    // The two rows and `caller_index` run in parallel, one entry per item that survived the
    // pruning. Position 0 is where the greedy walk starts.
    Row weights, costs;
    Index caller_index;  // chain position -> the caller's item index
};

Chain chain_of(const Row &costs, const Row &weights, size_t group) {
    // Surplus costs would be dropped without a word, and too few leave items without a cost.
    if (costs.size() != weights.size())
        kivo::raise(PyExc_IndexError, "Knapsack group %zu has %zu costs and %zu weights: one of each per item", group,
                    costs.size(), weights.size());
    // Sorts positions instead of the items, so the caller's numbering can be recovered at the end.
    Index order = all_positions(weights.size());
    // Ascending weight, NaN last (a strict weak order either way).
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        double x = weights[static_cast<size_t>(a)], y = weights[static_cast<size_t>(b)];
        return !std::isnan(x) && (std::isnan(y) || x < y);
    });
    // The greedy walk starts at position 0 of every chain, so a chain needs at least one item.
    if (order.empty()) kivo::raise(PyExc_IndexError, "Knapsack group %zu has no item", group);
    Row w_sorted = take(weights, order), p_sorted;
    for (int64_t k : order) p_sorted.push_back(costs[static_cast<size_t>(k)]);
    // An item at least as heavy as an earlier one but no better in cost is dropped here.
    Index extreme = extreme_items(p_sorted);
    Row w_extreme = take(w_sorted, extreme), p_extreme = take(p_sorted, extreme);
    Index lp = lp_extreme_items(p_extreme, w_extreme, group);
    Chain chain{take(w_extreme, lp), take(p_extreme, lp), {}};
    // Maps back through three steps: chain position, position after dominance pruning, position
    // after sorting. Weights {5, 1, 3} with costs {9, 2, 1} sort to order {1, 2, 0}; pruning keeps
    // sorted positions 0 and 2, and `caller_index` becomes {1, 0}.
    for (int64_t c : lp) chain.caller_index.push_back(order[static_cast<size_t>(extreme[static_cast<size_t>(c)])]);
    return chain;
}

// The move of one group from chain position `position - 1` to `position`. `efficiency` is the cost
// gained per unit of weight added.
struct Upgrade {
    size_t group, position;
    double efficiency;
};

// Summed afresh in group order on each call instead of being updated step by step, so the same
// choice gives the same rounded total in the walk and in the final check.
double chosen_weight(const std::vector<Chain> &chains, const std::vector<size_t> &positions) {
    double total = 0.0;
    for (size_t g = 0; g < chains.size(); ++g) total += chains[g].weights[positions[g]];
    return total;
}

nb::object solve_greedy(nb::handle costs_arg, nb::handle weights_arg, nb::handle max_weight_arg) {
    double max_weight = kivo::to_double(max_weight_arg);
    Rows costs = kivo::to_double_rows(costs_arg);
    nb::list weight_groups = kivo::as_list(weights_arg);
    std::vector<Chain> chains;
    for (size_t g = 0; g < costs.size(); ++g) {
        // Missing weight groups are an error, while groups beyond the number of costs are not
        // read.
        if (static_cast<Py_ssize_t>(g) >= PyList_GET_SIZE(weight_groups.ptr()))
            kivo::raise(PyExc_IndexError, "Knapsack weights have fewer groups than costs");
        Row weights = kivo::to_doubles(PyList_GET_ITEM(weight_groups.ptr(), static_cast<Py_ssize_t>(g)));
        chains.push_back(chain_of(costs[g], weights, g));
    }

    // Along hull corners the gain per weight falls, so a group's upgrades come out of the sort in
    // chain order. Two surviving items of equal weight divide by zero, which gives +inf, and that
    // free upgrade is tried first. For chains with weights {1, 2, 4} and {1, 3} and costs {0, 3,
    // 5} and {0, 4}, the efficiencies are 3 and 1, and 2. At capacity 5 the total goes from 2 to 3
    // to 5, and the last upgrade, at 7, ends the walk.
    std::vector<Upgrade> upgrades;
    for (size_t g = 0; g < chains.size(); ++g)
        for (size_t j = 1; j < chains[g].weights.size(); ++j)
            upgrades.push_back({g, j, (chains[g].costs[j] - chains[g].costs[j - 1]) /
                                          (chains[g].weights[j] - chains[g].weights[j - 1])});
    // Descending efficiency; equal efficiencies stay in group and chain order, so the upgrades of a
    // collinear chain are bought one after the other.
    std::stable_sort(upgrades.begin(), upgrades.end(), [](const Upgrade &a, const Upgrade &b) {
        return !std::isnan(a.efficiency) && (std::isnan(b.efficiency) || a.efficiency > b.efficiency);
    });

    std::vector<size_t> positions(chains.size(), 0);
    // The starting choice is the lightest one, so if it does not fit, no choice does. A NaN total
    // gets past this comparison and ends in the RuntimeError below.
    if (max_weight - chosen_weight(chains, positions) < 0.0) return nb::none();
    // Each step checks the weight of the whole choice it would make, so what fits here is what
    // the final check below accepts.
    for (const Upgrade &u : upgrades) {
        size_t previous = positions[u.group];
        positions[u.group] = u.position;
        // Written as a negation so that a NaN weight is refused as well.
        if (!(chosen_weight(chains, positions) <= max_weight)) {
            positions[u.group] = previous;
            // The walk ends at the first upgrade that does not fit, even when a less efficient one
            // further on would.
            break;
        }
    }
    double total = chosen_weight(chains, positions);
    if (!(total <= max_weight))
        kivo::raise(PyExc_RuntimeError, "Greedy knapsack choice weighs %R, more than the capacity %R",
                    nb::float_(total).ptr(), nb::float_(max_weight).ptr());
    nb::list result;
    for (size_t g = 0; g < chains.size(); ++g) result.append(nb::int_(chains[g].caller_index[positions[g]]));
    return result;
}

// ---- exact solver ----

nb::object affine(const std::vector<nb::object> &variables, const Row &coefficients) {
    nb::list terms;
    for (size_t k = 0; k < variables.size(); ++k) {
        nb::object pair = nb::make_tuple(variables[k], nb::float_(coefficients[k]));
        terms.append(pair);
    }
    return pulp.attr("LpAffineExpression")(terms);
}

// Returns the comparison's result as an object: PuLP overloads <= and == to build a constraint, so
// it must not be turned into a bool.
nb::object compare(nb::handle a, nb::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

long as_long(nb::handle value) {
    long v = PyLong_AsLong(value.ptr());
    // -1 is a legitimate value too, so it counts as a failure only with an exception pending.
    if (v == -1 && PyErr_Occurred()) kivo::raise_current();
    return v;
}

// Reads the chosen item of every group: exactly one variable above 0.5, never a short answer.
std::vector<size_t> read_solution(const std::vector<std::vector<nb::object>> &choices) {
    std::vector<size_t> result;
    for (size_t g = 0; g < choices.size(); ++g) {
        Py_ssize_t chosen = -1, count = 0;
        double best = 0.5;
        for (size_t j = 0; j < choices[g].size(); ++j) {
            nb::object value = choices[g][j].attr("varValue");
            // A variable the solver gave no value counts as not chosen.
            if (value.is_none()) continue;
            double v = kivo::to_double(value);
            // Solvers report binaries as floats, so a chosen item may read 0.9999999 and an
            // unchosen one 1e-9.
            if (v > 0.5) {
                ++count;
                if (v > best || chosen < 0) best = v, chosen = static_cast<Py_ssize_t>(j);
            }
        }
        // Also guarantees that `chosen` is no longer -1 before it is cast to an unsigned index.
        if (count != 1)
            kivo::raise(PyExc_RuntimeError,
                        "Multiple-choice knapsack solution chooses %zd items in group %zu instead of one", count, g);
        result.push_back(static_cast<size_t>(chosen));
    }
    return result;
}

// The weight of a choice summed as a latency is: a left fold from `start`.
double fold_weight(const Rows &weights, const std::vector<size_t> &choice, double start) {
    double total = start;
    for (size_t g = 0; g < choice.size(); ++g) total += weights[g][choice[g]];
    return total;
}

// CBC accepts a solution within its feasibility tolerance, which grows with the weights (a capacity
// of 2000 - 1e-5 is "met" by 1000 + 1000), so a choice over the capacity is cut off and the problem
// solved again within what is left of the time limit. Only that one choice is cut each time, so a
// true optimum is never lost.
constexpr int MAX_RESOLVES = 50;

// `max_weight` is the limit given to the solver, while `fold_start` and `fold_limit` define the
// stricter check made on its answer. `weights` has to have the shape of `costs`. Returns the item
// indexes, an empty list for no groups, or None without a proven optimum.
nb::object solve_exact(const Rows &costs, const Rows &weights, double max_weight, double time_limit,
                       double fold_start, double fold_limit) {
    if (costs.empty()) {
        // Nothing to choose: the empty choice weighs 0.
        if (max_weight < 0.0) kivo::raise(LPError.ptr(), "multiple-choice knapsack is infeasible to solve");
        return nb::list();
    }
    nb::object problem = pulp.attr("LpProblem")("multiple_choice_knapsack", pulp.attr("LpMaximize"));
    std::vector<std::vector<nb::object>> choices(costs.size());
    nb::handle variable = pulp.attr("LpVariable"), binary = pulp.attr("LpBinary");
    // One binary variable per item, 1 meaning chosen. The names carry group and item number, which
    // keeps them distinct within the problem.
    for (size_t g = 0; g < costs.size(); ++g)
        for (size_t j = 0; j < costs[g].size(); ++j)
            choices[g].push_back(variable(nb::str("group_{}_item_{}").format(g, j), "cat"_a = binary));

    // Flattened in one pass, so that variable k, its cost and its weight share an index when
    // affine pairs them.
    std::vector<nb::object> all;
    Row all_costs, all_weights;
    for (size_t g = 0; g < costs.size(); ++g)
        for (size_t j = 0; j < costs[g].size(); ++j) {
            all.push_back(choices[g][j]);
            all_costs.push_back(costs[g][j]);
            all_weights.push_back(weights[g][j]);
        }
    nb::object objective = affine(all, all_costs);
    nb::setattr(problem, "objective", objective);
    nb::setattr(objective, "name", nb::str("knapsack_objective"));
    problem.attr("addConstraint")(compare(affine(all, all_weights), nb::float_(max_weight), Py_LE),
                                  "name"_a = "knapsack_weight_constraint");
    // The variables of a group have to add up to 1, which forces one item per group.
    for (size_t g = 0; g < costs.size(); ++g)
        problem.attr("addConstraint")(compare(affine(choices[g], Row(choices[g].size(), 1.0)), nb::int_(1), Py_EQ),
                                      "name"_a = nb::str("knapsack_group_{}_item_constraint").format(g));

    // The clock starts after the model is built, so the time limit covers solving and not
    // building.
    auto started = std::chrono::steady_clock::now();
    for (int attempt = 0;; ++attempt) {
        double left = time_limit;
        if (attempt > 0) {
            // Later attempts get what is left: with a limit of 10 seconds and 4 used, the next
            // solve may take 6.
            left -= std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (left <= 0.0) return nb::none();
        }
        // The solver is fixed; only its time limit comes from the caller.
        nb::object solver = pulp.attr("getSolver")("PULP_CBC_CMD", "msg"_a = false, "timeLimit"_a = left,
                                                   "logPath"_a = nb::none());
        long status = as_long(problem.attr("solve")(solver));
        // This can also be reached after cuts, when no remaining choice satisfies the constraints.
        if (status == as_long(pulp.attr("LpStatusInfeasible")))
            kivo::raise(LPError.ptr(), "multiple-choice knapsack is infeasible to solve");
        if (status == as_long(pulp.attr("LpStatusUnbounded")))
            kivo::raise(LPError.ptr(), "multiple-choice knapsack is unbounded");
        // Any other status gives no answer to rely on and is reported as None.
        if (status != as_long(pulp.attr("LpStatusOptimal"))) return nb::none();
        // CBC stopped by its time limit with a solution is reported as optimal with an only
        // feasible solution: not a proven optimum.
        nb::object solution_status = nb::getattr(problem, "sol_status", nb::none());
        if (!solution_status.is_none() &&
            as_long(solution_status) == as_long(pulp.attr("LpSolutionIntegerFeasible")))
            return nb::none();
        std::vector<size_t> choice = read_solution(choices);
        // Adds the weights up again in plain doubles, so an overrun hidden by the solver's
        // tolerance shows here.
        if (fold_weight(weights, choice, fold_start) <= fold_limit) {
            nb::list result;
            for (size_t c : choice) result.append(nb::int_(c));
            return result;
        }
        // `attempt` counts from 0, so the solver runs at most 50 times.
        if (attempt + 1 >= MAX_RESOLVES)
            kivo::raise(PyExc_RuntimeError,
                        "Multiple-choice knapsack: the solver kept returning choices over the capacity");
        std::vector<nb::object> chosen;
        for (size_t g = 0; g < choice.size(); ++g) chosen.push_back(choices[g][choice[g]]);
        // With three groups the cut says that at most two of these three variables may be 1
        // together. The rejected choice has all three at 1 and is excluded; any other choice
        // differs in at least one group and still satisfies it.
        problem.attr("addConstraint")(compare(affine(chosen, Row(chosen.size(), 1.0)),
                                              nb::int_(static_cast<long>(chosen.size()) - 1), Py_LE),
                                      "name"_a = nb::str("knapsack_overweight_cut_{}").format(attempt));
    }
}

// Costs and weights shaped by the costs: only the first len(costs) weight groups and, of each, the
// first len(costs[g]) entries are read.
Rows weights_like(const Rows &costs, nb::handle weights_arg) {
    nb::list groups = kivo::as_list(weights_arg);
    Rows weights;
    // The result has the shape of `costs`, which lets solve_exact and fold_weight index it without
    // further checks.
    for (size_t g = 0; g < costs.size(); ++g) {
        nb::object group = kivo::seq_item(groups, static_cast<Py_ssize_t>(g));
        Row row;
        for (size_t j = 0; j < costs[g].size(); ++j)
            row.push_back(kivo::to_double(kivo::seq_item(group, static_cast<Py_ssize_t>(j))));
        weights.push_back(std::move(row));
    }
    return weights;
}

nb::object solve_pulp(nb::handle costs, nb::handle weights, nb::handle max_weight, nb::handle time_limit) {
    double capacity = kivo::to_double(max_weight), limit = kivo::to_double(time_limit);
    Rows cost_rows = kivo::to_double_rows(costs);
    // A start of 0 and a limit equal to the capacity make the second check the same inequality as
    // the solver's constraint, without its tolerance.
    return solve_exact(cost_rows, weights_like(cost_rows, weights), capacity, limit, 0.0, capacity);
}

// Treats blocks as knapsack groups and operations as items. The list returned holds one operation
// index per block, in the order of `architecture_probabilities`.
nb::object constrained_topchooser(nb::handle search_space, nb::handle max_latency_value, nb::handle time_limit) {
    double bound = kivo::to_double(max_latency_value), limit = kivo::to_double(time_limit);
    nb::object container = search_space.attr("get_latency_container")();
    if (container.attr("latency_type").is_none())
        kivo::raise(PyExc_RuntimeError, "Expected search space with the initialized latency");
    nb::object latencies = container.attr("operations_latencies");
    Rows costs;
    for (nb::handle probabilities : kivo::as_list(search_space.attr("architecture_probabilities"))) {
        // Accepts whatever asarray can convert and flattens it, so a block's probabilities become
        // one plain row of doubles.
        Row row = kivo::to_doubles(numpy.attr("asarray")(probabilities, "dtype"_a = numpy.attr("float64")).attr("ravel")());
        // The sum of logarithms is the logarithm of the product, so the largest total belongs to
        // the most probable architecture. Picks of 0.5 and 0.5 (product 0.25) beat picks of 0.9
        // and 0.2 (product 0.18).
        for (double &p : row) p = std::log(std::max(p, MIN_PROBABILITY));
        costs.push_back(std::move(row));
    }
    // The solver sees the bound less this constant, while the check on its answer starts from the
    // constant and compares with the full bound. The two can differ in the last rounding, and the
    // second one decides.
    double constant = kivo::to_double(container.attr("constant_latency"));
    // The answer must meet the bound as its latency is summed: from the constant latency on.
    nb::object arch = solve_exact(costs, weights_like(costs, latencies), bound - constant, limit, constant, bound);
    // None stands for a solve without a proven optimum; it becomes an exception here, so a caller
    // gets either a list or an error.
    if (arch.is_none()) kivo::raise(PyExc_RuntimeError, "best architecture selection timed out");
    return arch;
}

nb::object get_best_arch(nb::handle search_space, nb::handle max_latency_value, nb::handle time_limit) {
    // Converted before the bound is looked at, so a malformed time limit raises even when no solve
    // follows.
    nb::float_ limit(kivo::to_double(time_limit));
    // Without a bound there is nothing to trade off, and the search space's own answer is returned
    // without using the solver.
    if (max_latency_value.is_none()) return search_space.attr("best_architecture_int");
    return constrained_topchooser(search_space, max_latency_value, limit);
}

}  // namespace

NB_MODULE(topchooser, m) {
    m.doc() = "Best architecture of a search space under a latency bound (multiple-choice knapsack).";
    numpy = kivo::import_cached("numpy");
    pulp = kivo::import_cached("pulp");
    nb::handle spatial = kivo::import_cached("scipy.spatial");
    // Stored through kivo::keep because the global nb::handle holds no reference of its own.
    ConvexHull = kivo::keep(spatial.attr("ConvexHull"));
    QhullError = kivo::keep(spatial.attr("QhullError"));
    Arbornet = kivo::keep(kivo::import_cached("kivo.models").attr("Arbornet"));
    m.attr("np") = numpy;
    m.attr("pulp") = pulp;
    for (const char *name : {"LpBinary", "LpMaximize", "LpProblem", "LpVariable"}) m.attr(name) = pulp.attr(name);
    m.attr("ConvexHull") = ConvexHull;
    m.attr("QhullError") = QhullError;
    m.attr("Arbornet") = Arbornet;

    // Derives from RuntimeError, so a caller that catches RuntimeError also catches infeasible
    // problems; to tell them from a timeout, catch LPError first.
    LPError = kivo::PyClass(m, "LPError", {nb::handle(PyExc_RuntimeError)})
                  .doc("A linear program of architecture selection that cannot be solved.")
                  .finish()
                  .release();

    // This helper and the next can be called from Python but are not in the set_all list below.
    kivo::def(m, "_find_extreme_items", find_extreme_items, "(p: List[np.ndarray]) -> List[np.ndarray]",
              "Per group, position 0 and every position whose value beats all values before it.");
    kivo::def(m, "_find_lp_extreme_items", find_lp_extreme_items,
              "(p: List[np.ndarray], w: List[np.ndarray]) -> List[np.ndarray]",
              "Per group, the corners of the rising upper boundary of the convex hull of its (weight,\n"
              "value) points, in ascending weight; every position for groups of at most two items or\n"
              "points that span no area.");
    kivo::def(m, "solve_multiple_choice_knapsack_greedy", solve_greedy,
              "(costs: List[np.ndarray], weights: List[np.ndarray], max_weight: float) -> Optional[List[int]]",
              "One item per group by a greedy walk over LP-extreme upgrades, most cost per weight first,\n"
              "until the first upgrade that does not fit.\n\n"
              "Returns None when the lightest items already weigh more than `max_weight`; never returns a\n"
              "choice heavier than `max_weight` (RuntimeError instead).");
    kivo::def(m, "solve_multiple_choice_knapsack_pulp", solve_pulp,
              "(costs: List[np.ndarray], weights: List[np.ndarray], max_weight: float, "
              "execution_time_limit: float = 10.0) -> Optional[List[int]]",
              "One item per group of largest total cost within `max_weight`, solved exactly with PuLP's\n"
              "CBC solver.\n\n"
              "Returns None when the solver ends without a proven optimum (its time limit); raises\n"
              "LPError when the problem is infeasible or unbounded.");
    kivo::def(m, "constrained_topchooser", constrained_topchooser,
              "(search_space: Arbornet, max_latency_value: float, execution_time_limit: float = 10.0) -> List[int]",
              "The most probable architecture whose latency is at most `max_latency_value`, solved\n"
              "exactly.\n\n"
              "Raises RuntimeError for a search space without initialised latency or when the solver\n"
              "times out, and LPError when no architecture meets the bound.");
    kivo::def(m, "get_best_arch", get_best_arch,
              "(search_space: Arbornet, max_latency_value: Optional[float] = None, "
              "execution_time_limit: float = 10.0) -> List[int]",
              "The search space's best architecture, or with a bound the most probable one that meets it.");
    kivo::set_all(m, {"solve_multiple_choice_knapsack_greedy", "solve_multiple_choice_knapsack_pulp",
                      "constrained_topchooser", "get_best_arch"});
}
