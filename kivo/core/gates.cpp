// Gates of architecture search: stateless sums over the outputs of a block's operations.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

#include <utility>
#include <vector>

namespace {

// The running sum starts from the integer 0 and takes each term as soon as it is made, so no
// list of outputs is kept; the weight is the left operand of its product.
struct RunningSum {
    // With nothing added this stays the Python integer 0, so an empty walk makes the caller return
    // 0 and not a tensor.
    nb::object total = nb::int_(0);

    // Rebinds total to a new object and does not add in place, so neither the earlier sum nor the
    // term is altered and autograd can still use both.
    void add(nb::handle term) {
        PyObject *r = PyNumber_Add(total.ptr(), term.ptr());
        // Null means a Python error is pending, so it has to be passed on before steal would wrap
        // the null as a result.
        if (!r) kivo::raise_current();
        total = nb::steal(r);
    }
};

nb::object multiply(nb::handle a, nb::handle b) {
    PyObject *r = PyNumber_Multiply(a.ptr(), b.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// One index picks both factors: index 2 gives forward_weights[2] * operations[2](gate_input). The
// weight is fetched first, so a failing weight lookup stops before the operation runs.
nb::object weighted_term(nb::handle operations, nb::handle gate_input, nb::handle forward_weights, nb::handle index) {
    nb::object weight = kivo::item(forward_weights, index);
    return multiply(weight, kivo::item(operations, index)(gate_input));
}

// Walks a map, handing each entry's (place in the map, index object) to `fn`.
template <typename F>
void for_each_index(nb::handle map, F &&fn) {
    // The map is consumed by one pass over a fresh iterator, so a caller that walks the same map
    // again needs something that can be iterated repeatedly, not a generator.
    nb::object it = kivo::iterate(map);
    Py_ssize_t place = 0;
    // place counts entries whatever their values are: the map [4, 1] yields (0, 4) and then (1,
    // 1). An invalid object from next_item ends the walk.
    for (nb::object index = kivo::next_item(it); index.is_valid(); index = kivo::next_item(it)) fn(place++, index);
}

// Drops the place and hands only the index to term, which is why the gates built on it look
// weights up by operation index. The map [2, 2] calls term twice and so runs that operation twice.
template <typename Term>
nb::object sum_over_map(nb::handle forward_map, Term &&term) {
    RunningSum sum;
    for_each_index(forward_map, [&](Py_ssize_t, nb::handle index) { sum.add(term(index)); });
    return sum.total;
}

// The number of operations sets the count, so weights beyond it are never read, while a missing
// weight surfaces as a failed lookup.
nb::object darts_gate(nb::handle operations, nb::handle gate_input, nb::handle forward_weights) {
    Py_ssize_t n = kivo::length(operations);
    RunningSum sum;
    for (Py_ssize_t i = 0; i < n; ++i) sum.add(weighted_term(operations, gate_input, forward_weights, nb::int_(i)));
    return sum.total;
}

// For the map [2, 0] the result is forward_weights[2] * operations[2](x) + forward_weights[0] *
// operations[0](x). The lambda can capture by reference because sum_over_map finishes calling it
// before this function returns.
nb::object subsample_gate(nb::handle operations, nb::handle gate_input, nb::handle forward_weights,
                          nb::handle forward_map) {
    return sum_over_map(forward_map, [&](nb::handle index) {
        return weighted_term(operations, gate_input, forward_weights, index);
    });
}

// Outputs are added as they come, so the map [1, 1] runs operation 1 twice and adds both results.
nb::object unweighted_gate(nb::handle operations, nb::handle gate_input, nb::handle forward_map) {
    return sum_over_map(forward_map, [&](nb::handle index) { return kivo::item(operations, index)(gate_input); });
}

// -- the generalised gate ---------------------------------------------------------------------------
// Only the forward-map operations run in the forward pass; the backward-map operations that did not
// are run once, without a graph, in the backward pass, for the backward weights' gradient alone.

constexpr Py_ssize_t OUTPUT_0 = 6;  // arguments of _NASGateImpl.apply ahead of the operation outputs

// Plain handles that own nothing; the module initialiser fills them from released references, so
// the objects stay alive and no destructor touches Python at process exit.
nb::handle NASGateImpl, tensor_marker;

// The list position an operation index names among `n` outputs, as a list of `n` would read it.
Py_ssize_t position(nb::handle index, Py_ssize_t n) {
    // Accepts whatever implements __index__, numpy integers included, and reports a value too
    // large for Py_ssize_t as an IndexError.
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
    // -1 is also a legal index, so only a pending exception tells a failed conversion from a real
    // -1.
    if (i == -1 && PyErr_Occurred()) kivo::raise_current();
    // With n = 4, -1 becomes 3, whereas -5 becomes -1 and is rejected below.
    if (i < 0) i += n;
    // Callers index a std::vector with the result, which has no bounds check of its own, so this
    // test is what keeps those accesses in range.
    if (i < 0 || i >= n) kivo::raise(PyExc_IndexError, "list index out of range");
    return i;
}

// Runs the forward operations here, outside the autograd function, and hands their outputs to
// apply as separate arguments. Torch tracks only tensors that are direct arguments, so the gate
// inputs, packed in one tuple, get their gradients through the operations' outputs and not from
// the gate itself.
nb::object nas_gate(nb::handle operations, nb::handle forward_weights, nb::handle forward_map,
                    nb::handle backward_weights, nb::handle backward_map, nb::handle gate_input) {
    nb::object inputs = kivo::as_tuple(gate_input);
    Py_ssize_t n = kivo::length(operations);
    // Slot i belongs to operation i whatever the map's order, and None marks an operation that has
    // not run. nas_backward relies on that None to decide what it still has to compute.
    std::vector<nb::object> outputs(n, nb::none());
    // Recorded under the caller's autograd and autocast settings, so the operations' graphs join
    // the outputs to their parameters and the gate inputs as usual. A listed-twice index keeps its
    // last output.
    for_each_index(forward_map, [&](Py_ssize_t, nb::handle index) {
        nb::object output = kivo::call_positional(kivo::item(operations, index), inputs);
        outputs[position(index, n)] = std::move(output);
    });
    nb::list args;
    // nas_forward reads these by fixed position and nas_backward returns its gradients in the same
    // order, so the order here is a contract between the three functions.
    for (nb::handle h : {inputs.ptr(), forward_weights.ptr(), backward_weights.ptr(), forward_map.ptr(),
                         backward_map.ptr(), operations.ptr()})
        args.append(h);
    // The None slots are passed too, so apply always receives OUTPUT_0 + n arguments and output i
    // stands at OUTPUT_0 + i.
    for (const nb::object &output : outputs) args.append(output);
    return kivo::call_positional(NASGateImpl.attr("apply"), args);
}

// Torch runs this with gradient recording off, so the sum built here carries no graph and
// nas_backward alone defines its gradient. Besides the sum, its job is to leave on ctx everything
// the backward pass needs.
nb::object nas_forward(nb::handle ctx, nb::handle args, nb::handle) {
    nb::object gate_inputs = kivo::as_tuple(kivo::seq_item(args, 0));
    nb::object forward_weights = kivo::seq_item(args, 1), backward_weights = kivo::seq_item(args, 2);
    nb::object forward_map = kivo::seq_item(args, 3), backward_map = kivo::seq_item(args, 4);
    nb::object operations = kivo::seq_item(args, 5);
    // The upper bound is clipped to the length, so this takes every remaining argument: nine
    // arguments give three outputs.
    nb::object outputs = nb::steal(PySequence_GetSlice(args.ptr(), OUTPUT_0, PY_SSIZE_T_MAX));
    if (!outputs.is_valid()) kivo::raise_current();
    Py_ssize_t n = kivo::length(outputs);

    RunningSum sum;
    for_each_index(forward_map, [&](Py_ssize_t place, nb::handle index) {
        // The weight goes by place and the output by index: the map [3, 1] gives
        // forward_weights[0] * outputs[3] + forward_weights[1] * outputs[1]. This differs from
        // weighted_term, where one index serves both.
        nb::object weight = kivo::item(forward_weights, nb::int_(place));
        sum.add(multiply(weight, kivo::seq_item(outputs, position(index, n))));
    });

    nb::handle tensor_type = kivo::torch().attr("Tensor");
    // save_for_backward takes tensors or None, so the inputs are split: tensors go into saved,
    // other values into non_tensors. The saved layout is the two weight tensors, the tensor
    // inputs, then one entry per operation.
    nb::list saved, non_tensors;
    saved.append(forward_weights);
    saved.append(backward_weights);
    Py_ssize_t tensor_count = 0;
    Py_ssize_t n_inputs = kivo::length(gate_inputs);
    for (Py_ssize_t i = 0; i < n_inputs; ++i) {
        nb::object value = kivo::seq_item(gate_inputs, i);
        if (kivo::is_instance(value, tensor_type)) {
            saved.append(value);
            // The marker keeps the tensor's place in the argument order. Inputs (x, 2, y) leave x
            // and y in saved, [marker, 2, marker] in non_tensors and a count of 2.
            non_tensors.append(tensor_marker);
            ++tensor_count;
        } else {
            non_tensors.append(value);
        }
    }
    // Entries that are None are saved as well, which keeps output i at 2 + tensor_count + i.
    for (Py_ssize_t i = 0; i < n; ++i) saved.append(kivo::seq_item(outputs, i));
    kivo::call_positional(ctx.attr("save_for_backward"), saved);

    // The backward pass may run outside the caller's autocast region, so the setting has to be
    // recorded now for operations that are run later.
    nb::setattr(ctx, "had_autocast_in_fwd", kivo::torch().attr("is_autocast_enabled")());
    // The number of outputs is not stored; nas_backward derives it from this count and the length
    // of the saved tuple.
    nb::setattr(ctx, "gate_input_tensor_count", nb::int_(tensor_count));
    nb::setattr(ctx, "forward_map", forward_map);
    nb::setattr(ctx, "backward_map", backward_map);
    nb::setattr(ctx, "operations", operations);
    nb::setattr(ctx, "gate_input_non_tensors", non_tensors);
    return sum.total;
}

// Works in two independent parts: the backward weights' gradient, which may need operations that
// have not run yet, and the gradients of the forward outputs, which torch then carries on into the
// operations' own graphs.
nb::object nas_backward(nb::handle ctx, nb::handle grad_outputs) {
    nb::object g = kivo::seq_item(grad_outputs, 0);
    // Torch raises here when the saved buffers were already freed by an earlier backward pass or
    // when a saved tensor was modified in place since.
    nb::object saved = kivo::as_tuple(ctx.attr("saved_tensors"));
    nb::object forward_weights = kivo::seq_item(saved, 0), backward_weights = kivo::seq_item(saved, 1);
    Py_ssize_t tensor_count = PyNumber_AsSsize_t(ctx.attr("gate_input_tensor_count").ptr(), PyExc_OverflowError);
    if (tensor_count == -1 && PyErr_Occurred()) kivo::raise_current();
    Py_ssize_t n_saved = kivo::length(saved);
    // Checked before the subtraction below, since a wrong count would make n negative or shift the
    // outputs into the inputs.
    if (tensor_count < 0 || 2 + tensor_count > n_saved)
        kivo::raise(PyExc_RuntimeError, "gate_input_tensor_count %zd does not match the %zd saved tensors", tensor_count,
                    n_saved);
    // Seven saved entries with two tensor inputs leave 7 - 2 - 2 = 3 operation outputs.
    Py_ssize_t n = n_saved - 2 - tensor_count;
    // Outputs computed below are stored in this list and not on ctx, so a repeated backward pass
    // over a retained graph computes them again.
    std::vector<nb::object> outputs;  // a fresh working list per backward pass
    outputs.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) outputs.push_back(kivo::seq_item(saved, 2 + tensor_count + i));

    nb::object operations = ctx.attr("operations");
    nb::object forward_map = ctx.attr("forward_map"), backward_map = ctx.attr("backward_map");
    nb::handle torch = kivo::torch();

    // Stays None without a backward map, which tells torch that the backward weights get no
    // gradient.
    nb::object backward_weights_grad = nb::none();
    if (!backward_map.is_none()) {
        // The gate inputs again: the saved tensors, in their order, wherever the marker stands.
        nb::list rebuilt;
        // Starts behind the two weight tensors, at the first saved gate input.
        Py_ssize_t next_tensor = 2;
        nb::object non_tensors = kivo::as_tuple(ctx.attr("gate_input_non_tensors"));
        Py_ssize_t n_inputs = kivo::length(non_tensors);
        for (Py_ssize_t i = 0; i < n_inputs; ++i) {
            nb::object entry = kivo::seq_item(non_tensors, i);
            // Identity is used because comparing a tensor or an array with == would give
            // elementwise results, not one answer.
            if (entry.is(tensor_marker)) {
                // Without this bound an extra marker would read on into the operation outputs and
                // pass one of them off as a gate input.
                if (next_tensor >= 2 + tensor_count)
                    kivo::raise(PyExc_RuntimeError, "more tensor gate inputs than the %zd saved", tensor_count);
                rebuilt.append(kivo::seq_item(saved, next_tensor++));
            } else {
                rebuilt.append(entry);
            }
        }
        nb::object inputs = kivo::as_tuple(rebuilt);
        nb::object autocast = torch.attr("amp").attr("autocast");
        nb::object had_autocast = ctx.attr("had_autocast_in_fwd");

        // Takes shape, type and device from backward_weights; positions the map does not reach
        // keep a zero gradient.
        backward_weights_grad = torch.attr("zeros_like")(backward_weights);
        for_each_index(backward_map, [&](Py_ssize_t place, nb::handle index) {
            // A reference into the working list, so a result computed below is kept there and an
            // index listed twice runs its operation once.
            nb::object &output = outputs[position(index, n)];
            if (output.is_none()) {
                // Autocast as the forward pass had it: on, or explicitly off inside an autocast region.
                nb::object context = autocast("cuda", "enabled"_a = had_autocast);
                // This call happens inside a backward pass, where torch records no graph unless
                // one was requested with create_graph.
                output = kivo::with_context(
                    context, [&] { return kivo::call_positional(kivo::item(operations, index), inputs); });
            }
            // The derivative of the loss with respect to one weight is the gradient times that
            // operation's output, summed over the elements: g = [1, 2] and output = [3, 4] give
            // 1*3 + 2*4 = 11.
            nb::object entry = multiply(g, output).attr("sum")();
            // Stored by place, so an operation listed twice gets its own entry for each weight.
            if (PyObject_SetItem(backward_weights_grad.ptr(), nb::int_(place).ptr(), entry.ptr())) kivo::raise_current();
        });
    }

    // An operation listed at several forward positions gets the sum of their weights times g.
    nb::object needs = kivo::as_tuple(ctx.attr("needs_input_grad"));
    // Entries left at None belong to operations that did not run forward or whose output needs no
    // gradient.
    std::vector<nb::object> output_grads(n, nb::none());
    for_each_index(forward_map, [&](Py_ssize_t place, nb::handle index) {
        Py_ssize_t i = position(index, n);
        // needs_input_grad has one flag per argument of apply, hence the offset. An output without
        // trainable parameters or inputs behind it is skipped here.
        if (!kivo::truthy(kivo::seq_item(needs, OUTPUT_0 + i))) return;
        // With the map [2, 2] and weights [0.3, 0.5], output 2 entered the sum twice and receives
        // 0.3 * g + 0.5 * g.
        nb::object term = multiply(kivo::item(forward_weights, nb::int_(place)), g);
        if (output_grads[i].is_none()) {
            output_grads[i] = std::move(term);
        } else {
            PyObject *r = PyNumber_Add(output_grads[i].ptr(), term.ptr());
            if (!r) kivo::raise_current();
            output_grads[i] = nb::steal(r);
        }
    });

    nb::list grads;
    // Torch expects exactly one gradient per argument of apply. The third slot is the backward
    // weights; the input tuple, the forward weights, both maps and the operations get None.
    for (nb::handle h : {Py_None, Py_None, backward_weights_grad.ptr(), Py_None, Py_None, Py_None}) grads.append(h);
    for (const nb::object &grad : output_grads) grads.append(grad);
    return kivo::as_tuple(grads);
}

}  // namespace

// Besides registering the functions, this fills the two file-level handles, which nas_gate and its
// autograd function need before their first call.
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
    nb::object marker = kivo::builtins().attr("object")();
    m.attr("_KIVO_TENSOR_VARIABLE") = marker;
    // Releasing gives the handle a reference of its own, so the marker outlives any rebinding of
    // the module attribute and the identity test in nas_backward keeps working.
    tensor_marker = marker.release();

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


    // Both functions are static methods because torch calls them through the class with ctx as
    // first argument. The released reference keeps the class alive for NASGateImpl.
    NASGateImpl =
        kivo::PyClass(m, "_NASGateImpl", {kivo::torch().attr("autograd").attr("Function")})
            .doc("Autograd function of `nas_gate`: the weighted sum of the forward operations' outputs, with\n"
                 "the gradient of the backward weights computed from the backward operations' outputs.")
            .staticmethod("forward", nas_forward, "(ctx, *args, **kwargs) -> torch.Tensor",
                          "The weighted sum of the outputs of the forward-map operations, by position in the map.\n\n"
                          "`args` are the gate inputs (one tuple), the forward weights, the backward weights, the\n"
                          "forward map, the backward map, the operations, then one output per operation (None\n"
                          "for those that did not run). Keyword arguments are ignored.")
            .staticmethod("backward", nas_backward, "(ctx, *grad_outputs) -> Tuple[Optional[torch.Tensor], ...]",
                          "Gradients of the backward weights and of the forward operations' outputs.")
            .finish()
            .release();

    // The signature gathers the trailing arguments into one tuple, which arrives in nas_gate as
    // its last parameter.
    kivo::def(m, "nas_gate", nas_gate,
              "(operations: Sequence[nn.Module], forward_weights: torch.Tensor, forward_map: np.ndarray, "
              "backward_weights: Optional[torch.Tensor], backward_map: Optional[np.ndarray], *gate_input) -> torch.Tensor",
              "Generalized proxyless gate.\n\n"
              "A more general version of the ProxylessNAS gate: a single operation (or a few) runs in the\n"
              "forward pass while the weights of many or all operations are updated.\n\n"
              "The output is sum_i forward_weights[i] * operations[forward_map[i]](*gate_input), in map\n"
              "order; weights are taken by position in their map, not by operation index. The forward\n"
              "operations' outputs get their usual gradients; the forward weights get none. Backward\n"
              "weight j gets sum(g * operations[backward_map[j]](*gate_input)), g being the output's\n"
              "gradient, as if the output had been the backward-weighted sum. Backward-map operations\n"
              "that did not run forward run once in the backward pass, for their values only, under the\n"
              "autocast setting of the forward pass; so memory is about that of a forward and backward\n"
              "pass through the forward operations.\n\n"
              "Args:\n"
              "    operations: the block's operations, indexable and with a length.\n"
              "    forward_weights: one weight per position of forward_map.\n"
              "    forward_map: indices of the operations that run forward (walked three times).\n"
              "    backward_weights: one weight per position of backward_map; the tensor whose gradient\n"
              "        the gate computes. None with no backward map.\n"
              "    backward_map: indices of the operations whose weights get gradients, or None.\n"
              "    *gate_input: the block inputs, passed positionally to every operation that runs.");

    kivo::set_all(m, {"darts_gate", "subsample_gate", "unweighted_gate", "nas_gate"});
}
