// The pruning calibrator: a scope in which a model's entry-point method is traced once and then
// run with the pruning gates, so that backward passes accumulate channel importance on the gates.
#include "kivo/class_builder.hpp"
#include "kivo/frames.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

#include <string>
#include <utility>
#include <vector>

namespace {

// The scope is driven by calibrator_enter and calibrator_exit. Entering claims the calibration,
// switches the parameters' gradient flags off and puts a wrapper on the module that owns the entry
// point. A call to the wrapper goes through gated_call, which builds the record if there is none
// yet and then runs the original method under the gate contexts. Leaving restores the method and
// the flags and, after a clean exit, demotes the groups whose gates have no gradient. State passes
// between these steps as attributes on the Python object, chiefly _trimledger, _gradient_enabled,
// _open and the _entry_point_* set, so the constructor has to run first.
nb::handle Calibrator, Module, MethodType, KivoParameterNode;
nb::handle get_trimledger, get_gate_apply_info, prepare_args, gate_insertion_context, replay_typed, pretty_str_labels, no_grad, logger, contextlib_file;
kivo::FunctionFactory *make_replacement = nullptr;

// -- small helpers ------------------------------------------------------------------------------

// getattr(obj, name) with any ordinary failure read as "absent": an invalid object. Interrupts and
// other BaseExceptions propagate.
nb::object lookup(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) return nb::steal(r);
    // The filter is Exception, not AttributeError, so a property that raises, say, a RuntimeError
    // also reads as absent.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) kivo::raise_current();
    PyErr_Clear();
    return nb::object();
}

// Whether `name` is a key of the object's own instance dictionary (objects without one: false).
bool in_instance_dict(nb::handle obj, nb::handle name) {
    // An attribute found through the class gives false here, even though getattr on the object
    // succeeds. restore_entry_point relies on that difference.
    nb::object d = lookup(obj, nb::str("__dict__"));
    if (!d.is_valid() || !PyDict_Check(d.ptr())) return false;
    int r = PyDict_Contains(d.ptr(), name.ptr());
    if (r < 0) kivo::raise_current();
    return r == 1;
}

nb::object first_parameter(nb::handle model) {
    nb::object it = kivo::iterate(model.attr("parameters")());
    return kivo::next_item(it);  // invalid for a model without parameters
}

// -- construction and the entry point -----------------------------------------------------------

[[noreturn]] void missing(const char *what, nb::handle component, nb::handle parent_path) {
    // An empty parent path means the lookup failed on the model itself. For "encoder.foo.forward"
    // with no foo, the second form reports module "foo" in submodule "encoder".
    if (kivo::length(parent_path) == 0)
        kivo::raise(PyExc_ValueError, "No such %s \"%U\" in the model passed to KivoPruningCalibrator", what,
                    component.ptr());
    kivo::raise(PyExc_ValueError, "No such %s \"%U\" in submodule \"%U\" of the model passed to KivoPruningCalibrator",
                what, component.ptr(), parent_path.ptr());
}

// Resolves the dotted path once, at construction, into the owning module, its path and the method
// found there. For "encoder.layer.forward" the loop visits encoder and layer, leaving the path
// "encoder.layer" and the method name "forward". For plain "forward" the loop does not run, so the
// owner is the model and the path stays empty.
nb::object parse_entry_point(nb::handle self, nb::handle entry_point) {
    if (!PyUnicode_Check(entry_point.ptr())) kivo::raise(PyExc_TypeError, "entry_point should be a string");
    if (kivo::length(entry_point) == 0) kivo::raise(PyExc_ValueError, "entry_point is an empty string");
    nb::list components = kivo::as_list(entry_point.attr("split")("."));
    Py_ssize_t n = kivo::length(components);
    nb::object method_name = kivo::seq_item(components, n - 1);
    nb::object current = self.attr("_model");
    nb::object parent_path = nb::str("");
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        nb::object component = kivo::seq_item(components, i);
        nb::object next = lookup(current, component);
        if (!next.is_valid()) missing("module", component, parent_path);
        current = next;
        parent_path = kivo::length(parent_path) == 0 ? component : nb::object(nb::str("{}.{}").format(parent_path, component));
    }
    // The lookup goes through the instance, so an ordinary method comes back already bound to its
    // owner. That is why gated_call can call it without passing module_self.
    nb::object original = lookup(current, method_name);
    if (!original.is_valid()) missing("function", method_name, parent_path);
    // This has to be recorded before any replacement, because replace_entry_point stores the
    // wrapper on the instance and the answer would then no longer describe the original state.
    bool in_dict = in_instance_dict(current, method_name);
    // The attributes are written only after every lookup has succeeded, so a bad path raises
    // without leaving a half-updated entry point.
    nb::setattr(self, "_entry_point_name", method_name);
    nb::setattr(self, "_entry_point_module", current);
    nb::setattr(self, "_entry_point_module_name", parent_path);
    nb::setattr(self, "_original_entry_point", original);
    nb::setattr(self, "_entry_point_in_dict", nb::bool_(in_dict));
    return nb::none();
}

nb::object calibrator_init(nb::handle self, nb::handle model, nb::handle entry_point, nb::handle max_prunable_labels) {
    kivo::check_str_or_none(entry_point, "entry_point");
    if (!kivo::is_instance(model, Module))
        kivo::raise(PyExc_TypeError, "Expected prunable_model to be of type torch.nn.Module");
    // _model must be set before parse_entry_point runs, since the path walk starts from it.
    nb::setattr(self, "_model", model);
    nb::setattr(self, "_gradient_enabled", nb::dict());
    // None is the signal gated_call tests to decide whether to trace. Neither entering nor leaving
    // resets it, so a record survives the scope and a later scope on the same object reuses it.
    nb::setattr(self, "_trimledger", nb::none());
    parse_entry_point(self, entry_point);
    nb::setattr(self, "_max_prunable_labels", max_prunable_labels);
    return nb::none();
}

nb::object trimledger(nb::handle self) { return self.attr("_trimledger"); }

// Links of the traced tensors are paths from the owner; the record's users need paths from the model.
nb::object update_tensor_links(nb::handle self, nb::handle record) {
    nb::object owner_path = self.attr("_entry_point_module_name");
    // With owner path "encoder" the prefix is "encoder.", and the link "conv.weight" becomes
    // "encoder.conv.weight". When the model itself owns the entry point the prefix is empty and
    // links keep their text.
    nb::object prefix = kivo::length(owner_path) == 0 ? nb::object(nb::str("")) : nb::object(owner_path + nb::str("."));
    for (nb::handle node : kivo::as_list(record.attr("graph"))) {
        if (!kivo::is_instance(node, KivoParameterNode)) continue;
        nb::list links;
        for (nb::handle link : kivo::as_list(node.attr("links_to_tensor_in_model"))) links.append(prefix + link);
        // The new list replaces the old one, so a second pass over the same record would prefix
        // again and give "encoder.encoder.conv.weight". build_record therefore calls this once per
        // fresh record.
        nb::setattr(node, "_links_to_tensor_in_model", links);
    }
    return nb::none();
}

// -- the wrapper --------------------------------------------------------------------------------

nb::object build_record(nb::handle self, nb::handle original, nb::handle max_labels, nb::handle module_self,
                        nb::handle args, nb::handle kwargs) {
    // Tracing runs under no_grad, so this extra execution builds no autograd graph. The gated run
    // in gated_call happens outside this context and can record gradients for the gates.
    return kivo::with_context(no_grad(), [&] {
        nb::object record = get_trimledger("model"_a = module_self, "args"_a = args, "kwargs"_a = kwargs,
                                           "entry_point"_a = original, "max_prunable_labels"_a = max_labels);
        // Gates follow the whole model's device and type; a model without parameters keeps them as made.
        nb::object first = first_parameter(self.attr("_model"));
        // Module.to with a tensor argument takes both the device and the dtype from that tensor,
        // so the first parameter stands for the whole model.
        if (first.is_valid()) record.attr("gate_container").attr("to")(first);
        update_tensor_links(self, record);
        return record;
    });
}

nb::object gated_call(nb::handle self, nb::handle original, nb::handle max_labels, nb::handle module_self,
                      nb::handle args, nb::handle kwargs) {
    // The record is stored only after build_record returns. A trace that throws leaves _trimledger
    // as None, and the next call traces again.
    if (self.attr("_trimledger").is_none())
        nb::setattr(self, "_trimledger", build_record(self, original, max_labels, module_self, args, kwargs));
    nb::object call_args, call_kwargs;
    // The trace received the caller's raw arguments, while the gated run uses the pair returned by
    // prepare_args.
    kivo::unpack_pair(prepare_args(args, kwargs), call_args, call_kwargs);
    nb::object model = self.attr("_model");
    // The two contexts nest around the original method: replay_typed is entered first and left
    // last, with gate insertion inside it. The result of the original call is returned through
    // both.
    return kivo::with_context(replay_typed(model), [&] {
        return kivo::with_context(gate_insertion_context(self.attr("_trimledger")),
                                  [&] { return kivo::call_unpacked(original, call_args, call_kwargs); });
    });
}

// The exception being handled, written to sys.stderr when it is an ordinary one. A failure of the
// writing itself is reported as unraisable, so the caller still gets the original exception.
void print_ordinary_failure() {
    // This must run while the exception is still being handled, as in the catch block of
    // entry_point_replacement, because it reads the current exception rather than taking one as an
    // argument.
    nb::object info = kivo::current_exception_info();
    nb::object type = kivo::seq_item(info, 0);
    if (!PyErr_GivenExceptionMatches(type.ptr(), PyExc_Exception)) return;
    try {
        nb::object stderr_stream = kivo::import_cached("sys").attr("stderr");
        kivo::builtins().attr("print")(kivo::seq_item(info, 1), "file"_a = stderr_stream);
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("printing a calibration failure");
    }
}

// The first three parameters are the values replace_entry_point binds into the wrapper, and the
// last three come from each call.
nb::object entry_point_replacement(nb::handle self, nb::handle original, nb::handle max_labels, nb::handle module_self,
                                   nb::handle args, nb::handle kwargs) {
    try {
        return gated_call(self, original, max_labels, module_self, args, kwargs);
    } catch (...) {
        print_ordinary_failure();
        // A bare throw passes on the exception that was caught, so the caller sees the same error
        // whether or not it was printed.
        throw;
    }
}

nb::object replace_entry_point(nb::handle self) {
    // The original method and the label limit are captured here, at entering. Changing those
    // attributes while the scope is open does not affect the wrapper already installed.
    nb::object wrapper = (*make_replacement)({self, self.attr("_original_entry_point"), self.attr("_max_prunable_labels")});
    nb::object owner = self.attr("_entry_point_module");
    // Python does not bind a plain function stored on an instance, so the wrapper is bound by
    // hand. The owner then arrives as module_self, just as self would for a class method.
    nb::setattr(owner, self.attr("_entry_point_name"), MethodType(wrapper, owner));
    return wrapper;
}

// Undoes replace_entry_point. An original that lived in the instance dictionary is simply stored
// back. One that came from the class must not stay behind as an instance attribute, because it
// would hide later changes to the class, so the entry is deleted again.
nb::object restore_entry_point(nb::handle self) {
    nb::object owner = self.attr("_entry_point_module");
    nb::object name = self.attr("_entry_point_name");
    nb::setattr(owner, name, self.attr("_original_entry_point"));
    if (!kivo::truthy(self.attr("_entry_point_in_dict"))) {
        nb::object d = lookup(owner, nb::str("__dict__"));
        if (d.is_valid() && PyDict_Check(d.ptr()) && PyDict_DelItem(d.ptr(), name.ptr())) {
            // A KeyError means the name is not in the instance dictionary, which is already the
            // wanted end state. Any other error is passed on.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) kivo::raise_current();
            PyErr_Clear();
        }
    }
    return nb::none();
}

// -- parameter gradients ------------------------------------------------------------------------

using Flags = std::vector<std::pair<nb::object, nb::object>>;  // (parameter, flag it had)

// Switches every parameter's flag off, remembering it by name; returns what it changed, so a
// failed entering can put exactly those flags back.
Flags disable_gradients(nb::handle self) {
    // The flags are kept twice: here by parameter object, for undoing a failed entering, and in
    // _gradient_enabled by name, for the normal exit.
    Flags changed;
    kivo::ScopeGuard undo([&] {
        for (auto it = changed.rbegin(); it != changed.rend(); ++it) nb::setattr(it->first, "requires_grad", it->second);
    });
    nb::object stored = self.attr("_gradient_enabled");
    for (nb::handle pair : kivo::as_list(self.attr("_model").attr("named_parameters")())) {
        nb::object name, parameter;
        kivo::unpack_pair(pair, name, parameter);
        nb::object flag = parameter.attr("requires_grad");
        // The flag is saved before it is changed. A repeated call would overwrite the saved values
        // with False, which is why calibrator_enter refuses to enter twice.
        if (PyObject_SetItem(stored.ptr(), name.ptr(), flag.ptr())) kivo::raise_current();
        nb::setattr(parameter, "requires_grad", nb::bool_(false));
        changed.emplace_back(std::move(parameter), std::move(flag));
    }
    // Past this point responsibility for undoing passes to the caller, which holds the returned
    // list. Without the dismissal the guard would switch the flags back on return.
    undo.dismiss();
    return changed;
}

nb::object disable_parameter_gradients(nb::handle self) {
    disable_gradients(self);
    return nb::none();
}

// Looks the parameters up afresh by name, so a parameter replaced inside the scope under the same
// name gets the saved flag, and one with no saved name is left alone. The saved flags are not
// cleared, so running this twice gives the same result.
nb::object revert_parameter_gradients(nb::handle self) {
    nb::object stored = self.attr("_gradient_enabled");
    for (nb::handle pair : kivo::as_list(self.attr("_model").attr("named_parameters")())) {
        nb::object name, parameter;
        kivo::unpack_pair(pair, name, parameter);
        int has = PySequence_Contains(stored.ptr(), name.ptr());
        if (has < 0) kivo::raise_current();
        if (has) nb::setattr(parameter, "requires_grad", kivo::item(stored, name));
    }
    return nb::none();
}

// -- demotion of groups without gradients -------------------------------------------------------

nb::object mark_groups_with_none_grads(nb::handle self) {
    // No record exists if the entry point was never traced successfully, and then there is nothing
    // to demote.
    nb::object record = self.attr("_trimledger");
    if (record.is_none()) return nb::none();
    nb::object groups = record.attr("prunable_groups");
    nb::object gate_names = record.attr("prunable_group_gate_names");
    nb::object container = record.attr("gate_container");
    nb::list group_list = kivo::as_list(groups), names_list = kivo::as_list(gate_names);
    std::vector<Py_ssize_t> bad;
    // Groups and gate names are parallel lists: entry i of one belongs to entry i of the other.
    // The shorter length bounds the loop.
    Py_ssize_t n = std::min(kivo::length(group_list), kivo::length(names_list));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object names = kivo::seq_item(names_list, i);
        // A group without gate names offers nothing to judge by and stays where it is.
        if (kivo::length(names) == 0) continue;
        nb::object channel_gate = kivo::item(container, kivo::seq_item(names, 0));
        nb::object group_gate = kivo::seq_item(channel_gate.attr("channel_group_gates"), 0);
        // One gate speaks for the group: the first channel group gate of the first named gate. The
        // test is for a missing gradient, so a gradient made up of zeros still counts as received.
        if (!group_gate.attr("weight").attr("grad").is_none()) continue;
        nb::object group = kivo::seq_item(group_list, i);
        logger.attr("debug")(nb::str("Marking prunable group #{} with labels {} as non-prunable  because its gate did "
                                     "not receive gradients.")
                                 .format(i, nb::str(pretty_str_labels(group.attr("labels")))));
        bad.push_back(i);
    }
    if (bad.empty()) return nb::none();
    // The warning comes before any change to the record. If warnings are turned into errors, it
    // raises here and the record is untouched.
    kivo::warn(PyExc_UserWarning,
               nb::str("Some prunable groups did not receive gradients, they will be marked as non-prunable"),
               kivo::user_stacklevel(contextlib_file));

    // Everything that can fail is worked out before the record changes, so it changes wholly or not at all.
    nb::object removed = kivo::new_set();
    // Every gate of a demoted group is collected, not just the one examined above, and the set
    // folds repeated names together.
    for (Py_ssize_t i : bad)
        for (nb::handle name : kivo::as_list(kivo::seq_item(names_list, i)))
            if (PySet_Add(removed.ptr(), name.ptr())) kivo::raise_current();
    nb::object locations = record.attr("gate_names_by_locations");
    nb::list location_items = kivo::as_list(locations.attr("items")());
    nb::list dropped_locations;
    nb::dict kept_locations;
    // Splits the locations by whether their gate is going away. With L1 mapped to g0, L2 mapped to
    // g1 and g1 removed, L1 is kept for the new apply information and L2 is queued for deletion.
    for (nb::handle entry : location_items) {
        nb::object location, name;
        kivo::unpack_pair(entry, location, name);
        int r = PySet_Contains(removed.ptr(), name.ptr());
        if (r < 0) kivo::raise_current();
        if (r) dropped_locations.append(location);
        else kept_locations[location] = name;
    }
    // The replay looks each position's gate up by name, so the apply information must stop naming
    // removed gates, or the next entering fails on them.
    nb::object apply_info = get_gate_apply_info(record.attr("graph"), kept_locations);

    nb::object unprunable = record.attr("unprunable_groups");
    // Removal runs from the highest index down so that the remaining indices stay valid. For bad
    // indices 1 and 3, popping 1 first would move the group at 3 to position 2. Both lists are
    // popped at the same index to keep them parallel, and the demoted groups are appended in
    // descending order, 3 then 1.
    for (auto it = bad.rbegin(); it != bad.rend(); ++it) {
        nb::object index = nb::int_(*it);
        nb::object group = groups.attr("pop")(index);
        gate_names.attr("pop")(index);
        unprunable.attr("append")(group);
    }
    for (nb::handle name : kivo::as_list(removed))
        if (kivo::truthy(container.attr("__contains__")(name))) container.attr("pop")(name);
    // The dictionary is edited in place, so holders of the record's location map see the change.
    // Iterating over the separate list avoids altering the dictionary while walking it.
    for (nb::handle location : dropped_locations) locations.attr("pop")(location);
    nb::setattr(record, "gate_apply_info", apply_info);
    return nb::none();
}

// -- entering and leaving -----------------------------------------------------------------------

nb::handle claim_calibration_fn, release_calibration_fn;
void claim_calibration() { claim_calibration_fn(); }
void release_calibration() { release_calibration_fn(); }

bool is_open(nb::handle self) {
    // The constructor does not set _open, so before the first entering the lookup comes back
    // invalid and counts as closed.
    nb::object flag = lookup(self, nb::str("_open"));
    return flag.is_valid() && kivo::truthy(flag);
}

nb::object calibrator_enter(nb::handle self) {
    // A second entering would record the flags the first one switched off, and its leaving would
    // then leave every parameter without gradients.
    if (is_open(self)) kivo::raise(PyExc_RuntimeError, "KivoPruningCalibrator is already active");
    // The claim comes first, so if it raises, nothing on this object or the model has changed yet.
    // From here on each step has a guard, and a failure undoes the finished steps in reverse:
    // flags, then _open, then the claim.
    claim_calibration();
    kivo::ScopeGuard release([] { release_calibration(); });
    nb::setattr(self, "_open", nb::bool_(true));
    kivo::ScopeGuard close([&] { nb::setattr(self, "_open", nb::bool_(false)); });
    Flags changed = disable_gradients(self);
    kivo::ScopeGuard flags_back([&] {
        for (auto it = changed.rbegin(); it != changed.rend(); ++it) nb::setattr(it->first, "requires_grad", it->second);
    });
    nb::object wrapper = replace_entry_point(self);
    // Guards are dismissed only once the wrapper is installed, the last step that can fail. After
    // that, undoing is the job of calibrator_exit.
    flags_back.dismiss();
    close.dismiss();
    release.dismiss();
    // This is the unbound wrapper function, so code that calls the value from "with ... as"
    // directly must pass the owning module as the first argument. Calls through the model use the
    // bound copy.
    return wrapper;
}

nb::object calibrator_exit(nb::handle self, nb::handle exc_type, nb::handle, nb::handle) {
    // The gate replay is given back on every way out, by the scope that claimed it.
    bool was_open = is_open(self);
    kivo::ScopeGuard release([was_open] {
        if (was_open) release_calibration();
    });
    nb::setattr(self, "_open", nb::bool_(false));
    {
        // The flags come back even when the method cannot be put back.
        kivo::ScopeGuard flags_back([&] { revert_parameter_gradients(self); });
        restore_entry_point(self);
        flags_back.dismiss();
    }
    // On the normal path the flags are restored by this direct call instead of the guard, so an
    // error from it reaches the caller as an ordinary exception.
    revert_parameter_gradients(self);
    // A scope that ended with an error did not finish its calibration: gates that got no
    // gradient say nothing then, and the record stays as it was.
    if (exc_type.is_none()) mark_groups_with_none_grads(self);
    // Returning None, which is false, tells Python not to swallow an exception raised in the with
    // body.
    return nb::none();
}

}  // namespace

NB_MODULE(trimgauge, m) {
    nb::handle contextlib = kivo::import_cached("contextlib");
    // ContextDecorator calls __exit__ from a frame inside contextlib when the object is used as a
    // decorator. Its file name is handed to user_stacklevel when the stack level of the demotion
    // warning is worked out.
    contextlib_file = kivo::keep(contextlib.attr("__file__"));
    Module = kivo::keep(kivo::nn().attr("Module"));
    MethodType = kivo::keep(kivo::import_cached("types").attr("MethodType"));
    no_grad = kivo::keep(kivo::torch().attr("no_grad"));
    KivoParameterNode = kivo::keep(nb::module_::import_("kivo.tensor_trace.tracing").attr("KivoParameterNode"));
    nb::module_ trimledger_module = nb::module_::import_("kivo.pruning.trimledger");
    get_trimledger = kivo::keep(trimledger_module.attr("get_trimledger"));
    m.attr("ModelTrimledger") = trimledger_module.attr("ModelTrimledger");
    get_gate_apply_info = kivo::keep(nb::module_::import_("kivo.pruning.gates.valvefit").attr("get_gate_apply_info"));
    nb::module_ valvewire = nb::module_::import_("kivo.pruning.valvewire");
    prepare_args = kivo::keep(valvewire.attr("prepare_args_for_prune_calibration"));
    gate_insertion_context = kivo::keep(valvewire.attr("gate_insertion_context"));
    replay_typed = kivo::keep(valvewire.attr("_replay_typed"));
    claim_calibration_fn = kivo::keep(valvewire.attr("_claim_calibration"));
    release_calibration_fn = kivo::keep(valvewire.attr("_release_calibration"));
    pretty_str_labels = kivo::keep(nb::module_::import_("kivo.pruning.labels.utils").attr("pretty_str_labels"));
    logger = kivo::keep(kivo::import_cached("logging").attr("getLogger")(m.attr("__name__")));
    m.attr("_LOGGER") = logger;
    m.attr("torch") = kivo::torch();

    nb::object impl = kivo::cpp_function(entry_point_replacement, "entry_point_replacement");
    // The 3 matches the values replace_entry_point supplies: self, the original method and the
    // label limit. It has to change together with that list and with the leading parameters of the
    // C++ function.
    make_replacement = new kivo::FunctionFactory(m, "entry_point_replacement", "(module_self, *args, **kwargs)", impl, 3,
                                                 "KivoPruningCalibrator._replace_entry_point.<locals>.entry_point_replacement",
                                                 "The calibrated entry point: traces on the first call, runs with the gates on every call.");

    // ContextDecorator as the base lets an instance also decorate a function, with each call
    // entering and leaving the same object. A decorated function that calls itself therefore hits
    // the "already active" error.
    Calibrator = kivo::PyClass(m, "KivoPruningCalibrator", {contextlib.attr("ContextDecorator")})
                     .doc("Scope in which a model's entry point is traced once and run with pruning gates, so that\n"
                          "backward passes accumulate channel importance on the gates' weights.\n\n"
                          "Inside the scope every parameter of the model has requires_grad off and the entry point\n"
                          "(a dotted path from the model, \"forward\" by default) is replaced by a wrapper; leaving\n"
                          "puts both back and makes the groups whose gates received no gradient unprunable.")
                     .method("__init__", calibrator_init,
                             "(model: torch.nn.Module, entry_point: str = 'forward', max_prunable_labels: int = 4096) -> None")
                     .typed_property("trimledger", trimledger, "() -> Optional[ModelTrimledger]",
                                     "The pruning-info record built on the first call inside a scope, else None.")
                     .method("_parse_entry_point", parse_entry_point, "(entry_point: str) -> None")
                     .method("_update_tensor_links", update_tensor_links, "(trimledger: ModelTrimledger) -> None")
                     .method("_replace_entry_point", replace_entry_point, "() -> Callable")
                     .method("_restore_entry_point", restore_entry_point, "() -> None")
                     .method("_disable_parameter_gradients", disable_parameter_gradients, "() -> None")
                     .method("_revert_parameter_gradients", revert_parameter_gradients, "() -> None")
                     .method("_mark_groups_with_none_grads_as_non_prunable", mark_groups_with_none_grads, "() -> None")
                     .method("__enter__", calibrator_enter)
                     .method("__exit__", calibrator_exit)
                     .finish()
                     .release();
    kivo::set_all(m, {"KivoPruningCalibrator"});
}
