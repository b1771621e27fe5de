// The parser's fixed lists of traced callables. Handlers decide by membership of a node's
// operation, so the lists hold the library's own objects, looked up once at import. A literal
// entry the installed library lacks fails the import: a silently shorter list would change
// what the parser supports.
#include "kivo/class_builder.hpp"

#include <utility>
#include <vector>

namespace {

using Entry = std::pair<nb::handle, const char *>;

// Builds lists of callables and stores them as module attributes during initialisation. `literal`
// resolves pairs of a namespace and a name by attribute lookup, keeping their order, and so
// produces the hand-written lists. The others come from the `callsorter` catalogue, either by
// joining or sharing its lists or by asking it for the functions of a given name.
nb::list literal(std::initializer_list<Entry> entries) {
    nb::list out;
    for (const auto &[ns, name] : entries) out.append(ns.attr(name));
    return out;
}

}  // namespace

NB_MODULE(knowncalls, m) {
    nb::handle op = kivo::import_cached("operator");
    nb::handle torch = kivo::torch();
    nb::handle F = kivo::functional();
    nb::module_ callsorter = nb::module_::import_("kivo.tensor_trace.callsorter");
    nb::object TWINFOLD_OPS = callsorter.attr("TWINFOLD_OPS");
    nb::object CHANNELWISE_OPS = callsorter.attr("CHANNELWISE_OPS");
    nb::object ELEMENTWISE_OPS = callsorter.attr("ELEMENTWISE_OPS");
    nb::object get_torch_and_tensor_methods = callsorter.attr("get_torch_and_tensor_methods");
    nb::object TensorBase = nb::module_::import_("kivo.utils.common").attr("TensorBase");
    nb::object Tensor = torch.attr("Tensor");

    kivo::set_all(m, {"PRUNE_CHANNELWISE_OPS", "PRUNE_CHANNEL_MIX_OPS", "PRUNE_CHANNEL_COMBINE_OPS",
                      "PRUNE_SHAPE_CHANGE_OPS", "DROPOUT_NON_TRAIN_DEFAULT_OPS", "DROPOUT_TRAIN_DEFAULT_OPS",
                      "NORM_OPS", "STD_OPS", "VAR_OPS"});

    // A new list, elementwise operations first, so later changes to the two catalogue lists do not
    // show here. Duplicates are kept, which makes no difference to a membership test.
    nb::list channelwise;
    for (nb::handle fn : ELEMENTWISE_OPS) channelwise.append(fn);
    for (nb::handle fn : CHANNELWISE_OPS) channelwise.append(fn);
    m.attr("PRUNE_CHANNELWISE_OPS") = channelwise;
    // Because the object is shared, changing the list through either name changes it for both.
    m.attr("PRUNE_CHANNEL_MIX_OPS") = TWINFOLD_OPS;  // the catalogue's list itself
    m.attr("PRUNE_CHANNEL_COMBINE_OPS") = literal({{torch, "cat"}});
    m.attr("PRUNE_SHAPE_CHANGE_OPS") = literal({{torch, "flatten"}});
    // The dropout functions are split by the default of their `training` parameter: it is False
    // for these two and True for the three below. This matters for a traced call that leaves the
    // argument out.
    m.attr("DROPOUT_NON_TRAIN_DEFAULT_OPS") = literal({{F, "alpha_dropout"}, {F, "feature_alpha_dropout"}});
    m.attr("DROPOUT_TRAIN_DEFAULT_OPS") = literal({{F, "dropout"}, {F, "dropout2d"}, {F, "dropout3d"}});
    m.attr("NORM_OPS") = get_torch_and_tensor_methods("norm");
    m.attr("STD_OPS") = get_torch_and_tensor_methods("std");
    m.attr("VAR_OPS") = get_torch_and_tensor_methods("var");

    // Entries are separate objects even when they do the same work: `torch.reshape` does not match
    // `Tensor.reshape`, nor `clip` its in-place form `clip_`. A new operation therefore needs an
    // entry for each form in which it may be traced.
    m.attr("supported_op_list") = literal({
        {F, "conv1d"}, {F, "conv2d"}, {F, "conv3d"}, {F, "linear"},
        {torch, "bmm"}, {torch, "matmul"},
        {F, "hardswish"}, {F, "hardsigmoid"}, {F, "hardtanh"}, {F, "relu"}, {F, "leaky_relu"}, {F, "relu6"},
        {F, "silu"},
        {torch, "clip"}, {torch, "clip_"}, {torch, "sqrt"}, {torch, "sqrt_"}, {torch, "rsqrt"}, {torch, "rsqrt_"},
        {F, "batch_norm"}, {F, "adaptive_avg_pool2d"}, {F, "avg_pool2d"}, {F, "max_pool2d"}, {F, "upsample"},
        {F, "interpolate"},
        {op, "add"}, {op, "sub"}, {op, "mul"}, {op, "truediv"},
        {Tensor, "add"}, {Tensor, "add_"}, {TensorBase, "add"},
        {Tensor, "subtract"}, {Tensor, "subtract_"}, {TensorBase, "subtract"},
        {Tensor, "mul"}, {Tensor, "mul_"}, {TensorBase, "mul"},
        {Tensor, "true_divide"}, {Tensor, "true_divide_"}, {TensorBase, "divide"},
        {torch, "mean"}, {torch, "sum"}, {torch, "std"},
        {torch, "reshape"}, {Tensor, "reshape"},
        {torch, "transpose"}, {Tensor, "transpose"},
        {torch, "permute"}, {Tensor, "permute"},
        {torch, "flatten"}, {Tensor, "flatten"},
        {torch, "unsqueeze"}, {Tensor, "unsqueeze"},
        {torch, "cat"}, {torch, "stack"},
    });
}
