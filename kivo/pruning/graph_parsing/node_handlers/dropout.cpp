// Dropout moves no channel: the output keeps its input's labels. Traced in training mode it
// zeroes random channels of the calibration passes, which skews the importance measured.
#include "handler_support.hpp"

namespace {

namespace h = kivo::handlers;

nb::handle DROPOUT_TRAIN_DEFAULT_OPS, elementwise_node_handler;

nb::object dropout_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs"), operation = node.attr("operation");
    // Operations differ in what an omitted training flag means: for those in this collection it
    // counts as true, for the others as false.
    nb::object default_training = nb::bool_(h::contains(DROPOUT_TRAIN_DEFAULT_OPS, operation));
    nb::object training = h::get_argument(2, "training", args, kwargs, default_training);
    // The warning does not replace the labelling; the node still gets its labels below.
    if (kivo::truthy(training))
        h::warn(PyExc_UserWarning, nb::str("For proper pruning of model with dropout, dropout should be in eval mode"));
    // Called without a source node, so the elementwise handler takes the first positional argument
    // as the input and raises NotImplementedError when the call passed its tensor by keyword only.
    elementwise_node_handler(state, node);
    return nb::none();
}

}  // namespace

NB_MODULE(dropout, m) {
    DROPOUT_TRAIN_DEFAULT_OPS = h::imported("kivo.pruning.graph_parsing.knowncalls", "DROPOUT_TRAIN_DEFAULT_OPS");
    elementwise_node_handler =
        h::imported("kivo.pruning.graph_parsing.node_handlers.elementwise", "elementwise_node_handler");
    nb::object DROPOUT_OPS = nb::module_::import_("kivo.tensor_trace.callsorter").attr("DROPOUT_OPS");
    h::def_handler(m, "dropout_node_handler", DROPOUT_OPS, dropout_node_handler, "(pruning_state, node) -> None",
                   "Records for the node the labels of its input; warns when the dropout was traced in\n"
                   "training mode.");
    kivo::set_all(m, {"dropout_node_handler"});
}
