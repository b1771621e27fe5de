// Layer norm's weight and bias have exactly the normalised trailing dimensions: index i of one
// of them belongs with index i of the same dimension of the input, so the three are merged
// dimension by dimension. Leading dimensions pass through.
#include "handler_support.hpp"

namespace {

namespace h = kivo::handlers;

nb::object layer_norm_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
    nb::object input = h::get_argument(0, "input", args, kwargs);
    nb::object normalized_shape = h::get_argument(1, "normalized_shape", args, kwargs);
    Py_ssize_t n = h::length(normalized_shape);
    std::vector<nb::object> params;
    for (nb::handle candidate : node.attr("collect_all_input_nodes")())
        if (!candidate.is(input)) params.push_back(nb::borrow(candidate));
    nb::object input_labels = state.attr("get_labels")(input);
    nb::list output_labels = h::as_list(input_labels);
    for (Py_ssize_t dim = -1; dim >= -n; --dim) {
        nb::object dim_obj = nb::int_(dim);
        nb::list labels;
        labels.append(input_labels[dim_obj]);  // the input's record, never the merged output
        for (const nb::object &param : params) labels.append(state.attr("get_labels_by_dim")(param, dim_obj));
        nb::object merged = state.attr("merge_label_groups")(labels);
        // Without a weight or bias nothing in the model states the normalised size but the call's
        // own `normalized_shape`, which cannot follow a pruning.
        if (params.empty()) h::mark(state, merged);
        if (PyObject_SetItem(output_labels.ptr(), dim_obj.ptr(), merged.ptr())) kivo::raise_current();
    }
    state.attr("add_node_output_info")(node, output_labels);
    return nb::none();
}

}  // namespace

NB_MODULE(layer_norm, m) {
    h::def_handler(m, "layer_norm_node_handler", kivo::functional().attr("layer_norm"), layer_norm_node_handler,
                   "(pruning_state, node) -> None",
                   "Merges each normalised dimension of the input with the same dimension of the weight\n"
                   "and the bias, and records the result for the node.");
    kivo::set_all(m, {"layer_norm_node_handler"});
}
