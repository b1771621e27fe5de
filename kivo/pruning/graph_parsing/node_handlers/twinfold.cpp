// Two-operand element-wise operations (additions, products, divisions, logical operations).
// Under broadcasting, a dimension both operands really share ties their channels together:
// the two label lists merge, so the channels of two added branches prune as one.
#include "handler_support.hpp"
#include "kivo/unpack.hpp"

#include <algorithm>

namespace {

namespace h = kivo::handlers;

// These handles stay null until the module initialiser at the end has run. The handler calls them
// without checking, so each one must be set before a node can be handled.
nb::handle is_kivo_node, broadcast_to, elementwise_node_handler;
h::Logger logger;

bool is_one(nb::handle size) { return h::equal(size, nb::int_(1)); }

// Only positional arguments count. A call recorded as add(x, other=y) has one entry in args and
// raises here, whatever its kwargs hold.
nb::object get_inputs_for_binary_node(nb::handle node) {
    nb::object args = node.attr("args");
    if (h::length(args) < 2) {
        PyErr_SetString(PyExc_NotImplementedError, "Unimplemented binary function call, please contact KIVO team");
        throw nb::python_error();
    }
    nb::object input_1 = h::item(args, 0), input_2 = h::item(args, 1);
    // The texts are built only when debug logging is on, since str() of both operands would
    // otherwise run for every binary node.
    if (logger.debug_enabled())
        logger.debug(nb::str("input_1: ") + nb::str(input_1) + nb::str(", input_2: ") + nb::str(input_2));
    return nb::make_tuple(input_1, input_2);
}

// Lines both operands up to the longer rank, picks one rule per dimension, then records one entry
// per dimension for the node. With sizes (8, 64, 32, 32) and (1, 64, 1, 1), dimension 1 is merged
// and dimensions 0, 2 and 3 are broadcast.
nb::object twinfold_node_handler(nb::handle state, nb::handle node) {
    nb::tuple inputs = nb::borrow<nb::tuple>(get_inputs_for_binary_node(node));
    nb::object input_1 = inputs[0], input_2 = inputs[1];
    bool node_1 = kivo::truthy(is_kivo_node(input_1));
    // The first operand is the label source if it is a node. Otherwise the second is passed on
    // without a further test.
    if (!node_1 || !kivo::truthy(is_kivo_node(input_2)))
        return elementwise_node_handler("pruning_state"_a = state, "node"_a = node,
                                        "src_node"_a = node_1 ? input_1 : input_2);
    nb::object labels_1 = h::labels_of(state, input_1), labels_2 = h::labels_of(state, input_2);
    nb::object shape_1 = input_1.attr("result_shape"), shape_2 = input_2.attr("result_shape");
    if (logger.debug_enabled())
        logger.debug(nb::str("shape_1: ") + nb::str(shape_1) + nb::str(", shape_2: ") + nb::str(shape_2));
    Py_ssize_t n = std::max(h::length(shape_1), h::length(shape_2));
    nb::object b1 = broadcast_to(shape_1, labels_1, "n"_a = n), b2 = broadcast_to(shape_2, labels_2, "n"_a = n);
    nb::object s1, l1, s2, l2;
    kivo::unpack_pair(b1, s1, l1);
    kivo::unpack_pair(b2, s2, l2);
    nb::list sizes_1 = h::as_list(s1), sizes_2 = h::as_list(s2);
    nb::list dims_1 = h::as_list(l1), dims_2 = h::as_list(l2);
    // The shortest of the four lists bounds the walk, so no index in the two loops below can run
    // past an end.
    size_t walk = std::min({sizes_1.size(), sizes_2.size(), dims_1.size(), dims_2.size()});

    // The merges of every dimension first; then the entries, read as the merges left them.
    enum Rule { kNone, kBroadcast, kMerged };
    // Each branch of the loop pushes exactly one rule, so rules[d] in the second loop belongs to
    // dimension d.
    std::vector<Rule> rules;
    for (size_t d = 0; d < walk; ++d) {
        nb::object dim_1 = dims_1[d], dim_2 = dims_2[d];
        bool one_1 = is_one(sizes_1[d]), one_2 = is_one(sizes_2[d]);
        if (one_1 && one_2) {
            rules.push_back(kNone);
        } else if (one_1 || one_2) {
            // A size 1 stretched over 64 has no channels of its own to pair with the other side's,
            // so nothing is merged.
            rules.push_back(kBroadcast);
        } else if (dim_1.is_none() || dim_2.is_none()) {
            // At least one entry is None here. Pruning the labelled side from 64 to 60 would leave
            // 60 against 64 on the other side, so the labels must stay whole.
            h::mark(state, dim_1);
            h::mark(state, dim_2);
            rules.push_back(kNone);
        } else {
            h::merge(state, {dim_1, dim_2});
            rules.push_back(kMerged);
        }
    }
    nb::list all_labels;
    for (size_t d = 0; d < walk; ++d) {
        nb::object dim_1 = dims_1[d], dim_2 = dims_2[d];
        switch (rules[d]) {
            case kNone: all_labels.append(nb::none()); break;
            case kBroadcast: all_labels.append(dim_1.is_none() ? dim_2 : dim_1); break;
            // This has to wait until every merge is done: a merge at a later dimension may touch
            // labels that an earlier one shares.
            case kMerged: all_labels.append(h::settled({dim_1, dim_2})); break;
        }
    }
    h::record(state, node, all_labels);
    return nb::none();
}

}  // namespace

NB_MODULE(twinfold, m) {
    is_kivo_node = h::imported("kivo.tensor_trace.tracing", "is_kivo_node");
    broadcast_to = h::imported("kivo.pruning.graph_parsing.utils", "broadcast_to");
    elementwise_node_handler =
        h::imported("kivo.pruning.graph_parsing.node_handlers.elementwise", "elementwise_node_handler");
    logger = h::module_logger(m);
    h::import_names(m);
    // This list decides which operations the handler below serves. It lives in callsorter, not
    // here.
    nb::object TWINFOLD_OPS = nb::module_::import_("kivo.tensor_trace.callsorter").attr("TWINFOLD_OPS");

    kivo::def(m, "get_inputs_for_binary_node", get_inputs_for_binary_node, "(node: KivoOpNode) -> Tuple[Any, Any]",
              "The two operands of a binary call: its first two positional arguments, as recorded.\n\n"
              "Raises NotImplementedError when the call has fewer than two positional arguments.");
    h::def_handler(m, "twinfold_node_handler", TWINFOLD_OPS, twinfold_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "Records for the node the broadcast labels of its two operands.\n\n"
                   "A dimension of size 1 on one side takes the other side's labels; a dimension both\n"
                   "operands share merges their labels, or, when only one side has labels, makes those\n"
                   "non-prunable. With one operand that is not a traced tensor the node keeps the labels\n"
                   "of the other.");
    kivo::set_all(m, {"get_inputs_for_binary_node", "twinfold_node_handler"});
}
