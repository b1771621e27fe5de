// Instance norm and group norm over activations laid out as (batch, channels, ...). Instance
// norm holds one entry per channel in each per-channel tensor, as batch norm does. Group norm
// normalises each group of consecutive channels together; pruning keeps it a group norm either
// by removing the same position from every group (the group count stays) or by removing whole
// groups (the group count follows through an integer pruner), whichever leaves more labels.
#include "handler_support.hpp"

namespace {

namespace h = kivo::handlers;

constexpr Py_ssize_t channel_dim = 1;

nb::object group_norm_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
    nb::object input = h::get_argument(0, "input", args, kwargs);
    nb::object num_groups = h::get_argument(1, "num_groups", args, kwargs);
    nb::object weight = h::get_argument(2, "weight", args, kwargs);
    nb::object bias = h::get_argument(3, "bias", args, kwargs);
    bool ok_in = false, ok_out;
    std::vector<Py_ssize_t> in_shape, out_shape = h::shape_of(node, &ok_out);
    if (h::is_node(input)) in_shape = h::shape_of(input, &ok_in);
    std::vector<nb::object> params;
    for (const nb::object &param : {weight, bias}) {
        if (param.is_none()) continue;
        bool ok = false;
        if (h::is_node(param) && h::shape_of(param, &ok).size() != 1) ok = false;
        if (!ok) return h::default_node_handler(state, node);
        params.push_back(param);
    }
    if (!ok_in || !ok_out || in_shape.size() < 2 || in_shape != out_shape || !PyLong_Check(num_groups.ptr()))
        return h::default_node_handler(state, node);
    Py_ssize_t groups = h::to_index(num_groups), channels = in_shape[channel_dim];
    if (groups < 1 || channels % groups != 0) return h::default_node_handler(state, node);
    Py_ssize_t width = channels / groups;

    auto in_channels = [&] { return h::item(h::labels_of(state, input), channel_dim); };
    std::vector<nb::object> per_channel = {in_channels()};
    for (const nb::object &param : params) per_channel.push_back(h::item(h::labels_of(state, param), 0));
    h::merge(state, per_channel);

    nb::object labels = in_channels();
    bool whole_groups = h::is_traceable_int(num_groups) && groups > width;
    if (!labels.is_none() && groups > 1) {
        if (whole_groups) {
            for (Py_ssize_t g = 0; g < groups; ++g) h::fuse_block(state, in_channels(), g * width, (g + 1) * width);
            nb::list group_labels;
            nb::object now = in_channels();
            for (Py_ssize_t g = 0; g < groups; ++g) group_labels.append(h::item(now, g * width));
            h::add_int_pruner(state, num_groups, group_labels);
        } else {
            std::vector<nb::object> positions;
            for (Py_ssize_t g = 0; g < groups; ++g) positions.push_back(h::slice(labels, g * width, (g + 1) * width));
            h::merge(state, positions);
        }
    }
    nb::list output_labels = h::as_list(h::labels_of(state, input));
    output_labels[channel_dim] = in_channels();
    h::record(state, node, output_labels);
    return nb::none();
}

}  // namespace

NB_MODULE(norm, m) {
    h::import_names(m);
    h::def_handler(m, "group_norm_node_handler", kivo::functional().attr("group_norm"), group_norm_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "Merges the input's channels with the weight's and the bias's, and ties them so that\n"
                   "every group keeps one width: the same position of every group merges, or, when the\n"
                   "group count is a model integer and that leaves more labels, each group merges whole\n"
                   "and the group count gets an integer pruner.");
    // Instance norm's running statistics, weight and bias hold one entry per channel, exactly
    // as batch norm's do.
    h::imported("kivo.pruning.graph_parsing.node_handlers.registry", "register_node_handler")(
        kivo::functional().attr("instance_norm"))(
        h::imported("kivo.pruning.graph_parsing.node_handlers.channelwise", "batch_norm_node_handler"));
    kivo::set_all(m, {"group_norm_node_handler"});
}
