// Matrix products. The summed-over dimension must keep the same channels on both operands, and
// the broadcast batch dimensions pair up, so both merge; rows of the first operand and columns
// of the second pass into the result unchanged.
#include "handler_support.hpp"
#include "kivo/unpack.hpp"

#include <algorithm>

namespace {

namespace h = kivo::handlers;

// Handles each matrix product in three steps: it merges the summed-over dimension, sets aside the
// surviving row and column labels, then aligns and merges the batch dimensions. The output list is
// put together last, batch entries first and then rows and columns. Operand names come from a
// table keyed by operation, built at module initialisation.
nb::handle broadcast_to;
nb::handle matrix_arg_keys;  // dict: operation -> (first operand name, second operand name)
h::Logger logger;

// Returns only the labels from the pair that broadcast_to gives; the widened shape is dropped.
nb::list widened(nb::handle shape, nb::handle labels, Py_ssize_t n) {
    nb::object s, l;
    kivo::unpack_pair(broadcast_to(shape, labels, "n"_a = n), s, l);
    return h::as_list(l);
}

nb::object matmul_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
    // The same operand has different keyword names across operations, such as "other" and "mat2",
    // so the names are looked up before the arguments are read.
    nb::object keys = nb::borrow(kivo::dict_item(matrix_arg_keys.ptr(), nb::object(node.attr("operation")).ptr()));
    nb::object mat_1 = h::get_argument(0, nb::str(h::item(keys, 0)).c_str(), args, kwargs);
    nb::object mat_2 = h::get_argument(1, nb::str(h::item(keys, 1)).c_str(), args, kwargs);
    nb::object labels_1 = h::labels_of(state, mat_1), labels_2 = h::labels_of(state, mat_2);
    nb::object shape_1 = mat_1.attr("result_shape"), shape_2 = mat_2.attr("result_shape");
    if (logger.debug_enabled())
        logger.debug(nb::str("shape_1: ") + nb::str(shape_1) + nb::str(", shape_2: ") + nb::str(shape_2));
    Py_ssize_t n_1 = h::length(labels_1), n_2 = h::length(labels_2);

    // A matrix second operand is contracted over its rows, dimension -2; a vector has only
    // dimension -1. For (5, 3, 4) times (4), -1 meets -1.
    h::merge(state, {h::item(labels_1, -1), h::item(labels_2, n_2 > 1 ? -2 : -1)});

    nb::list matmul_labels;
    if (n_1 > 1) matmul_labels.append(h::item(labels_1, -2));
    if (n_2 > 1) matmul_labels.append(h::item(labels_2, -1));

    // Both label lists are widened to the longer rank so that batch positions line up. Shapes (7,
    // 1, 3, 4) and (5, 4, 6) give n = 4 and two batch dimensions, pairing 7 with the added
    // dimension and 1 with 5.
    Py_ssize_t n = std::max(n_1, n_2);
    nb::list batch_1 = widened(shape_1, labels_1, n), batch_2 = widened(shape_2, labels_2, n);
    Py_ssize_t n_batch = std::min((Py_ssize_t)batch_1.size(), (Py_ssize_t)batch_2.size()) - 2;
    for (Py_ssize_t d = 0; d < n_batch; ++d) h::merge(state, {batch_1[d], batch_2[d]});

    nb::list output_labels;
    // A separate pass, so no output entry is chosen while a batch merge is still to come.
    for (Py_ssize_t d = 0; d < n_batch; ++d) output_labels.append(h::settled({batch_1[d], batch_2[d]}));
    for (nb::handle entry : matmul_labels) output_labels.append(entry);
    h::record(state, node, output_labels);
    return nb::none();
}

}  // namespace

NB_MODULE(matmul, m) {
    broadcast_to = h::imported("kivo.pruning.graph_parsing.utils", "broadcast_to");
    logger = h::module_logger(m);
    h::import_names(m);
    nb::handle torch = kivo::torch(), Tensor = torch.attr("Tensor");
    nb::dict keys;
    auto key = [&](nb::handle op, const char *first, const char *second) { keys[op] = nb::make_tuple(first, second); };
    key(torch.attr("matmul"), "input", "other");
    key(Tensor.attr("matmul"), "self", "other");
    key(torch.attr("linalg").attr("matmul"), "input", "other");
    key(Tensor.attr("__matmul__"), "arg1", "arg2");
    key(torch.attr("mm"), "input", "mat2");
    key(Tensor.attr("mm"), "self", "mat2");
    key(torch.attr("bmm"), "input", "mat2");
    key(Tensor.attr("bmm"), "self", "mat2");
    m.attr("_matrix_arg_keys") = keys;
    matrix_arg_keys = kivo::keep(keys);
    // This collection decides which operations reach the handler, while the table above names
    // their operands, so an operation added to one needs an entry in the other.
    nb::object MATMUL_OPS = nb::module_::import_("kivo.tensor_trace.callsorter").attr("MATMUL_OPS");

    h::def_handler(m, "matmul_node_handler", MATMUL_OPS, matmul_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "Merges the contracted dimensions of the two operands and their broadcast batch\n"
                   "dimensions; records the merged batch labels, the first operand's rows and the\n"
                   "second operand's columns (a vector operand contributes neither).");
    kivo::set_all(m, {"matmul_node_handler"});
}
