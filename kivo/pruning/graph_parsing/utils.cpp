// Helpers shared by the parser, the node handlers and gate placement.
#include "kivo/class_builder.hpp"

namespace {

nb::handle labels_text;       // kivo.pruning.labels.utils.pretty_str_labels
nb::handle tensor_info_names; // callsorter.TENSOR_INFO_OPERATIONS
nb::handle KivoOpNode;

// Adds how many of the labels are still prunable, which is what a reader of the parse log asks.
nb::object pretty_str_labels(nb::handle pruning_state, nb::handle labels) {
    nb::object text = labels_text(labels);
    nb::object flags = pruning_state.attr("is_prunable");
    Py_ssize_t n = 0, prunable = 0;
    for (nb::handle label : labels) {
        ++n;
        PyObject *flag = PyObject_GetItem(flags.ptr(), label.ptr());
        if (!flag) kivo::raise_current();
        nb::object owned = nb::steal(flag);
        prunable += kivo::truthy(owned) ? 1 : 0;
    }
    return nb::str("{} (prunable {}/{})").format(text, prunable, n);
}

// Aligned on trailing dimensions, as tensor broadcasting aligns them; the added leading
// dimensions have size 1 and carry no labels.
nb::object broadcast_to(nb::handle shape, nb::handle labels, nb::handle n_obj) {
    Py_ssize_t n = PyNumber_AsSsize_t(n_obj.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) kivo::raise_current();
    // Each argument is read once: what len() reports and what iteration yields may differ, and
    // callers index both results up to `n`.
    nb::list sizes = kivo::as_list(shape), entries = kivo::as_list(labels);
    Py_ssize_t shape_len = (Py_ssize_t)sizes.size(), labels_len = (Py_ssize_t)entries.size();
    if (shape_len > n || labels_len > n)
        kivo::raise(PyExc_ValueError, "Cannot broadcast %zd dimensions to %zd", std::max(shape_len, labels_len), n);
    nb::list new_shape, new_labels;
    for (Py_ssize_t i = shape_len; i < n; ++i) new_shape.append(1);
    new_shape.extend(sizes);
    for (Py_ssize_t i = labels_len; i < n; ++i) new_labels.append(nb::none());
    new_labels.extend(entries);
    return nb::make_tuple(nb::tuple(new_shape), new_labels);
}

// Users that only read a tensor's metadata, or produce no tensor, never carry its channels.
nb::object is_meaningful_node_for_pruning(nb::handle node) {
    if (!kivo::is_instance(node, KivoOpNode)) return nb::bool_(false);
    if (node.attr("result_shape").is_none()) return nb::bool_(false);
    int found = PySequence_Contains(tensor_info_names.ptr(), node.attr("operation_name").ptr());
    if (found < 0) kivo::raise_current();
    return nb::bool_(found == 0);
}

}  // namespace

NB_MODULE(utils, m) {
    labels_text = kivo::keep(nb::module_::import_("kivo.pruning.labels.utils").attr("pretty_str_labels"));
    tensor_info_names = kivo::keep(nb::module_::import_("kivo.tensor_trace.callsorter").attr("TENSOR_INFO_OPERATIONS"));
    KivoOpNode = kivo::keep(nb::module_::import_("kivo.tensor_trace.tracing").attr("KivoOpNode"));
    kivo::def(m, "pretty_str_labels", pretty_str_labels, "(pruning_state, labels) -> str",
              "Text of one dimension's labels with how many of them are prunable.");
    kivo::def(m, "broadcast_to", broadcast_to, "(shape, labels, n: int) -> Tuple[tuple, list]",
              "The pair (shape, labels) brought to `n` dimensions by adding leading dimensions of\n"
              "size 1 without labels.");
    kivo::def(m, "is_meaningful_node_for_pruning", is_meaningful_node_for_pruning, "(node) -> bool",
              "Whether an operation node's use of a tensor can carry its channels.");
    kivo::set_all(m, {"pretty_str_labels", "broadcast_to", "is_meaningful_node_for_pruning"});
}
