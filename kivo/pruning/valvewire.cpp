// Replays one recorded model call with the pruning gates in place: the n-th intercepted call is
// the n-th traced operation, with its input gates applied before and its output gates after it.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

namespace {

nb::handle Valvewire;
nb::handle KivoOpNode, convert_args, inputs_fn, outputs_fn, labels_text, logger, Mismatch;
nb::handle debug_level;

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

nb::object reset(nb::handle cls) {
    nb::setattr(cls, "_LAST_OP_INDEX", nb::int_(0));
    nb::setattr(cls, "_GRAPH", nb::list());
    nb::setattr(cls, "_GATE_CONTAINER", nb::none());
    nb::setattr(cls, "_GATE_APPLY_INFO", nb::list());
    cls.attr("set_trace_enabled")(false);
    return nb::none();
}

nb::object prepare_execution(nb::handle cls) {
    nb::setattr(cls, "_LAST_OP_INDEX", nb::int_(0));
    cls.attr("set_trace_enabled")(true);
    return nb::none();
}

nb::object finalize_execution(nb::handle cls) {
    nb::setattr(cls, "_LAST_OP_INDEX", nb::int_(0));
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

nb::object ignore_list(nb::handle) {
    return nb::module_::import_("kivo.pruning.valvewire").attr("PRUNE_EXECUTOR_IGNORE_LIST");
}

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

nb::object process_torch_call(nb::handle cls, nb::handle func, nb::handle types, nb::handle args, nb::handle kwargs) {
    nb::object index_obj = cls.attr("_LAST_OP_INDEX");
    Py_ssize_t i = PyNumber_AsSsize_t(index_obj.ptr(), PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) kivo::raise_current();
    nb::object apply_infos = cls.attr("_GATE_APPLY_INFO");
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
    nb::object was_on = cls.attr("is_trace_enabled")();
    nb::object set_enabled = cls.attr("set_trace_enabled");
    set_enabled(false);
    nb::object result;
    {
        kivo::ScopeGuard restore([&] { set_enabled(was_on); });
        nb::object input_gates = apply_info.attr("input_gates");
        nb::object output_gates = apply_info.attr("output_gates");
        if ((kivo::length(input_gates) > 0 || kivo::length(output_gates) > 0) &&
            kivo::truthy(logger.attr("isEnabledFor")(debug_level)))
            log_gates(func, i, apply_info, container);
        nb::object new_args, new_kwargs;
        kivo::unpack_pair(inputs_fn("gate_container"_a = container, "gate_names_by_positions"_a = input_gates,
                                    "args"_a = args, "kwargs"_a = kwargs),
                          new_args, new_kwargs);
        nb::object out = kivo::super_(Valvewire, cls).attr("__torch_function__")(func, types, new_args, new_kwargs);
        result = outputs_fn("gate_container"_a = container, "gate_names_by_positions"_a = output_gates, "outputs"_a = out);
    }
    nb::setattr(cls, "_LAST_OP_INDEX", nb::int_(i + 1));
    if (i + 1 >= kivo::length(apply_infos)) cls.attr("set_trace_enabled")(false);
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

}  // namespace

NB_MODULE(valvewire, m) {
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
                    .finish()
                    .release();
    // Bound to InsertValvewire, so calls through parameters share its switch and state.
    kivo::PyClass(m, "InsertGateParamTensor", {kivo::nn().attr("Parameter"), Valvewire})
        .doc("Parameter form of InsertValvewire.")
        .attr("__torch_function__", Valvewire.attr("__torch_function__"))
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
