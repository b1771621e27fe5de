// Integers that remember where in a model they live, so a trace can tell which integer
// attributes reached a recorded call.
#include "kivo/class_builder.hpp"
#include "kivo/unpack.hpp"

namespace {

nb::handle TraceableInt, named_values, replace_named_value;
nb::handle is_plain_int, is_traceable_int;  // the predicates handed to named_values

nb::handle int_type() { return (PyObject *)&PyLong_Type; }

nb::object plain_int(nb::handle value) {
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

nb::object dict_of_pairs(nb::handle pairs) {
    nb::dict out;
    if (PyDict_MergeFromSeq2(out.ptr(), pairs.ptr(), 1)) kivo::raise_current();
    return out;
}

void warn(nb::handle text) {
    if (PyErr_WarnEx(PyExc_UserWarning, nb::str(text).c_str(), 1)) kivo::raise_current();
}

// -- TraceableInt ---------------------------------------------------------------------------------

nb::object traceable_int_new(nb::handle cls, nb::handle value, nb::handle) {
    return int_type().attr("__new__")(cls, value);
}

nb::object traceable_int_init(nb::handle self, nb::handle, nb::handle link_in_model) {
    kivo::super_(TraceableInt, self).attr("__init__")();
    kivo::check_str_or_none(link_in_model, "link_in_model");
    nb::setattr(self, "_link_in_model", link_in_model);
    nb::setattr(self, "_used_during_tracing", nb::bool_(false));
    return nb::none();
}

// Copies start unused: a copy has not been seen by any traced call.
nb::object traceable_int_copy(nb::handle self) { return TraceableInt(plain_int(self), self.attr("_link_in_model")); }

nb::object traceable_int_deepcopy(nb::handle self, nb::handle) { return traceable_int_copy(self); }

nb::object link_in_model(nb::handle self) { return self.attr("_link_in_model"); }

nb::object used_during_tracing(nb::handle self) { return self.attr("_used_during_tracing"); }

nb::object set_used_during_tracing(nb::handle self, nb::handle value) {
    nb::setattr(self, "_used_during_tracing", value);
    return nb::none();
}

// -- listing and replacing --------------------------------------------------------------------------

nb::object named_ints(nb::handle model) { return named_values(model, is_plain_int); }

nb::object named_traceable_ints(nb::handle model) { return named_values(model, is_traceable_int); }

void put_back(nb::handle model, nb::handle path, nb::handle value) {
    replace_named_value("model"_a = model, "attr_name"_a = path, "attr"_a = value);
}

nb::object replace_int_with_traceable_int_in_model(nb::handle model) {
    // Each pair is replaced as soon as it is listed; the walk then passes over the new object.
    for (nb::handle pair : named_ints(model)) {
        nb::object path, value;
        kivo::unpack_pair(pair, path, value);
        put_back(model, path, TraceableInt(value, path));
    }
    return dict_of_pairs(named_traceable_ints(model));
}

bool has_keys_missing_from(nb::handle keys_of, nb::handle other) {
    nb::object a = nb::steal(PySet_New(keys_of.attr("keys")().ptr()));
    if (!a.is_valid()) kivo::raise_current();
    nb::object b = nb::steal(PySet_New(other.attr("keys")().ptr()));
    if (!b.is_valid()) kivo::raise_current();
    nb::object rest = nb::steal(PyNumber_Subtract(a.ptr(), b.ptr()));
    if (!rest.is_valid()) kivo::raise_current();
    return PySet_GET_SIZE(rest.ptr()) > 0;
}

nb::object entry_value(nb::handle previous, nb::handle path, nb::handle fallback) {
    int known = PySequence_Contains(previous.ptr(), path.ptr());
    if (known < 0) kivo::raise_current();
    return known ? plain_int(previous[path]) : nb::borrow(fallback);
}

void warn_if_changed(nb::handle path, nb::handle old_value, nb::handle new_value) {
    int differs = PyObject_RichCompareBool(old_value.ptr(), new_value.ptr(), Py_NE);
    if (differs < 0) kivo::raise_current();
    if (!differs) return;
    PyObject *text = PyUnicode_FromFormat(
        "Integer value with name \"%S\" has changed during tracing (%S -> %S), this behaviour is not expected",
        path.ptr(), old_value.ptr(), new_value.ptr());
    if (!text) kivo::raise_current();
    warn(nb::steal(text));
}

nb::object replace_traceable_int_with_int_in_model(nb::handle model, nb::handle previous_named_int) {
    nb::object current_named_int = dict_of_pairs(named_traceable_ints(model));
    nb::object current_non_traceable_int = dict_of_pairs(named_ints(model));
    bool new_names = has_keys_missing_from(current_named_int, previous_named_int);
    bool disappeared_names = has_keys_missing_from(previous_named_int, current_named_int);

    if (PyDict_GET_SIZE(current_non_traceable_int.ptr()))
        warn(nb::str("Integer values were added to the model during tracing, this behaviour is not expected"));
    if (new_names)
        warn(nb::str("Custom integer values were added to the model during tracing, this behaviour is not expected"));
    if (disappeared_names)
        warn(nb::str("Some integer values were removed from the model during tracing, this behaviour is not expected"));

    for (auto [path, traceable] : nb::borrow<nb::dict>(current_named_int)) {
        nb::object new_value = plain_int(traceable);
        nb::object old_value = entry_value(previous_named_int, path, new_value);
        warn_if_changed(path, old_value, new_value);
        put_back(model, path, new_value);
    }
    return nb::none();
}

// -- traceble_int_context ---------------------------------------------------------------------------
// Every entry pushes its own mapping, so an instance entered again while active (nested, or a
// recursive decorated function) hands each exit the mapping of its own entry.

nb::object context_init(nb::handle self, nb::handle model) {
    nb::setattr(self, "_model", model);
    return nb::none();
}

nb::object mapping_stack(nb::handle self) {
    nb::object stack = nb::getattr(self, "_mapping_stack", nb::none());
    if (stack.is_none()) {
        stack = nb::list();
        nb::setattr(self, "_mapping_stack", stack);
    }
    return stack;
}

nb::object context_enter(nb::handle self) {
    nb::object mapping = replace_int_with_traceable_int_in_model(self.attr("_model"));
    mapping_stack(self).attr("append")(mapping);
    nb::setattr(self, "_name_to_int_mapping", mapping);
    return nb::borrow(self);
}

nb::object context_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    nb::object mapping = self.attr("_name_to_int_mapping");  // never entered: AttributeError, as it should
    nb::list stack = nb::borrow<nb::list>(mapping_stack(self));
    if (stack.size()) {
        mapping = stack.attr("pop")();
        if (stack.size()) nb::setattr(self, "_name_to_int_mapping", stack[stack.size() - 1]);
    }
    replace_traceable_int_with_int_in_model(self.attr("_model"), mapping);
    return nb::none();
}

nb::object filtered_name_to_int_mapping(nb::handle self) {
    nb::dict out;
    for (nb::handle item : self.attr("_name_to_int_mapping").attr("items")()) {
        nb::object path, traceable;
        kivo::unpack_pair(item, path, traceable);
        if (kivo::truthy(traceable.attr("used_during_tracing"))) out[path] = plain_int(traceable);
    }
    return out;
}

void export_imports(nb::module_ &m) {
    nb::handle typing = kivo::typing();
    m.attr("warnings") = kivo::import_cached("warnings");
    m.attr("ContextDecorator") = kivo::import_cached("contextlib").attr("ContextDecorator");
    for (const char *name : {"Dict", "Iterator", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("torch") = kivo::torch();
    nb::handle netsurgery = kivo::import_cached("kivo.tensor_trace.netsurgery");
    nb::object listing = netsurgery.attr("named_values"), replacing = netsurgery.attr("replace_named_value");
    m.attr("named_values") = listing;
    m.attr("replace_named_value") = replacing;
    named_values = listing.release();
    replace_named_value = replacing.release();
}

}  // namespace

NB_MODULE(numtrail, m) {
    export_imports(m);

    TraceableInt = kivo::PyClass(m, "TraceableInt", {int_type()})
                       .doc("An int that carries the dotted path of the model attribute it replaced and a flag\n"
                            "that tracing sets when the integer reaches a recorded call.")
                       .staticmethod("__new__", traceable_int_new, "(cls, value: int, link_in_model: str)")
                       .method("__init__", traceable_int_init, "(value: int, link_in_model: str) -> None")
                       .method("__copy__", traceable_int_copy, "() -> 'TraceableInt'")
                       .method("__deepcopy__", traceable_int_deepcopy, "(memo) -> 'TraceableInt'")
                       .property("link_in_model", link_in_model, "Dotted path of the attribute this integer replaced.")
                       .property("used_during_tracing", used_during_tracing, set_used_during_tracing,
                                 "Whether the integer reached a recorded call.")
                       .finish()
                       .release();

    is_plain_int = kivo::cpp_function([](nb::handle v) { return nb::bool_(PyLong_CheckExact(v.ptr())); }, "is_int")
                       .release();
    is_traceable_int =
        kivo::cpp_function([](nb::handle v) { return nb::bool_(kivo::is_instance(v, TraceableInt)); }, "is_traceable_int")
            .release();

    kivo::def(m, "named_ints", named_ints, "(model: torch.nn.Module) -> Iterator[Tuple[str, int]]",
              "Recursively search the model, going over all submodules, for int attributes (exactly int:\n"
              "not bool, not TraceableInt) and yield the full attribute name, parent modules and attribute\n"
              "name separated by \".\", with the collected value.");
    kivo::def(m, "named_traceable_ints", named_traceable_ints,
              "(model: torch.nn.Module) -> Iterator[Tuple[str, TraceableInt]]",
              "Recursively search the model, going over all submodules, for TraceableInt attributes and\n"
              "yield the full attribute name, parent modules and attribute name separated by \".\", with the\n"
              "collected value.");
    kivo::def(m, "replace_int_with_traceable_int_in_model", replace_int_with_traceable_int_in_model,
              "(model: torch.nn.Module) -> Dict[str, TraceableInt]",
              "Replace all int values in the model with traceable int values and return a dictionary with\n"
              "full attribute names as keys and traceable integers as values.");
    kivo::def(m, "replace_traceable_int_with_int_in_model", replace_traceable_int_with_int_in_model,
              "(model: torch.nn.Module, previous_named_int: Dict[str, TraceableInt]) -> None",
              "Put plain ints back wherever the model holds a TraceableInt, warning when the model's\n"
              "integers were added, removed or changed since `previous_named_int` was taken.");

    kivo::PyClass(m, "traceble_int_context", {m.attr("ContextDecorator")})
        .doc("For the length of the context, the model's int attributes are TraceableInt objects;\n"
             "`filtered_name_to_int_mapping` then tells which of them reached a traced call.")
        .method("__init__", context_init, "(model: torch.nn.Module) -> None")
        .property("filtered_name_to_int_mapping", filtered_name_to_int_mapping,
                  "Dotted path to plain value of every integer used during tracing.")
        .method("__enter__", context_enter, "() -> 'traceble_int_context'")
        .method("__exit__", context_exit, "(exc_type, exc_value, exc_tb) -> None")
        .finish();
}
