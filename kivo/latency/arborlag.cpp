// Search-space latency calculators: the interface and registry, the multiply-accumulate
// calculators (the modules' own reports, optionally a counting library for the rest), the
// measured-time calculators, and initialising and resetting a search space's latency.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

#include <unordered_set>
#include <vector>

namespace {

// Plain handles hold no reference of their own. They are empty until the module initialiser at the
// end of the file assigns them, so none of the functions here may run before that. A new handle
// must be assigned there before any class or function that reads it can be called.
nb::handle ARBORLAG, REGISTRY, Arborlagbox, LatencyMixin, Choicebox, PermutationSampler, PytorchLatencyEstimator,
    default_get_base_samples, safe_eval_ctx;

// The positional inputs of a forward call as a tuple; a bare tensor is the one input, never split
// along its batch dimension.
nb::tuple positional_inputs(nb::handle inputs) {
    // A tensor is iterable over its first dimension, so without this test a batch of shape (8, 3,
    // 32, 32) would reach the model as eight inputs of shape (3, 32, 32). Here it becomes a tuple
    // of one element.
    if (kivo::is_instance(inputs, kivo::torch().attr("Tensor"))) return nb::make_tuple(inputs);
    return kivo::as_tuple(inputs);
}

nb::object keyword_map(nb::handle keyword_inputs) {
    // None becomes a fresh empty dict, so callers can unpack the result without testing it.
    // Anything else is passed on as the caller's own object, with a new reference and no copy.
    return keyword_inputs.is_none() ? nb::object(nb::dict()) : nb::borrow(keyword_inputs);
}

nb::object forward(nb::handle model, nb::handle args, nb::handle kwargs) { return kivo::call_unpacked(model, args, kwargs); }

template <typename Body>
auto without_grad(Body &&body) {
    // The value of `body` comes back through the context helper. pytorch_compute relies on this to
    // hand its measured latencies out of two nested contexts.
    return kivo::with_context(kivo::torch().attr("no_grad")(), body);
}

// --- the interface ---------------------------------------------------------------------------

nb::object arborlag_init(nb::handle self, nb::handle search_space, nb::handle) {
    // The keyword options are not stored. A calculator that takes options has to read them in its
    // own initialiser, as pytorch_init does.
    nb::setattr(self, "_search_space", search_space);
    return nb::none();
}

// Placeholder for the abstract method; the calculators below supply the real computation and
// return a container instead of None.
nb::object arborlag_compute(nb::handle, nb::handle, nb::handle) { return nb::none(); }

// --- multiply-accumulate calculators -------------------------------------------------------------

nb::object common_init(nb::handle self, nb::handle search_space, nb::handle) {
    // Called on the base class with an explicit self, because going through self.__init__ would
    // land in the derived initialiser again. `_latency_type` is not set here although the hooks
    // and compute read it, so a derived class must set it.
    ARBORLAG.attr("__init__")(self, search_space);
    nb::setattr(self, "_lagmeter", nb::none());
    nb::setattr(self, "_constant_latency", nb::float_(0.0));
    nb::setattr(self, "_operations_latencies", nb::list());
    return nb::none();
}

// With `_lagmeter` left at None there is nothing to fall back on: a block operation without its
// own report makes calc_soc_latency raise, and modules outside the blocks that do not report add
// nothing to the constant latency.
nb::object flopmeter_init(nb::handle self, nb::handle search_space, nb::handle kwargs) {
    common_init(self, search_space, kwargs);
    nb::setattr(self, "_latency_type", nb::str("mmac"));
    nb::setattr(self, "_lagmeter", nb::none());
    return nb::none();
}

nb::object counter_init(nb::handle self, nb::handle search_space, nb::handle kwargs, const char *key) {
    common_init(self, search_space, kwargs);
    nb::setattr(self, "_latency_type", nb::str("mmac"));
    nb::handle registry = kivo::import_cached("kivo.latency.lagmeter").attr("LCALC_REGISTRY");
    // The registry entry is called without arguments and the resulting counter is kept for the
    // life of the calculator. From then on a truthy `_lagmeter` switches on both fallbacks: per
    // operation in calc_soc_latency and for the rest of the model in common_compute.
    nb::setattr(self, "_lagmeter", kivo::item(registry, nb::str(key))());
    return nb::none();
}

// Declared early because the error message below lists the registered calculators.
nb::object available_calculators();

// The latencies of every operation of `choicecell` for one call with `inputs`: an operation's own
// report, else the counter's count of that operation on the same inputs.
nb::object calc_soc_latency(nb::handle self, nb::handle choicecell, nb::handle inputs, nb::handle lagmeter) {
    // The list follows the order of the block's operations, and add_block_latencies depends on
    // that order when it adds up several calls. With a first operation that reports 1.5 and a
    // second that the counter puts at 2.0, the result is [1.5, 2.0].
    nb::list block_latencies;
    nb::object latency_type = self.attr("_latency_type");
    nb::object operations = kivo::iterate(choicecell.attr("operations"));
    while (nb::object operation = kivo::next_item(operations)) {
        // The wrapped instance decides whether there is a report, but the counter is given the
        // operation object itself. A report takes precedence even when a counter is present.
        nb::object instance = operation.attr("operation_instance");
        if (kivo::is_instance(instance, LatencyMixin))
            block_latencies.append(instance.attr("forward_latency")(inputs, latency_type));
        else if (kivo::truthy(lagmeter))
            block_latencies.append(lagmeter.attr("calculate")(operation, inputs));
        else
            kivo::raise(PyExc_RuntimeError,
                        "No latency calculator provided for unsupported modules. Select latency type with third-party "
                        "calculator. Available calculators: %U",
                        available_calculators().ptr());
    }
    return block_latencies;
}

nb::object forward_latency_hook(nb::handle self, nb::handle module, nb::handle inputs) {
    // Runs once for each call of the module, so a module that the forward pass uses twice with a
    // report of 3.0 adds 6.0. The report is based on the positional inputs of that particular
    // call.
    nb::object report = module.attr("forward_latency")(inputs, self.attr("_latency_type"));
    nb::setattr(self, "_constant_latency", self.attr("_constant_latency") + report);
    // A forward pre-hook that returns something other than None replaces the module's inputs, so
    // None is what leaves the pass unchanged.
    return nb::none();
}

// Collects the exact classes of the reporting modules at any depth, including those inside choice
// blocks. The set removes duplicates, and the order of the returned list carries no meaning.
nb::object ignore_modules(nb::handle search_space) {
    nb::object types = kivo::new_set();
    nb::object modules = kivo::iterate(search_space.attr("modules")());
    while (nb::object module = kivo::next_item(modules))
        if (kivo::is_instance(module, LatencyMixin) && PySet_Add(types.ptr(), (PyObject *)Py_TYPE(module.ptr())))
            kivo::raise_current();
    // Choice blocks are counted operation by operation in their hooks. Leaving their type out of
    // the whole-model count keeps those operations from entering the constant latency as well.
    if (PySet_Add(types.ptr(), Choicebox.ptr())) kivo::raise_current();
    return kivo::as_list(types);
}

// One list per block, summed over the block's calls in the pass.
void add_block_latencies(nb::handle slots, Py_ssize_t position, nb::handle latencies) {
    // None marks a block that has not been called yet, which differs from a list of zeros.
    // common_compute looks for the remaining None entries after the pass.
    nb::object current = kivo::seq_item(slots, position);
    if (current.is_none()) {
        kivo::seq_set_item(slots, position, kivo::as_list(latencies));
        return;
    }
    // Later calls are added position by position: [1.0, 2.0] followed by [3.0, 4.0] leaves [4.0,
    // 6.0]. This needs the same operations in the same order on each call of the block. The sums
    // go into a new list that replaces the old one.
    nb::list summed;
    nb::tuple now = kivo::as_tuple(latencies);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(now.ptr()); ++i)
        summed.append(kivo::seq_item(current, i) + nb::handle(PyTuple_GET_ITEM(now.ptr(), i)));
    kivo::seq_set_item(slots, position, summed);
}

nb::object block_hook(nb::handle self, Py_ssize_t position) {
    // The hook outlives this call, so the closure holds a counted reference to the calculator and
    // a copy of the position. Capturing the `self` handle alone would keep nothing alive.
    nb::object calculator = nb::borrow(self);
    auto hook = [calculator, position](nb::handle block, nb::handle inputs) -> nb::object {
        // Looked up as an attribute at call time, so a subclass can override `_calc_soc_latency`.
        // The hook receives the positional inputs of the block; keyword arguments are not handed
        // to a pre-hook registered this way.
        nb::object latencies =
            calculator.attr("_calc_soc_latency")(block, inputs, calculator.attr("_lagmeter"));
        // Read back from the calculator rather than captured: the attribute holds the slot list
        // that common_compute created for this pass.
        add_block_latencies(calculator.attr("_operations_latencies"), position, latencies);
        return nb::none();
    };
    return kivo::cpp_function(hook, "block_latency_hook");
}

// Pre-hooks on the outermost reporting modules outside the choice points, each module once
// however many parents reach it.
void hook_reporting_modules(nb::handle self, nb::handle search_space, nb::handle handles) {
    std::vector<nb::object> stack;
    std::unordered_set<PyObject *> visited;
    // Visited modules are told apart by address. Holding a reference to each one stops its address
    // from being reused by another object during the walk, which would make that object look
    // visited.
    std::vector<nb::object> keep_alive;
    // A search space that is itself a choice block has nothing outside the choice points, so the
    // walk ends without adding a hook.
    if (!kivo::is_instance(search_space, Choicebox)) stack.push_back(nb::borrow(search_space));
    // A bound method, so PyTorch's call with (module, inputs) arrives in forward_latency_hook with
    // the calculator as self.
    nb::object report = self.attr("_forward_latency");
    while (!stack.empty()) {
        nb::object module = std::move(stack.back());
        stack.pop_back();
        if (!visited.insert(module.ptr()).second) continue;
        keep_alive.push_back(module);
        if (kivo::is_instance(module, LatencyMixin)) {
            // The walk does not go below a reporting module, because its report stands for
            // everything inside it. If a module reporting 5.0 contains one reporting 2.0, the
            // constant latency grows by 5.0 and not by 7.0.
            nb::object handle = module.attr("register_forward_pre_hook")(report);
            // Nothing in this function removes the hook again. The handle has to reach the
            // context's list, which takes care of it when the context is left.
            if (PyList_Append(handles.ptr(), handle.ptr())) kivo::raise_current();
            continue;
        }
        // Direct children are taken one level at a time instead of all modules at once, so that
        // the walk can stop at choice blocks and at reporting modules.
        nb::object children = kivo::iterate(module.attr("children")());
        while (nb::object child = kivo::next_item(children))
            if (!kivo::is_instance(child, Choicebox)) stack.push_back(std::move(child));
    }
}

// The hooks do the measuring: one forward pass fills the per-block slots and the constant latency,
// then an optional counter adds what did not report. The container is returned without being
// applied to the search space; initialize_latency does that.
nb::object common_compute(nb::handle self, nb::handle inputs, nb::handle keyword_inputs) {
    nb::object kwargs = keyword_map(keyword_inputs);
    nb::tuple args = positional_inputs(inputs);
    // Starts again from zero, so a second compute on the same calculator does not add to the first
    // result.
    nb::setattr(self, "_constant_latency", nb::float_(0.0));
    nb::object space = self.attr("_search_space");
    // The list fixes the numbering for the whole computation: position i names the block in the
    // hooks, in the slots, in the error message and in the returned container.
    nb::list blocks = kivo::as_list(space.attr("search_blocks"));
    Py_ssize_t n_blocks = PyList_GET_SIZE(blocks.ptr());
    nb::list slots;
    for (Py_ssize_t i = 0; i < n_blocks; ++i) slots.append(nb::none());
    // The attribute and `slots` are the same list object. The hooks write through the attribute
    // and the check after the pass reads through the local name, so storing a copy here would make
    // each block look uncalled.
    nb::setattr(self, "_operations_latencies", slots);

    // Entered and left by hand rather than through a scoped helper, so that hooks can be added to
    // the list it yields and a failure can be passed to its exit.
    kivo::PyContext context(safe_eval_ctx(space));
    try {
        nb::object handles = context.value();
        // PyList_Append below works on real lists, and the handles must land in the very object
        // that the context holds. Converting another sequence to a list would lose that link.
        if (!PyList_Check(handles.ptr())) kivo::raise(PyExc_TypeError, "safe_eval_ctx yielded no list for the hooks");
        for (Py_ssize_t i = 0; i < n_blocks; ++i) {
            nb::object handle = kivo::seq_item(blocks, i).attr("register_forward_pre_hook")(block_hook(self, i));
            // Stored directly after registration, so if a later block fails, the hooks added so
            // far are already in the list.
            if (PyList_Append(handles.ptr(), handle.ptr())) kivo::raise_current();
        }
        hook_reporting_modules(self, space, handles);
        // The output of the model is dropped; the pass is run for the effect of its hooks.
        without_grad([&] { return forward(space, args, kwargs); });
        context.leave();
    } catch (...) {
        // The context's exit sees the active exception, which is then rethrown, so a failed pass
        // does not go on to the checks below.
        context.leave_with_current();
        throw;
    }
    // With three blocks of which the second was skipped, the slots are [list, None, list] and the
    // error names block 1. Without this check, None would travel into the container as if it were
    // a list of latencies. A search space without blocks passes and yields an empty list.
    for (Py_ssize_t i = 0; i < n_blocks; ++i)
        if (kivo::seq_item(slots, i).is_none())
            kivo::raise(PyExc_RuntimeError,
                        "Search block %zd (of %zd) was not called in the forward pass, so its operations have no "
                        "latency",
                        i, n_blocks);

    nb::object lagmeter = self.attr("_lagmeter");
    if (kivo::truthy(lagmeter)) {
        // This comes after the context has been left, when the hooks are gone. If the counter runs
        // the model while they are in place, the reports are added a second time. The ignored
        // types were covered by the pass above, so reports of 4.0 and a count of 1.5 give a
        // constant latency of 5.5.
        nb::object counted = lagmeter.attr("calculate")("model"_a = space, "inputs"_a = args, "keyword_inputs"_a = kwargs,
                                                       "ignore_modules"_a = self.attr("_ignore_modules")(space));
        nb::setattr(self, "_constant_latency", self.attr("_constant_latency") + counted);
    }
    return Arborlagbox("latency_type"_a = self.attr("_latency_type"),
                       "constant_latency"_a = self.attr("_constant_latency"),
                       "operations_latencies"_a = self.attr("_operations_latencies"));
}

// --- measured-time calculators -------------------------------------------------------------------


nb::object pop_option(nb::handle kwargs, const char *name, nb::handle fallback) {
    // Takes the option out of the dict it is given, which is why pytorch_init passes a copy.
    return kwargs.attr("pop")(name, fallback);
}

nb::object pytorch_init(nb::handle self, nb::handle search_space, nb::handle kwargs) {
    ARBORLAG.attr("__init__")(self, search_space);
    // The copy keeps the caller's options intact while they are popped one by one. The values are
    // stored as given; the iteration counts are checked when compute runs.
    nb::object options = nb::steal(PyDict_Copy(kwargs.ptr()));
    if (!options.is_valid()) kivo::raise_current();
    nb::setattr(self, "_warmup_iterations", pop_option(options, "warmup_iterations", nb::int_(10)));
    nb::setattr(self, "_run_iterations", pop_option(options, "run_iterations", nb::int_(10)));
    nb::setattr(self, "_get_base_samples", pop_option(options, "get_base_samples", default_get_base_samples));
    return nb::none();
}

// Only the first parameter tells where the search space lives.
bool first_parameter_on_cuda(nb::handle search_space) {
    // Stops after one parameter. An exhausted iterator gives an invalid object, which for a search
    // space without parameters becomes an error instead of a guessed device.
    nb::object parameters = kivo::iterate(search_space.attr("parameters")());
    nb::object first = kivo::next_item(parameters);
    if (!first.is_valid())
        kivo::raise(PyExc_RuntimeError, "Search space has no parameters, so its device cannot be told");
    return kivo::truthy(first.attr("is_cuda"));
}

nb::object device_init(nb::handle self, nb::handle search_space, nb::handle kwargs, bool cuda) {
    // Checked before any attribute is set. The check belongs to construction: compute does not
    // repeat it, so the search space has to stay on its device until the measurement.
    if (first_parameter_on_cuda(search_space) != cuda)
        kivo::raise(PyExc_RuntimeError, cuda ? "Search space should be on gpu" : "Search space should be on cpu");
    pytorch_init(self, search_space, kwargs);
    // The same string later goes to the estimator, into the container, and decides whether
    // pytorch_compute synchronises after each pass.
    nb::setattr(self, "_latency_type", nb::str(cuda ? "cuda" : "cpu"));
    return nb::none();
}

Py_ssize_t count_of(nb::handle value, const char *name) {
    // Accepts ints and objects that offer __index__, and turns away floats: 10.0 raises TypeError
    // instead of being truncated.
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index) kivo::raise(PyExc_TypeError, "%s must be an integer, got %.200s", name, Py_TYPE(value.ptr())->tp_name);
    Py_ssize_t n = PyNumber_AsSsize_t(index, PyExc_OverflowError);
    Py_DECREF(index);
    // -1 is both a legal result and the error marker, so the pending error has to be consulted. A
    // value such as 2**70 ends here as OverflowError.
    if (n == -1 && PyErr_Occurred()) kivo::raise_current();
    return n;
}

// Removes the estimator's hooks, so that neither the search space nor a network extracted from
// it carries timing hooks after the measurement.
void remove_all(nb::handle handles) {
    // Works on a snapshot, so a change to the list during removal cannot disturb the loop.
    nb::tuple all = kivo::as_tuple(handles);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(all.ptr()); ++i) nb::handle(PyTuple_GET_ITEM(all.ptr(), i)).attr("remove")();
}

nb::object pytorch_compute(nb::handle self, nb::handle inputs, nb::handle keyword_inputs) {
    // Both counts are validated before the model is touched. Warm-up may be zero, and a negative
    // value also means no warm-up because the loop does not start; at least one timed run is
    // needed to have a measurement at all.
    Py_ssize_t warmup = count_of(self.attr("_warmup_iterations"), "warmup_iterations");
    Py_ssize_t runs = count_of(self.attr("_run_iterations"), "run_iterations");
    if (runs < 1) kivo::raise(PyExc_ValueError, "run_iterations must be at least 1, got %zd", runs);
    nb::object kwargs = keyword_map(keyword_inputs);
    nb::tuple args = positional_inputs(inputs);
    nb::object space = self.attr("_search_space");

    // As the counted latencies are: in evaluation mode, so no batch-norm statistics move.
    nb::object latencies = kivo::with_context(safe_eval_ctx(space), [&] { return without_grad([&] {
        // Runs before the estimator exists, so these passes are not recorded. Calling sample
        // without an argument leaves the choice of architecture to the search space.
        for (Py_ssize_t i = 0; i < warmup; ++i) {
            space.attr("sample")();
            forward(space, args, kwargs);
        }
        nb::object latency_type = self.attr("_latency_type");
        nb::object estimator = PytorchLatencyEstimator("model"_a = space, "latency_type"_a = latency_type);
        // The estimator's hooks are on the search space once it has been constructed. Their
        // handles are collected at once, and the guard below removes them if a later step throws.
        nb::object handles = kivo::as_list(estimator.attr("_registered_hooks"));
        kivo::ScopeGuard unhook([&] { remove_all(handles); });
        // The comparison function requires a str, so the type is tested first.
        bool cuda = PyUnicode_Check(latency_type.ptr()) && PyUnicode_CompareWithASCIIString(latency_type.ptr(), "cuda") == 0;
        nb::object sampler = PermutationSampler(space);
        nb::object get_base_samples = self.attr("_get_base_samples");
        // With the default 10 runs, 10 warm-up passes and a sampler that yields 4 architectures,
        // the model runs 10 + 10 * 4 = 50 times and record_item is called 10 times.
        for (Py_ssize_t run = 0; run < runs; ++run) {
            // Called once per run, ahead of its passes. The sample function gets the argument
            // tuple and the keyword dict as two arguments, not unpacked.
            estimator.attr("record_item")(get_base_samples(args, kwargs));
            // A new iterator is taken in each run, so the sampler must be iterable more than once;
            // an exhausted one would leave later runs without passes.
            nb::object architectures = kivo::iterate(sampler);
            while (nb::object architecture = kivo::next_item(architectures)) {
                space.attr("sample")(architecture);
                forward(space, args, kwargs);
                // CUDA work is queued asynchronously. Waiting here finishes one architecture's
                // kernels before the next pass starts, so its remaining work does not run into the
                // following measurement.
                if (cuda) kivo::torch().attr("cuda").attr("synchronize")();
            }
        }
        nb::object result = estimator.attr("get_latencies")();
        // On the normal path the guard is dismissed first, so removal happens once, and an error
        // raised by it reaches the caller from ordinary code rather than from a destructor.
        unhook.dismiss();
        remove_all(handles);
        return result;
    }); });
    nb::object constant, operations;
    kivo::unpack_pair(latencies, constant, operations);
    nb::object container = Arborlagbox("latency_type"_a = self.attr("_latency_type"), "constant_latency"_a = constant,
                                       "operations_latencies"_a = operations);
    // Unlike the counting calculators, this one applies its result itself, so calling compute
    // directly is enough to update the search space.
    space.attr("apply_latency_container")(container);
    return container;
}

// --- module functions ----------------------------------------------------------------------------

[[noreturn]] void raise_not_found(nb::python_error &key_error, nb::handle latency_type) {
    nb::object keys = kivo::as_list(REGISTRY.attr("keys")());
    // The requested type is formatted with str() and the keys with repr(), so None appears as
    // 'None' and the registered names appear as a quoted list.
    nb::object message = nb::steal(PyUnicode_FromFormat(
        "Arborlag for latency_type '%S' not found, try to use one of registered calculators/latency types: %R",
        latency_type.ptr(), keys.ptr()));
    if (!message.is_valid()) kivo::raise_current();
    nb::object error = nb::steal(PyObject_CallOneArg(PyExc_ValueError, message.ptr()));
    if (!error.is_valid()) kivo::raise_current();
    // Raised while the KeyError is handled: it is the new error's context, as in an except block.
    PyException_SetContext(error.ptr(), Py_NewRef(key_error.value().ptr()));
    // PyErr_Restore and PyException_SetContext both take over the references they are given, hence
    // the extra references and the release of `error`. Once the error is pending, raise_current
    // turns it into the C++ exception.
    PyErr_Restore(Py_NewRef(PyExc_ValueError), error.release().ptr(), nullptr);
    kivo::raise_current();
}

nb::object create_lagmeter(nb::handle latency_type, nb::handle search_space, nb::handle kwargs) {
    kivo::check_str_or_none(latency_type, "latency_type");
    try {
        // The search space is the one positional argument and the options follow as keywords,
        // matching the shared initialiser signature.
        return kivo::call_unpacked(kivo::item(REGISTRY, latency_type), nb::make_tuple(search_space), kwargs);
    } catch (nb::python_error &e) {
        // Other errors pass through unchanged, such as the RuntimeError of a search space on the
        // wrong device.
        if (!e.matches(PyExc_KeyError)) throw;
        raise_not_found(e, latency_type);
    }
}

nb::object initialize_latency(nb::handle latency_type, nb::handle search_space, nb::handle inputs,
                              nb::handle keyword_inputs, nb::handle kwargs) {
    // Tested before anything else, so a latency type of the wrong Python type fails without giving
    // the search space a random architecture.
    kivo::check_str_or_none(latency_type, "latency_type");
    // The forward passes below need a chosen architecture. One that is already valid is kept.
    if (!kivo::truthy(search_space.attr("has_valid_arch")())) search_space.attr("sample_random_arch")();
    nb::object calculator = create_lagmeter(latency_type, search_space, kwargs);
    nb::object container = calculator.attr("compute")(inputs, keyword_inputs);
    // The counting calculators return their container unapplied, so it is applied here for them.
    // For the measured-time calculators this repeats what their compute has done with the same
    // container.
    search_space.attr("apply_latency_container")(container);
    return container;
}

nb::object reset_latency(nb::handle search_space) {
    nb::setattr(search_space, "latency_type", nb::none());
    nb::setattr(search_space, "constant_latency", nb::float_(0.0));
    nb::object blocks = kivo::iterate(search_space.attr("search_blocks"));
    // -1.0 cannot be mistaken for a computed latency, whereas 0.0 is a possible value for an
    // operation that costs nothing.
    nb::float_ unset(-1.0);
    while (nb::object block = kivo::next_item(blocks)) {
        nb::object operations = kivo::iterate(block.attr("operations"));
        while (nb::object operation = kivo::next_item(operations)) operation.attr("reset_latency")(unset);
    }
    return nb::none();
}

nb::object available_calculators() {
    nb::list keys = kivo::as_list(REGISTRY.attr("keys")());
    nb::list lines;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        nb::object key = nb::borrow(PyList_GET_ITEM(keys.ptr(), i));
        nb::object cls = kivo::item(REGISTRY, key);
        // The class is written as str() gives it, followed by the quoted key, so a line for the
        // plain calculator ends in SearchSpaceFlopmeter'>: "mmac".
        nb::object line = nb::steal(PyUnicode_FromFormat("%S: \"%S\"", cls.ptr(), key.ptr()));
        if (!line.is_valid()) kivo::raise_current();
        lines.append(line);
    }
    return nb::str("\n").attr("join")(lines);
}

// Shared by the initialisers of all calculators, whose C++ functions take self, the search space
// and the collected keyword options in that order. A change here has to be matched in each of
// them.
const char *const INIT_SIG = "(search_space: Arbornet, **kwargs) -> None";
const char *const COMPUTE_SIG =
    "(inputs: Tuple[Any, ...], keyword_inputs: Optional[Dict[str, Any]] = None) -> Arborlagbox";

}  // namespace

// The order matters: imports fill the handles, then the registry is created, then classes are
// built from base to derived because each needs its finished base object. Imported names are also
// set as module attributes so that Python code can reach them here.
NB_MODULE(arborlag, m) {
    m.doc() = "Search-space latency calculators, their registry, and latency initialisation and reset.";
    nb::handle abc = kivo::import_cached("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("deque") = kivo::import_cached("collections").attr("deque");
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    m.attr("Choicecell") = kivo::import_cached("kivo.core.choicecell").attr("Choicecell");
    PermutationSampler = kivo::keep(kivo::import_cached("kivo.core.pretrain_utils").attr("PermutationSampler"));
    m.attr("PermutationSampler") = PermutationSampler;
    nb::handle latency = kivo::import_cached("kivo.latency");
    LatencyMixin = kivo::keep(latency.attr("LatencyMixin"));
    Arborlagbox = kivo::keep(latency.attr("Arborlagbox"));
    m.attr("LatencyMixin") = LatencyMixin;
    m.attr("Arborlagbox") = Arborlagbox;
    nb::handle lagmeter = kivo::import_cached("kivo.latency.lagmeter");
    m.attr("LCALC_REGISTRY") = lagmeter.attr("LCALC_REGISTRY");
    m.attr("Lagmeter") = lagmeter.attr("Lagmeter");
    PytorchLatencyEstimator =
        kivo::keep(kivo::import_cached("kivo.latency.latency_estimator.estimator").attr("PytorchLatencyEstimator"));
    m.attr("PytorchLatencyEstimator") = PytorchLatencyEstimator;
    default_get_base_samples =
        kivo::keep(kivo::import_cached("kivo.latency.latency_estimator.utils").attr("default_get_base_samples"));
    m.attr("default_get_base_samples") = default_get_base_samples;
    Choicebox = kivo::keep(kivo::import_cached("kivo.models.operations.choicebox").attr("Choicebox"));
    m.attr("Choicebox") = Choicebox;
    m.attr("Arbornet") = kivo::import_cached("kivo.models.arbornet").attr("Arbornet");
    nb::handle registry_class = kivo::import_cached("kivo.utils.registry").attr("RegistryWithStrKeys");
    m.attr("RegistryWithStrKeys") = registry_class;
    safe_eval_ctx = kivo::keep(kivo::import_cached("kivo.utils.train").attr("safe_eval_ctx"));
    m.attr("safe_eval_ctx") = safe_eval_ctx;

    kivo::set_all(m, {"Arborlag", "SearchSpaceCommonCalculator", "SearchSpaceFlopmeter", "SearchSpaceMacThopCalculator",
                      "SearchSpaceMacPthflopsCalculator", "SearchSpaceMacFvcoreCalculator",
                      "SearchSpacePytorchLagmeter", "SearchSpacePytorchCpuLagmeter", "SearchSpacePytorchCudaLagmeter",
                      "create_lagmeter", "initialize_latency", "reset_latency", "available_calculators"});
    REGISTRY = kivo::keep(registry_class());
    m.attr("SEARCH_SPACE_LATENCY_CALC_REGISTRY") = REGISTRY;
    // add_item works like a decorator factory: called with a key, it returns a callable that
    // registers the class passed to it.
    nb::object add_item = REGISTRY.attr("add_item");

    nb::object arborlag = kivo::PyClass(m, "Arborlag", {abc.attr("ABC")})
                              .doc("Search space latency calculator interface.")
                              .method("__init__", arborlag_init, INIT_SIG,
                                      "Keeps the search space; keyword options are read by the calculators.")
                              .method("compute", arborlag_compute, COMPUTE_SIG,
                                      "A new latency container for the search space, run on the positional `inputs`\n"
                                      "and `keyword_inputs` of its forward call.")
                              .mark_abstract("compute")
                              .finish();
    // Stores a borrowed pointer for the derived initialisers. The classes built below keep the
    // base alive through their own bases.
    ARBORLAG = arborlag.ptr();

    // Not registered itself, since it sets no latency type. The helper methods are exposed on the
    // class because compute and the hooks reach them through attribute lookup on the calculator.
    nb::object common =
        kivo::PyClass(m, "SearchSpaceCommonCalculator", {arborlag})
            .doc("Multiply-accumulate latency of a search space from one forward pass.\n\n"
                 "Operations of the search blocks and the outermost modules outside the choice points that\n"
                 "report their own latency (LatencyMixin) give their reports; with a counter, the operations\n"
                 "without a report are counted one by one on the block's inputs and the rest of the model\n"
                 "as a whole. Every search block gets one list of latencies, summed over its calls.")
            .method("__init__", common_init, INIT_SIG)
            .method("compute", common_compute, COMPUTE_SIG,
                    "The container: latency type \"mmac\", the constant latency and one list per search block,\n"
                    "in block order. A bare tensor is the one positional input. Raises RuntimeError when a\n"
                    "search block is not called by the forward pass. Hooks and training flags are restored\n"
                    "however it ends.")
            .method("_calc_soc_latency", calc_soc_latency,
                    "(choicecell: Choicecell, inputs: Tuple[Any, ...], lagmeter: Optional[Lagmeter]) -> List[float]",
                    "The latencies of the block's operations for one call with `inputs`.")
            .method("_forward_latency", forward_latency_hook, "(module: torch.nn.Module, inputs: Tuple[Any, ...]) -> None",
                    "Pre-hook of a reporting module: adds its report to the constant latency.")
            .staticmethod("_ignore_modules", ignore_modules, "(search_space: Arbornet) -> List[type]",
                          "The module types a counter leaves out of the whole-model count: every reporting type\n"
                          "and Choicebox.")
            .finish();

    add_item("mmac")(kivo::PyClass(m, "SearchSpaceFlopmeter", {common})
                         .doc("Multiply-accumulates (\"mmac\") from the modules' own reports only.")
                         .method("__init__", flopmeter_init, INIT_SIG)
                         .finish());
    // The initialiser is a plain function pointer, so the lambdas in the table cannot capture the
    // key and have to repeat it. `key` and the string inside the lambda must stay equal, or a
    // class would be registered under one name and use the counter of another.
    struct Counter {
        const char *name, *key, *doc;
        nb::object (*init)(nb::handle, nb::handle, nb::handle);
    };
    const Counter counters[] = {
        {"SearchSpaceMacThopCalculator", "mmac.thop", "Multiply-accumulates (\"mmac\"); thop counts what does not report.",
         [](nb::handle s, nb::handle ss, nb::handle kw) { return counter_init(s, ss, kw, "mmac.thop"); }},
        {"SearchSpaceMacPthflopsCalculator", "mmac.pthflops",
         "Multiply-accumulates (\"mmac\"); pthflops counts what does not report.",
         [](nb::handle s, nb::handle ss, nb::handle kw) { return counter_init(s, ss, kw, "mmac.pthflops"); }},
        {"SearchSpaceMacFvcoreCalculator", "mmac.fvcore",
         "Multiply-accumulates (\"mmac\"); fvcore counts what does not report.",
         [](nb::handle s, nb::handle ss, nb::handle kw) { return counter_init(s, ss, kw, "mmac.fvcore"); }},
    };
    for (const Counter &c : counters)
        add_item(c.key)(kivo::PyClass(m, c.name, {common}).doc(c.doc).method("__init__", c.init, INIT_SIG).finish());

    // Holds the measurement shared by both devices and is not registered, because the latency type
    // is set in device_init, which the two classes below use.
    nb::object pytorch =
        kivo::PyClass(m, "SearchSpacePytorchLagmeter", {arborlag})
            .doc("Measures the latency (time in ms) of a search space model.\n\n"
                 "Supports two kinds of device, \"cpu\" and \"cuda\". Options: `warmup_iterations` (10),\n"
                 "`run_iterations` (10, at least 1) and `get_base_samples` (the number of samples of one\n"
                 "forward pass, by default the first dimension of the first input).")
            .method("__init__", pytorch_init, INIT_SIG)
            .method("compute", pytorch_compute, COMPUTE_SIG,
                    "Warm-up passes, then timed passes over every architecture of a permutation sampler per\n"
                    "iteration; applies the container (milliseconds per sample) to the search space and\n"
                    "returns it. The timing hooks are removed when it ends; the search space keeps the last\n"
                    "architecture measured.")
            .finish();
    // The lambda fixes the device flag, so both device classes share one initialiser and differ in
    // the expected location of the parameters and in the latency type.
    add_item("cpu")(kivo::PyClass(m, "SearchSpacePytorchCpuLagmeter", {pytorch})
                        .doc("Latency (ms per sample) measured with the search space on the CPU.")
                        .method("__init__", [](nb::handle s, nb::handle ss, nb::handle kw) { return device_init(s, ss, kw, false); },
                                INIT_SIG)
                        .finish());
    add_item("cuda")(kivo::PyClass(m, "SearchSpacePytorchCudaLagmeter", {pytorch})
                         .doc("Latency (ms per sample) measured with the search space on a CUDA device.")
                         .method("__init__", [](nb::handle s, nb::handle ss, nb::handle kw) { return device_init(s, ss, kw, true); },
                                 INIT_SIG)
                         .finish());

    kivo::def(m, "create_lagmeter", create_lagmeter,
              "(latency_type: Optional[str], search_space: Arbornet, **kwargs) -> Arborlag",
              "A new calculator of the class registered under `latency_type`, built from `search_space` and\n"
              "the keyword options.\n\n"
              "Raises:\n"
              "    TypeError: if `latency_type` is neither a str nor None.\n"
              "    ValueError: if no calculator is registered under it.");
    kivo::def(m, "initialize_latency", initialize_latency,
              "(latency_type: Optional[str], search_space: Arbornet, inputs: Tuple[Any, ...], "
              "keyword_inputs: Optional[Dict[str, Any]] = None, **kwargs) -> Arborlagbox",
              "Computes the latency of `search_space` with the calculator of `latency_type` on the example\n"
              "inputs, applies the container to the search space and returns it. A search space without a\n"
              "valid architecture gets a random one first. Keyword options go to the calculator.");
    kivo::def(m, "reset_latency", reset_latency, "(search_space: Arbornet) -> None",
              "Marks the latency of `search_space` as unset: latency type None, constant latency 0.0 and\n"
              "-1.0 for every operation.");
    kivo::def(m, "available_calculators", available_calculators, "() -> str",
              "One line per registered latency type, in registration order: the class, then the key.");
}
