// Weak references as the tracer's registries read them.
#pragma once

#include "kivo/py.hpp"

namespace kivo::trace {

// The object a weak reference points to, or nullptr once it is gone (compared, never used).
inline PyObject *referent(nb::handle ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *alive = nullptr;
    if (PyWeakref_GetRef(ref.ptr(), &alive) < 0) kivo::raise_current();
    Py_XDECREF(alive);
    return alive;
#else
    PyObject *alive = PyWeakref_GetObject(ref.ptr());
    return alive == Py_None ? nullptr : alive;
#endif
}

}  // namespace kivo::trace
