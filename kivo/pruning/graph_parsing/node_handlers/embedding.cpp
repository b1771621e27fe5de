// An embedding lookup's last output dimension is the table's embedding dimension: pruning a
// channel removes one column of the weight. The index dimensions carry no channels. The table's
// rows are addressed by the index values, so removing one would shift every later index: the row
// labels are non-prunable.
#include "handler_support.hpp"

namespace {

namespace h = kivo::handlers;

constexpr Py_ssize_t ROWS = 0, EMBEDDING_DIM = 1;  // of the (num_embeddings, embedding_dim) weight

nb::object embedding_node_handler(nb::handle state, nb::handle node) {
    nb::object weight = h::get_argument(1, "weight", node.attr("args"), node.attr("kwargs"));
    Py_ssize_t n_out = h::length(node.attr("result_shape"));
    if (n_out == 0) h::engine_error(nb::str("Embedding output without dimensions"));
    nb::object weight_labels = state.attr("get_labels")(weight);
    if (h::length(weight_labels) != 2) h::engine_error(nb::str("Embedding weight must have two dimensions"));
    nb::object embedding_labels = h::item(weight_labels, EMBEDDING_DIM);
    h::mark(state, h::item(weight_labels, ROWS));
    nb::list out_labels;  // n_out entries, so its last index exists
    for (Py_ssize_t d = 0; d < n_out; ++d) out_labels.append(nb::none());
    out_labels[n_out - 1] = embedding_labels;
    state.attr("add_node_output_info")(node, out_labels);
    return nb::none();
}

}  // namespace

NB_MODULE(embedding, m) {
    h::def_handler(m, "embedding_node_handler", kivo::functional().attr("embedding"), embedding_node_handler,
                   "(pruning_state, node) -> None",
                   "Records for the node the weight's embedding-dimension labels on its last dimension\n"
                   "and no labels elsewhere.");
    kivo::set_all(m, {"embedding_node_handler"});
}
