// addmm: a matrix product plus a bias broadcast over it. The contracted dimensions merge; the
// bias's rows merge with the first matrix's rows and its columns with the second's columns.
#include "handler_support.hpp"
#include "kivo/unpack.hpp"

namespace {

namespace h = kivo::handlers;

nb::handle broadcast_to;
// Filled at module initialisation. The handler looks up the traced operation here before it reads
// any argument, so an operation added to ADDMM_OPS needs an entry too.
nb::handle matrix_arg_keys;  // dict: operation -> (bias name, first matrix name, second matrix name)
h::Logger logger;

nb::object addmm_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
    nb::object keys = nb::borrow(kivo::dict_item(matrix_arg_keys.ptr(), nb::object(node.attr("operation")).ptr()));
    nb::object bias = h::get_argument(0, nb::str(h::item(keys, 0)).c_str(), args, kwargs);
    nb::object mat_1 = h::get_argument(1, nb::str(h::item(keys, 1)).c_str(), args, kwargs);
    nb::object mat_2 = h::get_argument(2, nb::str(h::item(keys, 2)).c_str(), args, kwargs);
    nb::object labels_1 = h::labels_of(state, mat_1), labels_2 = h::labels_of(state, mat_2);
    nb::object shape_bias = bias.attr("result_shape");
    nb::object shape_1 = mat_1.attr("result_shape"), shape_2 = mat_2.attr("result_shape");
    if (logger.debug_enabled())
        logger.debug(nb::str("shape_bias: ") + nb::str(shape_bias) + nb::str(", shape_1: ") + nb::str(shape_1) +
                     nb::str(", shape_2: ") + nb::str(shape_2));

    // With mat_1 of shape (3, 4) and mat_2 of shape (4, 5), column j of the first meets row j of
    // the second, so the two dimensions of size 4 must lose the same positions.
    h::merge(state, {h::item(labels_1, 1), h::item(labels_2, 0)});

    // Read after the contracted merge, because the bias may share labels with a matrix and a merge
    // can rewrite them.
    nb::object labels_bias = h::labels_of(state, bias);
    nb::object ignored, labels_a;
    // A one-dimensional bias of shape (5,) lines up with the columns of a (3, 5) product;
    // stretching it to two dimensions lets index 0 mean rows and index 1 columns below.
    kivo::unpack_pair(broadcast_to(shape_bias, labels_bias, "n"_a = 2), ignored, labels_a);
    nb::object bias_rows = h::item(labels_a, 0), bias_cols = h::item(labels_a, 1);
    nb::object rows = h::item(labels_1, 0), cols = h::item(labels_2, 1);
    h::merge(state, {bias_rows, rows});
    h::merge(state, {bias_cols, cols});

    nb::list output_labels;
    // Both merges come first, so that the recorded output carries the labels as the merges left
    // them.
    output_labels.append(h::settled({bias_rows, rows}));
    output_labels.append(h::settled({bias_cols, cols}));
    h::record(state, node, output_labels);
    return nb::none();
}

}  // namespace

NB_MODULE(addmm, m) {
    broadcast_to = h::imported("kivo.pruning.graph_parsing.utils", "broadcast_to");
    logger = h::module_logger(m);
    h::import_names(m);
    nb::handle torch = kivo::torch();
    nb::dict keys;
    // The function calls its bias "input" while the tensor method calls it "self", so a lookup by
    // keyword depends on which was traced.
    keys[torch.attr("addmm")] = nb::make_tuple("input", "mat1", "mat2");
    keys[torch.attr("Tensor").attr("addmm")] = nb::make_tuple("self", "mat1", "mat2");
    m.attr("_matrix_arg_keys") = keys;
    matrix_arg_keys = kivo::keep(keys);
    nb::object ADDMM_OPS = nb::module_::import_("kivo.tensor_trace.callsorter").attr("ADDMM_OPS");

    h::def_handler(m, "addmm_node_handler", ADDMM_OPS, addmm_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "Merges the contracted dimensions of the two matrices, the bias's rows with the first\n"
                   "matrix's rows and its columns with the second's columns; records rows, then columns.");
    kivo::set_all(m, {"addmm_node_handler"});
}
