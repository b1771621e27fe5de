// An initial operation distribution of a search space whose expected latency meets a bound,
// written into the blocks' architecture weights through the inverse of softmax.
#include "kivo/class_builder.hpp"
#include "kivo/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using Row = std::vector<double>;
using Rows = std::vector<Row>;

// Computes starting operation probabilities for a search space under a latency bound and stores
// them as architecture weights. init_search_space_distribution ties the steps together: it checks
// the space, fetches its latency container, lets initial_distribution build a blocks-by-operations
// matrix, and passes that to apply_probability_distribution, which turns rows into logits and
// writes them. The two halves can also be called alone, so they repeat the checks they depend on.
// The handles below are filled by the module init and shared by all the functions.
nb::handle numpy, Arbornet, check_latency_value, check_latency_is_achievable, check_even_blocks;

// Probabilities are clamped to [MIN_PROBABILITY, 1] and renormalised before the logarithm, so every
// written weight is finite (an operation of probability 0 has no finite logit).
constexpr double MIN_PROBABILITY = 1e-6;

nb::object matrix(const Rows &rows) {
    nb::list out;
    for (const Row &row : rows) {
        nb::list items;
        for (double v : row) items.append(nb::float_(v));
        out.append(items);
    }
    return numpy.attr("array")(out, "dtype"_a = numpy.attr("float64"));
}

nb::object initial_distribution(nb::handle latency_container, nb::handle max_latency_value) {
    // The bound becomes a plain double once, so the two validators and the arithmetic below work
    // with the same number.
    double bound = kivo::to_double(max_latency_value);
    nb::float_ bound_value(bound);
    check_latency_value(bound_value);
    check_latency_is_achievable(latency_container, bound_value);
    double constant = kivo::to_double(latency_container.attr("constant_latency"));
    Rows latencies = kivo::to_double_rows(latency_container.attr("operations_latencies"));
    if (latencies.empty() || latencies[0].empty())
        kivo::raise(PyExc_ValueError, "Expected a latency container with at least one search block and operation");
    size_t n_ops = latencies[0].size();
    // The formulas below use one operation count for all blocks, so rows of unequal length are
    // refused.
    for (size_t b = 1; b < latencies.size(); ++b)
        if (latencies[b].size() != n_ops)
            kivo::raise(PyExc_ValueError,
                        "Expected every search block to have %zu operation latencies, block #%zu has %zu", n_ops, b,
                        latencies[b].size());

    // The constant latency is paid whatever is chosen; what remains is for the blocks.
    double budget = bound - constant;
    double mean_latency = 0.0, min_arch_latency = 0.0, total = 0.0;
    std::vector<size_t> fastest(latencies.size());
    for (size_t b = 0; b < latencies.size(); ++b) {
        const Row &row = latencies[b];
        double sum = 0.0;
        for (double v : row) sum += v;
        // Under a uniform choice a block's expected latency is the mean of its row, and blocks add
        // up.
        mean_latency += sum / static_cast<double>(n_ops);
        // min_element returns the first minimum, so of equally fast operations the one with the
        // lowest index gets the raised probability.
        fastest[b] = static_cast<size_t>(std::min_element(row.begin(), row.end()) - row.begin());
        min_arch_latency += row[fastest[b]];
        total += sum;
    }
    // Every architecture has the same latency when no block has a slower operation: uniform too.
    double other_latency = n_ops > 1 ? (total - min_arch_latency) / static_cast<double>(n_ops - 1) : min_arch_latency;
    // Uniform is kept when it fits the budget. The second test keeps the divisor of p_min above
    // zero; it also catches blocks with a single operation, so n_ops - 1 is at least 1 further
    // down.
    if (mean_latency <= budget || !(other_latency > min_arch_latency))
        return matrix(Rows(latencies.size(), Row(n_ops, 1.0 / static_cast<double>(n_ops))));

    // The achievability check compares the same budget with the same sum, so p_min <= 1 but for
    // the last rounding of the division.
    double p_min = std::min(1.0, (other_latency - budget) / (other_latency - min_arch_latency));
    double p_other = (1.0 - p_min) / static_cast<double>(n_ops - 1);
    Rows p(latencies.size(), Row(n_ops, p_other));
    // One p_min and n_ops - 1 times p_other make each row sum to 1.
    for (size_t b = 0; b < latencies.size(); ++b) p[b][fastest[b]] = p_min;
    return matrix(p);
}

// Softmax ignores a constant added to all its inputs, so the logarithms are logits already and
// subtracting the mean picks the zero-mean set. The row {0.8, 0.2} gives about {0.693, -0.693}.
// There is no floor here, unlike in finite_logits, so the entries have to be above 0.
nb::object invert_softmax(nb::handle p, nb::handle axis) {
    nb::object log_p = numpy.attr("log")(p);
    // keepdims leaves the averaged axis in place with length 1, so the means broadcast against
    // `log_p`.
    return log_p - numpy.attr("mean")(log_p, "axis"_a = axis, "keepdims"_a = true);
}

// Compares through Python, as `a` may be a NumPy scalar of any dtype. An exception raised by the
// comparison is passed on and not read as false.
bool compares(nb::handle a, long b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), nb::int_(b).ptr(), op);
    if (!r) kivo::raise_current();
    return kivo::truthy(nb::steal(r));
}

nb::object check_probability_matrix(nb::handle p) {
    if (!kivo::is_instance(p, numpy.attr("ndarray")))
        kivo::raise(PyExc_TypeError, "Expected probabilities to be numpy.ndarray");
    nb::tuple shape = kivo::as_tuple(p.attr("shape"));
    // The rank is tested first, so shape[1] is not read from a 1-D array. Empty dimensions are
    // refused here because NumPy's min and max raise an error of their own on an empty array.
    if (nb::len(shape) != 2 || nb::cast<Py_ssize_t>(shape[0]) == 0 || nb::cast<Py_ssize_t>(shape[1]) == 0)
        kivo::raise(PyExc_ValueError, "Probabilities should be a 2-D array with at least one row and column");
    // NaN gets past this test, as comparisons with it are false, but makes its row sum NaN, which
    // allclose does not accept.
    if (compares(p.attr("min")(), 0, Py_LT) || compares(p.attr("max")(), 1, Py_GT))
        kivo::raise(PyExc_ValueError, "Probability values should be in range [0, 1]");
    nb::object sums = p.attr("sum")("axis"_a = 1);
    // With rtol at 0 the tolerance is purely absolute: a row sum of 1.000005 passes and 1.00002
    // does not.
    if (!kivo::truthy(numpy.attr("allclose")(sums, 1.0, "rtol"_a = 0, "atol"_a = 1e-05)))
        kivo::raise(PyExc_ValueError, "Probability values within each row should add up to 1");
    return nb::none();
}

void check_arbornet(nb::handle search_space) {
    if (!kivo::is_instance(search_space, Arbornet))
        kivo::raise(PyExc_TypeError, "Expected search space to be an instance of Arbornet");
}

// Zero-mean logits of a row after clamping it to [MIN_PROBABILITY, 1] and renormalising.
Row finite_logits(Row row) {
    double sum = 0.0;
    for (double &v : row) {
        // The floor bounds the spread of the logits: {1, 0} becomes {1, 1e-6}, and its logits end
        // near 6.9 and -6.9. Dividing by `sum` below makes the clamped row add up to 1 again.
        v = std::clamp(v, MIN_PROBABILITY, 1.0);
        sum += v;
    }
    double mean = 0.0;
    for (double &v : row) {
        v = std::log(v / sum);
        mean += v;
    }
    mean /= static_cast<double>(row.size());
    for (double &v : row) v -= mean;
    return row;
}

// Works in three passes over the blocks: compare sizes, build tensors, write. An error in the
// first two leaves the search space unchanged, so keep new checks ahead of the last loop.
nb::object apply_probability_distribution(nb::handle search_space, nb::handle probabilities) {
    check_arbornet(search_space);
    check_even_blocks(search_space);
    check_probability_matrix(probabilities);
    nb::list parameters = kivo::as_list(search_space.attr("architecture_parameters")());
    Py_ssize_t n_params = PyList_GET_SIZE(parameters.ptr());
    Py_ssize_t n_rows = nb::cast<Py_ssize_t>(kivo::as_tuple(probabilities.attr("shape"))[0]);
    // Rows and parameters are paired by position, so their counts have to agree before either is
    // indexed.
    if (n_params != n_rows)
        kivo::raise(PyExc_ValueError,
                    "Number of blocks in the search space is not equal to the number of probability vectors in "
                    "theprobability array (%zd != %zd)",
                    n_params, n_rows);
    Rows rows = kivo::to_double_rows(probabilities);
    // `rows` is indexed without bounds checks from here on, so its length is confirmed against the
    // declared shape.
    if (static_cast<Py_ssize_t>(rows.size()) != n_rows)
        kivo::raise(PyExc_ValueError, "Expected %zd probability rows, iterating the array gave %zu", n_rows, rows.size());
    for (Py_ssize_t i = 0; i < n_params; ++i) {
        // The length of a parameter's first dimension is its number of operations.
        Py_ssize_t expected = nb::cast<Py_ssize_t>(kivo::seq_item(parameters, i).attr("size")(0));
        Py_ssize_t got = static_cast<Py_ssize_t>(rows[static_cast<size_t>(i)].size());
        if (expected != got)
            kivo::raise(PyExc_ValueError,
                        "Probability vector size mismatch for block #%zd (expected length %zd, but got %zd)", i,
                        expected, got);
    }
    // Every new weight tensor is made before the first is written, so a failed conversion changes
    // no block.
    std::vector<nb::object> values;
    nb::handle torch = kivo::torch();
    for (Py_ssize_t i = 0; i < n_params; ++i) {
        nb::object alpha = kivo::seq_item(parameters, i);
        nb::list logits;
        for (double v : finite_logits(rows[static_cast<size_t>(i)])) logits.append(nb::float_(v));
        // Built in float64 and then converted to the parameter's own dtype and device, so the new
        // data can stand in for the old.
        values.push_back(torch.attr("tensor")(logits, "dtype"_a = torch.attr("float64"))
                             .attr("to")("dtype"_a = alpha.attr("dtype"), "device"_a = alpha.attr("device")));
    }
    // Assigning `data` keeps the parameter objects, so an optimizer already holding them sees the
    // new values, and autograd records nothing.
    for (Py_ssize_t i = 0; i < n_params; ++i)
        nb::setattr(kivo::seq_item(parameters, i), "data", values[static_cast<size_t>(i)]);
    return nb::none();
}

nb::object init_search_space_distribution(nb::handle search_space, nb::handle max_latency_value) {
    nb::float_ bound(kivo::to_double(max_latency_value));
    check_arbornet(search_space);
    // Tested before the container is requested, so a space without latency gets this message
    // first.
    if (search_space.attr("latency_type").is_none())
        kivo::raise(PyExc_RuntimeError, "Expected search space with the initialized latency");
    check_even_blocks(search_space);
    check_latency_value(bound);
    nb::object container = search_space.attr("get_latency_container")();
    // initial_distribution makes this check again, because it is also callable with a container of
    // its own.
    check_latency_is_achievable(container, bound);
    nb::object probabilities = initial_distribution(container, bound);
    return apply_probability_distribution(search_space, probabilities);
}

}  // namespace

NB_MODULE(arborseed, m) {
    m.doc() = "Initial operation distribution of a search space under a latency bound.";
    numpy = kivo::import_cached("numpy");
    // An nb::handle does not own what it points to, so objects fetched through attr go through
    // kivo::keep before being stored in a global.
    Arbornet = kivo::keep(kivo::import_cached("kivo.models").attr("Arbornet"));
    nb::handle latency_utils = kivo::import_cached("kivo.latency.utils");
    check_latency_value = kivo::keep(latency_utils.attr("check_latency_value"));
    check_latency_is_achievable = kivo::keep(latency_utils.attr("check_latency_is_achievable"));
    check_even_blocks = kivo::keep(kivo::import_cached("kivo.core.utils").attr("check_search_space_is_with_even_blocks"));
    m.attr("np") = numpy;
    m.attr("Arbornet") = Arbornet;
    m.attr("Arborlagbox") = kivo::import_cached("kivo.latency").attr("Arborlagbox");

    kivo::def(m, "create_search_space_initial_probability_distribution_with_maximal_min_probability",
              initial_distribution, "(latency_container: Arborlagbox, max_latency_value: float) -> np.ndarray",
              "Blocks x operations probabilities whose expected latency meets `max_latency_value`: uniform\n"
              "when that meets it, otherwise one fastest operation per block raised to p_min and the others\n"
              "lowered to one equal p_other, so the expected latency equals the bound.");
    kivo::def(m, "invert_softmax", invert_softmax, "(p: np.ndarray, axis: Optional[int] = None) -> np.ndarray",
              "Zero-mean logits of `p` along `axis` (over the whole array for None): softmax gives `p` back.");
    kivo::def(m, "apply_probability_distribution", apply_probability_distribution,
              "(search_space: Arbornet, probabilities: np.ndarray) -> None",
              "Replaces the data of every block's architecture weights by the logits of its row.\n\n"
              "Rows are clamped to [1e-6, 1] and renormalised first, so every weight is finite; each\n"
              "block's softmax then reproduces its row up to that floor.");
    kivo::def(m, "init_search_space_distribution", init_search_space_distribution,
              "(search_space: Arbornet, max_latency_value: float) -> None",
              "Builds the initial distribution from the search space's latency container and applies it.");
    // Callable from Python, but left out of the set_all list below.
    kivo::def(m, "_check_is_valid_probability_matrix", check_probability_matrix, "(p: np.ndarray) -> None",
              "Raises unless `p` is a 2-D NumPy array of values in [0, 1] whose rows sum to 1 (within 1e-05).");
    kivo::set_all(m, {"create_search_space_initial_probability_distribution_with_maximal_min_probability",
                      "invert_softmax", "apply_probability_distribution", "init_search_space_distribution"});
}
