// What the backbone block patterns share: the matched layers read by node key, and new
// convolution and batch-norm pairs with weights mapped from them.
#pragma once

#include "kivo/class_builder.hpp"
#include "kivo/unpack.hpp"

namespace kivo::block_layers {

inline nb::handle graph_node_module, graph_node_as_activation, create_skip_module, scale_channels_number,
    create_conv2d_bn_and_apply_mapping, get_mapping_from_bn, SkipConnection;

inline void load() {
    nb::handle common = import_cached("kivo.graph.common");
    nb::handle blockcloner = import_cached("kivo.utils.weights_manipulation.blockcloner");
    nb::handle indexweave = import_cached("kivo.utils.weights_manipulation.indexweave");
    graph_node_module = keep(common.attr("graph_node_module"));
    graph_node_as_activation = keep(common.attr("graph_node_as_activation"));
    create_skip_module = keep(common.attr("create_skip_module"));
    scale_channels_number = keep(import_cached("kivo.utils.common").attr("scale_channels_number"));
    create_conv2d_bn_and_apply_mapping = keep(blockcloner.attr("create_conv2d_bn_and_apply_mapping"));
    get_mapping_from_bn = keep(indexweave.attr("get_mapping_from_bn"));
    SkipConnection = keep(import_cached("kivo.models.operations").attr("SkipConnection"));
}

// The services and types under their own names on `m`, as a module importing them by name has them.
inline void bind_frame(nb::module_ &m) {
    load();
    nb::handle indexweave = import_cached("kivo.utils.weights_manipulation.indexweave");
    m.attr("typing") = typing();
    for (const char *name : {"Dict", "Optional", "Tuple"}) m.attr(name) = typing().attr(name);
    m.attr("torch") = torch();
    m.attr("fx") = fx();
    m.attr("nn") = nn();
    m.attr("create_skip_module") = create_skip_module;
    m.attr("graph_node_as_activation") = graph_node_as_activation;
    m.attr("graph_node_module") = graph_node_module;
    m.attr("TransformationParameters") = import_cached("kivo.graph.reshapeknobs").attr("TransformationParameters");
    m.attr("PrunedSubgraphTransformPattern") = import_cached("kivo.graph.rewritebook.base").attr("PrunedSubgraphTransformPattern");
    m.attr("SubgraphMatchPattern") = import_cached("kivo.graph.motifset").attr("SubgraphMatchPattern");
    m.attr("SkipConnection") = SkipConnection;
    m.attr("scale_channels_number") = scale_channels_number;
    m.attr("create_conv2d_bn_and_apply_mapping") = create_conv2d_bn_and_apply_mapping;
    m.attr("TDimensionMapping") = indexweave.attr("TDimensionMapping");
    m.attr("get_mapping_from_bn") = get_mapping_from_bn;
}

// The graph node a match holds under `key` (the match's KeyError when it has none).
inline nb::object node(nb::handle pattern_mapping, const char *key) { return item(pattern_mapping, nb::str(key)); }

inline nb::object module_of(nb::handle root_module, nb::handle pattern_mapping, const char *key) {
    return graph_node_module(root_module, node(pattern_mapping, key));
}

inline nb::object activation_of(nb::handle root_module, nb::handle pattern_mapping, const char *key) {
    return graph_node_as_activation(root_module, node(pattern_mapping, key));
}

// A new convolution and batch-norm pair like the sources, filled from them through the mappings.
inline std::pair<nb::object, nb::object> conv_bn_pair(nb::handle src_conv, nb::handle src_bn, nb::handle in_channels,
                                                       nb::handle out_channels, nb::handle out_mapping,
                                                       nb::handle in_mapping, nb::handle kernel_size,
                                                       nb::handle init_w_const) {
    nb::object pair = create_conv2d_bn_and_apply_mapping(
        "src_conv"_a = src_conv, "src_bn"_a = src_bn, "dst_in_channels"_a = in_channels,
        "dst_out_channels"_a = out_channels, "out_mapping"_a = out_mapping, "in_mapping"_a = in_mapping,
        "dst_kernel_size"_a = kernel_size, "init_w_const"_a = init_w_const);
    nb::object items[2];
    unpack_exactly(pair, items, 2);
    return {items[0], items[1]};
}

// The skip form of a block from its matched convolutions, in data-flow order, and last batch norm.
inline nb::object skip_form(nb::handle root_module, nb::handle pattern_mapping, std::initializer_list<const char *> convs,
                            const char *last_bn) {
    nb::list modules;
    for (const char *key : convs) modules.append(module_of(root_module, pattern_mapping, key));
    nb::object bn = module_of(root_module, pattern_mapping, last_bn);
    return create_skip_module("convs"_a = nb::tuple(modules), "last_bn"_a = bn);
}

// `pattern` of every block pattern: the class's match pattern, read through the instance.
inline nb::object pattern(nb::handle self) { return self.attr("_MATCH_PATTERN"); }

inline const char *PRUNED_SIG =
    "(root_module: fx.GraphModule, pattern_mapping: Dict[str, fx.Node], descriptor: TransformationParameters) "
    "-> nn.Module";
inline const char *SKIP_SIG = "(root_module: fx.GraphModule, pattern_mapping: Dict[str, fx.Node]) -> nn.Module";

// nn.Sequential of `children`, in order.
inline nb::object sequential(std::initializer_list<nb::handle> children) {
    nb::list args;
    for (nb::handle child : children) args.append(child);
    return call_positional(nn().attr("Sequential"), args);
}

}  // namespace kivo::block_layers
