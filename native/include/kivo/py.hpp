// Common includes for every kivo extension module.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace kivo {

// Cached handles to namespaces; each is imported on first use and kept for the process.
nb::handle import_cached(const char *name);
nb::handle builtins();
nb::handle typing();
nb::handle torch();
nb::handle nn();
nb::handle functional();
nb::handle fx();

// Raise `type` with a printf-style message formatted as CPython's PyErr_Format does
// (so "%.200s", "%zd" and "%.1s" behave the same), as a C++ exception nanobind forwards.
[[noreturn]] void raise(PyObject *type, const char *fmt, ...);

// Re-raise the pending Python error.
[[noreturn]] inline void raise_current() { throw nb::python_error(); }

// warnings.warn(text, category, stacklevel) for any str, lone surrogates included (escaped), since
// the C warning call takes UTF-8.
void warn(PyObject *category, nb::handle text, int stacklevel = 1);

// `fn(*args, **kwargs)` for any iterable `args` and any mapping `kwargs` (copied, so the call
// cannot change the caller's), refusing None keyword arguments as the interpreter does.
nb::object call_unpacked(nb::handle fn, nb::handle args, nb::handle kwargs);

// Raise `type` without a message, as Python's `raise NotImplementedError` does.
[[noreturn]] inline void raise_bare(PyObject *type) {
    PyErr_SetNone(type);
    throw nb::python_error();
}

// Exact `str` or None, else TypeError "Argument '<name>' has incorrect type (...)".
void check_str_or_none(nb::handle value, const char *arg_name);
// The same test for any built-in type (`&PyBytes_Type`: a bytearray is refused, None passes).
void check_exact_or_none(nb::handle value, PyTypeObject *type, const char *arg_name);

inline bool truthy(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) raise_current();
    return r != 0;
}

inline bool is_instance(nb::handle obj, nb::handle types) {
    int r = PyObject_IsInstance(obj.ptr(), types.ptr());
    if (r < 0) raise_current();
    return r != 0;
}

// len(obj), raising what len() raises; sets are read directly (the parser asks often).
inline Py_ssize_t length(nb::handle obj) {
    if (PyAnySet_CheckExact(obj.ptr())) return PySet_GET_SIZE(obj.ptr());
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) raise_current();
    return n;
}

// Checked access returning new references, safe on any object whatever Python code runs meanwhile
// (user-reachable state, a lazy iterator's included).
inline nb::object seq_item(nb::handle seq, Py_ssize_t i) {
    PyObject *r = PySequence_GetItem(seq.ptr(), i);
    if (!r) raise_current();
    return nb::steal(r);
}

inline void seq_set_item(nb::handle seq, Py_ssize_t i, nb::handle value) {
    if (PySequence_SetItem(seq.ptr(), i, value.ptr())) raise_current();
}

inline nb::object iterate(nb::handle iterable) {
    PyObject *r = PyObject_GetIter(iterable.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}

// The next item of `iterator`, or an invalid object when it is exhausted. PyIter_Next itself
// trusts its argument to be an iterator, so anything else is refused first, as next() does.
inline nb::object next_item(nb::handle iterator) {
    if (!PyIter_Check(iterator.ptr()))
        raise(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(iterator.ptr())->tp_name);
    PyObject *r = PyIter_Next(iterator.ptr());
    if (!r && PyErr_Occurred()) raise_current();
    return nb::steal(r);
}

// New tuple of any iterable's items (a tuple comes back as itself): a snapshot no later Python
// code can change.
inline nb::tuple as_tuple(nb::handle iterable) {
    PyObject *r = PySequence_Tuple(iterable.ptr());
    if (!r) raise_current();
    return nb::steal<nb::tuple>(r);
}

// New list of any iterable's items.
inline nb::list as_list(nb::handle iterable) {
    PyObject *r = PySequence_List(iterable.ptr());
    if (!r) raise_current();
    return nb::steal<nb::list>(r);
}

// `container[key]`, raising what the container raises.
inline nb::object item(nb::handle container, nb::handle key) {
    PyObject *r = PyObject_GetItem(container.ptr(), key.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}

// `fn(*args)` for any iterable `args`.
inline nb::object call_positional(nb::handle fn, nb::handle args) {
    nb::tuple call_args = as_tuple(args);
    PyObject *r = PyObject_Call(fn.ptr(), call_args.ptr(), nullptr);
    if (!r) raise_current();
    return nb::steal(r);
}

// Borrowed value of `dict[key]`; a missing key raises the mapping's own KeyError.
inline PyObject *dict_item(PyObject *dict, PyObject *key) {
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        raise_current();
    }
    return value;
}

// Borrowed value of `dict.setdefault(key, make())`, calling `make` only for a missing key.
template <typename Make>
PyObject *dict_setdefault(PyObject *dict, PyObject *key, Make &&make) {
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (value) return value;
    if (PyErr_Occurred()) raise_current();
    nb::object fresh = make();
    if (PyDict_SetItem(dict, key, fresh.ptr())) raise_current();
    return fresh.ptr();  // the dict holds it now
}

// `dict.pop(name, fallback)` for a dict of our own (such as a generated **kwargs): a new reference.
inline nb::object dict_pop(nb::handle dict, const char *name, nb::handle fallback) {
    nb::str key(name);
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!value) {
        if (PyErr_Occurred()) raise_current();
        return nb::borrow(fallback);
    }
    nb::object kept = nb::borrow(value);
    if (PyDict_DelItem(dict.ptr(), key.ptr())) raise_current();
    return kept;
}

// a == b, raising what __eq__ raises (PyObject_RichCompareBool's -1 is an error, not "equal").
inline bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) raise_current();
    return r != 0;
}

// A new empty set.
inline nb::object new_set() {
    PyObject *r = PySet_New(nullptr);
    if (!r) raise_current();
    return nb::steal(r);
}

// Re-raises the pending error; a StopIteration that user code raised while an attribute was being
// read or tested must not pass for the end of a walk, so it becomes RuntimeError("<what> attribute
// <name> raised StopIteration") caused by it, as in a generator (PEP 479).
[[noreturn]] inline void raise_no_stop_iteration(const char *what, nb::handle attr_name) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) raise_current();
    nb::python_error stop;  // takes the pending StopIteration
    nb::object message = nb::steal(PyUnicode_FromFormat("%s attribute %R raised StopIteration", what, attr_name.ptr()));
    if (!message.is_valid()) raise_current();
    nb::object error = nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, message.ptr()));
    if (!error.is_valid()) raise_current();
    PyException_SetCause(error.ptr(), Py_NewRef(stop.value().ptr()));
    PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    raise_current();
}

// Keeps an object for the life of the process (module-level handles of classes and functions).
inline nb::handle keep(nb::object obj) { return obj.release(); }

// The module's export list, in the given order.
inline void set_all(nb::handle module, std::initializer_list<const char *> names) {
    nb::list all;
    for (const char *name : names) all.append(name);
    nb::setattr(module, "__all__", all);
}

// `super(cls, obj)`, for calling the next implementation in the MRO.
inline nb::object super_(nb::handle cls, nb::handle obj) { return builtins().attr("super")(cls, obj); }

}  // namespace kivo
