// What every node handler module needs: reading call arguments, raising the engine's error,
// and registering a handler under the key its operations are recorded with.
#pragma once

#include "kivo/class_builder.hpp"

namespace kivo::handlers {

inline nb::handle imported(const char *module, const char *name) {
    return keep(nb::module_::import_(module).attr(name));
}

// A call argument by position, else by keyword, else the default; as the tracer recorded it.
inline nb::object get_argument(Py_ssize_t pos, const char *key, nb::handle args, nb::handle kwargs,
                               nb::handle default_value = nb::none()) {
    static nb::handle fn = imported("kivo.utils.paramgrab", "get_argument");
    return fn("arg_pos"_a = pos, "arg_key"_a = key, "args"_a = args, "kwargs"_a = kwargs,
              "default_value"_a = default_value);
}

[[noreturn]] inline void engine_error(nb::handle message) {
    static nb::handle type = imported("kivo.pruning.graph_parsing.exceptions", "PruningEngineRuntimeException");
    PyErr_SetObject(type.ptr(), message.ptr());
    throw nb::python_error();
}

using kivo::length;

// New list or tuple of a sequence's items. (Converting an accessor with nb::list(...) would
// wrap the object unchecked instead of copying it.)
using kivo::as_list;
using kivo::as_tuple;

inline nb::object slice(nb::handle sequence, Py_ssize_t lo, Py_ssize_t hi = PY_SSIZE_T_MAX) {
    PyObject *r = PySequence_GetSlice(sequence.ptr(), lo, hi);
    if (!r) raise_current();
    return nb::steal(r);
}

inline Py_ssize_t to_index(nb::handle value) {
    Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) raise_current();
    return n;
}

// Membership by equality of callables, as operation lists are read.
inline bool contains(nb::handle sequence, nb::handle value) {
    int r = PySequence_Contains(sequence.ptr(), value.ptr());
    if (r < 0) raise_current();
    return r != 0;
}

inline bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) raise_current();
    return r != 0;
}

// Index `dim` (possibly negative) of a sequence of `n` entries, counted from the front.
inline Py_ssize_t wrap_dim(Py_ssize_t dim, Py_ssize_t n) {
    if (n == 0) raise(PyExc_IndexError, "dimension %zd of a tensor without dimensions", dim);
    Py_ssize_t r = dim % n;
    return r < 0 ? r + n : r;
}

// Defines the handler `name` on the module and registers it for `key` (a callable or a list of
// them). The module attribute is what the registry's decorator returns: the function itself.
template <typename F>
nb::object def_handler(nb::module_ &m, const char *name, nb::handle key, F &&fn, const char *sig, const char *doc) {
    static nb::handle register_node_handler =
        imported("kivo.pruning.graph_parsing.node_handlers.registry", "register_node_handler");
    nb::object handler = kivo::def(m, name, std::forward<F>(fn), sig, doc);
    nb::object registered = register_node_handler(key)(handler);
    m.attr(name) = registered;
    return registered;
}

}  // namespace kivo::handlers
