// Labels of the tensor at a gate placement.
#include "kivo/class_builder.hpp"

namespace {

// An output placement reads the node's own labels (a node carries at most one output tensor's
// labels, so only position 0 has any); an input placement reads the labels of the input node at
// that place of `collect_all_input_nodes`.
nb::object get_labels_by_gate_placement(nb::handle placement, nb::handle channel_labels_by_nodes) {
    nb::object node = placement.attr("node");
    nb::object position = placement.attr("position");
    if (kivo::truthy(placement.attr("is_input"))) {
        nb::object inputs = kivo::as_list(node.attr("collect_all_input_nodes")());
        return kivo::item(channel_labels_by_nodes, kivo::item(inputs, position));
    }
    Py_ssize_t pos = PyNumber_AsSsize_t(position.ptr(), PyExc_OverflowError);
    if (pos == -1 && PyErr_Occurred()) kivo::raise_current();
    if (pos != 0) return nb::list();
    return kivo::item(channel_labels_by_nodes, node);
}

}  // namespace

NB_MODULE(utils, m) {
    kivo::def(m, "get_labels_by_gate_placement", get_labels_by_gate_placement,
              "(placement, channel_labels_by_nodes) -> list",
              "The labels, one entry per dimension, of the tensor at `placement`.");
    kivo::set_all(m, {"get_labels_by_gate_placement"});
}
