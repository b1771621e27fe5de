// The write step of weight transfer: a destination tensor overwritten in place with the elements
// of a source tensor carried through an index mapping.
#include "kivo/class_builder.hpp"

#include <initializer_list>

namespace {

// Filled in once by the module initialiser below. Every apply function ends in apply_nd_mapping,
// which calls through this handle, so rebinding the module's map_tensors attribute from Python
// does not change what they use.
nb::handle map_tensors;

nb::object apply_nd_mapping(nb::handle src, nb::handle dst, nb::handle mapping) {
    // An exception raised here skips the copy_ below, because the complete result has to exist
    // before that write starts.
    nb::object result = map_tensors(src, dst, mapping);
    // Without a mapping map_tensors has already copied into dst.
    if (!result.is(dst)) dst.attr("copy_")(result);
    return nb::none();
}

// List position is the dimension number: entry 0 maps dimension 0, entry 1 dimension 1. A None
// entry stays in the list as a placeholder, so the later entries keep their dimensions. The list
// itself is never None, even if all its entries are.
nb::object apply_listed(nb::handle src, nb::handle dst, std::initializer_list<nb::handle> mappings) {
    nb::list mapping;
    for (nb::handle entry : mappings) mapping.append(entry);
    return apply_nd_mapping(src, dst, mapping);
}

nb::object apply_mapping_4d(nb::handle src, nb::handle dst, nb::handle out_mapping, nb::handle in_mapping,
                            nb::handle kernel_h_mapping, nb::handle kernel_w_mapping) {
    return apply_listed(src, dst, {out_mapping, in_mapping, kernel_h_mapping, kernel_w_mapping});
}

nb::object apply_mapping_2d(nb::handle src, nb::handle dst, nb::handle out_mapping, nb::handle in_mapping) {
    return apply_listed(src, dst, {out_mapping, in_mapping});
}

// The mapping is wrapped once more, since apply_nd_mapping expects one entry per dimension. [(0,
// 0), (1, 2)] is passed on as [[(0, 0), (1, 2)]], a single dimension with two pairs.
nb::object apply_mapping_1d(nb::handle src, nb::handle dst, nb::handle mapping) {
    return apply_listed(src, dst, {mapping});
}

}  // namespace

NB_MODULE(coefweave, m) {
    m.doc() = "Overwriting a tensor in place with a source tensor carried through an index mapping.";
    nb::handle indexweave = kivo::import_cached("kivo.utils.weights_manipulation.indexweave");
    m.attr("Optional") = kivo::typing().attr("Optional");
    m.attr("torch") = kivo::torch();
    // The signature strings below use these type names, along with Optional and torch.
    for (const char *name : {"TDimensionMapping", "TIndexweave", "map_tensors"}) m.attr(name) = indexweave.attr(name);
    // The global is a bare handle and holds no reference of its own, hence keep rather than a
    // plain assignment from the temporary that attr yields.
    map_tensors = kivo::keep(indexweave.attr("map_tensors"));

    kivo::def(m, "apply_nd_mapping", apply_nd_mapping,
              "(src: torch.Tensor, dst: torch.Tensor, mapping: Optional[TIndexweave]) -> None",
              "Overwrites every element of `dst`: the positions that `mapping` reaches receive the\n"
              "elements of `src` (converted to the dtype of `dst`), all others 0. A `mapping` of None\n"
              "copies `src` whole, broadcasting. Writing a parameter that requires gradients needs\n"
              "`torch.no_grad()`. On an error `dst` is unchanged.");
    kivo::def(m, "apply_mapping_4d", apply_mapping_4d,
              "(src: torch.Tensor, dst: torch.Tensor, out_mapping: Optional[TDimensionMapping], "
              "in_mapping: Optional[TDimensionMapping], kernel_h_mapping: Optional[TDimensionMapping], "
              "kernel_w_mapping: Optional[TDimensionMapping]) -> None",
              "apply_nd_mapping for a [out, in, kernel height, kernel width] weight, one mapping per dimension.");
    kivo::def(m, "apply_mapping_2d", apply_mapping_2d,
              "(src: torch.Tensor, dst: torch.Tensor, out_mapping: Optional[TDimensionMapping], "
              "in_mapping: Optional[TDimensionMapping]) -> None",
              "apply_nd_mapping through [out_mapping, in_mapping]; later dimensions are taken whole.");
    kivo::def(m, "apply_mapping_1d", apply_mapping_1d,
              "(src: torch.Tensor, dst: torch.Tensor, mapping: Optional[TDimensionMapping]) -> None",
              "apply_nd_mapping through [mapping], for per-channel vectors (biases, batch-norm tensors).");
}
