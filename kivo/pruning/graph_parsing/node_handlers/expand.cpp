// Expand repeats size-1 dimensions and adds leading ones. Only the recorded output shape is
// read: a dimension whose size changes gets fresh labels, one that keeps its size keeps the
// input's labels.
#include "handler_support.hpp"

#include <algorithm>

namespace {

namespace h = kivo::handlers;

nb::object expand_node_handler(nb::handle state, nb::handle node) {
    nb::object input = h::get_argument(0, "input", node.attr("args"), node.attr("kwargs"));
    nb::list in_shape = h::as_list(nb::object(input.attr("result_shape")));
    nb::list out_shape = h::as_list(nb::object(node.attr("result_shape")));
    nb::list in_labels = h::as_list(state.attr("get_labels")(input));
    // Aligned on trailing dimensions, as broadcasting aligns them.
    Py_ssize_t dims_to_add = (Py_ssize_t)out_shape.size() - (Py_ssize_t)in_shape.size();
    nb::list padded_shape, padded_labels;
    for (Py_ssize_t i = 0; i < dims_to_add; ++i) {
        padded_shape.append(1);
        padded_labels.append(nb::none());
    }
    for (nb::handle size : in_shape) padded_shape.append(size);
    for (nb::handle entry : in_labels) padded_labels.append(entry);
    // Fresh labels stop at the parser's bound, as leaf labels do: no prunable group outgrows it,
    // and a huge stride-0 view (x.expand(2**40, 3)) costs no allocation.
    Py_ssize_t bound = h::to_index(nb::getattr(state, "max_prunable_labels", nb::int_(4096)));
    size_t n = std::min({padded_shape.size(), out_shape.size(), padded_labels.size()});
    nb::list out;
    for (size_t d = 0; d < n; ++d) {
        nb::object out_size = out_shape[d];
        if (h::equal(padded_shape[d], out_size))
            out.append(padded_labels[d]);
        else if (h::to_index(out_size) > bound)
            out.append(nb::none());
        else
            out.append(state.attr("generate_new_labels")("n_labels"_a = out_size, "is_prunable"_a = true));
    }
    state.attr("add_node_output_info")(node, out);
    return nb::none();
}

}  // namespace

NB_MODULE(expand, m) {
    nb::handle Tensor = kivo::torch().attr("Tensor");
    nb::list key;
    key.append(Tensor.attr("expand"));
    key.append(Tensor.attr("expand_as"));
    h::def_handler(m, "expand_node_handler", key, expand_node_handler, "(pruning_state, node) -> None",
                   "Records for the node its input's labels where sizes are kept, and fresh prunable\n"
                   "labels for every dimension expanded or added, up to the state's\n"
                   "`max_prunable_labels` (a larger dimension gets no labels).");
    kivo::set_all(m, {"expand_node_handler"});
}
