// Unpacking one object into a fixed number of values, with the package's own messages:
// "too many values to unpack (expected N)" and "need more than K value(s) to unpack".
#pragma once

#include "kivo/py.hpp"

namespace kivo {

namespace detail {
[[noreturn]] inline void raise_too_many(Py_ssize_t expected) {
    raise(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}
[[noreturn]] inline void raise_too_few(Py_ssize_t got) {
    raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
}
}  // namespace detail

// Fills out[0..n) with the items of `obj`. Exact tuples and lists are read directly; anything
// else is iterated, taking at most one item past `n` (so an endless iterator is not drained).
inline void unpack_exactly(nb::handle obj, nb::object *out, Py_ssize_t n) {
    PyObject *o = obj.ptr();
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
        if (size > n) detail::raise_too_many(n);
        if (size < n) detail::raise_too_few(size);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = nb::borrow(PySequence_Fast_GET_ITEM(o, i));
        return;
    }
    nb::object it = nb::steal(PyObject_GetIter(o));
    if (!it.is_valid()) raise_current();
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = nb::steal(PyIter_Next(it.ptr()));
        if (!out[i].is_valid()) {
            if (PyErr_Occurred()) raise_current();
            detail::raise_too_few(i);
        }
    }
    nb::object extra = nb::steal(PyIter_Next(it.ptr()));
    if (extra.is_valid()) detail::raise_too_many(n);
    if (PyErr_Occurred()) raise_current();
}

inline void unpack_pair(nb::handle obj, nb::object &first, nb::object &second) {
    nb::object parts[2];
    unpack_exactly(obj, parts, 2);
    first = std::move(parts[0]);
    second = std::move(parts[1]);
}

}  // namespace kivo
