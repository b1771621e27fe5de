// Operations on activations laid out as (batch, channels, spatial...). Pooling, resizing,
// padding and grid sampling keep every channel, so only the channel labels survive; batch norm
// holds one entry per channel in each of its per-channel tensors, so pruning a channel prunes
// that entry of each of them.
#include "handler_support.hpp"

namespace {

namespace h = kivo::handlers;

nb::handle get_input_for_elementwise_node, generate_empty_labels, default_node_handler;
Py_ssize_t CNN_PRUNE_DIM, BATCH_NORM_PRUNE_DIM;

nb::object channelwise_node_handler(nb::handle state, nb::handle node) {
    nb::object input = get_input_for_elementwise_node(node);
    nb::object in_shape = input.attr("result_shape"), out_shape = node.attr("result_shape");
    if (out_shape.is_none() || h::length(in_shape) <= CNN_PRUNE_DIM || h::length(out_shape) <= CNN_PRUNE_DIM) {
        // No channel dimension to follow (padding a vector, or pooling that also returns indices).
        default_node_handler(state, node);
        return nb::none();
    }
    nb::object input_labels = state.attr("get_labels")(input);
    nb::object output_labels = generate_empty_labels(node);
    nb::object in_channels = input_labels[CNN_PRUNE_DIM];
    bool kept = h::equal(in_shape[CNN_PRUNE_DIM], out_shape[CNN_PRUNE_DIM]);
    if (kept) output_labels[CNN_PRUNE_DIM] = in_channels;
    // Labels that reach no output dimension (padded channels, batch and spatial positions, a
    // sampling grid, a channels-last layout's channels) would let pruning change the output's
    // unlabelled dimensions: they become non-prunable.
    for (nb::handle other : node.attr("collect_all_input_nodes")()) {
        Py_ssize_t d = 0;
        for (nb::handle entry : state.attr("get_labels")(other)) {
            if (!(kept && other.is(input) && d == CNN_PRUNE_DIM)) h::mark(state, entry);
            ++d;
        }
    }
    state.attr("add_node_output_info")(node, output_labels);
    return nb::none();
}

nb::object batch_norm_node_handler(nb::handle state, nb::handle node) {
    nb::object input = h::get_argument(0, "input", node.attr("args"), node.attr("kwargs"));
    nb::object input_labels = state.attr("get_labels")(input);
    std::vector<nb::object> params;
    for (nb::handle candidate : node.attr("collect_all_input_nodes")())
        if (!candidate.is(input)) params.push_back(nb::borrow(candidate));
    for (const nb::object &param : params) {
        nb::object shape = param.attr("result_shape");
        if (shape.is_none() || h::length(shape) != 1)
            h::engine_error(nb::str("One of the batch norm parameters has more than one dimension"));
    }
    nb::list label_groups;
    for (const nb::object &param : params)
        label_groups.append(state.attr("get_labels_by_dim")(param, BATCH_NORM_PRUNE_DIM));
    label_groups.append(input_labels[CNN_PRUNE_DIM]);
    nb::object channel_dim_labels = state.attr("merge_label_groups")(label_groups);
    if (nb::object(input_labels[CNN_PRUNE_DIM]).is_none() && !channel_dim_labels.is_none()) {
        // Writing labels into the input's record would leave them out of the state's index for
        // the input (and out of later merges); only the output carries them.
        // As long as the record is now (the merge ran Python): a checked write, not nb::list's [].
        nb::list output_labels = h::as_list(input_labels);
        kivo::seq_set_item(output_labels, CNN_PRUNE_DIM, channel_dim_labels);
        state.attr("add_node_output_info")(node, output_labels);
        return nb::none();
    }
    // The merged labels stand where the input's (rewritten by the merge) stood, so the input's
    // record and its index stay in agreement.
    input_labels[CNN_PRUNE_DIM] = channel_dim_labels;
    state.attr("add_node_output_info")(node, input_labels);
    return nb::none();
}

}  // namespace

NB_MODULE(channelwise, m) {
    get_input_for_elementwise_node =
        h::imported("kivo.pruning.graph_parsing.node_handlers.elementwise", "get_input_for_elementwise_node");
    generate_empty_labels = h::imported("kivo.pruning.graph_parsing.weftledger", "generate_empty_labels");
    default_node_handler = h::imported("kivo.pruning.graph_parsing.node_handlers.base", "default_node_handler");
    nb::module_ axes = nb::module_::import_("kivo.pruning.graph_parsing.sharedfixtures");
    CNN_PRUNE_DIM = h::to_index(axes.attr("CNN_PRUNE_DIM"));
    BATCH_NORM_PRUNE_DIM = h::to_index(axes.attr("BATCH_NORM_PRUNE_DIM"));
    nb::object CHANNELWISE_OPS = nb::module_::import_("kivo.tensor_trace.callsorter").attr("CHANNELWISE_OPS");

    h::def_handler(m, "channelwise_node_handler", CHANNELWISE_OPS, channelwise_node_handler,
                   "(pruning_state, node) -> None",
                   "Records for the node its input's channel labels and no labels elsewhere.\n\n"
                   "When the call changes the number of channels (padding over them), the input's\n"
                   "channel labels become non-prunable and the output's channels get no labels. Every\n"
                   "other labelled dimension of its inputs becomes non-prunable.");
    h::def_handler(m, "batch_norm_node_handler", kivo::functional().attr("batch_norm"), batch_norm_node_handler,
                   "(pruning_state, node) -> None",
                   "Merges the input's channel labels with those of the per-channel tensors and records\n"
                   "the input's labels, so changed, for the node.");
    kivo::set_all(m, {"channelwise_node_handler", "batch_norm_node_handler"});
}
