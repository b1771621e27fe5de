// Gates of architecture search: stateless sums over the outputs of a block's operations.
#include "kivo/class_builder.hpp"

namespace {

nb::object get_item(nb::handle container, nb::handle key) {
    PyObject *r = PyObject_GetItem(container.ptr(), key.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// The running sum starts from the integer 0 and takes each term as soon as it is made, so no
// list of outputs is kept; the weight is the left operand of its product.
struct RunningSum {
    nb::object total = nb::int_(0);

    void add(nb::handle term) {
        PyObject *r = PyNumber_Add(total.ptr(), term.ptr());
        if (!r) kivo::raise_current();
        total = nb::steal(r);
    }
};

nb::object weighted_term(nb::handle operations, nb::handle gate_input, nb::handle forward_weights, nb::handle index) {
    nb::object weight = get_item(forward_weights, index);
    nb::object output = get_item(operations, index)(gate_input);
    PyObject *r = PyNumber_Multiply(weight.ptr(), output.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

template <typename Term>
nb::object sum_over_map(nb::handle forward_map, Term &&term) {
    RunningSum sum;
    nb::object it = kivo::iterate(forward_map);
    for (nb::object index = kivo::next_item(it); index.is_valid(); index = kivo::next_item(it)) sum.add(term(index));
    return sum.total;
}

nb::object darts_gate(nb::handle operations, nb::handle gate_input, nb::handle forward_weights) {
    Py_ssize_t n = kivo::length(operations);
    RunningSum sum;
    for (Py_ssize_t i = 0; i < n; ++i) sum.add(weighted_term(operations, gate_input, forward_weights, nb::int_(i)));
    return sum.total;
}

nb::object subsample_gate(nb::handle operations, nb::handle gate_input, nb::handle forward_weights,
                          nb::handle forward_map) {
    return sum_over_map(forward_map, [&](nb::handle index) {
        return weighted_term(operations, gate_input, forward_weights, index);
    });
}

nb::object unweighted_gate(nb::handle operations, nb::handle gate_input, nb::handle forward_map) {
    return sum_over_map(forward_map, [&](nb::handle index) { return get_item(operations, index)(gate_input); });
}

}  // namespace

NB_MODULE(gates, m) {
    m.doc() = "Core NAS gates.\n\n"
              "Gates propagate the input through different subsets of a search block's operations and sum\n"
              "the outputs; the weighted ones control which weights of the sum obtain a gradient in the\n"
              "backward pass. Weights are taken by operation index, never by position in the map.";
    m.attr("torch") = kivo::torch();  // for the annotations
    m.attr("np") = kivo::import_cached("numpy");
    m.attr("nn") = kivo::nn();

    // Where operation 0's output stands among the arguments the generalised gate hands to its
    // autograd function (six arguments come before the outputs).
    m.attr("_NAS_GATE_OPERATION_OUTPUT_0_ID") = 6;
    // Stands in for a tensor among the saved gate inputs; compared by identity only.
    m.attr("_KIVO_TENSOR_VARIABLE") = kivo::builtins().attr("object")();

    kivo::def(m, "darts_gate", darts_gate,
              "(operations: Sequence[nn.Module], gate_input: torch.Tensor, forward_weights: torch.Tensor) -> torch.Tensor",
              "Gate that applies weighted sum of all operations.\n\n"
              "The sum over every operation i of forward_weights[i] * operations[i](gate_input), in index\n"
              "order (the weighting of the DARTS method); the integer 0 when there are no operations.");
    kivo::def(m, "subsample_gate", subsample_gate,
              "(operations: Sequence[nn.Module], gate_input: torch.Tensor, forward_weights: torch.Tensor, "
              "forward_map: np.ndarray) -> torch.Tensor",
              "Gate that applies weighted sum of some operations.\n\n"
              "The sum over i in forward_map, in its order, of forward_weights[i] * operations[i](gate_input);\n"
              "only the listed operations run, and the weights of the others get no gradient. The map is\n"
              "any iterable of indices (list, tuple, array); an index listed twice counts twice.");
    kivo::def(m, "unweighted_gate", unweighted_gate,
              "(operations: Sequence[nn.Module], gate_input: torch.Tensor, forward_map: np.ndarray) -> torch.Tensor",
              "Gate that applies sum of some operations.\n\n"
              "The sum over i in forward_map, in its order, of operations[i](gate_input), with no weights.");

    kivo::set_all(m, {"darts_gate", "subsample_gate", "unweighted_gate"});
}
