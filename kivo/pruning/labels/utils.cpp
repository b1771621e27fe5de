// Short text for label lists in logs and summaries: runs of consecutive labels are written as
// ranges, so a 512-channel group is one line.
#include "kivo/class_builder.hpp"

namespace {

nb::object pretty_str_labels(nb::handle labels) {
    if (labels.is_none()) return nb::str("None");
    nb::object seq = nb::steal(PySequence_Fast(labels.ptr(), "labels must be a sequence"));
    if (!seq) kivo::raise_current();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    std::string out = "[";
    Py_ssize_t i = 0;
    while (i < n) {
        if (i) out += ", ";
        int overflow = 0;
        long long first = PyLong_Check(items[i]) ? PyLong_AsLongLongAndOverflow(items[i], &overflow) : 0;
        if (!PyLong_Check(items[i]) || overflow) {
            out += nb::str(items[i]).c_str();
            ++i;
            continue;
        }
        Py_ssize_t j = i + 1;
        long long last = first;
        while (j < n && PyLong_Check(items[j])) {
            long long v = PyLong_AsLongLongAndOverflow(items[j], &overflow);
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
    return nb::str(out.c_str(), out.size());
}

}  // namespace

NB_MODULE(utils, m) {
    kivo::def(m, "pretty_str_labels", pretty_str_labels, "(labels) -> str",
              "Text of a label list with runs of consecutive labels as ranges: [0-63, 65].");
    kivo::set_all(m, {"pretty_str_labels"});
}
