// Convolutions and transposed convolutions. Each input channel meets one position of the
// weight's input-channel dimension and each output channel one position of its output-channel
// dimension (and of the bias). With several groups one weight position serves the same
// position in every group, so those channels prune jointly and every group keeps one width;
// a depthwise convolution (one input channel per group) instead prunes whole groups, input and
// output channels together, and its group count follows through an integer pruner. Kernel and
// spatial dimensions are never pruned.
#include "handler_support.hpp"

namespace {

namespace h = kivo::handlers;

nb::handle spatial_dims;  // dict: operation -> number of spatial dimensions

// `labels` cut into `parts` runs of equal length, one merge group each (None stays None).
void runs(nb::handle labels, Py_ssize_t parts, Py_ssize_t run, std::vector<nb::object> &out) {
    for (Py_ssize_t g = 0; g < parts; ++g)
        out.push_back(labels.is_none() ? nb::object(nb::none()) : h::slice(labels, g * run, (g + 1) * run));
}

// Channel o of the output belongs to group o / per_group, whose one input channel is labels[g].
nb::object repeated(nb::handle labels, Py_ssize_t per_group) {
    if (labels.is_none()) return nb::none();
    nb::list out;
    for (nb::handle label : labels)
        for (Py_ssize_t k = 0; k < per_group; ++k) out.append(label);
    return out;
}

nb::object tiled(nb::handle labels, Py_ssize_t times) {
    if (labels.is_none()) return nb::none();
    nb::list out;
    for (Py_ssize_t k = 0; k < times; ++k)
        for (nb::handle label : labels) out.append(label);
    return out;
}

struct Conv {
    nb::handle state;
    nb::object input, weight, bias, groups;
    Py_ssize_t n_groups, in_channel_dim;
    std::vector<Py_ssize_t> weight_shape;

    nb::object in_channels() const { return h::item(h::labels_of(state, input), in_channel_dim); }
    nb::object weight_dim(Py_ssize_t d) const { return h::item(h::labels_of(state, weight), d); }
    nb::object bias_labels() const {
        return bias.is_none() ? nb::object(nb::none()) : h::item(h::labels_of(state, bias), 0);
    }
    // Merge groups: the bias only when the call has one.
    void with_bias(std::vector<nb::object> &groups_out) const {
        if (!bias.is_none()) groups_out.push_back(bias_labels());
    }

    // Pruning a depthwise convolution removes whole groups: the group count must follow.
    void groups_follow() const {
        nb::object channels = in_channels();
        if (channels.is_none()) return;
        if (h::is_traceable_int(groups))
            h::add_int_pruner(state, groups, h::as_list(channels));
        else  // a literal group count cannot change
            h::mark(state, channels);
    }
};

// conv(input, weight, bias, stride, padding, dilation, groups); weight (out, in / groups, *kernel).
nb::object forward_channels(const Conv &c) {
    Py_ssize_t in_per_group = c.weight_shape[1];
    Py_ssize_t out_per_group = c.weight_shape[0] / c.n_groups;
    nb::handle state = c.state;
    if (c.n_groups == 1) {
        h::merge(state, {c.in_channels(), c.weight_dim(1)});
        std::vector<nb::object> out = {c.weight_dim(0)};
        c.with_bias(out);
        h::merge(state, out);
        return h::settled({c.weight_dim(0), c.bias_labels()});
    }
    if (in_per_group == 1) {
        std::vector<nb::object> out = {c.weight_dim(0)};
        c.with_bias(out);
        out.push_back(repeated(c.in_channels(), out_per_group));
        h::merge(state, out);
        c.groups_follow();
        return h::settled({c.weight_dim(0), c.bias_labels()});
    }
    std::vector<nb::object> in;
    runs(c.in_channels(), c.n_groups, in_per_group, in);
    in.push_back(c.weight_dim(1));
    h::merge(state, in);
    std::vector<nb::object> out = {c.weight_dim(0)};
    c.with_bias(out);
    h::merge(state, out);
    std::vector<nb::object> positions;
    nb::object channels = h::settled({c.weight_dim(0), c.bias_labels()});
    runs(channels, c.n_groups, out_per_group, positions);
    h::merge(state, positions);
    return h::settled({c.weight_dim(0), c.bias_labels()});
}

// conv_transpose(input, weight, bias, stride, padding, output_padding, groups, dilation);
// weight (in, out / groups, *kernel).
nb::object transposed_channels(const Conv &c) {
    Py_ssize_t in_per_group = c.weight_shape[0] / c.n_groups;
    Py_ssize_t out_per_group = c.weight_shape[1];
    nb::handle state = c.state;
    h::merge(state, {c.in_channels(), c.weight_dim(0)});
    if (c.n_groups == 1) {
        std::vector<nb::object> out = {c.weight_dim(1)};
        c.with_bias(out);
        h::merge(state, out);
        return h::settled({c.weight_dim(1), c.bias_labels()});
    }
    if (in_per_group == 1) {
        // The weight's second dimension counts positions inside a group, which whole-group
        // pruning never removes.
        h::mark(state, c.weight_dim(1));
        std::vector<nb::object> out = {repeated(c.in_channels(), out_per_group)};
        c.with_bias(out);
        h::merge(state, out);
        c.groups_follow();
        nb::object bias_now = c.bias_labels();
        return bias_now.is_none() ? repeated(c.in_channels(), out_per_group) : h::settled({bias_now});
    }
    std::vector<nb::object> in;
    runs(c.in_channels(), c.n_groups, in_per_group, in);
    h::merge(state, in);
    std::vector<nb::object> out;
    runs(c.bias_labels(), c.n_groups, out_per_group, out);
    out.push_back(c.weight_dim(1));
    h::merge(state, out);
    nb::object per_group = c.weight_dim(1);
    return per_group.is_none() ? c.bias_labels() : tiled(per_group, c.n_groups);
}

nb::object convolution(nb::handle state, nb::handle node, bool transposed) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
    Conv c{state};
    c.input = h::get_argument(0, "input", args, kwargs);
    c.weight = h::get_argument(1, "weight", args, kwargs);
    c.bias = h::get_argument(2, "bias", args, kwargs);
    c.groups = h::get_argument(6, "groups", args, kwargs, nb::int_(1));
    Py_ssize_t k = h::to_index(kivo::dict_item(spatial_dims.ptr(), nb::object(node.attr("operation")).ptr()));
    if (!h::is_node(c.input) || !h::is_node(c.weight) || (!c.bias.is_none() && !h::is_node(c.bias)) ||
        !PyLong_Check(c.groups.ptr()))
        return h::default_node_handler(state, node);
    bool ok_in, ok_w, ok_out;
    std::vector<Py_ssize_t> in_shape = h::shape_of(c.input, &ok_in), out_shape = h::shape_of(node, &ok_out);
    c.weight_shape = h::shape_of(c.weight, &ok_w);
    c.n_groups = h::to_index(c.groups);
    c.in_channel_dim = (Py_ssize_t)in_shape.size() - k - 1;
    Py_ssize_t out_channel_dim = (Py_ssize_t)out_shape.size() - k - 1;
    if (!ok_in || !ok_w || !ok_out || c.in_channel_dim < 0 || c.in_channel_dim > 1 ||
        out_channel_dim != c.in_channel_dim || (Py_ssize_t)c.weight_shape.size() != k + 2 || c.n_groups < 1 ||
        c.weight_shape[0] % c.n_groups != 0)
        return h::default_node_handler(state, node);

    nb::object in_labels = h::labels_of(state, c.input), weight_labels = h::labels_of(state, c.weight);
    for (Py_ssize_t d = 2; d < k + 2; ++d) h::mark(state, h::item(weight_labels, d));
    for (Py_ssize_t d = c.in_channel_dim + 1; d < (Py_ssize_t)in_shape.size(); ++d)
        h::mark(state, h::item(in_labels, d));

    nb::object channels = transposed ? transposed_channels(c) : forward_channels(c);
    nb::list output_labels = h::nones((Py_ssize_t)out_shape.size());
    if (c.in_channel_dim == 1) {  // the batch passes through, sample by sample
        if (in_shape[0] == out_shape[0])
            output_labels[0] = h::item(h::labels_of(state, c.input), 0);
        else
            h::mark(state, h::item(in_labels, 0));
    }
    output_labels[out_channel_dim] = channels;
    h::record(state, node, output_labels);
    return nb::none();
}

nb::object conv_node_handler(nb::handle state, nb::handle node) { return convolution(state, node, false); }
nb::object conv_transpose_node_handler(nb::handle state, nb::handle node) { return convolution(state, node, true); }

}  // namespace

NB_MODULE(conv, m) {
    h::import_names(m);
    nb::handle F = kivo::functional();
    nb::dict dims;
    nb::list forward, transposed;
    for (int k = 1; k <= 3; ++k) {
        nb::object conv = F.attr(("conv" + std::to_string(k) + "d").c_str());
        nb::object conv_t = F.attr(("conv_transpose" + std::to_string(k) + "d").c_str());
        dims[conv] = k;
        dims[conv_t] = k;
        forward.append(conv);
        transposed.append(conv_t);
    }
    spatial_dims = kivo::keep(dims);
    h::def_handler(m, "conv_node_handler", forward, conv_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "Ties the input's channels to the weight's input channels and records the weight's\n"
                   "output channels, merged with the bias's, as the output's channels.\n\n"
                   "With several groups the channels at one position of every group merge; a depthwise\n"
                   "convolution ties each output channel to its group's input channel instead, and its\n"
                   "group count gets an integer pruner. Kernel and spatial dimensions become non-prunable.");
    h::def_handler(m, "conv_transpose_node_handler", transposed, conv_transpose_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "The transposed convolution's rule: its weight holds input channels first, then the\n"
                   "output channels of one group.");
    kivo::set_all(m, {"conv_node_handler", "conv_transpose_node_handler"});
}
