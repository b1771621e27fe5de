// Replays one recorded model call with the pruning gates in place: the n-th intercepted call is
// the n-th traced operation, with its input gates applied before and its output gates after it.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/py.hpp"
#include "kivo/unpack.hpp"

namespace {

nb::handle Valvewire;
nb::handle KivoOpNode, convert_args, inputs_fn, outputs_fn, labels_text, logger, Mismatch;
nb::handle debug_level;
nb::handle TensorClass, disable_subclass_dispatch, disabled_call, empty_tuple, nowrap_functions, tensor_convert, s_class;

// A tensor result as the replay class. One that nothing but this call holds changes class in place:
// a view made by as_subclass would put an alias node after every call in the graph, and an in-place
// call on it (a ReLU6 after a norm) a copy of the whole slice in the backward pass. `sole` says the
// caller's reference (or its container's) is the only one.
nb::object as_class(nb::handle ret, nb::handle cls, bool sole) {
    PyObject *o = ret.ptr();
    if (PyObject_TypeCheck(o, (PyTypeObject *)TensorClass.ptr())) {
        int is_cls = PyObject_IsInstance(o, cls.ptr());
        if (is_cls < 0) kivo::raise_current();
        if (is_cls) return nb::borrow(ret);
        if (sole && Py_TYPE(o) == (PyTypeObject *)TensorClass.ptr()) {
            if (PyObject_SetAttr(o, s_class.ptr(), cls.ptr()) == 0) return nb::borrow(ret);
            PyErr_Clear();  // a class of another layout: viewed as below
        }
        PyObject *viewed = PyObject_CallMethod(o, "as_subclass", "O", cls.ptr());
        if (!viewed) kivo::raise_current();
        return nb::steal(viewed);
    }
    if (PyTuple_CheckExact(o)) {
        bool items_sole = sole;
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        nb::object made = nb::steal(PyTuple_New(n));
        if (!made.is_valid()) kivo::raise_current();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyTuple_GET_ITEM(o, i);
            nb::object converted = as_class(item, cls, items_sole && Py_REFCNT(item) == 1);
            PyTuple_SET_ITEM(made.ptr(), i, converted.release().ptr());
        }
        return made;
    }
    if (PyList_CheckExact(o)) {
        nb::list made;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(o, i));
            if (PyList_Append(made.ptr(), as_class(item, cls, false).ptr())) kivo::raise_current();
        }
        return std::move(made);
    }
    if (PyTuple_Check(o) || PyList_Check(o)) {
        // A shape (a tuple of ints) is left as it is; anything holding a tensor or a container
        // goes to the library's own rule.
        nb::object items = kivo::as_tuple(ret);
        for (nb::handle item : items)
            if (PyTuple_Check(item.ptr()) || PyList_Check(item.ptr()) || kivo::is_instance(item, TensorClass))
                return tensor_convert(ret, cls);
    }
    return nb::borrow(ret);
}

// The library's plain handling of a call on the class (subclass dispatch off, the call, the result
// as the class), with the results made the class in place where that is safe.
// The call is made by the library's own one-step form of that dispatch switch, with no context
// object made, entered and left per call.
nb::object plain_call(nb::handle cls, nb::handle func, nb::handle args, nb::handle kwargs) {
    nb::object call_args = PyTuple_CheckExact(args.ptr()) ? nb::borrow(args) : kivo::as_tuple(args);
    nb::object call_kwargs;  // left out when there are none: the switch passes what it gets to the call
    if (!kwargs.is_none()) call_kwargs = PyDict_CheckExact(kwargs.ptr()) ? nb::borrow(kwargs) : nb::object(kivo::builtins().attr("dict")(kwargs));
    PyObject *ret = PyObject_CallFunctionObjArgs(disabled_call.ptr(), func.ptr(), empty_tuple.ptr(), call_args.ptr(),
                                                 call_kwargs.is_valid() ? call_kwargs.ptr() : nullptr, nullptr);
    if (!ret) kivo::raise_current();
    nb::object out = nb::steal(ret);
    int nowrap = PySet_Contains(nowrap_functions.ptr(), func.ptr());
    if (nowrap < 0) kivo::raise_current();
    if (nowrap) return out;
    bool sole = Py_REFCNT(out.ptr()) == 1;
    return as_class(out, cls, sole);
}

nb::object process_torch_call(nb::handle cls, nb::handle func, nb::handle, nb::handle args, nb::handle kwargs);
nb::object ignore_list(nb::handle);
nb::object trace_switches(nb::handle cls);
nb::object read_switch(nb::handle switches, nb::handle cls);

// The class's own steps, as loaded at import, looked up in its dict; a subclass or a replaced step
// goes through the attribute calls.
struct OwnSteps {
    nb::handle is_trace_enabled, ignore_list, process;
} own_steps;
nb::handle s_is_trace_enabled, s_ignore_list, s_process;

bool own_steps_of(nb::handle cls) {
    if (!cls.is(Valvewire)) return false;
    PyTypeObject *type = (PyTypeObject *)cls.ptr();
    return _PyType_Lookup(type, s_is_trace_enabled.ptr()) == own_steps.is_trace_enabled.ptr() &&
           _PyType_Lookup(type, s_ignore_list.ptr()) == own_steps.ignore_list.ptr() &&
           _PyType_Lookup(type, s_process.ptr()) == own_steps.process.ptr();
}

nb::object torch_function(nb::handle cls, nb::handle func, nb::handle, nb::handle args, nb::handle kwargs) {
    if (own_steps_of(cls)) {
        // The same steps without a bound method made and called for each: about a tenth of what
        // a replayed call adds.
        if (kivo::truthy(read_switch(trace_switches(cls), cls))) {
            nb::object ignore = ignore_list(cls);
            int ignored = PySet_CheckExact(ignore.ptr()) ? PySet_Contains(ignore.ptr(), func.ptr())
                                                         : PySequence_Contains(ignore.ptr(), func.ptr());
            if (ignored < 0) kivo::raise_current();
            if (!ignored) {
                nb::object call_kwargs = kwargs.is_none() ? nb::dict() : nb::borrow(kwargs);
                return process_torch_call(cls, func, empty_tuple, args, call_kwargs);
            }
        }
        return plain_call(cls, func, args, kwargs);
    }
    if (kivo::truthy(cls.attr("is_trace_enabled")())) {
        int ignored = PySequence_Contains(cls.attr("ignore_list")().ptr(), func.ptr());
        if (ignored < 0) kivo::raise_current();
        if (!ignored) {
            nb::object call_kwargs = kwargs.is_none() ? nb::dict() : nb::borrow(kwargs);
            return cls.attr("_process_torch_call")(func, nb::tuple(), args, call_kwargs);
        }
    }
    return plain_call(cls, func, args, kwargs);
}

// The replay state lives on the class, one per process: one calibration is open at a time, and
// one gated call runs at a time. A tensor call of another thread would otherwise be replayed as
// the next operation, and its gates would get wrong gradients. Claimed and released under the GIL
// with no Python code in between, so each claim is one step.
unsigned long calibration_owner = 0;  // thread that holds the open calibration, 0 when none
bool replay_running = false;

[[noreturn]] void refuse_concurrent() {
    kivo::raise(PyExc_RuntimeError,
                "Concurrent pruning calibration: the gate replay is in use, one calibration runs at a time per process");
}

nb::object claim_calibration() {
    if (calibration_owner || replay_running) refuse_concurrent();
    calibration_owner = PyThread_get_thread_ident();
    return nb::none();
}

nb::object release_calibration() {
    calibration_owner = 0;
    return nb::none();
}

// A gated call: refused while another one runs, or while another thread's calibration is open.
void claim_replay() {
    if (replay_running || (calibration_owner && calibration_owner != PyThread_get_thread_ident())) refuse_concurrent();
    replay_running = true;
}

// The number of replayed calls lives here while a replay runs, and `_LAST_OP_INDEX` shows it when
// the replay stops (at its last call, on an error, on leaving). Writing a class attribute on every
// call would empty the interpreter's attribute cache of the tensor class each time, and every
// attribute read of every replayed tensor would then walk the class hierarchy.
Py_ssize_t op_index = 0;

void publish_index(nb::handle cls) { nb::setattr(cls, "_LAST_OP_INDEX", nb::int_(op_index)); }

nb::object reset(nb::handle cls) {
    op_index = 0;
    publish_index(cls);
    nb::setattr(cls, "_GRAPH", nb::list());
    nb::setattr(cls, "_GATE_CONTAINER", nb::none());
    nb::setattr(cls, "_GATE_APPLY_INFO", nb::list());
    cls.attr("set_trace_enabled")(false);
    return nb::none();
}

nb::object prepare_execution(nb::handle cls) {
    op_index = 0;
    publish_index(cls);
    cls.attr("set_trace_enabled")(true);
    return nb::none();
}

nb::object finalize_execution(nb::handle cls) {
    op_index = 0;
    publish_index(cls);
    cls.attr("set_trace_enabled")(false);
    return nb::none();
}

nb::object apply_graph(nb::handle cls, nb::handle trimledger) {
    nb::list ops;
    for (nb::handle node : kivo::as_list(trimledger.attr("graph")))
        if (kivo::is_instance(node, KivoOpNode)) ops.append(node);
    nb::object container = trimledger.attr("gate_container");
    nb::object apply_info = trimledger.attr("gate_apply_info");
    nb::setattr(cls, "_GRAPH", ops);
    nb::setattr(cls, "_GATE_CONTAINER", container);
    nb::setattr(cls, "_GATE_APPLY_INFO", apply_info);
    return nb::none();
}

nb::handle module_ref;

nb::object ignore_list(nb::handle) { return module_ref.attr("PRUNE_EXECUTOR_IGNORE_LIST"); }

void log_gates(nb::handle func, Py_ssize_t i, nb::handle apply_info, nb::handle container) {
    logger.attr("debug")(nb::str("{} at #{}").format(nb::str(func), i));
    for (const char *side : {"input_gates", "output_gates"}) {
        const char *kind = side[0] == 'i' ? "Input" : "Output";
        for (nb::handle pair : kivo::as_list(apply_info.attr(side).attr("items")())) {
            nb::object position, name;
            kivo::unpack_pair(pair, position, name);
            nb::object gate = kivo::item(container, name);
            nb::list labels;
            for (nb::handle entry : kivo::as_list(gate.attr("labels"))) labels.append(labels_text(entry));
            logger.attr("debug")(nb::str("{} tensor on pos {} with labels {}").format(kind, position, nb::str(labels)));
            for (nb::handle group_gate : kivo::as_list(gate.attr("channel_group_gates")))
                logger.attr("debug")(nb::str("Group labels: {}").format(labels_text(group_gate.attr("labels"))));
        }
    }
}

// The trace switch of `cls`, read and written in the switch dictionary as `is_trace_enabled` and
// `set_trace_enabled` do, twice on every replayed call.
nb::object trace_switches(nb::handle cls) {
    nb::object switches = nb::getattr(cls, "_TRACE_ENABLED");
    if (!PyDict_Check(switches.ptr()))
        kivo::raise(PyExc_TypeError, "corrupted trace switches: %.200s, not a dict", Py_TYPE(switches.ptr())->tp_name);
    return switches;
}

nb::object read_switch(nb::handle switches, nb::handle cls) {
    PyObject *value = PyDict_GetItemWithError(switches.ptr(), cls.ptr());
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) kivo::raise_current();
    return nb::borrow(Py_False);
}

void write_switch(nb::handle switches, nb::handle cls, nb::handle value) {
    if (PyDict_SetItem(switches.ptr(), cls.ptr(), value.ptr())) kivo::raise_current();
}

nb::object process_torch_call(nb::handle cls, nb::handle func, nb::handle, nb::handle args, nb::handle kwargs) {
    Py_ssize_t i = op_index;
    nb::object index_obj = nb::int_(i);
    nb::object apply_infos = cls.attr("_GATE_APPLY_INFO");
    kivo::ScopeGuard publish([&] { publish_index(cls); });  // a replay stopped by an error shows where
    nb::object apply_info = kivo::item(apply_infos, index_obj);
    nb::object expected = kivo::item(cls.attr("_GRAPH"), index_obj).attr("operation");
    int differs = PyObject_RichCompareBool(func.ptr(), expected.ptr(), Py_NE);
    if (differs < 0) kivo::raise_current();
    // Gates belong to the traced call at this position: on another callable they would scale the
    // wrong tensors, so the replay stops here instead.
    if (differs)
        kivo::raise(Mismatch.ptr(),
                    "Operation mismatch during pruning calibration at #%zd: expected \"%S\" operation, got \"%S\" "
                    "operation",
                    i, expected.ptr(), func.ptr());
    nb::object container = cls.attr("_GATE_CONTAINER");
    // The switch is off while the call and its gates run, so their own tensor calls are neither
    // matched nor counted; it gets its previous value back on every way out.
    nb::object switches = trace_switches(cls);
    nb::object was_on = read_switch(switches, cls);
    write_switch(switches, cls, Py_False);
    nb::object result;
    {
        kivo::ScopeGuard restore([&] { write_switch(switches, cls, was_on); });
        nb::object input_gates = apply_info.attr("input_gates");
        nb::object output_gates = apply_info.attr("output_gates");
        bool gated_in = kivo::length(input_gates) > 0, gated_out = kivo::length(output_gates) > 0;
        if ((gated_in || gated_out) && kivo::truthy(logger.attr("isEnabledFor")(debug_level)))
            log_gates(func, i, apply_info, container);
        // A call without gates (most of them) goes straight to the plain call. The gates run with
        // subclass dispatch off: each of their shape reads, views and multiplies would otherwise
        // come back through this class (a few microseconds each, about a fifth of a replayed
        // call of a small network), only to be passed through. Their results are made the class
        // again where they leave the call.
        nb::object new_args = nb::borrow(args), new_kwargs = nb::borrow(kwargs);
        if (gated_in)
            kivo::unpack_pair(kivo::with_context(disable_subclass_dispatch(), [&] {
                                  return inputs_fn("gate_container"_a = container,
                                                   "gate_names_by_positions"_a = input_gates, "args"_a = args,
                                                   "kwargs"_a = kwargs);
                              }),
                              new_args, new_kwargs);
        nb::object out = plain_call(cls, func, new_args, new_kwargs);
        if (gated_out) {
            out = kivo::with_context(disable_subclass_dispatch(), [&] {
                return outputs_fn("gate_container"_a = container, "gate_names_by_positions"_a = output_gates,
                                  "outputs"_a = out);
            });
            out = as_class(out, cls, Py_REFCNT(out.ptr()) == 1);
        }
        result = std::move(out);
    }
    op_index = i + 1;
    publish.dismiss();
    if (i + 1 >= kivo::length(apply_infos)) {
        write_switch(switches, cls, Py_False);
        publish_index(cls);
    }
    return result;
}

nb::object prepare_args(nb::handle args, nb::handle kwargs) {
    return convert_args("tensor_type"_a = Valvewire, "args"_a = args, "kwargs"_a = kwargs);
}

nb::object context_init(nb::handle self, nb::handle trimledger) {
    nb::setattr(self, "_trimledger", trimledger);
    return nb::none();
}

nb::object context_enter(nb::handle self) {
    claim_replay();
    kivo::ScopeGuard release([] { replay_running = false; });
    Valvewire.attr("apply_graph")(self.attr("_trimledger"));
    Valvewire.attr("prepare_execution")();
    nb::setattr(self, "_holds_replay", nb::bool_(true));
    release.dismiss();
    return nb::borrow(self);
}

nb::object context_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    nb::object held = nb::getattr(self, "_holds_replay", nb::none());
    // Only the entering that claimed the replay gives it back, after switching it off.
    kivo::ScopeGuard release([&] {
        if (kivo::truthy(held)) {
            nb::setattr(self, "_holds_replay", nb::bool_(false));
            replay_running = false;
        }
    });
    Valvewire.attr("finalize_execution")();
    return nb::none();
}

// The model's own parameters and buffers change class in place for a replay, and back after it:
// the same objects, so no re-typed copy is made and stored under every name on each call (about a
// tenth of a replayed call of a small network), and ties, hooks and optimizers see what they hold.
// Only tensors of exactly the plain classes are re-classed, as the casting contexts do.
nb::handle Parameter, modules_name, parameters_name, buffers_name;

// Every parameter and buffer reachable from `model`, each module once.
std::vector<nb::object> model_tensors(nb::handle model) {
    std::vector<nb::object> out;
    nb::object modules = nb::steal(PyObject_CallMethodNoArgs(model.ptr(), modules_name.ptr()));
    if (!modules.is_valid()) kivo::raise_current();
    nb::object it = kivo::iterate(modules);
    for (nb::object module = kivo::next_item(it); module.is_valid(); module = kivo::next_item(it)) {
        for (nb::handle name : {parameters_name, buffers_name}) {
            nb::object store = nb::getattr(module, name);
            if (PyDict_CheckExact(store.ptr())) {
                PyObject *key, *value;
                Py_ssize_t pos = 0;
                while (PyDict_Next(store.ptr(), &pos, &key, &value))
                    if (value != Py_None) out.push_back(nb::borrow(value));
            } else {
                for (nb::handle value : kivo::as_list(store.attr("values")()))
                    if (!value.is_none()) out.push_back(nb::borrow(value));
            }
        }
    }
    return out;
}

// Re-classes every tensor of exactly `from[k]` to `to[k]`; all or none.
void reclass(nb::handle model, const nb::handle (&from)[2], const nb::handle (&to)[2]) {
    std::vector<std::pair<nb::object, nb::handle>> done;  // (tensor, class it had)
    kivo::ScopeGuard undo([&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            if (PyObject_SetAttr(it->first.ptr(), s_class.ptr(), it->second.ptr())) PyErr_Clear();
    });
    for (nb::object &tensor : model_tensors(model)) {
        PyObject *type = (PyObject *)Py_TYPE(tensor.ptr());
        for (int k = 0; k < 2; ++k) {
            if (type != from[k].ptr()) continue;
            if (PyObject_SetAttr(tensor.ptr(), s_class.ptr(), to[k].ptr())) kivo::raise_current();
            done.emplace_back(std::move(tensor), from[k]);
            break;
        }
    }
    undo.dismiss();
}

nb::handle ParamClass;  // InsertGateParamTensor

nb::object retyped_init(nb::handle self, nb::handle model) {
    nb::setattr(self, "_model", model);
    return nb::none();
}

nb::object retyped_enter(nb::handle self) {
    reclass(self.attr("_model"), {Parameter, TensorClass}, {ParamClass, Valvewire});
    return nb::borrow(self);
}

// Every tensor of exactly a replay class goes back, a tensor stored during the block included.
nb::object retyped_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    reclass(self.attr("_model"), {ParamClass, Valvewire}, {Parameter, TensorClass});
    return nb::none();
}

// Bound by nanobind with its defaults, without a Python frame of its own: it runs on every call of
// a replayed model.
nb::object torch_function_method() {
    nb::object fn = nb::cpp_function(torch_function, nb::name("__torch_function__"), nb::arg("cls").none(),
                                     nb::arg("func").none(), nb::arg("types").none(),
                                     nb::arg("args").none() = nb::tuple(), nb::arg("kwargs").none() = nb::none());
    return nb::steal(PyClassMethod_New(fn.ptr()));
}

}  // namespace

NB_MODULE(valvewire, m) {
    module_ref = m;
    nb::module_ tracing = nb::module_::import_("kivo.tensor_trace.tracing");
    KivoOpNode = kivo::keep(tracing.attr("KivoOpNode"));
    nb::module_ kivoarray = nb::module_::import_("kivo.tensor_trace.kivoarray");
    convert_args = kivo::keep(kivoarray.attr("convert_args"));
    nb::module_ valvefit = nb::module_::import_("kivo.pruning.gates.valvefit");
    inputs_fn = kivo::keep(valvefit.attr("valvefits_to_node_inputs"));
    outputs_fn = kivo::keep(valvefit.attr("valvefits_to_node_outputs"));
    labels_text = kivo::keep(nb::module_::import_("kivo.pruning.labels.utils").attr("pretty_str_labels"));
    Mismatch = kivo::keep(
        nb::module_::import_("kivo.pruning.graph_parsing.exceptions").attr("PruningEngineRuntimeException"));
    nb::module_ logging = nb::module_::import_("logging");
    debug_level = kivo::keep(logging.attr("DEBUG"));
    logger = kivo::keep(logging.attr("getLogger")(m.attr("__name__")));
    nb::object torch = nb::borrow(kivo::torch());
    TensorClass = kivo::keep(torch.attr("Tensor"));
    disable_subclass_dispatch = kivo::keep(torch.attr("_C").attr("DisableTorchFunctionSubclass"));
    nowrap_functions = kivo::keep(kivo::import_cached("torch.overrides").attr("get_default_nowrap_functions")());
    tensor_convert = kivo::keep(kivo::import_cached("torch._tensor").attr("_convert"));
    disabled_call = kivo::keep(torch.attr("_C").attr("_disabled_torch_function_impl"));
    empty_tuple = nb::tuple().release();
    s_is_trace_enabled = nb::str("is_trace_enabled").release();
    s_ignore_list = nb::str("ignore_list").release();
    s_process = nb::str("_process_torch_call").release();
    s_class = nb::str("__class__").release();
    m.attr("_LOGGER") = logger;
    m.attr("PRUNE_EXECUTOR_IGNORE_LIST") = tracing.attr("TRACING_IGNORE_LIST");

    Valvewire = kivo::PyClass(m, "InsertValvewire", {kivoarray.attr("Kivoarray")})
                    .doc("Tensor whose calls replay the recorded operations with their gates applied.")
                    .attr("_LAST_OP_INDEX", nb::int_(0))
                    .attr("_GRAPH", nb::list())
                    .attr("_GATE_CONTAINER", nb::none())
                    .attr("_GATE_APPLY_INFO", nb::list())
                    .classmethod("reset", reset, "() -> None")
                    .classmethod("prepare_execution", prepare_execution, "() -> None")
                    .classmethod("finalize_execution", finalize_execution, "() -> None")
                    .classmethod("apply_graph", apply_graph, "(trimledger) -> None")
                    .classmethod("ignore_list", ignore_list)
                    .classmethod("_process_torch_call", process_torch_call)
                    .attr("__torch_function__", torch_function_method())
                    .finish()
                    .release();
    for (auto [step, name] : {std::pair{&own_steps.is_trace_enabled, s_is_trace_enabled},
                              std::pair{&own_steps.ignore_list, s_ignore_list}, std::pair{&own_steps.process, s_process}})
        *step = nb::borrow(_PyType_Lookup((PyTypeObject *)Valvewire.ptr(), name.ptr())).release();  // kept: no reuse of the address
    // Bound to InsertValvewire, so calls through parameters share its switch and state.
    Parameter = kivo::keep(kivo::nn().attr("Parameter"));
    ParamClass = kivo::PyClass(m, "InsertGateParamTensor", {Parameter, Valvewire})
                     .doc("Parameter form of InsertValvewire.")
                     .attr("__torch_function__", Valvewire.attr("__torch_function__"))
                     .finish()
                     .release();
    modules_name = nb::str("modules").release();
    parameters_name = nb::str("_parameters").release();
    buffers_name = nb::str("_buffers").release();
    kivo::PyClass(m, "_replay_typed", {})
        .doc("Makes the model's plain parameters and buffers the replay classes in place while the block runs.")
        .method("__init__", retyped_init, "(model) -> None")
        .method("__enter__", retyped_enter)
        .method("__exit__", retyped_exit, "(exc_type, exc_value, exc_tb) -> None")
        .finish();
    kivo::def(m, "prepare_args_for_prune_calibration", prepare_args, "(args, kwargs=None) -> Tuple[tuple, dict]",
              "Re-type every tensor in the call arguments to InsertValvewire.");
    kivo::PyClass(m, "gate_insertion_context", {kivo::import_cached("contextlib").attr("ContextDecorator")})
        .doc("Replays the record's operations with their gates while the block runs.")
        .method("__init__", context_init, "(trimledger) -> None")
        .method("__enter__", context_enter)
        .method("__exit__", context_exit, "(exc_type, exc_value, exc_tb) -> None")
        .finish();
    kivo::def(m, "_claim_calibration", claim_calibration, "() -> None",
              "Claims the gate replay for a calibration of this thread; RuntimeError when it is in use.");
    kivo::def(m, "_release_calibration", release_calibration, "() -> None",
              "Gives back the gate replay claimed by `_claim_calibration`.");
    kivo::set_all(m, {"PRUNE_EXECUTOR_IGNORE_LIST", "InsertValvewire", "InsertGateParamTensor",
                      "prepare_args_for_prune_calibration", "gate_insertion_context"});
}
