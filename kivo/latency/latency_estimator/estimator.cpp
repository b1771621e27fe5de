// Times a model, every operation of its search blocks and, on request, every module through
// forward hooks, into per-item records; per-sample latencies and a Chrome trace come from them.
#include "kivo/typed_function.hpp"
#include "kivo/guard.hpp"
#include "kivo/named_attr.hpp"
#include "kivo/unpack.hpp"

namespace {

// Construction places a forward pre-hook and a forward hook on each target and binds both to one
// Python list of records, also reachable through `_records`. record_item appends a fresh Lagentry
// to every such list and raises the running sample total. During a pass the pre-hook adds an event
// to the newest record and starts it, and the hook ends it. get_latencies and export_chrome_trace
// then read what has gathered. The lists must be changed in place: after a replacement the hooks
// would go on writing to the old one.
nb::handle Arbornet, Choicebox, Lagentry, utils_module, numpy, json_dumps, open_file;
nb::handle GET_CLOCKMARK, FACTORY, ADD_EVENT, CLOCKMARKS, RECORD_START, RECORD_END, NAME, REFERENCE_TIME, TO_TRACE_EVENT, END;
// Null until the module initialiser sets them; each turns an (estimator, events) pair into a
// callable that PyTorch can call with the module's arguments alone.
kivo::FunctionFactory *make_pre_hook, *make_hook;

using kivo::call_method, kivo::get_attr;

void append(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr())) kivo::raise_current();
    } else {
        list.attr("append")(item);
    }
}

// The value under `key` of the estimator's records, or an invalid object when it is absent.
nb::object record_list(nb::handle records, const char *key) {
    PyObject *r = PyMapping_GetItemString(records.ptr(), key);
    if (r) return nb::steal(r);
    // Only a missing key counts as absence; any other error stays set and is raised.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) kivo::raise_current();
    PyErr_Clear();
    return nb::object();
}

const char *const SUPPORTED_LATENCY_TYPES[] = {"cpu", "cuda"};

nb::object supported_types() {
    nb::list types;
    for (const char *t : SUPPORTED_LATENCY_TYPES) types.append(t);
    return types;
}

// Expects None or a str: PyUnicode_CompareWithASCIIString needs a real string object, which is why
// estimator_init runs check_str_or_none first. The comparison is exact, so "CUDA" or "cuda:0" is
// refused.
bool is_supported(nb::handle latency_type) {
    if (latency_type.is_none()) return false;
    for (const char *t : SUPPORTED_LATENCY_TYPES)
        if (PyUnicode_CompareWithASCIIString(latency_type.ptr(), t) == 0) return true;
    return false;
}

// The latency type is checked before anything is stored or hooked, so a refused type leaves the
// model untouched. The attributes must exist before `_register_hooks` runs, since the registering
// methods read `_model`, `_records`, `_registered_hooks` and `_trace_all_modules`.
nb::object estimator_init(nb::handle self, nb::handle model, nb::handle latency_type, nb::handle options) {
    kivo::check_str_or_none(latency_type, "latency_type");
    if (!is_supported(latency_type))
        kivo::raise(PyExc_NotImplementedError,
                    "Latency type not implemented\nLatency type \"%S\" is not implemented for PytorchLatencyEstimator. "
                    "Please, choose one from %R.",
                    latency_type.ptr(), supported_types().ptr());

    nb::object trace_all_modules = options.attr("pop")("trace_all_modules", false);
    // `_registered_hooks` holds this same list object, so the handles that register_latency_hooks
    // appends one by one are also seen by the guard below.
    nb::list hooks;
    nb::setattr(self, "_model", model);
    nb::setattr(self, "_device", latency_type);
    nb::setattr(self, "_records", nb::dict());
    nb::setattr(self, "_total_samples", nb::float_(0.0));
    nb::setattr(self, "_registered_hooks", hooks);
    nb::setattr(self, "_trace_all_modules", trace_all_modules);
    nb::setattr(self, "_reference_time", nb::none());

    if (PyUnicode_CompareWithASCIIString(latency_type.ptr(), "cuda") == 0) {
        // CUDA work runs asynchronously, so a time on the device has to come from an event
        // recorded there, and PyTorch measures between events only with enable_timing set.
        // synchronize waits until the device has reached this one. On the CPU the reference stays
        // None.
        nb::object reference = kivo::torch().attr("cuda").attr("Event")("enable_timing"_a = true);
        reference.attr("record")();
        reference.attr("synchronize")();
        nb::setattr(self, "_reference_time", reference);
    }

    // A failed placement takes back the hooks already placed: the caller's model stays as it was.
    kivo::ScopeGuard remove_placed([&] {
        for (nb::handle handle : kivo::as_list(hooks)) handle.attr("remove")();
    });
    self.attr("_register_hooks")();
    remove_placed.dismiss();
    return nb::none();
}

nb::object get_clockmark(nb::handle self) {
    nb::object factory = get_attr(utils_module, FACTORY);
    return factory(self.attr("_device"));
}

// Each step goes through the Python attribute, so a subclass override takes effect. With
// `_trace_all_modules` set, an operation that also appears among the model's modules carries two
// pairs, each with its own list.
nb::object register_hooks(nb::handle self) {
    self.attr("_register_model_latency_hooks")();
    if (kivo::is_instance(self.attr("_model"), Arbornet)) self.attr("_register_search_option_latency_hooks")();
    if (kivo::truthy(self.attr("_trace_all_modules"))) self.attr("_register_modules_latency_hooks")();
    return nb::none();
}

// The model's list is flat, one Lagentry per item: `_records["model"][i]` belongs to item i. The
// list given to the hooks and the one stored are the same object, which is how a record appended
// by record_item reaches the hooks.
nb::object register_model_latency_hooks(nb::handle self) {
    nb::list events;
    self.attr("_register_latency_hooks")(self.attr("_model"), events);
    self.attr("_records")["model"] = events;
    return nb::none();
}

// The model's modules (itself first, depth first, each once) that are, or are not, Choiceboxes.
nb::list modules_where(nb::handle self, bool choiceboxes) {
    nb::list selected;
    for (nb::handle module : kivo::as_list(self.attr("_model").attr("modules")()))
        if (kivo::is_instance(module, Choicebox) == choiceboxes) selected.append(module);
    return selected;
}

// Builds `_records["search_options"]` as block, then operation, then item, so [b][o][i] is one
// Lagentry. Blocks follow the order in which the Choiceboxes turn up in `modules()`, and
// get_latencies returns its table in this same order. A block without operations leaves an empty
// inner list.
nb::object register_search_option_latency_hooks(nb::handle self) {
    nb::list blocks;
    for (nb::handle choicebox : modules_where(self, true)) {
        nb::object block = choicebox.attr("search_variants").attr("base_search_block");
        nb::list operations_events;
        for (nb::handle operation : kivo::as_list(block.attr("operations"))) {
            nb::list events;
            self.attr("_register_latency_hooks")(operation, events);
            operations_events.append(events);
        }
        blocks.append(operations_events);
    }
    self.attr("_records")["search_options"] = blocks;
    return nb::none();
}

nb::object register_modules_latency_hooks(nb::handle self) {
    nb::list modules = modules_where(self, false);
    // The first is the model itself, which has its own pair (unless the model is a Choicebox).
    if (PyList_GET_SIZE(modules.ptr()) > 0 && PySequence_DelItem(modules.ptr(), 0)) kivo::raise_current();
    // One level shallower than the search options: module, then item.
    nb::list modules_events;
    for (nb::handle module : modules) {
        nb::list events;
        self.attr("_register_latency_hooks")(module, events);
        modules_events.append(events);
    }
    self.attr("_records")["modules"] = modules_events;
    return nb::none();
}

nb::object register_latency_hooks(nb::handle self, nb::handle module, nb::handle events) {
    nb::object hook, pre_hook;
    kivo::unpack_pair(self.attr("_get_module_latency_hooks")(events), hook, pre_hook);
    nb::object hooks = self.attr("_registered_hooks");
    // Each handle is stored before the next registration, so if placing the pre-hook fails, the
    // forward hook just placed is already known to the guard in estimator_init.
    append(hooks, module.attr("register_forward_hook")(hook));
    append(hooks, module.attr("register_forward_pre_hook")(pre_hook));
    return nb::none();
}

// A forward pass that raised leaves its modules' last events started and never ended: they are
// dropped when the module runs again or the next item begins, so one failed pass does not spoil
// every later reading.
void drop_unfinished(nb::handle record) {
    nb::object clockmarks = get_attr(record, CLOCKMARKS);
    Py_ssize_t n = kivo::length(clockmarks);
    // With events [done, started], the second has `_end` None and is removed, leaving [done]; an
    // empty list or a finished last event is left alone.
    if (n == 0 || !get_attr(kivo::seq_item(clockmarks, n - 1), END).is_none()) return;  // the event's own end
    // Works because `clockmarks` hands out the record's own list; a deletion from a copy would
    // change nothing.
    if (PySequence_DelItem(clockmarks.ptr(), n - 1)) kivo::raise_current();
}

nb::object newest_record(nb::handle events) {
    if (kivo::length(events) == 0)
        kivo::raise(PyExc_RuntimeError,
                    "PytorchLatencyEstimator: call record_item() before running the model, so that its passes have an "
                    "item to be recorded into");
    return kivo::seq_item(events, -1);
}

// The start is the pre-hook's last step and the end the hook's first, so the bookkeeping stays
// outside the measured interval.
nb::object latency_pre_hook(nb::handle estimator, nb::handle events, nb::handle module, nb::handle /*inputs*/) {
    // Raises when no item has been opened yet. Since this is done in the pre-hook, the error comes
    // before the module's forward runs.
    nb::object record = newest_record(events);
    drop_unfinished(record);
    nb::object event = call_method(estimator, GET_CLOCKMARK);
    // The event is named after the module's class, such as "Conv2d", not its attribute path, so
    // two layers of one class share a name.
    PyObject *class_name = PyType_GetName(Py_TYPE(module.ptr()));
    if (!class_name) kivo::raise_current();
    nb::object name = nb::steal(class_name);
    kivo::set_attr(event, NAME, name);
    PyObject *added = PyObject_CallMethodOneArg(record.ptr(), ADD_EVENT.ptr(), event.ptr());
    if (!added) kivo::raise_current();
    Py_DECREF(added);
    // The event just added is now last, which is the position latency_hook reads when it ends it.
    nb::object last = kivo::seq_item(get_attr(record, CLOCKMARKS), -1);
    call_method(last, RECORD_START);
    return nb::none();
}

nb::object latency_hook(nb::handle /*estimator*/, nb::handle events, nb::handle /*module*/, nb::handle /*inputs*/,
                        nb::handle /*outputs*/) {
    // There is no check for an empty list, because the pre-hook of the same call has put an event
    // there. This holds as long as no new item is opened during the pass: index -1 of `events`
    // would then be a record the pre-hook never touched.
    nb::object last = kivo::seq_item(get_attr(kivo::seq_item(events, -1), CLOCKMARKS), -1);
    call_method(last, RECORD_END);
    return nb::none();
}

// The two values bound here become the leading `estimator` and `events` arguments of latency_hook
// and latency_pre_hook; PyTorch supplies the rest. Binding the list, not a single record, lets one
// pair serve every later item.
nb::object get_module_latency_hooks(nb::handle self, nb::handle events) {
    return nb::make_tuple((*make_hook)({self, events}), (*make_pre_hook)({self, events}));
}

// Only the previous record needs tidying, because passes go into the newest one alone. Dropping
// has to come before appending: afterwards the unfinished event would no longer be in the last
// record and would stay.
void start_item(nb::handle events, nb::handle n_base_samples) {
    if (kivo::length(events) > 0) drop_unfinished(kivo::seq_item(events, -1));
    append(events, Lagentry(n_base_samples));
}

nb::object record_item(nb::handle self, nb::handle n_base_samples) {
    nb::object samples;
    if (PyFloat_Check(n_base_samples.ptr())) {
        samples = nb::borrow(n_base_samples);
    } else {
        // Accepts what Python's float() does, so 8 and "8" both pass. The converted value serves
        // the check and the total, while the records are given the caller's own object.
        PyObject *f = PyNumber_Float(n_base_samples.ptr());
        if (!f) kivo::raise_current();
        samples = nb::steal(f);
    }
    // Latencies are divided by the sample total: no samples, or a negative count, gives none.
    double count = PyFloat_AsDouble(samples.ptr());
    // -1.0 is both a possible value and the error marker of PyFloat_AsDouble, so only a pending
    // exception tells them apart.
    if (count == -1.0 && PyErr_Occurred()) kivo::raise_current();
    // Written as a negation so that NaN fails too: NaN >= 1.0 is false, whereas a test for `count
    // < 1.0` would let it through. 0.5 is refused; 1.0 is the smallest accepted.
    if (!(count >= 1.0))
        kivo::raise(PyExc_ValueError, "n_base_samples must be at least 1, got %R", n_base_samples.ptr());
    PyObject *total = PyNumber_Add(self.attr("_total_samples").ptr(), samples.ptr());
    if (!total) kivo::raise_current();
    nb::setattr(self, "_total_samples", nb::steal(total));

    nb::object records = self.attr("_records");
    start_item(kivo::item(records, nb::str("model")), n_base_samples);
    if (nb::object blocks = record_list(records, "search_options"); blocks.is_valid())
        for (nb::handle block : kivo::as_list(blocks))
            for (nb::handle operation_events : kivo::as_list(block)) start_item(operation_events, n_base_samples);
    if (nb::object modules = record_list(records, "modules"); modules.is_valid())
        for (nb::handle module_events : kivo::as_list(modules)) start_item(module_events, n_base_samples);
    return nb::none();
}

nb::object divide(nb::handle a, nb::handle b) {
    PyObject *r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// Worked example for an Arbornet: two items of 8 samples give a total of 16, and the first block
// has 3 operations. A model time of 480 ms becomes 480 / (16 * 3) = 10 ms. Operation times of 32,
// 48 and 64 ms become 2, 3 and 4, with mean 3; a second block with mean 5 makes the constant 10 -
// (3 + 5) = 2 ms.
nb::object get_latencies(nb::handle self, nb::handle return_sample_time) {
    nb::object model = self.attr("_model");
    bool search_space = kivo::is_instance(model, Arbornet);
    nb::object n_arch_samples = nb::float_(1.0);
    if (search_space)
        n_arch_samples = nb::float_((double)kivo::length(kivo::seq_item(model.attr("search_blocks"), 0)));
    // With False the divisor is 1.0 and the same formulas hold: the 480 ms above become 480 / 3 =
    // 160 ms, the time of one architecture over all 16 samples.
    nb::object total_samples = kivo::truthy(return_sample_time) ? self.attr("_total_samples") : nb::float_(1.0);
    nb::object get_total_time = utils_module.attr("get_total_time");
    nb::object records = self.attr("_records");
    nb::object total_model_time = get_total_time(kivo::item(records, nb::str("model")));
    if (!search_space) return nb::make_tuple(divide(total_model_time, total_samples), nb::none());

    nb::list table;
    for (nb::handle block : kivo::as_list(kivo::item(records, nb::str("search_options")))) {
        nb::list latencies;
        for (nb::handle operation_events : kivo::as_list(block))
            latencies.append(divide(get_total_time(operation_events), total_samples));
        table.append(latencies);
    }
    PyObject *runs = PyNumber_Multiply(total_samples.ptr(), n_arch_samples.ptr());
    if (!runs) kivo::raise_current();
    nb::object average_model_latency = numpy.attr("float64")(divide(total_model_time, nb::steal(runs)));
    // Axis 1 averages the operations within a block, and the sum then adds up the blocks. The
    // table must therefore be rectangular: two blocks of three operations give shape (2, 3).
    nb::object mean_sum = numpy.attr("array")(table, "dtype"_a = numpy.attr("float64")).attr("mean")("axis"_a = 1).attr("sum")();
    PyObject *constant = PyNumber_Subtract(average_model_latency.ptr(), mean_sum.ptr());
    if (!constant) kivo::raise_current();
    return nb::make_tuple(nb::steal(constant), table);
}

void extend_with_events(nb::list &events, nb::handle record) {
    for (nb::handle event : kivo::as_list(get_attr(record, CLOCKMARKS))) events.append(event);
}

nb::object export_chrome_trace(nb::handle self, nb::handle filename) {
    nb::object records = self.attr("_records");
    nb::list events;
    for (nb::handle record : kivo::as_list(kivo::item(records, nb::str("model")))) extend_with_events(events, record);
    if (nb::object modules = record_list(records, "modules"); modules.is_valid())
        for (nb::handle module_events : kivo::as_list(modules))
            for (nb::handle record : kivo::as_list(module_events)) extend_with_events(events, record);
    if (nb::object blocks = record_list(records, "search_options"); blocks.is_valid())
        for (nb::handle block : kivo::as_list(blocks))
            for (nb::handle operation_events : kivo::as_list(block))
                for (nb::handle record : kivo::as_list(operation_events)) extend_with_events(events, record);

    // Every event converts, and the document serialises, before the file is touched.
    nb::list trace_events;
    for (nb::handle event : events) {
        nb::object convert = get_attr(event, TO_TRACE_EVENT);
        trace_events.append(convert(get_attr(self, REFERENCE_TIME)));
    }
    nb::dict document;
    document["traceEvents"] = trace_events;
    nb::object text = json_dumps(document);
    // Mode "w" empties an existing file as soon as it is opened, so this has to come after the
    // steps that can fail on the data.
    nb::object file = open_file(filename, "w");
    kivo::with_context(file, [&] { return file.attr("write")(text); });
    return nb::none();
}

// The first tuple stands for the inputs, the second for the outputs: make_alias(1) gives
// Callable[[Module, Tuple[Any, ...]], Optional[Any]], and make_alias(2) has the tuple twice.
nb::object make_alias(int n_tuples) {
    nb::handle typing = kivo::typing();
    nb::object tuple_of_any = kivo::item(typing.attr("Tuple"), nb::make_tuple(typing.attr("Any"), nb::ellipsis()));
    nb::list params;
    params.append(kivo::nn().attr("Module"));
    for (int i = 0; i < n_tuples; ++i) params.append(tuple_of_any);
    nb::object result = kivo::item(typing.attr("Optional"), typing.attr("Any"));
    return kivo::item(typing.attr("Callable"), nb::make_tuple(params, result));
}

const char *const ESTIMATOR_DOC =
    "Measures execution time, in milliseconds, of a PyTorch model or of a search space (Arbornet)\n"
    "while the caller runs it.\n\n"
    "Construction attaches a forward pre-hook and a forward hook to the model, to every operation of\n"
    "every search block of an Arbornet and, with the option `trace_all_modules`, to every other\n"
    "module. Each pair records one time event per forward call of its module into the newest item\n"
    "record of its own list. The estimator never removes its hooks; their handles stay in\n"
    "`_registered_hooks` (registration order) for the caller to remove.\n\n"
    "Example (an Arbornet on the CPU)::\n\n"
    "    estimator = PytorchLatencyEstimator(model=search_space, latency_type=\"cpu\")\n"
    "    inputs = torch.rand(8, 3, 224, 224)\n"
    "    estimator.record_item(n_base_samples=inputs.shape[0])\n"
    "    for arch in PermutationSampler(search_space):\n"
    "        search_space.sample(arch)\n"
    "        search_space(inputs)\n"
    "    constant_latency, operations_latencies = estimator.get_latencies()\n";

const char *const GET_LATENCIES_DOC =
    "Latencies in milliseconds from the items recorded so far.\n\n"
    "Args:\n"
    "    return_sample_time: True divides by the recorded sample total (the latency of one sample),\n"
    "        False gives the latency of all recorded samples together.\n\n"
    "Returns:\n"
    "    For a plain model, (model latency, None). For an Arbornet, (constant latency, one list of\n"
    "    operation latencies per search block).\n\n"
    "For an Arbornet the result assumes what a PermutationSampler gives: in every item, one forward\n"
    "pass per operation of the first search block, and search blocks of equal length. The model time\n"
    "is divided by the sample total times the number of operations of the first block; each\n"
    "operation's time by the sample total alone; the constant latency is the average model latency\n"
    "minus the sum of the blocks' mean operation latencies (not clamped: it may be negative).\n"
    "Blocks of different lengths make NumPy fail.";

}  // namespace

NB_MODULE(estimator, m) {
    m.doc() = "The latency estimator: timing hooks, per-item records, per-sample latencies, Chrome trace.";
    kivo::import_cached("kivo.core.choicecell");
    // An nb::handle owns no reference, and what attr() yields here is only held by a temporary, so
    // it passes through kivo::keep before a global handle points to it.
    Arbornet = kivo::keep(nb::borrow(kivo::import_cached("kivo.models.arbornet").attr("Arbornet")));
    nb::handle clockmark = kivo::import_cached("kivo.latency.latency_estimator.clockmark");
    Choicebox = kivo::keep(nb::borrow(kivo::import_cached("kivo.models.operations.choicebox").attr("Choicebox")));
    Lagentry = kivo::keep(nb::borrow(kivo::import_cached("kivo.latency.latency_estimator.lagentry").attr("Lagentry")));
    utils_module = kivo::import_cached("kivo.latency.latency_estimator.utils");
    numpy = kivo::import_cached("numpy");
    json_dumps = kivo::keep(nb::borrow(kivo::import_cached("json").attr("dumps")));
    open_file = kivo::keep(nb::borrow(kivo::builtins().attr("open")));
    GET_CLOCKMARK = kivo::interned("_get_clockmark");
    FACTORY = kivo::interned("get_clockmark");
    ADD_EVENT = kivo::interned("add_event");
    CLOCKMARKS = kivo::interned("clockmarks");
    RECORD_START = kivo::interned("record_start");
    RECORD_END = kivo::interned("record_end");
    END = kivo::interned("_end");
    NAME = kivo::interned("name");
    REFERENCE_TIME = kivo::interned("_reference_time");
    TO_TRACE_EVENT = kivo::interned("to_chrome_trace_event");

    m.attr("torch") = kivo::torch();  // for the annotations
    m.attr("nn") = kivo::nn();
    m.attr("Path") = kivo::import_cached("pathlib").attr("Path");
    m.attr("Arbornet") = Arbornet;
    m.attr("Choicebox") = Choicebox;
    m.attr("Clockmark") = clockmark.attr("Clockmark");
    m.attr("Lagentry") = Lagentry;
    m.attr("ForwardPreHookSignature") = make_alias(1);
    m.attr("ForwardHookSignature") = make_alias(2);

    const char *hooks_qualname = "PytorchLatencyEstimator._get_module_latency_hooks.<locals>.";
    // The 2 matches the two leading values, estimator and events, that get_module_latency_hooks
    // passes; the signature text lists only what remains for the caller. A change to the
    // parameters of latency_pre_hook has to be made in all of these places.
    make_pre_hook = new kivo::FunctionFactory(m, "latency_pre_hook", "(module, inputs) -> None",
                                              kivo::cpp_function(latency_pre_hook, "latency_pre_hook"), 2,
                                              (std::string(hooks_qualname) + "latency_pre_hook").c_str());
    make_hook = new kivo::FunctionFactory(m, "latency_hook", "(module, inputs, outputs) -> None",
                                          kivo::cpp_function(latency_hook, "latency_hook"), 2,
                                          (std::string(hooks_qualname) + "latency_hook").c_str());

    // The names registered here must match those the functions above look up, such as
    // `_register_latency_hooks`, which three of them call. These calls go through Python, so a
    // mismatch shows only at run time.
    kivo::PyClass(m, "PytorchLatencyEstimator", {})
        .doc(ESTIMATOR_DOC)
        .method("__init__", estimator_init, "(model: nn.Module, latency_type: str, **options) -> None",
                "Args:\n"
                "    model: the module or Arbornet to measure; the hooks are placed on it now.\n"
                "    latency_type: \"cpu\" or \"cuda\".\n"
                "    options: `trace_all_modules` (default False) also times every other module; other\n"
                "        options are ignored.")
        // Called by every timed pre-hook: a nanobind function, no Python frame.
        .attr("_get_clockmark", kivo::typed_method(get_clockmark, "_get_clockmark", "def _get_clockmark(self) -> Clockmark",
                                                   "A new time event for the latency type."))
        .method("_register_hooks", register_hooks, "() -> None")
        .method("_register_model_latency_hooks", register_model_latency_hooks, "() -> None")
        .method("_register_search_option_latency_hooks", register_search_option_latency_hooks, "() -> None")
        .method("_register_modules_latency_hooks", register_modules_latency_hooks, "() -> None")
        .method("_register_latency_hooks", register_latency_hooks, "(module: nn.Module, events: List[Lagentry]) -> None")
        .method("_get_module_latency_hooks", get_module_latency_hooks,
                "(events: List[Lagentry]) -> Tuple[ForwardHookSignature, ForwardPreHookSignature]",
                "A new (forward hook, forward pre-hook) pair timing every call of a module into `events`.")
        .method("record_item", record_item, "(n_base_samples: Union[float, int] = 1) -> None",
                "Opens one measured item of `n_base_samples` samples (the batch size): every record list gets a\n"
                "new record, and the forward passes that follow are timed into it. Call it between forward\n"
                "passes only.")
        .method("get_latencies", get_latencies,
                "(return_sample_time: bool = True) -> Tuple[float, Optional[List[List[float]]]]", GET_LATENCIES_DOC)
        .method("export_chrome_trace", export_chrome_trace, "(filename: Union[str, Path]) -> None",
                "Writes every time event recorded so far to `filename` as a Chrome trace (one line of JSON):\n"
                "the whole model's events, then those of the traced modules, then those of the search\n"
                "operations. Build the estimator with trace_all_modules=True for a finer trace.")
        .finish();

    kivo::set_all(m, {"PytorchLatencyEstimator", "ForwardPreHookSignature", "ForwardHookSignature"});
}
