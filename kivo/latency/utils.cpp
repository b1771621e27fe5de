// Checks on latency bounds shared by the selection and initial-distribution helpers.
#include "kivo/class_builder.hpp"
#include "kivo/numbers.hpp"

#include <cmath>

namespace {

nb::object check_latency_value(nb::handle value) {
    double v = kivo::to_double(value);
    if (!std::isfinite(v) || v < 0.0)
        kivo::raise(PyExc_ValueError, "Expected a finite non-negative latency value, got %R", value.ptr());
    return nb::none();
}

// The same arithmetic as the initial distribution uses (budget = bound - constant against the sum of
// the blocks' smallest latencies), so a bound accepted here never gives that distribution a
// probability above 1.
nb::object check_latency_is_achievable(nb::handle latency_container, nb::handle value) {
    double bound = kivo::to_double(value);
    std::vector<std::vector<double>> blocks = kivo::to_double_rows(latency_container.attr("operations_latencies"));
    double constant = kivo::to_double(latency_container.attr("constant_latency"));
    double smallest_blocks = 0.0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        if (blocks[b].empty())
            kivo::raise(PyExc_ValueError, "Search block #%zu has no operation latency", b);
        double smallest = blocks[b][0];
        for (double v : blocks[b]) smallest = v < smallest ? v : smallest;
        smallest_blocks += smallest;
    }
    if (!(bound - constant >= smallest_blocks)) {
        nb::float_ smallest_total(constant + smallest_blocks);
        kivo::raise(PyExc_ValueError,
                    "Latency %R is not achievable: the smallest latency of the search space is %R",
                    nb::float_(bound).ptr(), smallest_total.ptr());
    }
    return nb::none();
}

}  // namespace

NB_MODULE(utils, m) {
    m.doc() = "Checks on latency bounds.";
    kivo::def(m, "check_latency_value", check_latency_value, "(value: float) -> None",
              "Raises TypeError unless `value` is a real number and ValueError unless it is finite and\n"
              "non-negative.");
    kivo::def(m, "check_latency_is_achievable", check_latency_is_achievable,
              "(latency_container: Any, value: float) -> None",
              "Raises ValueError when `value` is below the constant latency of `latency_container` plus\n"
              "the smallest operation latency of every search block (no architecture meets it).");
    kivo::set_all(m, {"check_latency_value", "check_latency_is_achievable"});
}
