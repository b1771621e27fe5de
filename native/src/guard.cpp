#include "kivo/guard.hpp"

namespace kivo {

nb::object current_exception_info() {
    try {
        throw;
    } catch (nb::python_error &e) {
        nb::handle tb = e.traceback();  // an error raised from C has none
        return nb::make_tuple(e.type(), e.value(), tb.is_valid() ? tb : nb::none());
    } catch (std::exception &e) {
        nb::object value = nb::handle(PyExc_RuntimeError)(e.what());
        return nb::make_tuple(nb::handle(PyExc_RuntimeError), value, nb::none());
    } catch (...) {
        nb::object value = nb::handle(PyExc_RuntimeError)("unknown C++ exception");
        return nb::make_tuple(nb::handle(PyExc_RuntimeError), value, nb::none());
    }
}

PyContext::PyContext(nb::handle ctx) {
    exit_ = nb::getattr(ctx, "__exit__");
    value_ = ctx.attr("__enter__")();
    active_ = true;  // a failed __enter__ is not left, as in a `with` statement
}

PyContext::~PyContext() {
    if (!active_) return;
    active_ = false;
    run_unraisable([&] { exit_(nb::none(), nb::none(), nb::none()); }, "context exit");
}

void PyContext::leave() {
    if (!active_) return;
    active_ = false;
    exit_(nb::none(), nb::none(), nb::none());
}

void PyContext::leave_with_current() {
    if (!active_) return;
    active_ = false;
    nb::object info;
    try {
        info = current_exception_info();
    } catch (...) {
        // Describing the error failed (out of memory): leave without it rather than not at all.
        PyErr_Clear();
        info = nb::make_tuple(nb::none(), nb::none(), nb::none());
    }
    PyObject *r = PyObject_CallObject(exit_.ptr(), info.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

}  // namespace kivo
