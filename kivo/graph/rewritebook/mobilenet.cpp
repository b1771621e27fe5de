// Search variants of inverted-residual blocks: a narrower hidden width, another depthwise kernel
// size, weights taken from the matched layers.
#include "block_layers.hpp"

namespace {

using namespace kivo::block_layers;

// Rebuilds a matched expansion, depthwise and projection chain at another hidden width and
// registers the two transform classes that use it. A descriptor enters through
// `_create_pruned_module`, which turns its width multiplier into a channel count and a choice of
// channels; `main_branch` then makes three convolution and batch norm pairs that agree on that
// choice. The skip-connection class wraps the plain class's result and reaches it through the
// handle below, which module initialisation must fill before the second class is built.
nb::handle MobileNetBlock;

// One choice of hidden channels runs through the expansion's outputs, the depthwise stage and the
// projection's inputs; the depthwise weight's one input per group is copied whole.
nb::object main_branch(nb::handle root_module, nb::handle pattern_mapping, nb::handle ch_mappings,
                       nb::handle channel_configuration, nb::handle dst_kernel_size, nb::handle init_w_const) {
    nb::object conv_0 = module_of(root_module, pattern_mapping, "conv_0");
    nb::object conv_0_bn = module_of(root_module, pattern_mapping, "conv_0_bn");
    nb::object conv_0_a = activation_of(root_module, pattern_mapping, "conv_0_a");
    nb::object dws = module_of(root_module, pattern_mapping, "dws");
    nb::object dws_bn = module_of(root_module, pattern_mapping, "dws_bn");
    nb::object dws_a = activation_of(root_module, pattern_mapping, "dws_a");
    nb::object conv_1 = module_of(root_module, pattern_mapping, "conv_1");
    nb::object conv_1_bn = module_of(root_module, pattern_mapping, "conv_1_bn");
    // Both triples are ordered input, hidden, output. With widths (24, 72, 32) the expansion is 24
    // to 72, the depthwise stage 72 to 72 and the projection 72 to 32.
    nb::object widths[3], mappings[3];
    kivo::unpack_exactly(channel_configuration, widths, 3);
    kivo::unpack_exactly(ch_mappings, mappings, 3);
    nb::handle none(Py_None);
    // `conv_bn_pair` takes the widths as input, output but the mappings as output, input, so the
    // indices cross over here and in the projection below.
    auto [conv_0_variant, conv_0_bn_variant] =
        conv_bn_pair(conv_0, conv_0_bn, widths[0], widths[1], mappings[1], mappings[0], none, init_w_const);
    // A depthwise weight has shape (channels, 1, k, k): the hidden mapping can select along the
    // first dimension only, because its indices would run past the second. Of the three stages
    // this one alone gets the new kernel size.
    auto [dws_variant, dws_bn_variant] =
        conv_bn_pair(dws, dws_bn, widths[1], widths[1], mappings[1], none, dst_kernel_size, init_w_const);
    // The projection must read the same hidden channels, in the same order, that the depthwise
    // stage puts out, hence `mappings[1]` again, now on the input side.
    auto [conv_1_variant, conv_1_bn_variant] =
        conv_bn_pair(conv_1, conv_1_bn, widths[1], widths[2], mappings[2], mappings[1], none, init_w_const);
    return sequential({conv_0_variant, conv_0_bn_variant, conv_0_a, dws_variant, dws_bn_variant, dws_a,
                       conv_1_variant, conv_1_bn_variant});
}

nb::object skip_module(nb::handle root_module, nb::handle pattern_mapping) {
    return skip_form(root_module, pattern_mapping, {"conv_0", "dws", "conv_1"}, "conv_1_bn");
}

// The hidden width follows the depthwise batch norm; the block's input and output widths stay.
nb::object pruned_module(nb::handle root_module, nb::handle pattern_mapping, nb::handle descriptor) {
    nb::object conv_0 = module_of(root_module, pattern_mapping, "conv_0");
    nb::object dws_bn = module_of(root_module, pattern_mapping, "dws_bn");
    nb::object conv_1 = module_of(root_module, pattern_mapping, "conv_1");
    // The depthwise batch norm's `num_features` is the matched hidden width, so the multiplier
    // applies to the expanded width and not to the block's input.
    nb::object dws_channels = scale_channels_number(dws_bn.attr("num_features"), descriptor.attr("width_mult"));
    nb::object dws_mapping = get_mapping_from_bn(dws_bn, dws_channels);
    // The None mappings go with the matched input and output widths: a dimension taken whole needs
    // a width equal to the source's, and only the hidden entry has both a new width and a mapping.
    return main_branch(root_module, pattern_mapping, nb::make_tuple(nb::none(), dws_mapping, nb::none()),
                       nb::make_tuple(conv_0.attr("in_channels"), dws_channels, conv_1.attr("out_channels")),
                       descriptor.attr("kernel_size"), nb::float_(0.0));
}

nb::object sc_pruned_module(nb::handle root_module, nb::handle pattern_mapping, nb::handle descriptor) {
    // The call names the plain class, not the class it was made on; looked up on the
    // skip-connection class it would find this function again and recurse without end.
    nb::object variant = MobileNetBlock.attr("_create_pruned_module")(
        "root_module"_a = root_module, "pattern_mapping"_a = pattern_mapping, "descriptor"_a = descriptor);
    return SkipConnection("operation"_a = variant);
}

}  // namespace

NB_MODULE(mobilenet, m) {
    m.doc() = "Search variants of MobileNet inverted-residual blocks.";
    // Must come before the classes are built: their base is read back from `m`, and no other
    // statement here puts it there.
    bind_frame(m);
    nb::handle motifset = kivo::import_cached("kivo.graph.motifset");
    m.attr("MobileNetBlockMatchPattern") = motifset.attr("MobileNetBlockMatchPattern");
    m.attr("MobileNetBlockSCMatchPattern") = motifset.attr("MobileNetBlockSCMatchPattern");

    kivo::def(m, "_mobile_inverted_bottleneck_main_branch", main_branch,
              "(root_module: fx.GraphModule, pattern_mapping: Dict[str, fx.Node], "
              "ch_mappings: Tuple[Optional[TDimensionMapping], Optional[TDimensionMapping], Optional[TDimensionMapping]], "
              "channel_configuration: Tuple[int, int, int], dst_kernel_size: Optional[int] = None, "
              "init_w_const: Optional[float] = 0.0) -> nn.Module",
              "The main branch of an inverted-residual block variant: new expansion, depthwise and projection\n"
              "convolutions with their batch norms, at the widths (input, hidden, output) of\n"
              "`channel_configuration`, filled from the matched layers through `ch_mappings` (input, hidden,\n"
              "output; None takes a dimension whole), `dst_kernel_size` on the depthwise convolution; the two\n"
              "matched activations between them. Eight children, in data-flow order.");

    // `release()` gives up the owning reference without dropping it, so the class stays alive for
    // the bare handle, which counts no references itself.
    MobileNetBlock =
        kivo::PyClass(m, "MobileNetBlockTransformPattern", {m.attr("PrunedSubgraphTransformPattern")})
            .doc("Replaces MobileNetBlock by pruned search variants or single pruned module.")
            .attr("_MATCH_PATTERN", motifset.attr("MobileNetBlockMatchPattern")())
            .typed_property("pattern", pattern, "() -> SubgraphMatchPattern",
                            "The match pattern of the class, shared by every instance.")
            .staticmethod("_create_skip_module", skip_module, SKIP_SIG,
                          "The block's skip form, from the three matched convolutions and the last batch norm.")
            .staticmethod("_create_pruned_module", pruned_module, PRUNED_SIG,
                          "The block for one descriptor: the hidden width scaled by its width multiplier (channels\n"
                          "of largest running variance of the depthwise batch norm kept), its kernel size on the\n"
                          "depthwise convolution.")
            .finish()
            .release();
    // Skip form and `pattern` property are inherited; just the match pattern and the pruned
    // variant differ.
    kivo::PyClass(m, "MobileNetBlockSCTransformPattern", {MobileNetBlock})
        .doc("Replaces MobileNetBlock with skip connection by pruned search variants or single pruned module.")
        .attr("_MATCH_PATTERN", motifset.attr("MobileNetBlockSCMatchPattern")())
        .staticmethod("_create_pruned_module", sc_pruned_module, PRUNED_SIG,
                      "The plain block's variant in a SkipConnection.")
        .finish();
}
