// Linear layers: the input's last dimension meets the weight's input dimension, the output's
// last dimension is the weight's output dimension (and the bias's); leading dimensions pass
// through unchanged.
#include "handler_support.hpp"

namespace {

namespace h = kivo::handlers;


nb::object linear_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
    nb::object input = h::get_argument(0, "input", args, kwargs);
    nb::object weight = h::get_argument(1, "weight", args, kwargs);
    nb::object bias = h::get_argument(2, "bias", args, kwargs);
    if (!h::is_node(input) || !h::is_node(weight) || (!bias.is_none() && !h::is_node(bias)))
        return h::default_node_handler(state, node);
    bool ok_in, ok_w, ok_out;
    std::vector<Py_ssize_t> in_shape = h::shape_of(input, &ok_in), out_shape = h::shape_of(node, &ok_out);
    std::vector<Py_ssize_t> weight_shape = h::shape_of(weight, &ok_w);
    size_t n_out = weight_shape.size() == 2 ? 1 : 0;  // a vector weight gives no output features
    if (!ok_in || !ok_w || !ok_out || in_shape.empty() || weight_shape.empty() ||
        weight_shape.size() > 2 || out_shape.size() != in_shape.size() - 1 + n_out)
        return h::default_node_handler(state, node);

    nb::object in_labels = h::labels_of(state, input);
    nb::object weight_labels = h::labels_of(state, weight);
    h::merge(state, {h::item(in_labels, -1), h::item(weight_labels, -1)});
    nb::list output_labels;
    for (size_t d = 0; d + 1 < in_shape.size(); ++d) output_labels.append(h::item(in_labels, (Py_ssize_t)d));
    if (n_out) {
        std::vector<nb::object> out = {h::item(weight_labels, 0)};
        if (!bias.is_none()) out.push_back(h::item(h::labels_of(state, bias), -1));
        h::merge(state, out);
        nb::object bias_now = bias.is_none() ? nb::object(nb::none()) : h::item(h::labels_of(state, bias), -1);
        output_labels.append(h::settled({h::item(weight_labels, 0), bias_now}));
    } else if (!bias.is_none()) {
        // A scalar output plus a bias: whatever the bias carries is added to every sample.
        for (nb::handle entry : h::labels_of(state, bias)) h::mark(state, entry);
    }
    h::record(state, node, output_labels);
    return nb::none();
}

}  // namespace

NB_MODULE(linear, m) {
    h::import_names(m);
    h::def_handler(m, "linear_node_handler", kivo::functional().attr("linear"), linear_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "Ties the input's last dimension to the weight's input dimension and records the\n"
                   "weight's output labels, merged with the bias's, as the output's last dimension;\n"
                   "leading dimensions keep the input's labels.");
    kivo::set_all(m, {"linear_node_handler"});
}
