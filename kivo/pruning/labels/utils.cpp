// Short text for label lists in logs and summaries: runs of consecutive labels are written as
// ranges, so a 512-channel group is one line.
#include "kivo/class_builder.hpp"

namespace {

nb::object text(const std::string &ascii) {
    PyObject *r = PyUnicode_FromStringAndSize(ascii.data(), (Py_ssize_t)ascii.size());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

nb::object pretty_str_labels(nb::handle labels) {
    if (labels.is_none()) return nb::str("None");
    // A tuple of the items: str() of an item runs user code that may change the caller's list.
    nb::object seq = nb::steal(PySequence_Tuple(labels.ptr()));
    if (!seq) kivo::raise_current();
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    // Runs of ints are written here; any other item is the text str() gives, kept as a Python
    // string (it may hold what UTF-8 cannot, such as a lone surrogate).
    nb::list parts;
    std::string out = "[";
    Py_ssize_t i = 0;
    while (i < n) {
        if (i) out += ", ";
        PyObject *item = PyTuple_GET_ITEM(seq.ptr(), i);
        int overflow = 0;
        long long first = PyLong_Check(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : 0;
        if (!PyLong_Check(item) || overflow) {
            PyObject *piece = PyObject_Str(item);
            if (!piece) kivo::raise_current();
            nb::object owned = nb::steal(piece);
            parts.append(text(out));
            parts.append(owned);
            out.clear();
            ++i;
            continue;
        }
        Py_ssize_t j = i + 1;
        long long last = first;
        while (j < n && PyLong_Check(PyTuple_GET_ITEM(seq.ptr(), j))) {
            long long v = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(seq.ptr(), j), &overflow);
            if (overflow || v != last + 1) break;
            last = v;
            ++j;
        }
        out += std::to_string(first);
        if (last != first) out += "-" + std::to_string(last);
        i = j;
    }
    out += "]";
    if (PyErr_Occurred()) kivo::raise_current();
    if (parts.size() == 0) return text(out);
    parts.append(text(out));
    PyObject *joined = PyUnicode_Join(nb::str("").ptr(), parts.ptr());
    if (!joined) kivo::raise_current();
    return nb::steal(joined);
}

}  // namespace

NB_MODULE(utils, m) {
    kivo::def(m, "pretty_str_labels", pretty_str_labels, "(labels) -> str",
              "Text of a label list with runs of consecutive labels as ranges: [0-63, 65].");
    kivo::set_all(m, {"pretty_str_labels"});
}
