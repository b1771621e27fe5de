// Listing and replacing the attributes of a model's module tree by dotted path.
#include "kivo/class_builder.hpp"
#include "kivo/unpack.hpp"

namespace {

nb::handle NamedValues, getattr_complex;

// -- the lazy walk --------------------------------------------------------------------------------
// Its state sits in the instance dict; the attribute-name list of a module is taken when the walk
// reaches it, and each value is read only when its turn comes, so the consumer may change the
// model between two steps.

nb::dict walk_state(nb::handle self) {
    PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) kivo::raise_current();
    return nb::steal<nb::dict>(d);
}

nb::object walk_init(nb::handle self, nb::handle model, nb::handle accept_fn) {
    nb::dict state = walk_state(self);
    state["_model"] = model;
    state["_accept_fn"] = accept_fn;
    state["_modules"] = nb::none();  // iterator over named_modules(), made on the first step
    state["_module_name"] = nb::none();
    state["_module"] = nb::none();
    state["_attr_names"] = nb::list();
    state["_position"] = 0;
    state["_finished"] = false;
    return nb::none();
}

nb::object value_path(nb::handle module_name, nb::handle attr_name) {
    int root = PyObject_RichCompareBool(module_name.ptr(), nb::str("").ptr(), Py_EQ);
    if (root < 0) kivo::raise_current();
    if (root) return nb::borrow(attr_name);
    return nb::str(module_name) + nb::str(".") + nb::str(attr_name);
}

nb::object module_iterator(nb::dict &state) {
    nb::object modules = state["_modules"];
    if (!modules.is_none()) return modules;
    nb::object listing = state["_model"].attr("named_modules")();
    modules = nb::steal(PyObject_GetIter(listing.ptr()));
    if (!modules.is_valid()) kivo::raise_current();
    state["_modules"] = modules;
    return modules;
}

// Moves the walk to the next module; false when there is none.
bool enter_next_module(nb::dict &state, nb::handle modules) {
    nb::object item = nb::steal(PyIter_Next(modules.ptr()));
    if (!item.is_valid()) {
        if (PyErr_Occurred()) kivo::raise_current();
        return false;
    }
    nb::object name, module;
    kivo::unpack_pair(item, name, module);
    nb::object listed = nb::steal(PyObject_Dir(module.ptr()));
    if (!listed.is_valid()) kivo::raise_current();
    nb::object names = nb::steal(PySequence_List(listed.ptr()));  // a __dir__ may return any iterable
    if (!names.is_valid()) kivo::raise_current();
    state["_module_name"] = name;
    state["_module"] = module;
    state["_attr_names"] = names;
    state["_position"] = 0;
    return true;
}

// A StopIteration raised by user code (a property's `next(iter(...))`) must not pass for the end
// of the walk (kivo::raise_no_stop_iteration).
using kivo::raise_no_stop_iteration;

// The walk's position, checked: the state sits in the instance dict, where anyone can change it.
Py_ssize_t walk_position(nb::dict &state, nb::handle names) {
    if (!PyList_CheckExact(names.ptr()))
        kivo::raise(PyExc_TypeError, "corrupted walk state: _attr_names is %.200s, not a list", Py_TYPE(names.ptr())->tp_name);
    nb::object position = state["_position"];
    if (!PyLong_CheckExact(position.ptr()))
        kivo::raise(PyExc_TypeError, "corrupted walk state: _position is %.200s, not an int", Py_TYPE(position.ptr())->tp_name);
    Py_ssize_t pos = PyLong_AsSsize_t(position.ptr());
    if (pos == -1 && PyErr_Occurred()) kivo::raise_current();
    if (pos < 0 || pos > PyList_GET_SIZE(names.ptr()))
        kivo::raise(PyExc_ValueError, "corrupted walk state: _position %zd outside 0..%zd", pos, PyList_GET_SIZE(names.ptr()));
    return pos;
}

// The next accepted (path, value), or an invalid object when the walk is over.
nb::object advance(nb::dict &state) {
    nb::object modules = module_iterator(state);
    while (true) {
        nb::object names = state["_attr_names"];
        Py_ssize_t pos = walk_position(state, names);
        if (pos >= PyList_GET_SIZE(names.ptr())) {
            if (!enter_next_module(state, modules)) return nb::object();
            continue;
        }
        nb::object attr_name = nb::borrow(PyList_GET_ITEM(names.ptr(), pos));
        state["_position"] = pos + 1;  // before user code runs, in case it advances this walk
        nb::object module = state["_module"];
        PyObject *read = PyObject_GetAttr(module.ptr(), attr_name.ptr());
        if (!read) raise_no_stop_iteration("reading", attr_name);
        nb::object value = nb::steal(read);
        PyObject *verdict = PyObject_CallOneArg(state["_accept_fn"].ptr(), value.ptr());
        if (!verdict) raise_no_stop_iteration("testing", attr_name);
        if (kivo::truthy(nb::steal(verdict)))
            return nb::make_tuple(value_path(state["_module_name"], attr_name), value);
    }
}

nb::object walk_next(nb::handle self) {
    nb::dict state = walk_state(self);
    if (kivo::truthy(state["_finished"])) throw nb::stop_iteration();
    nb::object pair;
    try {
        pair = advance(state);
    } catch (...) {
        state["_finished"] = true;  // a failed walk is over, as a generator's would be
        throw;
    }
    if (!pair.is_valid()) {
        state["_finished"] = true;
        throw nb::stop_iteration();
    }
    return pair;
}

nb::object walk_iter(nb::handle self) { return nb::borrow(self); }

nb::object walk_close(nb::handle self) {
    walk_state(self)["_finished"] = true;
    return nb::none();
}

nb::object named_values(nb::handle model, nb::handle accept_fn) { return NamedValues(model, accept_fn); }

// -- replacing by path ----------------------------------------------------------------------------

nb::object replace_named_value(nb::handle model, nb::handle attr_name, nb::handle attr) {
    kivo::check_str_or_none(attr_name, "attr_name");
    if (attr_name.is_none()) kivo::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    nb::object parent = nb::borrow(model), name = nb::borrow(attr_name);
    nb::str dot(".");
    int dotted = PyUnicode_Contains(attr_name.ptr(), dot.ptr());
    if (dotted < 0) kivo::raise_current();
    if (dotted) {
        nb::object parts = nb::steal(PyUnicode_RSplit(attr_name.ptr(), dot.ptr(), 1));
        if (!parts.is_valid()) kivo::raise_current();
        name = nb::borrow(PyList_GET_ITEM(parts.ptr(), 1));
        if (!PyUnicode_GET_LENGTH(name.ptr()))
            kivo::raise(PyExc_ValueError, "empty attribute name in path %R", attr_name.ptr());
        parent = getattr_complex(model, nb::borrow(PyList_GET_ITEM(parts.ptr(), 0)));
    } else if (!PyUnicode_GET_LENGTH(attr_name.ptr())) {
        // An attribute named "" would break every later dir() of the module.
        kivo::raise(PyExc_ValueError, "empty attribute name in path %R", attr_name.ptr());
    }
    nb::setattr(parent, name, attr);
    return nb::none();
}

}  // namespace

NB_MODULE(netsurgery, m) {
    m.attr("typing") = kivo::typing();
    m.attr("torch") = kivo::torch();  // for the annotations
    nb::object getattr_fn = kivo::import_cached("kivo.utils.common").attr("getattr_complex");
    m.attr("getattr_complex") = getattr_fn;
    getattr_complex = getattr_fn.release();

    NamedValues = kivo::PyClass(m, "_NamedValues")
                      .doc("Lazy walk over the attributes of every module of a model; see `named_values`.")
                      .method("__init__", walk_init, "(model, accept_fn) -> None")
                      .method("__iter__", walk_iter)
                      .method("__next__", walk_next)
                      .method("close", walk_close, "() -> None", "Finish the walk early.")
                      .finish()
                      .release();

    kivo::def(m, "named_values", named_values,
              "(model: torch.nn.Module, accept_fn: Callable[[Any], bool]) -> Iterator[Tuple[str, Any]]",
              "Lazily yield (dotted path, value) for every attribute of `model` and of each of its\n"
              "submodules whose value `accept_fn` accepts. Modules come in `named_modules()` order and the\n"
              "attributes of one module in `dir()` order; nothing is read until the iterator is advanced.");
    kivo::def(m, "replace_named_value", replace_named_value, "(model: torch.nn.Module, attr_name: str, attr: Any) -> None",
              "Assign `attr` to the attribute at the dotted path `attr_name` in `model`.");
}
