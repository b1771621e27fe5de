// Attribute access through interned names, for code that touches the same few attributes on every
// call of a hot path (the latency estimator's timing hooks): no name object is made per call.
#pragma once

#include "kivo/py.hpp"

namespace kivo {

// An interned str kept for the process (module-level name handles, made when a module loads).
inline nb::handle interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) raise_current();
    return s;
}

// obj.<name>, raising what the lookup raises.
inline nb::object get_attr(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}

// obj.<name>, or an invalid object when it cannot be read: any error of the lookup counts as
// absence, though not KeyboardInterrupt, SystemExit and the like, which go on.
inline nb::object readable_attr(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
    PyErr_Clear();
    return nb::object();
}

// Whether obj.<name> can be read, as `readable_attr` decides.
inline bool has_readable_attr(nb::handle obj, nb::handle name) { return readable_attr(obj, name).is_valid(); }

inline void set_attr(nb::handle obj, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr())) raise_current();
}

// obj.<name>(), through the instance, so a subclass's override runs.
inline nb::object call_method(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_CallMethodNoArgs(obj.ptr(), name.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}

// start + item.<name>() + ... over a snapshot of `items`, added in order as Python's `+` does; the
// first error ends it.
inline nb::object sum_of_calls(nb::handle items, nb::handle name, nb::object start) {
    nb::list snapshot = as_list(items);  // a call may change the caller's sequence
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
        nb::object term = call_method(nb::borrow(PyList_GET_ITEM(snapshot.ptr(), i)), name);
        PyObject *sum = PyNumber_Add(start.ptr(), term.ptr());
        if (!sum) raise_current();
        start = nb::steal(sum);
    }
    return start;
}

}  // namespace kivo
