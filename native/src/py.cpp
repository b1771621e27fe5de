/*
 * Wraps CPython calls so that failure reaches callers as a C++ throw instead of a NULL result.
 * raise() formats a Python error and throws it as nb::python_error; the argument checks report
 * through it. Modules are imported on first use and then served from a cache keyed by name.
 */
#include "kivo/py.hpp"

#include <cstdarg>
#include <string>
#include <unordered_map>

namespace kivo {

nb::handle import_cached(const char *name) {
    // Handles are leaked on purpose: they live until interpreter shutdown, and a
    // static nb::object would be released after the interpreter is gone.
    static std::unordered_map<std::string, PyObject *> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    // A failed import throws before the emplace, so nothing is cached and the next call tries
    // again.
    PyObject *mod = nb::module_::import_(name).release().ptr();
    cache.emplace(name, mod);
    return mod;
}

nb::handle builtins() { return import_cached("builtins"); }
nb::handle typing() { return import_cached("typing"); }
nb::handle torch() { return import_cached("torch"); }
nb::handle nn() { return import_cached("torch.nn"); }
nb::handle functional() { return import_cached("torch.nn.functional"); }
nb::handle fx() { return import_cached("torch.fx"); }

void raise(PyObject *type, const char *fmt, ...) {
    va_list vargs;
    va_start(vargs, fmt);
    PyErr_FormatV(type, fmt, vargs);
    va_end(vargs);
    throw nb::python_error();
}

void warn(PyObject *category, nb::handle text, int stacklevel) {
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!bytes.is_valid()) raise_current();
    // Nonzero means that a warning filter turned the warning into an exception.
    if (PyErr_WarnEx(category, PyBytes_AS_STRING(bytes.ptr()), stacklevel)) raise_current();
}

nb::object call_unpacked(nb::handle fn, nb::handle args, nb::handle kwargs) {
    nb::object call_args = PyTuple_CheckExact(args.ptr()) ? nb::borrow(args) : nb::steal(PySequence_Tuple(args.ptr()));
    if (!call_args.is_valid()) raise_current();
    if (kwargs.is_none()) raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    // The copy keeps a callee that receives the dict itself from changing the caller's.
    nb::object call_kwargs = PyDict_Check(kwargs.ptr()) ? nb::steal(PyDict_Copy(kwargs.ptr()))
                                                        : nb::handle((PyObject *)&PyDict_Type)(kwargs);
    if (!call_kwargs.is_valid()) raise_current();
    PyObject *out = PyObject_Call(fn.ptr(), call_args.ptr(), call_kwargs.ptr());
    if (!out) raise_current();
    return nb::steal(out);
}

void check_exact_or_none(nb::handle value, PyTypeObject *type, const char *arg_name) {
    // Subclasses are refused too, so an instance of a str subclass fails check_str_or_none.
    if (value.is_none() || Py_IS_TYPE(value.ptr(), type)) return;
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg_name,
          type->tp_name, Py_TYPE(value.ptr())->tp_name);
}

void check_str_or_none(nb::handle value, const char *arg_name) { check_exact_or_none(value, &PyUnicode_Type, arg_name); }

}  // namespace kivo
