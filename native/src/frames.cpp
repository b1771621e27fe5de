/*
 * Computes the warning stacklevel of the nearest Python frame whose filename neither starts with
 * "<kivo " nor equals the optional extra file.
 */
#include "kivo/frames.hpp"

namespace kivo {

int user_stacklevel(nb::handle also_skip_file) {
    int level = 1;
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed; NULL when no Python code is running
    nb::object current = frame ? nb::borrow((PyObject *)frame) : nb::object();
    while (current.is_valid()) {
        PyCodeObject *code = PyFrame_GetCode((PyFrameObject *)current.ptr());
        nb::object filename = nb::borrow(code->co_filename);
        Py_DECREF(code);
        bool generated = PyUnicode_Check(filename.ptr()) &&
                         PyUnicode_Tailmatch(filename.ptr(), nb::str("<kivo ").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
        if (!generated && !(also_skip_file.is_valid() && equal(filename, also_skip_file))) break;
        ++level;
        // The result is NULL past the outermost frame, which ends the loop: a stack of 2 frames
        // that are both skipped gives 3.
        current = nb::steal((PyObject *)PyFrame_GetBack((PyFrameObject *)current.ptr()));
    }
    return level;
}

}  // namespace kivo
