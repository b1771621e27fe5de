// Rearranging the per-dimension entries of a node's labels. Entries are moved, not copied, so a
// dimension passed through still shares its label list with the input (merges reach both).
#include "kivo/class_builder.hpp"

namespace {

nb::object generate_empty_labels(nb::handle node) {
    nb::object shape = node.attr("result_shape");
    nb::list out;
    // A node without a result shape gets an empty list, the same result as a zero-dimensional
    // shape.
    if (shape.is_none()) return out;
    Py_ssize_t n = PyObject_Length(shape.ptr());
    if (n < 0) kivo::raise_current();
    for (Py_ssize_t i = 0; i < n; ++i) out.append(nb::none());
    return out;
}

// Goes through Python's own indexing, so -1 means the last dimension and an index out of range
// raises. The result is the same label object the input holds, with a reference of its own.
nb::object entry(nb::handle labels, nb::handle dim) {
    PyObject *item = PyObject_GetItem(labels.ptr(), dim.ptr());
    if (!item) kivo::raise_current();
    return nb::steal(item);
}

nb::object permute_prune_dims(nb::handle labels, nb::handle dims) {
    nb::list out;
    if (PyIndex_Check(dims.ptr())) {  // permute(d) of a one-dimensional tensor
        out.append(entry(labels, dims));
        return out;
    }
    // With labels [None, A, None, None] and dims (0, 2, 3, 1), the channel entry A moves to the
    // end: [None, None, None, A].
    for (nb::handle dim : dims) out.append(entry(labels, dim));
    return out;
}

nb::object swap_prune_dims(nb::handle labels, nb::handle dim0, nb::handle dim1) {
    // A new outer list, so the exchange below leaves the caller's list as it was.
    nb::list out = nb::list(labels);
    // Both entries are read before either is written, otherwise the second write would put back
    // the entry just stored. Equal dimensions change nothing.
    nb::object first = entry(out, dim0), second = entry(out, dim1);
    if (PyObject_SetItem(out.ptr(), dim0.ptr(), second.ptr()) || PyObject_SetItem(out.ptr(), dim1.ptr(), first.ptr()))
        kivo::raise_current();
    return out;
}

}  // namespace

NB_MODULE(labelops, m) {
    kivo::def(m, "generate_empty_labels", generate_empty_labels, "(node) -> list",
              "New labels without channels: one None per dimension of the node's output.");
    kivo::def(m, "permute_prune_dims", permute_prune_dims, "(labels, dims) -> list",
              "Output entry i is the input entry of dimension dims[i] (negative counts from the end).");
    kivo::def(m, "swap_prune_dims", swap_prune_dims, "(labels, dim0, dim1) -> list",
              "The labels with the entries of two dimensions exchanged.");
    kivo::set_all(m, {"generate_empty_labels", "permute_prune_dims", "swap_prune_dims"});
}
