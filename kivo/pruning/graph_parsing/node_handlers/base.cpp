// The handler for operations nobody handles: it cannot know how channels flow through them,
// so it keeps every channel it touches.
#include "kivo/class_builder.hpp"

namespace {

nb::object default_node_handler(nb::handle pruning_state, nb::handle node) {
    pruning_state.attr("mark_node_inputs_as_non_prunable")(node);
    nb::object labels = pruning_state.attr("generate_new_labels_for_all_dims")(node, "is_prunable"_a = false);
    pruning_state.attr("add_node_output_info")(node, labels);
    return nb::none();
}

}  // namespace

NB_MODULE(base, m) {
    kivo::def(m, "default_node_handler", default_node_handler, "(pruning_state, node) -> None",
              "Marks the labels of the node's inputs non-prunable and records new non-prunable\n"
              "labels for its output.");
    kivo::set_all(m, {"default_node_handler"});
}
