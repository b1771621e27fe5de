// Integers that remember where in a model they live, so a trace can tell which integer
// attributes reached a recorded call.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

#include <unordered_map>
#include <vector>

namespace {

nb::handle TraceableInt, named_values, replace_named_value, getattr_complex;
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

void warn(nb::handle text) { kivo::warn(PyExc_UserWarning, text, 1); }

// Marks a TraceableInt that stands in the instance for a value of its class (or of `__getattr__`):
// putting a plain int back there would pin the class's value on the instance, so it is removed.
const char *const CLASS_VALUE_MARK = "_stands_for_class_value";
// The int object a TraceableInt replaced, put back itself when the value has not changed, so the
// model ends with the very objects it had.
const char *const REPLACED_MARK = "_replaced_int";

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

// Pickles as value and path; the flag starts false again, as for copies.
nb::object traceable_int_getnewargs(nb::handle self) { return nb::make_tuple(plain_int(self), self.attr("_link_in_model")); }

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

// The object that holds the attribute at `path` and the attribute's name there.
struct Slot {
    nb::object parent, name;
};

Slot slot_of(nb::handle model, nb::handle path) {
    nb::str dot(".");
    int dotted = PyUnicode_Contains(path.ptr(), dot.ptr());
    if (dotted < 0) kivo::raise_current();
    if (!dotted) return {nb::borrow(model), nb::borrow(path)};
    nb::object parts = nb::steal(PyUnicode_RSplit(path.ptr(), dot.ptr(), 1));
    if (!parts.is_valid()) kivo::raise_current();
    return {getattr_complex(model, nb::borrow(PyList_GET_ITEM(parts.ptr(), 0))), nb::borrow(PyList_GET_ITEM(parts.ptr(), 1))};
}

// The instance dict of `obj`, or an invalid object when it has none.
nb::object instance_dict(nb::handle obj) {
    PyObject *d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kivo::raise_current();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(d);
}

bool in_instance_dict(const Slot &slot) {
    nb::object d = instance_dict(slot.parent);
    if (!d.is_valid()) return false;
    int has = PyDict_Contains(d.ptr(), slot.name.ptr());
    if (has < 0) kivo::raise_current();
    return has;
}

// Where the value at a slot lives, which decides how it is put back.
enum class Home { Instance, Descriptor, Class };

Home home_of(const Slot &slot) {
    if (in_instance_dict(slot)) return Home::Instance;
    PyObject *found = _PyType_Lookup(Py_TYPE(slot.parent.ptr()), slot.name.ptr());  // no user code runs
    if (found && Py_TYPE(found)->tp_descr_set) return Home::Descriptor;
    return Home::Class;
}

// Drops the instance's own entry so the class's value shows again.
void unpin(const Slot &slot) {
    if (in_instance_dict(slot)) nb::delattr(slot.parent, slot.name);
}

struct Replaced {
    nb::object path, value;
    Slot slot;
    Home home;
};

// Replaces every plain int attribute by a TraceableInt, each as soon as it is listed (the walk then
// passes over the new object). A read-only property cannot take one and is skipped with a warning;
// any other failure puts back every integer replaced so far before it propagates.
nb::object replace_ints(nb::handle model, nb::handle created_paths) {
    std::vector<Replaced> done;
    kivo::ScopeGuard rollback([&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if (it->home == Home::Class) unpin(it->slot);
            else put_back(model, it->path, it->value);
        }
    });
    for (nb::handle pair : named_ints(model)) {
        nb::object path, value;
        kivo::unpack_pair(pair, path, value);
        Slot slot = slot_of(model, path);
        Home home = home_of(slot);
        nb::object traceable = TraceableInt(value, path);
        if (home == Home::Class) nb::setattr(traceable, CLASS_VALUE_MARK, nb::bool_(true));
        nb::setattr(traceable, REPLACED_MARK, value);
        try {
            put_back(model, path, traceable);
        } catch (nb::python_error &e) {
            if (home != Home::Descriptor || !e.matches(PyExc_AttributeError)) throw;
            PyObject *text = PyUnicode_FromFormat(
                "Integer value with name \"%S\" is a read-only attribute and cannot be traced, "
                "its uses are not recorded", path.ptr());
            if (!text) kivo::raise_current();
            warn(nb::steal(text));
            continue;
        }
        done.push_back({path, value, std::move(slot), home});
        if (!created_paths.is_none() && PySet_Add(created_paths.ptr(), path.ptr())) kivo::raise_current();
    }
    nb::object mapping = dict_of_pairs(named_traceable_ints(model));
    rollback.dismiss();
    return mapping;
}

nb::object replace_int_with_traceable_int_in_model(nb::handle model) { return replace_ints(model, nb::none()); }

// Puts the plain value back at `path`, or unpins it where the TraceableInt stood for a class value.
void restore_int(nb::handle model, nb::handle path, nb::handle traceable, nb::handle value) {
    nb::object marked = nb::getattr(traceable, CLASS_VALUE_MARK, nb::none());
    if (kivo::truthy(marked)) {
        Slot slot = slot_of(model, path);
        nb::object d = instance_dict(slot.parent);
        PyObject *held = d.is_valid() ? PyDict_GetItemWithError(d.ptr(), slot.name.ptr()) : nullptr;
        if (!held && PyErr_Occurred()) kivo::raise_current();
        if (held == traceable.ptr()) {
            nb::delattr(slot.parent, slot.name);
            return;
        }
    }
    nb::object replaced = nb::getattr(traceable, REPLACED_MARK, nb::none());
    if (PyLong_CheckExact(replaced.ptr())) {
        int same = PyObject_RichCompareBool(replaced.ptr(), value.ptr(), Py_EQ);
        if (same < 0) kivo::raise_current();
        if (same) {
            put_back(model, path, replaced);
            return;
        }
    }
    put_back(model, path, value);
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

// The TraceableInt at `path` is the one found there on entry, and this entry did not make it.
bool belongs_to_outer_entry(nb::handle previous, nb::handle own_paths, nb::handle path, nb::handle traceable) {
    int own = PySet_Contains(own_paths.ptr(), path.ptr());
    if (own < 0) kivo::raise_current();
    if (own) return false;
    int known = PySequence_Contains(previous.ptr(), path.ptr());
    if (known < 0) kivo::raise_current();
    return known && nb::object(previous[path]).is(traceable);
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

// `own_paths`, when given, are the paths the entry being left replaced itself: an integer that an
// enclosing entry replaced is then left to that entry.
nb::object restore_ints(nb::handle model, nb::handle previous_named_int, nb::handle own_paths) {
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

    nb::object items = nb::steal(PyDict_Items(current_named_int.ptr()));
    if (!items.is_valid()) kivo::raise_current();
    for (nb::handle item : items) {
        nb::handle path = PyTuple_GET_ITEM(item.ptr(), 0), traceable = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!own_paths.is_none() && belongs_to_outer_entry(previous_named_int, own_paths, path, traceable)) continue;
        nb::object new_value = plain_int(traceable);
        nb::object old_value = entry_value(previous_named_int, path, new_value);
        warn_if_changed(path, old_value, new_value);
        restore_int(model, path, traceable, new_value);
    }
    return nb::none();
}

nb::object replace_traceable_int_with_int_in_model(nb::handle model, nb::handle previous_named_int) {
    return restore_ints(model, previous_named_int, nb::none());
}

// -- traceble_int_context ---------------------------------------------------------------------------
// Every entry pushes its own record (mapping, paths it replaced or None, model), so an instance
// entered again while active (nested, or a recursive decorated function) hands each exit the record
// of its own entry. An entry made while another is open on the same model leaves that entry's
// integers alone when it exits; the outer exit restores them.

// Open entries per model, the one process-wide state of this module (touched only under the GIL,
// with no Python code in between).
std::unordered_map<PyObject *, Py_ssize_t> open_entries;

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
    if (!PyList_CheckExact(stack.ptr()))
        kivo::raise(PyExc_TypeError, "corrupted traceble_int_context: _mapping_stack is %.200s, not a list",
                    Py_TYPE(stack.ptr())->tp_name);
    return stack;
}

// The parts of one entry record, checked: the stack is reachable from Python.
struct EntryRecord {
    nb::object mapping, own_paths, model;
};

EntryRecord entry_record(nb::handle record) {
    if (!PyTuple_CheckExact(record.ptr()) || PyTuple_GET_SIZE(record.ptr()) != 3)
        kivo::raise(PyExc_TypeError, "corrupted traceble_int_context: entry record is %.200s, not a 3-tuple",
                    Py_TYPE(record.ptr())->tp_name);
    EntryRecord r{nb::borrow(PyTuple_GET_ITEM(record.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(record.ptr(), 1)),
                  nb::borrow(PyTuple_GET_ITEM(record.ptr(), 2))};
    if (!r.own_paths.is_none() && !PyAnySet_CheckExact(r.own_paths.ptr()))
        kivo::raise(PyExc_TypeError, "corrupted traceble_int_context: entry paths are %.200s, not a set",
                    Py_TYPE(r.own_paths.ptr())->tp_name);
    return r;
}

nb::object context_enter(nb::handle self) {
    nb::object model = self.attr("_model");
    nb::object stack = mapping_stack(self);
    auto open = open_entries.find(model.ptr());
    bool nested = open != open_entries.end() && open->second > 0;
    nb::object own_paths = nb::steal(PySet_New(nullptr));
    if (!own_paths.is_valid()) kivo::raise_current();
    nb::object mapping = replace_ints(model, own_paths);
    kivo::ScopeGuard undo([&] { restore_ints(model, mapping, own_paths); });
    stack.attr("append")(nb::make_tuple(mapping, nested ? own_paths : nb::none(), model));
    nb::setattr(self, "_name_to_int_mapping", mapping);
    ++open_entries[model.ptr()];
    undo.dismiss();
    return nb::borrow(self);
}

void close_entry(nb::handle model) {
    auto open = open_entries.find(model.ptr());
    if (open != open_entries.end() && --open->second <= 0) open_entries.erase(open);
}

nb::object context_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    nb::object mapping = self.attr("_name_to_int_mapping");  // never entered: AttributeError, as it should
    nb::object stack = mapping_stack(self);
    if (!PyList_GET_SIZE(stack.ptr())) {
        restore_ints(self.attr("_model"), mapping, nb::none());
        return nb::none();
    }
    EntryRecord record = entry_record(PyList_GET_ITEM(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1));
    if (PyList_SetSlice(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1, PyList_GET_SIZE(stack.ptr()), nullptr))
        kivo::raise_current();
    close_entry(record.model);
    if (PyList_GET_SIZE(stack.ptr())) {
        EntryRecord outer = entry_record(PyList_GET_ITEM(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1));
        nb::setattr(self, "_name_to_int_mapping", outer.mapping);
    }
    restore_ints(record.model, record.mapping, record.own_paths);
    return nb::none();
}

nb::object filtered_name_to_int_mapping(nb::handle self) {
    nb::dict out;
    nb::object items = self.attr("_name_to_int_mapping").attr("items")();
    for (nb::handle item : items) {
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
    getattr_complex = kivo::import_cached("kivo.utils.common").attr("getattr_complex");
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
                       .method("__getnewargs__", traceable_int_getnewargs, "() -> tuple")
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
