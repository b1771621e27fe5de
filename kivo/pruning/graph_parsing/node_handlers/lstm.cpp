// torch.lstm runs a stack of LSTM layers in one call. The input's features tie to the columns of
// the first layer's input-to-hidden weights; every hidden unit is one label across the rows of
// each gate block of every weight and bias, the hidden-to-hidden columns, the later layers'
// input columns and model-held initial states. The output carries the hidden labels once per
// direction.
#include "handler_support.hpp"

namespace {

namespace h = kivo::handlers;

// Checks a torch.lstm call, then ties labels in two merges. The first joins the input's features
// to the first layer's input columns. The second is fed by a walk over the flat parameter list,
// one layer and direction at a time, which cuts each hidden-sized dimension into runs and gathers
// all the runs in one list. A single merge of that list gives the labels recorded for the output.
// The two handles here are filled when the module is initialised, before the handler is
// registered.
nb::handle KivoParameterNode, is_operation_node;

// A bias has one dimension, so weight_out_dim (0) indexes it too. The input, the initial states
// and the output all keep their features at dimension 2.
constexpr Py_ssize_t state_feature_dim = 2, weight_out_dim = 0, weight_in_dim = 1;
// Positions within the parameters of one layer and one direction, not within the whole flat list.
// The bias positions exist only when has_biases is set.
constexpr Py_ssize_t ih_w = 0, hh_w = 1, ih_b = 2, hh_b = 3;

void warn(const char *text) {
    // PyErr_WarnEx returns nonzero when the warning filters turn the warning into an exception,
    // which then has to be passed on.
    if (PyErr_WarnEx(PyExc_UserWarning, text, 1)) kivo::raise_current();
}

// Runs of `hidden` labels, one merge group each: one group per gate block of a weight's rows.
void labels_to_merge_groups(nb::handle labels, Py_ssize_t hidden, std::vector<nb::object> &out) {
    // A dimension without labels has no length to cut, so it goes on as one None entry.
    if (labels.is_none()) {
        out.push_back(nb::none());
        return;
    }
    Py_ssize_t n_labels = h::length(labels);
    if (n_labels % hidden != 0) h::engine_error(nb::str("Wrong dimension in LSTM weight: {}").format(n_labels));
    // With hidden = 3, the 12 rows of an input-to-hidden weight give four runs, 0-2, 3-5, 6-8 and
    // 9-11, so position i of each run belongs to hidden unit i.
    for (Py_ssize_t start = 0; start < n_labels; start += hidden)
        out.push_back(h::slice(labels, start, start + hidden));
}

void layer_hidden_merge_groups(Py_ssize_t layer_idx, const std::vector<nb::object> &params, bool has_biases,
                               Py_ssize_t hidden, std::vector<nb::object> &out) {
    std::vector<nb::object> labels_to_merge = {h::item(params[ih_w], weight_out_dim),
                                               h::item(params[hh_w], weight_out_dim),
                                               h::item(params[hh_w], weight_in_dim)};
    // Layer 0's input columns are the features of the call's input, already merged separately. A
    // later layer reads the hidden outputs of the layer before; when bidirectional, its 2 * hidden
    // columns split into two runs, one per direction.
    if (layer_idx != 0) labels_to_merge.push_back(h::item(params[ih_w], weight_in_dim));
    if (has_biases) {
        labels_to_merge.push_back(h::item(params[ih_b], weight_out_dim));
        labels_to_merge.push_back(h::item(params[hh_b], weight_out_dim));
    }
    for (const nb::object &labels : labels_to_merge) labels_to_merge_groups(labels, hidden, out);
}

nb::object lstm_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
    nb::object input = h::get_argument(0, "input", args, kwargs);
    nb::list hidden_states = h::as_list(h::get_argument(1, "hx", args, kwargs));
    nb::list lstm_params = h::as_list(h::get_argument(2, "params", args, kwargs));
    bool has_biases = kivo::truthy(h::get_argument(3, "has_biases", args, kwargs));
    Py_ssize_t num_layers = h::to_index(h::get_argument(4, "num_layers", args, kwargs));
    bool bidirectional = kivo::truthy(h::get_argument(7, "bidirectional", args, kwargs));

    if (hidden_states.size() != 2) h::engine_error(nb::str("LSTM layer has bad initial hidden states"));
    nb::object h_state = hidden_states[0], c_state = hidden_states[1];
    // Two weights, doubled by biases and again by a second direction: 8 per layer for a biased
    // bidirectional LSTM, so 16 for two layers. A projection adds a weight per direction, so the
    // count no longer matches.
    Py_ssize_t params_per_layer = 2 * (has_biases ? 2 : 1) * (bidirectional ? 2 : 1);
    if (num_layers < 1 || num_layers * params_per_layer != (Py_ssize_t)lstm_params.size()) {
        PyErr_SetString(PyExc_NotImplementedError, "Pruning of LSTM with proj_size > 0 is not yet supported");
        throw nb::python_error();
    }
    // Read only after the count check: with a projection, the last size of this state would be the
    // projected size, not the hidden size.
    Py_ssize_t hidden = h::to_index(h::item(h_state.attr("result_shape"), state_feature_dim));

    nb::object input_labels = h::labels_of(state, input);
    std::vector<nb::object> param_labels;
    for (nb::handle param : lstm_params) param_labels.push_back(h::labels_of(state, param));
    for (nb::handle param : lstm_params)
        if (kivo::truthy(is_operation_node(param))) warn("LSTM layer have parameters dependent on model inputs");
    if (hidden == 1) warn("LSTM layer with single output feature");

    std::vector<nb::object> input_labels_to_merge = {h::item(input_labels, state_feature_dim),
                                                     h::item(param_labels[ih_w], weight_in_dim)};
    if (bidirectional) {
        // Layer 0 lists its forward parameters first, four with biases and two without, so the
        // reverse input-to-hidden weight comes right after them. Both directions read the same
        // input features.
        size_t weight_ih_l0_reverse_pos = has_biases ? 4 : 2;
        input_labels_to_merge.push_back(h::item(param_labels[weight_ih_l0_reverse_pos], 1));
    }
    h::merge(state, input_labels_to_merge);

    std::vector<nb::object> output_labels_to_merge;
    // The count check makes the list an exact multiple of params_per_layer, so the slice taken
    // below never runs past the end.
    for (Py_ssize_t layer_idx = 0, start = 0; start < (Py_ssize_t)param_labels.size();
         ++layer_idx, start += params_per_layer) {
        auto first = param_labels.begin() + start;
        std::vector<nb::object> layer(first, first + params_per_layer);
        if (bidirectional) {
            size_t middle_point = params_per_layer / 2;
            std::vector<nb::object> straight(layer.begin(), layer.begin() + middle_point);
            std::vector<nb::object> reverse(layer.begin() + middle_point, layer.end());
            // Both directions get the same layer_idx, so layer 0 leaves out its input columns in
            // each of them.
            layer_hidden_merge_groups(layer_idx, straight, has_biases, hidden, output_labels_to_merge);
            layer_hidden_merge_groups(layer_idx, reverse, has_biases, hidden, output_labels_to_merge);
        } else {
            layer_hidden_merge_groups(layer_idx, layer, has_biases, hidden, output_labels_to_merge);
        }
    }
    // Only initial states held as model parameters add labels; other states are left out of the
    // merge.
    for (const nb::object &initial : {h_state, c_state})
        if (kivo::is_instance(initial, KivoParameterNode))
            output_labels_to_merge.push_back(h::item(h::labels_of(state, initial), state_feature_dim));
    nb::object output_feature_labels = h::merge(state, output_labels_to_merge);

    // Both directions share the merged labels, so the concatenated output repeats them: [a, b, c]
    // becomes [a, b, c, a, b, c].
    if (bidirectional && !output_feature_labels.is_none()) {
        nb::list doubled = h::as_list(output_feature_labels);
        for (nb::handle label : h::as_list(output_feature_labels)) doubled.append(label);
        output_feature_labels = doubled;
    }
    // The call returns several tensors; the node takes the shape of the first, the output
    // sequence, to match the three-dimensional labels recorded below.
    node.attr("result_shape") = h::item(node.attr("all_shapes"), 0);
    nb::list output_labels = h::nones(3);
    output_labels[state_feature_dim] = output_feature_labels;
    h::record(state, node, output_labels);
    return nb::none();
}

}  // namespace

NB_MODULE(lstm, m) {
    nb::module_ tracing = nb::module_::import_("kivo.tensor_trace.tracing");
    KivoParameterNode = kivo::keep(tracing.attr("KivoParameterNode"));
    is_operation_node = kivo::keep(tracing.attr("is_operation_node"));
    h::import_names(m);
    h::def_handler(m, "lstm_node_handler", kivo::torch().attr("lstm"), lstm_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "Ties the input's features to the first layer's input columns and every hidden unit\n"
                   "to one label across all weights, biases, layers and directions; records a\n"
                   "three-dimensional output whose feature dimension carries the hidden labels once per\n"
                   "direction.");
    kivo::set_all(m, {"lstm_node_handler"});
}
