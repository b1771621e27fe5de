// Reads of a tensor's metadata that no pruning can change: its data type, device, layout,
// gradient flag and number of dimensions. They tie no channels and produce no tensor. A size is
// another matter: the value read may steer the forward pass or end up in a call, so the sizes
// read become fixed; `size(d)` reads one dimension only, so `x.view(x.size(0), -1)` leaves the
// channels free.
#include "handler_support.hpp"

namespace {

namespace h = kivo::handlers;


nb::object tensor_metadata_node_handler(nb::handle state, nb::handle node) {
    if (!node.attr("result_shape").is_none()) return h::default_node_handler(state, node);
    h::record(state, node, nb::list());
    return nb::none();
}

nb::object tensor_size_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
    nb::object input = h::get_argument(0, "input", args, kwargs);
    nb::object dim = h::get_argument(1, "dim", args, kwargs);
    if (!node.attr("result_shape").is_none() || !h::is_node(input) || !(dim.is_none() || PyLong_Check(dim.ptr())))
        return h::default_node_handler(state, node);
    nb::object labels = h::labels_of(state, input);
    if (dim.is_none()) {
        for (nb::handle entry : labels) h::mark(state, entry);
    } else {
        h::mark(state, h::item(labels, h::wrap_dim(h::to_index(dim), h::length(labels))));
    }
    h::record(state, node, nb::list());
    return nb::none();
}

}  // namespace

NB_MODULE(metadata, m) {
    h::import_names(m);
    nb::handle Tensor = kivo::torch().attr("Tensor");
    nb::list key;
    for (const char *name : {"dtype", "device", "is_cuda", "is_nested", "is_sparse", "is_quantized", "is_meta",
                             "layout", "requires_grad", "ndim"})
        if (nb::hasattr(Tensor, name)) key.append(nb::getattr(Tensor, name).attr("__get__"));
    for (const char *name : {"dim", "ndimension", "is_floating_point", "is_complex", "get_device", "element_size"})
        if (nb::hasattr(Tensor, name)) key.append(nb::getattr(Tensor, name));
    h::def_handler(m, "tensor_metadata_node_handler", key, tensor_metadata_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "Records an empty label list for a read of a tensor's data type, device, layout,\n"
                   "gradient flag or number of dimensions, and marks nothing.");
    h::def_handler(m, "tensor_size_node_handler", Tensor.attr("size"), tensor_size_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "Records an empty label list for a size read and makes the dimensions it reads (one,\n"
                   "or all when no dimension is given) non-prunable.");
    kivo::set_all(m, {"tensor_metadata_node_handler", "tensor_size_node_handler"});
}
