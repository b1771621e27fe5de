// The package's one walk over nested lists, tuples, sets, frozensets and dicts.
//
// Pre-order: `fn` sees a container before its contents; a mapping's key (with its contents)
// before its value. Containers are rebuilt through their own class from one list (of items, or of
// (key, value) pairs); the caller's containers are never changed. Written as a template so the
// tracer walks call arguments at C++ speed with a C++ callback.
#pragma once

#include "kivo/py.hpp"

namespace kivo {

namespace detail {
struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while walking a nested structure")) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

inline nb::object rebuild(nb::handle like, nb::list items) {
    PyObject *o = like.ptr();
    if (PyList_CheckExact(o)) return items;
    PyObject *r = PyTuple_CheckExact(o)       ? PyList_AsTuple(items.ptr())
                  : PySet_CheckExact(o)       ? PySet_New(items.ptr())
                  : PyFrozenSet_CheckExact(o) ? PyFrozenSet_New(items.ptr())
                                              : PyObject_CallOneArg((PyObject *)Py_TYPE(o), items.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Unpacks one item of a dict subclass's `items()` into exactly two values, as the interpreter does.
inline void unpack_item(nb::handle item, nb::object &key, nb::object &value) {
    nb::object it = nb::steal(PyObject_GetIter(item.ptr()));
    if (!it.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();  // the __iter__'s own error
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item.ptr())->tp_name);
    }
    nb::object parts[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        parts[i] = nb::steal(PyIter_Next(it.ptr()));
        if (!parts[i].is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", i);
        }
    }
    nb::object extra = nb::steal(PyIter_Next(it.ptr()));
    if (extra.is_valid()) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw nb::python_error();
    key = std::move(parts[0]);
    value = std::move(parts[1]);
}
}  // namespace detail

inline bool is_sequence_container(nb::handle h) {
    PyObject *o = h.ptr();
    return PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o);
}
inline bool is_container(nb::handle h) { return is_sequence_container(h) || PyDict_Check(h.ptr()); }

// `fn` takes an nb::handle and returns an nb::object that replaces it.
template <typename Fn>
nb::object walk(nb::handle obj, Fn &fn, bool apply_self) {
    nb::object cur = apply_self ? nb::object(fn(obj)) : nb::borrow(obj);
    PyObject *o = cur.ptr();
    if (is_sequence_container(cur)) {
        detail::RecursionGuard guard;
        nb::list items;
        if (PyTuple_CheckExact(o)) {
            for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(o); i < n; ++i) items.append(walk(PyTuple_GET_ITEM(o, i), fn, true));
        } else {
            for (nb::handle item : cur) items.append(walk(item, fn, true));
        }
        return detail::rebuild(cur, std::move(items));
    }
    if (!PyDict_Check(o)) return cur;

    detail::RecursionGuard guard;
    nb::list pairs;
    if (PyDict_CheckExact(o)) {
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(o);
        PyObject *k, *v;
        while (true) {
            if (PyDict_GET_SIZE(o) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            if (!PyDict_Next(o, &pos, &k, &v)) break;
            nb::object key = nb::borrow(k), value = nb::borrow(v);  // fn may drop the dict's references
            nb::object new_key = walk(key, fn, true);
            pairs.append(nb::make_tuple(new_key, walk(value, fn, true)));
        }
    } else {
        for (nb::handle item : cur.attr("items")()) {
            nb::object key, value;
            detail::unpack_item(item, key, value);
            nb::object new_key = walk(key, fn, true);
            pairs.append(nb::make_tuple(new_key, walk(value, fn, true)));
        }
    }
    if (PyDict_CheckExact(o)) {
        nb::dict out;
        for (nb::handle pair : pairs) {
            if (PyDict_SetItem(out.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1)))
                throw nb::python_error();
        }
        return out;
    }
    return detail::rebuild(cur, std::move(pairs));
}

// Every object inside `obj` (and `obj` itself when `include_self`) that is an instance of `types`,
// in visit order, duplicates included.
inline void collect_instances(nb::handle obj, nb::handle types, bool include_self, nb::list &out) {
    auto collector = [&](nb::handle x) -> nb::object {
        if (is_instance(x, types)) out.append(x);
        return nb::borrow(x);
    };
    walk(obj, collector, include_self);
}

}  // namespace kivo
