// Permute and transpose reorder dimensions: each output dimension carries the labels of the
// input dimension it came from, moved whole.
#include "handler_support.hpp"

namespace {

namespace h = kivo::handlers;

// Both handlers follow one path: read the input's labels, let a helper reorder them, and record
// the result for the node. They merge nothing and mark nothing themselves. An input with an empty
// label list goes to the default handler instead. The helpers and the default handler are Python
// callables fetched at module initialisation, before registration.
nb::handle permute_prune_dims, swap_prune_dims, default_node_handler;

nb::object tensor_permute_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
    nb::object input = h::get_argument(0, "input", args, kwargs);
    // Counts positional arguments after the input: 3 for permute(x, 2, 0, 1), 1 for permute(x, (2,
    // 0, 1)) and 0 when dims is a keyword. Only the first form has to be gathered from args;
    // get_argument serves the other two.
    Py_ssize_t n_after_input = h::length(args) - 1;
    nb::object dims;
    if (n_after_input >= 2)  // permute(x, 2, 0, 1)
        dims = h::as_list(h::slice(args, 1));
    else
        dims = h::get_argument(1, "dims", args, kwargs);
    nb::object labels = state.attr("get_labels")(input);
    if (h::length(labels) == 0) return default_node_handler(state, node);
    state.attr("add_node_output_info")(node, permute_prune_dims(labels, dims));
    return nb::none();
}

nb::object tensor_transpose_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
    nb::object input = h::get_argument(0, "input", args, kwargs);
    nb::object dim0 = h::get_argument(1, "dim0", args, kwargs);
    nb::object dim1 = h::get_argument(2, "dim1", args, kwargs);
    nb::object labels = state.attr("get_labels")(input);
    // Checked before the swap, since an empty list has no entries at dim0 and dim1 to exchange.
    if (h::length(labels) == 0) return default_node_handler(state, node);
    state.attr("add_node_output_info")(node, swap_prune_dims(labels, dim0, dim1));
    return nb::none();
}

}  // namespace

NB_MODULE(permute, m) {
    nb::module_ ledger = nb::module_::import_("kivo.pruning.graph_parsing.weftledger");
    permute_prune_dims = kivo::keep(ledger.attr("permute_prune_dims"));
    swap_prune_dims = kivo::keep(ledger.attr("swap_prune_dims"));
    default_node_handler = h::imported("kivo.pruning.graph_parsing.node_handlers.base", "default_node_handler");
    nb::object methods = nb::module_::import_("kivo.tensor_trace.callsorter").attr("get_torch_and_tensor_methods");

    h::def_handler(m, "tensor_permute_node_handler", methods("permute"), tensor_permute_node_handler,
                   "(pruning_state, node) -> None",
                   "Records for the node its input's labels in the permuted order of dimensions.");
    h::def_handler(m, "tensor_transpose_node_handler", methods("transpose"), tensor_transpose_node_handler,
                   "(pruning_state, node) -> None",
                   "Records for the node its input's labels with two dimensions exchanged.");
    kivo::set_all(m, {"tensor_permute_node_handler", "tensor_transpose_node_handler"});
}
