// The search space model: a user's model whose choice points hold search blocks.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

#include <utility>
#include <vector>

namespace {

// Wraps a user's model as a search space: construction swaps the alternatives in each choice point
// for a searchable container, and a deep copy with one operation per choice point gives a plain
// network back. Latencies move in and out through a container object whose nested lists follow the
// order of `search_blocks` and their operations. A one-time forward pass can let the alternatives
// share batch norm parameters. The steps that change several modules check their input first or
// put the old state back on an error. These handles are filled by the module init and used by all
// of this.
nb::handle Arbornet, SearchSpace, Arborlagbox, SearchableOperationsContainer, Choicebox, iterate_by_submodules,
    safe_eval_ctx, deepcopy;

// A float as the latency wrappers read one (an int, a float, a one-element tensor; no text).
nb::object as_float(nb::handle value) {
    // -1.0 is both a valid result and the error signal, so the pending exception decides which one
    // it is.
    double converted = PyFloat_AsDouble(value.ptr());
    if (converted == -1.0 && PyErr_Occurred()) kivo::raise_current();
    return nb::float_(converted);
}

// The walk is finished into a list before it is returned, so callers can replace submodules while
// they loop over the result.
nb::list collect(nb::handle root, nb::handle cls) { return kivo::as_list(iterate_by_submodules(root, cls)); }

nb::object choiceboxs(nb::handle self) { return collect(self, Choicebox); }

// Every choice point replaced so far, with the alternatives it held, put back on an error.
struct Replaced {
    // Pairs of choice point and former `search_variants`. They own references, so the old
    // alternatives stay alive after the swap.
    std::vector<std::pair<nb::object, nb::object>> entries;
    void restore() {
        // Newest first: were a point recorded twice, with A and then B, the last assignment would
        // bring back A.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (PyObject_SetAttrString(it->first.ptr(), "search_variants", it->second.ptr())) kivo::raise_current();
    }
};

// Wraps the alternatives of each choice point in a container built with the extra options. The
// choice points stay in the model and only their `search_variants` changes, so they can still be
// found afterwards.
nb::object prepare_choiceboxs(nb::handle self, nb::handle search_blocks_extra_params) {
    nb::list points = kivo::as_list(choiceboxs(self));
    // Reads the flag that the constructor stores, which therefore has to be set before this method
    // runs.
    bool checks = !kivo::truthy(self.attr("_disable_checks"));
    nb::handle module_list = kivo::nn().attr("ModuleList");
    Replaced replaced;
    // Armed before the first swap, so an exception at the third choice point also undoes the first
    // two.
    kivo::ScopeGuard undo([&] { replaced.restore(); });
    for (nb::handle point : points) {
        nb::object variants = point.attr("search_variants");
        if (checks && !kivo::is_instance(variants, module_list))
            kivo::raise(PyExc_RuntimeError, "Expected nn.ModuleList for Choicebox.search_variants");
        // A new dict for each container, so whatever one constructor does to its options cannot
        // reach the next.
        nb::object options = nb::steal(PyDict_Copy(search_blocks_extra_params.ptr()));
        if (!options.is_valid()) kivo::raise_current();
        nb::object container = kivo::call_unpacked(SearchableOperationsContainer,
                                                   nb::make_tuple(kivo::as_list(variants)), options);
        nb::setattr(point, "search_variants", container);
        // Recorded after the assignment has gone through, so `restore` touches just the points
        // that were changed.
        replaced.entries.emplace_back(nb::borrow(point), variants);
    }
    undo.dismiss();
    return nb::none();
}

// Sets the state in the order its users need: base class, check flag, wrapped model, latency
// defaults, and last the swap of the choice points, which reads the first three.
nb::object arbornet_init(nb::handle self, nb::handle original_model, nb::handle kwargs) {
    // A torch module refuses submodules until its base initializer has run, so this precedes the
    // assignment of the model.
    kivo::super_(Arbornet, self).attr("__init__")();
    // Copied because `disable_checks` is removed below, and the remaining options go on to the
    // containers.
    nb::object options = nb::steal(PyDict_Copy(kwargs.ptr()));
    if (!options.is_valid()) kivo::raise_current();
    nb::object disable_checks = nb::bool_(false);
    nb::str key("disable_checks");
    // Returns a borrowed reference. NULL without an exception means the key is absent; NULL with
    // one means the lookup failed.
    PyObject *flag = PyDict_GetItemWithError(options.ptr(), key.ptr());
    if (!flag && PyErr_Occurred()) kivo::raise_current();
    if (flag) {
        // Takes a reference of its own before the deletion, which could otherwise free the object.
        disable_checks = nb::borrow(flag);
        if (PyDict_DelItem(options.ptr(), key.ptr())) kivo::raise_current();
    }
    nb::setattr(self, "_disable_checks", disable_checks);
    nb::setattr(self, "original_model", original_model);
    nb::setattr(self, "_latency_type", nb::none());
    nb::setattr(self, "_constant_latency", nb::float_(0.0));
    nb::setattr(self, "_output_distribution_optimization_enabled", nb::bool_(false));
    // Looked up on the instance, so a subclass can override the preparation. The remaining options
    // arrive as keywords.
    kivo::call_unpacked(self.attr("_prepare_choiceboxs"), nb::tuple(), options);
    // The swap keeps the choice points themselves, so counting them here still works. With checks
    // disabled, a model without any is accepted.
    if (kivo::length(choiceboxs(self)) == 0 && !kivo::truthy(disable_checks))
        kivo::raise(PyExc_ValueError, "Cannot find Choicebox modules");
    return nb::none();
}

nb::object get_latency_type(nb::handle self) { return self.attr("_latency_type"); }
nb::object set_latency_type(nb::handle self, nb::handle value) {
    nb::setattr(self, "_latency_type", value);
    return nb::none();
}
nb::object get_constant_latency(nb::handle self) { return self.attr("_constant_latency"); }
nb::object set_constant_latency(nb::handle self, nb::handle value) {
    // Converted before it is stored, so a value that is no number raises and the old constant
    // stays.
    nb::setattr(self, "_constant_latency", as_float(value));
    return nb::none();
}

nb::object forward_latency(nb::handle self) {
    if (self.attr("latency_type").is_none())
        kivo::raise(PyExc_RuntimeError, "Cannot calculate forward latency. Latency is not initialized.");
    // Reads the property through the base class; reading it on `self` would enter this getter
    // again without end.
    nb::object base = kivo::super_(Arbornet, self).attr("forward_latency");
    // A Python-level addition, so a tensor from the base class stays a tensor. The call returns a
    // new reference, or NULL on an error.
    nb::object total = nb::steal(PyNumber_Add(base.ptr(), self.attr("_constant_latency").ptr()));
    if (!total.is_valid()) kivo::raise_current();
    return total;
}

nb::object output_distribution_enabled(nb::handle self) {
    return self.attr("_output_distribution_optimization_enabled");
}

nb::object get_network_by_indexes(nb::handle self, nb::handle selected_op_index) {
    // Works on a copy, so the wrapped model keeps its containers and can be asked for other
    // networks later.
    nb::object result_model = deepcopy(self.attr("original_model"));
    nb::list result_model_containers = collect(result_model, Choicebox);
    // Indexes are matched to choice points by position: (2, 0) puts operation 2 in the first one
    // and operation 0 in the second.
    if (kivo::length(selected_op_index) != PyList_GET_SIZE(result_model_containers.ptr()))
        kivo::raise(PyExc_ValueError, "Number of indexes must be equal to number of choiceboxs");
    nb::object indices = kivo::iterate(selected_op_index);
    for (nb::handle container : result_model_containers) {
        nb::object op_index = kivo::next_item(indices);
        // Covers an object whose iteration ends before the length it reports.
        if (!op_index.is_valid())
            kivo::raise(PyExc_ValueError, "Number of indexes must be equal to number of choiceboxs");
        // The container belongs to the copied model, so the chosen operation is the copy's and not
        // the one in the search space.
        nb::object op = container.attr("search_variants").attr("get_op_by_index")(op_index);
        nb::setattr(container, "search_variants", op);
    }
    return result_model;
}

nb::object get_network_with_best_arch(nb::handle self) {
    nb::object method = self.attr("get_network_by_indexes");
    // Goes through the instance and passes the index by keyword, so an override must keep the
    // parameter name `selected_op_index`.
    return method("selected_op_index"_a = self.attr("best_architecture_int"));
}

nb::object arbornet_forward(nb::handle self, nb::handle args, nb::handle kwargs) {
    return kivo::call_unpacked(self.attr("original_model"), args, kwargs);
}

// Runs in two phases: the loops check counts and collect pairs of operation and value, and the
// writes start after the last check has passed.
nb::object apply_latency_container(nb::handle self, nb::handle latency_container) {
    nb::object latency_type = latency_container.attr("latency_type");
    nb::object constant = as_float(latency_container.attr("constant_latency"));
    // Check the shape and convert every value before changing anything, so a container of another
    // search space, or a bad value, leaves all as it was.
    std::vector<std::pair<nb::object, nb::object>> resets;
    nb::list blocks = kivo::as_list(self.attr("search_blocks"));
    nb::list per_block = kivo::as_list(latency_container.attr("operations_latencies"));
    Py_ssize_t n_blocks = PyList_GET_SIZE(blocks.ptr());
    if (PyList_GET_SIZE(per_block.ptr()) != n_blocks)
        kivo::raise(PyExc_ValueError, "the latency container has %zd search blocks, the search space %zd",
                    PyList_GET_SIZE(per_block.ptr()), n_blocks);
    for (Py_ssize_t b = 0; b < n_blocks; ++b) {
        nb::list operations = kivo::as_list(kivo::seq_item(blocks, b).attr("operations"));
        nb::list values = kivo::as_list(kivo::seq_item(per_block, b));
        Py_ssize_t n_operations = PyList_GET_SIZE(operations.ptr());
        if (PyList_GET_SIZE(values.ptr()) != n_operations)
            kivo::raise(PyExc_ValueError,
                        "the latency container has %zd latencies for search block %zd, which has %zd operations",
                        PyList_GET_SIZE(values.ptr()), b, n_operations);
        for (Py_ssize_t o = 0; o < n_operations; ++o) {
            nb::object value = kivo::seq_item(values, o);
            // The result is dropped on purpose: the call is there to raise on a value that is no
            // number, and the original object is what gets stored.
            as_float(value);
            resets.emplace_back(kivo::seq_item(operations, o), value);
        }
    }
    // Assigning through the accessor runs the property setters above, not a direct write to the
    // private attributes.
    self.attr("latency_type") = latency_type;
    self.attr("constant_latency") = constant;
    for (auto &[operation, value] : resets) operation.attr("reset_latency")(value);
    return nb::none();
}

// Builds the layout that `apply_latency_container` reads, one inner list per block in the same
// order, so the result can be applied to a space of the same shape.
nb::object get_latency_container(nb::handle self) {
    nb::list operations_latencies;
    for (nb::handle block : kivo::as_list(self.attr("search_blocks"))) {
        nb::list block_latencies;
        for (nb::handle operation : kivo::as_list(block.attr("operations"))) {
            // `item()` takes the number out of a one-element tensor, so the container holds plain
            // floats with no tie to the tensors.
            block_latencies.append(as_float(operation.attr("forward_latency").attr("item")()));
        }
        operations_latencies.append(block_latencies);
    }
    nb::object latency_type = self.attr("latency_type");
    nb::object constant = self.attr("constant_latency");
    return Arborlagbox("latency_type"_a = latency_type, "constant_latency"_a = constant,
                       "operations_latencies"_a = operations_latencies);
}

// torch calls a forward pre-hook with the module and a tuple of positional inputs, which is spread
// out here. Returning None tells torch to leave the inputs as they are.
nb::object share_hook(nb::handle module, nb::handle inputs) {
    kivo::call_positional(module.attr("share_affine_for_last_batchnorms"), inputs);
    return nb::none();
}

// Hooks every searchable container and runs the model once on the sample inputs, so that each
// container reached by the pass shares its parameters with real activations at hand. Parameters,
// draws and the flag are put back if a step fails, which allows another attempt.
nb::object initialize_output_distribution_optimization(nb::handle self, nb::handle sample_input_args,
                                                       nb::handle sample_input_kwargs) {
    if (kivo::truthy(self.attr("_output_distribution_optimization_enabled")))
        kivo::raise(PyExc_RuntimeError, "\"output distribution\" optimization is already enabled");
    nb::object hook = nb::cpp_function(share_hook, nb::name("forward_pre_hook_share_batch_norm"));

    // The affine parameter objects of every batch norm, given back if the call fails.
    nb::handle bn = kivo::import_cached("torch.nn.modules.batchnorm").attr("_BatchNorm");
    // Holds the parameter objects themselves, not copies of their values, so restoring also brings
    // back which modules share which object.
    std::vector<std::pair<nb::object, std::pair<nb::object, nb::object>>> affine;
    nb::object modules = kivo::iterate(self.attr("modules")());
    while (nb::object module = kivo::next_item(modules))
        if (kivo::is_instance(module, bn))
            affine.push_back({module, {module.attr("weight"), module.attr("bias")}});
    // And every block's draw (forward and backward positions), which the forward pass changes.
    nb::list blocks = kivo::as_list(self.attr("search_blocks"));
    std::vector<std::pair<nb::object, nb::object>> draws;
    for (nb::handle block : blocks) {
        nb::object sampler = block.attr("_sampler");
        draws.emplace_back(sampler, sampler.attr("_save_draw")());
    }
    // Declared outside the block below, so on an error the context is left first and the
    // parameters and draws are put back after that.
    kivo::ScopeGuard undo([&] {
        for (auto &[module, params] : affine) {
            nb::setattr(module, "weight", params.first);
            nb::setattr(module, "bias", params.second);
        }
        for (auto &[sampler, draw] : draws) sampler.attr("_restore_draw")(draw);
    });

    {
        kivo::PyContext context(safe_eval_ctx(self));
        try {
            nb::object handles = context.value();
            // A forward pass needs a drawn operation in each block, and None in the first block is
            // taken as no draw yet. A draw made here stays in place when the call succeeds.
            if (kivo::seq_item(blocks, 0).attr("forward_indices").is_none()) self.attr("sample_random_arch")();
            for (nb::handle container : collect(self, SearchableOperationsContainer)) {
                nb::object handle = container.attr("register_forward_pre_hook")(hook);
                // Handing the hook's handle to the object that the context yields leaves the
                // handle in the context's care.
                handles.attr("append")(handle);
            }
            // Calls the model as a whole, since torch runs pre-hooks on a module call and not on a
            // direct call of `forward`.
            kivo::call_unpacked(self, sample_input_args, sample_input_kwargs);
            // Set while still inside the try block, so an error on leaving the context also
            // reaches the handler that clears it.
            nb::setattr(self, "_output_distribution_optimization_enabled", nb::bool_(true));
            context.leave();
        } catch (...) {
            context.leave_with_current();
            // The flag may already be true if leaving the context failed; left so, the check at
            // the top would refuse a second attempt.
            nb::setattr(self, "_output_distribution_optimization_enabled", nb::bool_(false));
            throw;
        }
    }
    undo.dismiss();
    return nb::none();
}

}  // namespace

NB_MODULE(arbornet, m) {
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    // The C++ code uses these kept handles, so they must be filled before an Arbornet can be
    // constructed.
    deepcopy = kivo::keep(kivo::import_cached("copy").attr("deepcopy"));
    SearchSpace = kivo::keep(kivo::import_cached("kivo.core").attr("SearchSpace"));
    Arborlagbox = kivo::keep(kivo::import_cached("kivo.latency").attr("Arborlagbox"));
    SearchableOperationsContainer = kivo::keep(
        kivo::import_cached("kivo.models.operations.choiceactbox").attr("SearchableOperationsContainer"));
    Choicebox = kivo::keep(kivo::import_cached("kivo.models.operations.choicebox").attr("Choicebox"));
    iterate_by_submodules = kivo::keep(kivo::import_cached("kivo.utils.common").attr("iterate_by_submodules"));
    safe_eval_ctx = kivo::keep(kivo::import_cached("kivo.utils.train").attr("safe_eval_ctx"));
    // Published for Python users of the module; replacing one of these attributes does not change
    // what the C++ code calls.
    m.attr("deepcopy") = deepcopy;
    m.attr("SearchSpace") = SearchSpace;
    m.attr("Arborlagbox") = Arborlagbox;
    m.attr("SearchableOperationsContainer") = SearchableOperationsContainer;
    m.attr("Choicebox") = Choicebox;
    m.attr("iterate_by_submodules") = iterate_by_submodules;
    m.attr("safe_eval_ctx") = safe_eval_ctx;

    // `release()` gives up ownership without dropping the reference, so the class stays alive for
    // the `super_` calls that use this handle.
    Arbornet =
        kivo::PyClass(m, "Arbornet", {SearchSpace})
            .doc("Takes a regular model with choice points and moves it to the search space.\n\n"
                 "Responsible for all preparations for that and for extracting the best model from the\n"
                 "pretrained search space. The model is changed in place: every Choicebox's alternatives are\n"
                 "replaced by a SearchableOperationsContainer.")
            .method("__init__", arbornet_init, "(original_model: nn.Module, **kwargs) -> None",
                    "Args:\n"
                    "    original_model: the model with Choicebox modules (changed in place).\n"
                    "    kwargs: experimental options; `disable_checks` (default False) skips the structural\n"
                    "        checks, every other option goes to each SearchableOperationsContainer.")
            .typed_property("latency_type", get_latency_type, "() -> Optional[str]", set_latency_type,
                            "(latency_type: Optional[str]) -> None",
                            "The latency type name, or None while latency is not initialized.")
            .typed_property("constant_latency", get_constant_latency, "() -> float", set_constant_latency,
                            "(value: float) -> None", "Latency of every module outside the choice points.")
            .typed_property("forward_latency", forward_latency, "() -> torch.Tensor",
                            "Latency of the current architecture plus the constant latency.")
            .typed_property("output_distribution_optimization_enabled", output_distribution_enabled, "() -> bool",
                            "Whether output-distribution optimization has been initialized.")
            .typed_property("choiceboxs", choiceboxs, "() -> List[nn.Module]",
                            "A new list of the Choicebox modules below the model, in block order.")
            .method("_prepare_choiceboxs", prepare_choiceboxs, "(**search_blocks_extra_params) -> None",
                    "Replaces every choice point's alternatives by a searchable operations container; on an\n"
                    "error every replaced choice point gets its alternatives back.")
            .method("get_network_by_indexes", get_network_by_indexes,
                    "(selected_op_index: Union[Tuple[int, ...], List[int]]) -> nn.Module",
                    "A regular model with the fixed architecture: a deep copy of the wrapped model whose\n"
                    "choice points hold the selected plain operations.")
            .method("get_network_with_best_arch", get_network_with_best_arch, "() -> nn.Module",
                    "The network of `best_architecture_int`.")
            .method("initialize_output_distribution_optimization", initialize_output_distribution_optimization,
                    "(*sample_input_args, **sample_input_kwargs) -> None",
                    "Shares the affine parameters of the alternatives' last batch norms (highly recommended\n"
                    "before pretraining), with one forward pass on the sample inputs.\n\n"
                    "Raises:\n    RuntimeError: if \"output distribution\" optimization is already enabled.")
            .method("forward", arbornet_forward, "(*args, **kwargs)", "Calls the wrapped model.")
            .method("apply_latency_container", apply_latency_container, "(latency_container: Arborlagbox) -> None",
                    "Loads latency type, constant latency and operation latencies; nothing changes when the\n"
                    "container's blocks or operation counts differ from the space's, or a value does not\n"
                    "convert to a float (ValueError, TypeError).")
            .method("get_latency_container", get_latency_container, "() -> Arborlagbox",
                    "A new container of the current latencies.")
            .finish()
            .release();
    kivo::set_all(m, {"Arbornet"});
}
