// The search block: alternative operations, one weight each, a sampler and the generalised gate.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

namespace {

// Plain handles, filled once at import. The functions use them directly, so rebinding the module
// attributes of the same names does not reach a block.
nb::handle Choicecell, NasForwardBackwardPolicy, SimpleSamplePolicy, BlockOperationSampler, nas_gate;
nb::handle choicecell_running_stats_update_fn;

// Runs the body inside torch.no_grad() and passes its result through. The body has to return an
// object, even where the caller drops it.
template <typename Body>
nb::object without_grad(Body &&body) {
    return kivo::with_context(kivo::torch().attr("no_grad")(), std::forward<Body>(body));
}

// Compares with Python's ==, so a NumPy integer from an index array equals a Python int of the
// same value. A failed comparison is thrown and does not count as unequal.
bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

// Puts the fixed arguments in front of the variable ones: {operations, forward, backward} with
// inputs (x, y) gives [operations, forward, backward, x, y], ready for a positional call.
nb::object prepend(std::initializer_list<nb::handle> leading, nb::handle rest) {
    nb::list args;
    for (nb::handle h : leading) args.append(h);
    nb::object it = kivo::iterate(rest);
    for (nb::object v = kivo::next_item(it); v.is_valid(); v = kivo::next_item(it)) args.append(v);
    return args;
}

// -- construction -----------------------------------------------------------------------------------

nb::object choicecell_init(nb::handle self, nb::handle operations, nb::handle initial_block_parameters,
                           nb::handle policy, nb::handle rescale, nb::handle name) {
    kivo::check_str_or_none(name, "name");
    nb::handle torch = kivo::torch();
    // The policy and the weights must match the operations: checked before anything is built, so
    // that no block exists whose sampler draws positions its weights or operations lack.
    if (policy.is_none()) kivo::length(operations);  // the default policy needs a length
    // Read into a list once. With a policy given, operations may be an iterator, which a second
    // pass would find empty; the steps below use this copy.
    nb::list ops = kivo::as_list(operations);
    Py_ssize_t n = kivo::length(ops);
    nb::object used_policy = nb::borrow(policy);
    if (policy.is_none()) {
        used_policy = NasForwardBackwardPolicy.attr("create_from_policy_enum")(
            nb::int_(n), SimpleSamplePolicy.attr("PROXYLESS_EFFICIENT"));
    } else {
        nb::object count = policy.attr("operations_count");
        if (!equal(count, nb::int_(n)))
            kivo::raise(PyExc_ValueError,
                        "The policy's operations_count (%S) should be equal to the number of operations (%zd).",
                        count.ptr(), n);
    }
    // With n = 3 a shape of (3,) passes, while (4,), (1, 3) and the empty shape of a 0-dimensional
    // tensor are refused. Without the check, the assignment to data further down would take a
    // tensor of another length.
    if (kivo::is_instance(initial_block_parameters, torch.attr("Tensor"))) {
        nb::object shape = nb::steal(PySequence_Tuple(initial_block_parameters.attr("shape").ptr()));
        if (!shape.is_valid()) kivo::raise_current();
        if (kivo::length(shape) != 1 || !equal(kivo::seq_item(shape, 0), nb::int_(n)))
            kivo::raise(PyExc_ValueError,
                        "initial_block_parameters should hold one weight per operation (%zd), got shape %S.", n,
                        shape.ptr());
    }

    // Comes after the checks and before the first assignment, because torch's Module cannot take
    // submodules or parameters until its own __init__ has run.
    kivo::super_(Choicecell, self).attr("__init__")(name);
    nb::setattr(self, "_operations", kivo::nn().attr("ModuleList")(ops));
    nb::setattr(self, "_sampler", BlockOperationSampler(used_policy));
    nb::setattr(self, "_rescale", rescale);
    nb::setattr(self, "_normal_forward", nb::bool_(false));
    nb::setattr(self, "_bn_running_stats_update_mode", nb::bool_(false));
    // Equal weights make equal probabilities: with 4 operations each starts at 0.25.
    nb::object weights = kivo::nn().attr("Parameter")(torch.attr("zeros")(kivo::length(self.attr("_operations"))));
    nb::setattr(weights, "requires_grad", nb::bool_(true));
    nb::setattr(self, "_block_parameters", weights);
    // The clone keeps the block's weights apart from the caller's tensor, so training does not
    // write into it. Assigning data leaves the Parameter object in place but brings in the dtype
    // and device of the given tensor.
    if (!initial_block_parameters.is_none()) nb::setattr(weights, "data", initial_block_parameters.attr("clone")());
    // Stays None until sample stores a snapshot, which rescale needs: a block has to be sampled
    // before it can be rescaled.
    nb::setattr(self, "_saved_block_parameters", nb::none());
    return nb::none();
}

nb::object choicecell_len(nb::handle self) { return nb::int_(kivo::length(self.attr("_operations"))); }

// -- sampling and the forward pass ----------------------------------------------------------------

nb::object sample(nb::handle self, nb::handle forward_indices, nb::handle backward_indices) {
    // The weights, the architecture flag and the requested indices go to the sampler, which holds
    // the chosen indices and their weights afterwards; forward reads them back from it.
    nb::object weights = self.attr("_block_parameters");
    self.attr("_sampler").attr("sample")(weights, self.attr("calculate_architecture_gradients"), forward_indices,
                                         backward_indices);
    // Detached and cloned, since an optimizer step changes the weights in place and would change
    // an alias along with them. rescale compares this copy with the weights after the step.
    nb::setattr(self, "_saved_block_parameters", weights.attr("detach")().attr("clone")());
    return nb::borrow(self);
}

nb::object reset_forward_indices(nb::handle self) {
    self.attr("_sampler").attr("reset_forward_indices")();
    return nb::none();
}

nb::object forward(nb::handle self, nb::handle inputs) {
    // This shortcut leaves out the gate and the weights, so no gradient reaches the block weights
    // through it. The output is simply that of the one chosen operation.
    if (kivo::truthy(self.attr("normal_forward"))) {
        nb::object forward_indices = self.attr("forward_indices");
        if (kivo::length(forward_indices) != 1)
            kivo::raise(PyExc_ValueError, "Normal forward mode is available only when there is only one forward index.");
        nb::object operation = kivo::item(self.attr("operations"), kivo::item(forward_indices, nb::int_(0)));
        return kivo::call_positional(operation, inputs);
    }
    nb::object sampler = self.attr("_sampler");
    nb::object forward_indices = self.attr("forward_indices");
    nb::object forward_weights = sampler.attr("forward_weights");
    if (forward_indices.is_none())
        kivo::raise(PyExc_RuntimeError, "Forward indices should be initialized before search block forward method.");
    nb::object backward_indices = self.attr("backward_indices");
    nb::object backward_weights = sampler.attr("backward_weights");
    // Outside architecture mode backward_indices may be None and is passed on as it is.
    if (kivo::truthy(self.attr("calculate_architecture_gradients")) && backward_indices.is_none())
        kivo::raise(PyExc_RuntimeError,
                    "Backward indices should be initialized when search block is in architecture training mode.");
    // The gate uses the forward weights' values; the block's gradient comes through the backward ones.
    forward_weights = forward_weights.attr("detach")();
    nb::list operations = kivo::as_list(self.attr("operations"));
    // Checked after the index tests, so this mode needs forward indices as well. The weights are
    // left out of the call: the result is the plain output of the forward operation.
    if (kivo::truthy(self.attr("_bn_running_stats_update_mode")))
        return kivo::call_positional(choicecell_running_stats_update_fn,
                                     prepend({operations, forward_indices, backward_indices}, inputs));
    return kivo::call_positional(
        nas_gate, prepend({operations, forward_weights, forward_indices, backward_weights, backward_indices}, inputs));
}

// Runs every operation of the backward set so that their batch norms' running statistics move, and
// returns the forward operation's output; only that one is recorded by autograd.
nb::object running_stats_update(nb::handle operations, nb::handle forward_map, nb::handle backward_map,
                                nb::handle gate_input) {
    if (kivo::length(forward_map) != 1)
        kivo::raise(PyExc_ValueError, "The length of the forward_map should be equal to 1");
    // With forward index 2 and backward set (0, 2), operation 0 runs without gradients and its
    // output is dropped, then operation 2 runs under the caller's gradient mode and its output is
    // returned.
    nb::object forward_idx = kivo::item(forward_map, nb::int_(0));
    nb::object inputs = kivo::as_tuple(gate_input);
    nb::object block_output = nb::none();
    bool ran_forward = false;
    nb::object it = kivo::iterate(backward_map);
    for (nb::object idx = kivo::next_item(it); idx.is_valid(); idx = kivo::next_item(it)) {
        nb::object operation = kivo::item(operations, idx);
        // The forward operation runs at its place in the backward set, and ran_forward keeps it
        // from running again after the loop, which would move its running statistics twice.
        if (equal(idx, forward_idx)) {
            block_output = kivo::call_positional(operation, inputs);
            ran_forward = true;
        } else {
            without_grad([&] { return kivo::call_positional(operation, inputs); });
        }
    }
    // With forward index 1 and backward set (0, 2) the loop has not met operation 1, so it runs
    // here, last. An empty backward set ends here too.
    if (!ran_forward) block_output = kivo::call_positional(kivo::item(operations, forward_idx), inputs);
    return block_output;
}

// -- accessors ----------------------------------------------------------------------------------------

nb::object module_architecture_parameters(nb::handle self) {
    nb::list out;
    // The list holds the live Parameter, not a copy, so an optimizer built from it updates this
    // block.
    out.append(self.attr("_block_parameters"));
    return out;
}

nb::object operation_names(nb::handle self) {
    nb::list names;
    nb::object it = kivo::iterate(self.attr("operations"));
    // Each operation needs a name attribute, as the named latency modules have. A plain torch
    // layer has none, and reading the names then raises an AttributeError.
    for (nb::object op = kivo::next_item(it); op.is_valid(); op = kivo::next_item(it)) names.append(op.attr("name"));
    return names;
}

nb::object get_op_by_index(nb::handle self, nb::handle index) { return kivo::item(self.attr("operations"), index); }

template <const char *Field>
nb::object get_field(nb::handle self) {
    return self.attr(Field);
}

// The value is stored unconverted; its truth is taken where the field is used.
template <const char *Field>
nb::object set_field(nb::handle self, nb::handle value) {
    nb::setattr(self, Field, value);
    return nb::none();
}

// Named arrays, because a string literal is not allowed as a template argument.
constexpr char normal_forward_field[] = "_normal_forward";
constexpr char rescale_field[] = "_rescale";
constexpr char bn_update_field[] = "_bn_running_stats_update_mode";

// -- probabilities and latency ---------------------------------------------------------------------

nb::object probabilities(nb::handle self, nb::handle indices) {
    nb::handle torch = kivo::torch();
    nb::object weights = self.attr("_block_parameters");
    nb::object chosen = nb::borrow(indices);
    // from_numpy shares memory with the array, and the copy in the next step breaks that tie.
    // Autograd keeps the index tensor for the backward pass, so a later change of the sampler's
    // array must not reach it.
    if (kivo::is_instance(chosen, kivo::import_cached("numpy").attr("ndarray")))
        chosen = torch.attr("from_numpy")(chosen);
    if (kivo::is_instance(chosen, torch.attr("Tensor"))) {
        chosen = chosen.attr("to")(weights.attr("device"), "copy"_a = true);
    } else if (!chosen.is_none()) {
        // A list or an int is refused here, while None passes and means all operations.
        kivo::raise(PyExc_TypeError, "Invalid indices type: %S.\nExpected one of (torch.Tensor, numpy.ndarray)",
                    (PyObject *)Py_TYPE(indices.ptr()));
    }
    // Selecting before the softmax renormalises over the chosen set: weights [1, 1, 5] with
    // indices [0, 1] give [0.5, 0.5], and the weight 5 has no influence and gets a zero gradient.
    if (!chosen.is_none()) weights = kivo::item(weights, chosen);
    return torch.attr("softmax")(weights, 0);
}

// The latency property `latency` of the operations at `indices`, in their order (all operations
// when `indices` is null). A missing index set fails here, before any probability is taken.
nb::list latencies(nb::handle self, nb::handle indices, const char *latency) {
    // The loop variable is an index when a set was given and an operation otherwise, hence the two
    // forms below. A null handle means all operations, whereas None is taken as a set and fails to
    // iterate.
    nb::object operations = self.attr("operations");
    nb::list values;
    nb::object it = kivo::iterate(indices.is_valid() ? indices : operations);
    for (nb::object v = kivo::next_item(it); v.is_valid(); v = kivo::next_item(it))
        values.append((indices.is_valid() ? kivo::item(operations, v) : v).attr(latency));
    return values;
}

nb::object expectation(nb::handle self, nb::handle indices, const char *latency) {
    // Latencies and probabilities come in the same order, so the dot product pairs them: weights
    // [0, 0] with latencies 2 and 4 give 0.5 * 2 + 0.5 * 4 = 3.
    nb::list values = latencies(self, indices, latency);
    nb::object probs = indices.is_valid() ? self.attr("probabilities")(indices) : self.attr("probabilities")();
    nb::handle torch = kivo::torch();
    // stack needs each latency to be a tensor, and dot needs them 0-dimensional and of the
    // weights' dtype.
    return torch.attr("dot")(probs, torch.attr("stack")(values));
}

nb::object latency_expectation(nb::handle self) { return expectation(self, nb::handle(), "latency_expectation"); }

nb::object forward_latency_expectation(nb::handle self) {
    // With a single forward index the softmax is 1, so the result is that operation's own value
    // and the block's weight gets a zero gradient.
    return expectation(self, self.attr("forward_indices"), "forward_latency_expectation");
}

// The operations' plain latency expectation over the backward set: its gradient reaches exactly the
// weights that get gradients in an architecture step.
nb::object loss_latency_expectation(nb::handle self) {
    return expectation(self, self.attr("backward_indices"), "latency_expectation");
}

nb::object forward_latency(nb::handle self) {
    // Starts from the integer 0, as Python's sum does: 0 plus a tensor is a tensor. An empty
    // forward set returns the integer itself.
    nb::object total = nb::int_(0);
    for (nb::handle value : latencies(self, self.attr("forward_indices"), "forward_latency")) {
        PyObject *r = PyNumber_Add(total.ptr(), value.ptr());
        if (!r) kivo::raise_current();
        total = nb::steal(r);
    }
    return total;
}

// -- changing the weights ---------------------------------------------------------------------------

nb::object rescale(nb::handle self) {
    nb::object rescale_indices = self.attr("backward_indices");
    if (!kivo::truthy(self.attr("rescale_parameter"))) return nb::none();
    // With every operation in the backward set there is no unsampled probability to keep.
    if (kivo::length(rescale_indices) == kivo::length(self)) return nb::none();
    nb::handle torch = kivo::torch();
    nb::object weights = self.attr("_block_parameters");
    nb::object rescaled = without_grad([&] {
        // before is the snapshot taken by sample, and after is the state the optimizer's step
        // left. The order sample, backward, step, rescale is therefore required.
        nb::object before = self.attr("_saved_block_parameters");
        nb::object after = weights.attr("detach")().attr("clone")();
        nb::object after_rescale = after.attr("clone")();
        nb::object idx = torch.attr("as_tensor")(rescale_indices, "device"_a = after.attr("device"));
        nb::object alpha = kivo::item(before, idx), alpha_hat = kivo::item(after, idx);
        // The step's effect on the sampled weights is kept as differences from the first one. One
        // common shift is then left to choose, and it is set so that the sum of their exponentials
        // equals the sum before the step. The softmax denominator is then unchanged, and so are
        // the unsampled probabilities, given that the step did not move those weights.
        nb::object delta_first_hat = alpha_hat - kivo::item(alpha_hat, nb::int_(0));
        // log(sum(exp(alpha)) / sum(exp(delta))) as a difference of log-sum-exps, which stays finite
        // where the exponentials would overflow.
        nb::object alpha_first =
            torch.attr("logsumexp")(alpha, 0) - torch.attr("logsumexp")(delta_first_hat, 0);
        // Writes the sampled positions; the rest keep their values after the step. Take weights
        // [0, 0, 0], indices [0, 1] and [1, 0, 0] after the step. The differences are [0, -1], the
        // first weight becomes ln 2 - ln(1 + 1/e) = 0.38, and the result is [0.38, -0.62, 0]. The
        // exponentials of the first two sum to 2 as before, so operation 2 keeps its probability
        // of 1/3.
        if (PyObject_SetItem(after_rescale.ptr(), idx.ptr(), (alpha_first + delta_first_hat).ptr()))
            kivo::raise_current();
        return after_rescale;
    });
    // Replaces the data and leaves the Parameter object alone, so the architecture optimizer keeps
    // hold of it.
    nb::setattr(weights, "data", rescaled.attr("clone")());
    return nb::none();
}

nb::object set_block_parameters(nb::handle self, nb::handle block_parameters) {
    nb::object weights = self.attr("_block_parameters");
    // Autograd refuses in-place writes to a leaf that requires gradients unless gradients are off.
    // The snapshot of the last sample is not updated here.
    without_grad([&] { return weights.attr("copy_")(block_parameters.attr("data")); });
    return nb::none();
}

nb::object extend(nb::handle self, nb::handle modules) {
    kivo::length(modules);  // a sequence: it must have a length
    nb::list added = kivo::as_list(modules);
    // Every item is checked before anything changes, so a refused item leaves the block whole.
    nb::handle module_type = kivo::nn().attr("Module");
    // ModuleList.extend adds its items one by one, so a bad item found there would leave the
    // earlier ones registered.
    for (nb::handle m : added) {
        if (!kivo::is_instance(m, module_type))
            kivo::raise(PyExc_TypeError, "%S is not a Module subclass", kivo::torch().attr("typename")(m).ptr());
    }
    nb::handle torch = kivo::torch();
    nb::object operations = self.attr("_operations");
    nb::object weights = self.attr("_block_parameters");
    Py_ssize_t old_n = kivo::length(operations), new_n = old_n + kivo::length(added);
    // Old weights fill the head and zeros the rest: [0.5, -0.2] with one module added becomes
    // [0.5, -0.2, 0]. A weight of zero still has a share, so the old probabilities shrink: two
    // zeros give 1/2 each, three give 1/3 each.
    nb::object grown = without_grad([&] {
        nb::object fresh =
            torch.attr("zeros")(new_n, "dtype"_a = weights.attr("dtype"), "device"_a = weights.attr("device"));
        nb::object head = nb::steal(PySlice_New(nullptr, nb::int_(kivo::length(weights)).ptr(), nullptr));
        if (!head.is_valid() || PyObject_SetItem(fresh.ptr(), head.ptr(), weights.attr("detach")().ptr()))
            kivo::raise_current();
        return fresh;
    });
    // A separate copy, since grown itself becomes the weights' storage and would follow the
    // optimizer. Both tensors are made before the first change to the block, so an allocation
    // failure leaves it as it was.
    nb::object snapshot = grown.attr("detach")().attr("clone")();

    // From here on the block changes: the operations, the weights, the policy's count and the
    // snapshot must all end at the same length, new_n.
    operations.attr("extend")(added);
    // A gradient of the old length would break the next backward pass.
    if (new_n != old_n) nb::setattr(weights, "grad", nb::none());
    nb::setattr(weights, "data", grown);
    // The policy object is changed in place. Without this it would still count old_n operations
    // while the weights number new_n, breaking the equality that choicecell_init insists on.
    nb::setattr(self.attr("_sampler").attr("_policy"), "_operations_count", nb::int_(new_n));
    // rescale indexes the snapshot with the backward indices, which can point past the old length
    // after the next sample; a snapshot of the old length would fail there.
    nb::setattr(self, "_saved_block_parameters", snapshot);
    return nb::none();
}

}  // namespace

NB_MODULE(choicecell, m) {
    m.attr("torch") = kivo::torch();  // for the annotations
    m.attr("np") = kivo::import_cached("numpy");
    m.attr("nn") = kivo::nn();
    nb::object base = kivo::import_cached("kivo.core.choiceunit").attr("Choiceunit");
    nb::handle choicerule = kivo::import_cached("kivo.core.choicerule");
    NasForwardBackwardPolicy = kivo::keep(choicerule.attr("NasForwardBackwardPolicy"));
    SimpleSamplePolicy = kivo::keep(choicerule.attr("SimpleSamplePolicy"));
    BlockOperationSampler = kivo::keep(kivo::import_cached("kivo.core.samplers").attr("BlockOperationSampler"));
    nas_gate = kivo::keep(kivo::import_cached("kivo.core.gates").attr("nas_gate"));
    m.attr("Choiceunit") = base;
    m.attr("NasForwardBackwardPolicy") = NasForwardBackwardPolicy;
    m.attr("SimpleSamplePolicy") = SimpleSamplePolicy;
    m.attr("BlockOperationSampler") = BlockOperationSampler;
    m.attr("nas_gate") = nas_gate;

    // The function object is kept because forward calls it from C++ through this handle, with the
    // block's inputs spread behind the three fixed arguments.
    choicecell_running_stats_update_fn = kivo::keep(kivo::def(
        m, "choicecell_running_stats_update", running_stats_update,
        "(operations: Sequence[nn.Module], forward_map: Sequence[int], backward_map: Iterable[int], *gate_input) "
        "-> torch.Tensor",
        "Runs every operation of backward_map and returns the output of the single forward one.\n\n"
        "Used in batch-norm update mode: the batch norms of every run operation update their running\n"
        "statistics (in training mode), but only the forward operation runs under the caller's\n"
        "gradient mode; the others run without gradient tracking and their outputs are dropped. The\n"
        "forward operation runs last when it is not in backward_map.\n\n"
        "Args:\n"
        "    operations: the block's operations.\n"
        "    forward_map: exactly one operation index.\n"
        "    backward_map: the operation indices to run.\n"
        "    *gate_input: the inputs of every operation call."));

    // The methods reach each other through Python attributes such as probabilities, operations and
    // forward_indices, so a subclass that overrides one changes the results of the others built on
    // it.
    Choicecell =
        kivo::PyClass(m, "Choicecell", {base})
            .doc("Choicecell class.\n\n"
                 "The search block: use it to choose some operation at some location of a network. Before\n"
                 "each forward pass the block is sampled: its sampler chooses the operations that run\n"
                 "forward and, in architecture mode, the operations whose weights get gradients. Every\n"
                 "operation has its own weight; its probability is the softmax of the block weights.")
            .method("__init__", choicecell_init,
                    "(operations: Sequence[nn.Module], initial_block_parameters: Optional[torch.Tensor] = None, "
                    "policy: Optional[NasForwardBackwardPolicy] = None, rescale: bool = True, name: str = None) -> None",
                    "Args:\n"
                    "    operations: the alternative operations, in operation-index order.\n"
                    "    initial_block_parameters: initial weights, one per operation (copied); zeros if None.\n"
                    "    policy: how many operations are sampled; PROXYLESS_EFFICIENT (1, 1, 2) if None. Its\n"
                    "        operations_count must equal the number of operations.\n"
                    "    rescale: whether `rescale` keeps unsampled operations' probabilities.\n"
                    "    name: the block's custom name; None keeps the class name.")
            .method("__len__", choicecell_len, "() -> int", "Number of operations.")
            .method("sample", sample,
                    "(forward_indices: Optional[Sequence[int]] = None, backward_indices: Optional[Sequence[int]] = None) "
                    "-> nn.Module",
                    "Samples the operations of the next forward pass and keeps a snapshot of the weights.\n\n"
                    "Args:\n"
                    "    forward_indices: operations to run forward instead of a draw.\n"
                    "    backward_indices: operations whose weights get gradients (architecture mode only).\n\n"
                    "Returns:\n    The block itself.")
            .typed_property("forward_indices", [](nb::handle self) { return self.attr("_sampler").attr("forward_indices"); },
                            "() -> Optional[np.ndarray]", "Operations that run forward, or None before a sample.")
            .typed_property("backward_indices",
                            [](nb::handle self) { return self.attr("_sampler").attr("backward_indices"); },
                            "() -> Optional[np.ndarray]",
                            "Operations whose weights get gradients, or None unless the last sample ran in\n"
                            "architecture mode.")
            .method("reset_forward_indices", reset_forward_indices, "() -> None",
                    "Forgets the forward indices; the next forward pass needs a new sample.")
            .method("set_block_parameters", set_block_parameters, "(block_parameters: torch.Tensor) -> None",
                    "Manually set operation weights.\n\n"
                    "The values are copied into the existing weight parameter (broadcast and converted to its\n"
                    "shape, dtype and device), so optimizers keep their reference to it.")
            .method("_module_architecture_parameters", module_architecture_parameters, "() -> List[nn.Parameter]",
                    "The block weights, the block's only architecture parameter.")
            .typed_property("operations", [](nb::handle self) { return self.attr("_operations"); },
                            "() -> nn.ModuleList", "The block's operations (the list itself).")
            .typed_property("operation_names", operation_names, "() -> List[str]", "The name of every operation.")
            .method("probabilities", probabilities,
                    "(indices: Optional[Union[torch.Tensor, np.ndarray]] = None) -> torch.Tensor",
                    "Current operation probabilities.\n\n"
                    "The softmax of the weights over all operations, or over `indices` (in their order; the\n"
                    "result sums to 1 over them). Differentiable with respect to the weights.")
            .typed_property("latency_expectation", latency_expectation, "() -> torch.Tensor",
                            "Latency expectation over all operations, weighted by their probabilities.")
            .typed_property("forward_latency_expectation", forward_latency_expectation, "() -> torch.Tensor",
                            "Latency expectation over the forward operations, by their probabilities renormalised\n"
                            "over the forward set.")
            .typed_property("loss_latency_expectation", loss_latency_expectation, "() -> torch.Tensor",
                            "Latency expectation over the backward operations, by their probabilities renormalised\n"
                            "over the backward set: the latency loss term of an architecture step. Its gradient\n"
                            "reaches exactly the weights of the backward operations.")
            .typed_property("forward_latency", forward_latency, "() -> torch.Tensor",
                            "Sum of the forward operations' latencies, each with weight 1.")
            .typed_property("normal_forward", get_field<normal_forward_field>, "() -> bool",
                            set_field<normal_forward_field>, "(do_normal_forward: bool = True) -> None",
                            "Whether forward calls the single forward operation directly, without the gate.")
            .typed_property("rescale_parameter", get_field<rescale_field>, "() -> bool", set_field<rescale_field>,
                            "(rescale: bool = True) -> None", "Whether `rescale` changes the weights.")
            .typed_property("bn_update_mode", get_field<bn_update_field>, "() -> bool", set_field<bn_update_field>,
                            "(mode: bool = True) -> None",
                            "Whether forward runs every backward operation to update batch-norm statistics.")
            .method("rescale", rescale, "() -> None",
                    "Rescale weights, updated via architecture optimizer.\n\n"
                    "Call it after every call of the architecture optimizer's step(). It shifts the weights of\n"
                    "the backward operations so that the operations that were not sampled keep the\n"
                    "probabilities they had when the block was sampled:\n\n"
                    "    p_was[i_unsampled] = p_rescaled[i_unsampled]\n"
                    "    p_after_update[i_sampled] = scale_factor * p_rescaled[i_sampled]\n\n"
                    "Nothing changes when rescaling is off or every operation was sampled for the backward pass.")
            .method("forward", forward, "(*inputs: torch.Tensor) -> torch.Tensor",
                    "Runs the sampled operations on the inputs through the generalised gate.\n\n"
                    "In normal forward mode the single forward operation is called directly; in batch-norm\n"
                    "update mode every backward operation runs and the forward one's output is returned.")
            .method("get_op_by_index", get_op_by_index, "(index: int) -> nn.Module", "The operation at `index`.")
            .method("extend", extend, "(modules: Sequence[nn.Module]) -> None",
                    "Extends ModuleList of operations and list of probabilities.\n\n"
                    "The new operations get weight 0; the weight parameter stays the same object, grown, and\n"
                    "its gradient is dropped (it had the old length). An optimizer's state for the weights is\n"
                    "sized for the old length: rebuild the architecture optimizer after extending.")
            .finish()
            .release();

    kivo::set_all(m, {"Choicecell"});
}
