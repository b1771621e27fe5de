// Operations that keep the shape and channel layout of their one tensor input: the output
// carries the input's labels. Two kinds of call in the table do more than that and are told
// apart here: glu halves a dimension, and pow, clamp and the like may take a second tensor
// that broadcasts against the input.
#include "handler_support.hpp"

namespace {

namespace h = kivo::handlers;

nb::handle ELEMENTWISE_OPS, GLU_OPS, is_kivo_node, broadcast_to;

nb::object get_input_for_elementwise_node(nb::handle node) {
    nb::object args = node.attr("args");
    if (h::length(args) == 0) {
        nb::str message = nb::str(
            "Unimplemented elementwise function call\n"
            "Some of the following functions {} in your model have their first argument set with a construction "
            "\"function(input=input, ...)\". You should use \"function(input, ...)\" construction instead.");
        PyErr_SetObject(PyExc_NotImplementedError, message.format(nb::tuple(ELEMENTWISE_OPS)).ptr());
        throw nb::python_error();
    }
    nb::object input = args[0];
    if (!kivo::truthy(is_kivo_node(input)))
        h::engine_error(nb::str("Elementwise node handler with non-tensor input: ") + nb::str(input.type()));
    return input;
}

// glu(x, dim) multiplies the first half of `dim` by a gate made of the second half: output
// channel i needs input channels i and i + n/2, so those two become one label.
void glu_labels(nb::handle state, nb::handle node, nb::handle src) {
    nb::object dim_arg = h::get_argument(1, "dim", node.attr("args"), node.attr("kwargs"), nb::int_(-1));
    nb::object in_labels = state.attr("get_labels")(src);
    nb::list out = h::as_list(in_labels);  // new outer list; passed-through entries stay shared
    Py_ssize_t dim = h::wrap_dim(h::to_index(dim_arg), (Py_ssize_t)out.size());
    nb::object entry = out[dim];
    if (!entry.is_none()) {
        Py_ssize_t half = h::length(entry) / 2;
        nb::list halves;
        halves.append(h::slice(entry, 0, half));
        halves.append(h::slice(entry, half));
        out[dim] = state.attr("merge_label_groups")(halves);
    }
    state.attr("add_node_output_info")(node, out);
}

bool is_one(nb::handle size) { return h::to_index(size) == 1; }

// Other tensor operands broadcast against the input exactly as the two operands of a binary
// element-wise operation do; they are folded in one at a time, in call order.
void broadcast_labels(nb::handle state, nb::handle node, nb::handle src, const std::vector<nb::object> &others) {
    nb::object acc_shape = h::as_tuple(nb::object(src.attr("result_shape")));
    nb::object acc_labels = state.attr("get_labels")(src);
    for (const nb::object &other : others) {
        nb::object other_shape = other.attr("result_shape");
        nb::object other_labels = state.attr("get_labels")(other);
        Py_ssize_t n = std::max(h::length(acc_shape), h::length(other_shape));
        nb::object a = broadcast_to(acc_shape, acc_labels, "n"_a = n);
        nb::object b = broadcast_to(other_shape, other_labels, "n"_a = n);
        nb::list shape_1 = h::as_list(a[0]), shape_2 = h::as_list(b[0]);
        nb::list labels_1 = h::as_list(a[1]), labels_2 = h::as_list(b[1]);
        // Copies of our own, read by index below: each must hold exactly n entries.
        for (const nb::list *side : {&shape_1, &shape_2, &labels_1, &labels_2})
            if ((Py_ssize_t)side->size() != n)
                kivo::raise(PyExc_ValueError, "Broadcast operands disagree on their number of dimensions (%zd, not %zd)",
                            (Py_ssize_t)side->size(), n);
        nb::list shape, labels;
        for (Py_ssize_t d = 0; d < n; ++d) {
            nb::object size_1 = shape_1[d], size_2 = shape_2[d];
            nb::object dim_1 = labels_1[d], dim_2 = labels_2[d];
            bool one_1 = is_one(size_1), one_2 = is_one(size_2);
            shape.append(one_1 ? size_2 : size_1);
            if (one_1 && one_2) {
                labels.append(nb::none());
            } else if (one_1 || one_2) {
                labels.append(dim_1.is_none() ? dim_2 : dim_1);
            } else if (dim_1.is_none() || dim_2.is_none()) {
                state.attr("mark_labels_as_non_prunable")(dim_1);
                state.attr("mark_labels_as_non_prunable")(dim_2);
                labels.append(nb::none());
            } else {
                nb::list groups;
                groups.append(dim_1);
                groups.append(dim_2);
                labels.append(state.attr("merge_label_groups")(groups));
            }
        }
        acc_shape = h::as_tuple(shape);
        acc_labels = labels;
    }
    state.attr("add_node_output_info")(node, acc_labels);
}

nb::object elementwise_node_handler(nb::handle state, nb::handle node, nb::handle src_node) {
    if (!src_node.is_none()) {
        state.attr("node_keep_labels")(node, src_node);
        return nb::none();
    }
    nb::object src = get_input_for_elementwise_node(node);
    if (h::contains(GLU_OPS, node.attr("operation"))) {
        glu_labels(state, node, src);
        return nb::none();
    }
    std::vector<nb::object> others;
    for (nb::handle input : node.attr("collect_all_input_nodes")())
        if (!input.is(src)) others.push_back(nb::borrow(input));
    if (others.empty())
        state.attr("node_keep_labels")(node, src);
    else
        broadcast_labels(state, node, src, others);
    return nb::none();
}

}  // namespace

NB_MODULE(elementwise, m) {
    nb::module_ callsorter = nb::module_::import_("kivo.tensor_trace.callsorter");
    ELEMENTWISE_OPS = kivo::keep(callsorter.attr("ELEMENTWISE_OPS"));
    GLU_OPS = kivo::keep(callsorter.attr("get_all_torch_methods")("glu"));
    is_kivo_node = h::imported("kivo.tensor_trace.tracing", "is_kivo_node");
    broadcast_to = h::imported("kivo.pruning.graph_parsing.utils", "broadcast_to");

    kivo::def(m, "get_input_for_elementwise_node", get_input_for_elementwise_node, "(node)",
              "The tensor input of a single-input operation: the call's first positional argument.\n\n"
              "Raises NotImplementedError when the call passed no positional argument, and\n"
              "PruningEngineRuntimeException when the first one is not a traced tensor.");
    h::def_handler(m, "elementwise_node_handler", ELEMENTWISE_OPS, elementwise_node_handler,
                   "(pruning_state, node, src_node=None) -> None",
                   "Records for the node the labels of its tensor input (or of `src_node`, when given).\n\n"
                   "A glu call merges the two halves of its split dimension; a call with further tensor\n"
                   "operands ties their labels to the output by broadcasting.");
    kivo::set_all(m, {"get_input_for_elementwise_node", "elementwise_node_handler"});
}
