// Search variants of ResNet basic blocks and bottlenecks: narrower inner widths, another kernel
// size, weights taken from the matched layers.
#include "block_layers.hpp"

namespace {

using namespace kivo::block_layers;

// Rebuilds matched basic blocks and bottlenecks with narrower inner layers and registers six
// transform classes, a plain one and two with skip connections for each kind of block. A plain
// class's `_create_pruned_module` scales widths from the matched batch norms, picks the channels
// to keep and passes both to a main-branch builder; the bottleneck builder extends the basic one.
// The skip classes derive from the plain ones and wrap their result, with copied downsample layers
// where the match has them. The handles below are set during module initialisation, and the plain
// classes must exist before those derived from them.
nb::handle ResNetBlock, ResNetBottleneck, deepcopy;

// With a mapping of the second convolution's outputs (the bottleneck use) the second convolution
// narrows and takes the new kernel size; without one the first does and the block's output width stays.
nb::object resnet_block_main_branch(nb::handle root_module, nb::handle pattern_mapping, nb::handle ch_mapping_0_1,
                                    nb::handle dst_channels_0_1, nb::handle ch_mapping_1_2,
                                    nb::handle dst_channels_1_2, nb::handle dst_kernel_size,
                                    nb::handle init_w_const) {
    nb::object conv_0 = module_of(root_module, pattern_mapping, "conv_0");
    nb::object conv_0_bn = module_of(root_module, pattern_mapping, "conv_0_bn");
    nb::object conv_0_a = activation_of(root_module, pattern_mapping, "conv_0_a");
    nb::object conv_1 = module_of(root_module, pattern_mapping, "conv_1");
    nb::object conv_1_bn = module_of(root_module, pattern_mapping, "conv_1_bn");
    // The mapping alone selects the mode, and `dst_channels_1_2` is ignored without it. For a
    // matched 64 to 64 to 64 block with `dst_channels_0_1` 32 and no second mapping, the result is
    // 64 to 32 to 64. For matched layers 256 to 64 to 64 with 32 and 16 and a second mapping, it
    // is 256 to 32 to 16.
    bool narrow_out = !ch_mapping_1_2.is_none();
    nb::handle none(Py_None);
    // Exactly one of the two convolutions receives `dst_kernel_size`; the other gets None.
    nb::handle first_kernel = narrow_out ? none : dst_kernel_size;
    nb::handle second_kernel = narrow_out ? dst_kernel_size : none;
    // The block's input comes from layers outside the match, so the input width is the matched one
    // and its mapping is None.
    auto [conv_0_variant, conv_0_bn_variant] =
        conv_bn_pair(conv_0, conv_0_bn, conv_0.attr("in_channels"), dst_channels_0_1, ch_mapping_0_1, nb::none(),
                     first_kernel, init_w_const);
    // Both arms are made `nb::object` because a conditional expression needs one common type, and
    // an attribute access yields a lazy accessor instead. A caller that passes the second mapping
    // must pass this width with it.
    nb::object out_channels = narrow_out ? nb::borrow(dst_channels_1_2) : nb::object(conv_1.attr("out_channels"));
    // `ch_mapping_0_1` returns here on the input side, so the second convolution's weights line up
    // with the channels kept in the first. A different selection would still have fitting shapes
    // but would pair weights with the wrong features.
    auto [conv_1_variant, conv_1_bn_variant] = conv_bn_pair(conv_1, conv_1_bn, dst_channels_0_1, out_channels,
                                                            ch_mapping_1_2, ch_mapping_0_1, second_kernel, init_w_const);
    // The sequence ends on a batch norm, which leaves the activation that follows to the caller:
    // the bottleneck builder appends `conv_1_a` itself.
    return sequential({conv_0_variant, conv_0_bn_variant, conv_0_a, conv_1_variant, conv_1_bn_variant});
}

nb::object resnet_bottleneck_main_branch(nb::handle root_module, nb::handle pattern_mapping, nb::handle ch_mapping_0_1,
                                         nb::handle dst_channels_0_1, nb::handle ch_mapping_1_2,
                                         nb::handle dst_channels_1_2, nb::handle dst_kernel_size,
                                         nb::handle init_w_const) {
    // Passing `ch_mapping_1_2` on is what switches the shared builder to its bottleneck mode. The
    // result becomes the first child as a nested sequence; its layers are not spread into the
    // outer one, which matters to code that addresses children by index.
    nb::object result = resnet_block_main_branch(root_module, pattern_mapping, ch_mapping_0_1, dst_channels_0_1,
                                                 ch_mapping_1_2, dst_channels_1_2, dst_kernel_size, init_w_const);
    nb::object conv_1_a = activation_of(root_module, pattern_mapping, "conv_1_a");
    nb::object conv_2 = module_of(root_module, pattern_mapping, "conv_2");
    nb::object conv_2_bn = module_of(root_module, pattern_mapping, "conv_2_bn");
    // The last convolution is narrowed on the input side only. With a matched 64 to 256 layer and
    // `dst_channels_1_2` 32 it becomes 32 to 256, so whatever reads the block sees the width it
    // saw before.
    auto [conv_2_variant, conv_2_bn_variant] = conv_bn_pair(conv_2, conv_2_bn, dst_channels_1_2,
                                                            conv_2.attr("out_channels"), nb::none(), ch_mapping_1_2,
                                                            nb::none(), init_w_const);
    // On a dict this tests the keys and returns 1, 0 or -1, the last with a Python error set. The
    // test comes before the lookup because a match without a final activation is a valid one and
    // must not end in a missing-key error.
    int has_activation = PySequence_Contains(pattern_mapping.ptr(), nb::str("conv_2_a").ptr());
    if (has_activation < 0) kivo::raise_current();
    // Four children without the last activation, five with it.
    if (!has_activation) return sequential({result, conv_1_a, conv_2_variant, conv_2_bn_variant});
    nb::object conv_2_a = activation_of(root_module, pattern_mapping, "conv_2_a");
    return sequential({result, conv_1_a, conv_2_variant, conv_2_bn_variant, conv_2_a});
}

// Each variant owns its copy: training one variant's downsample layers changes no other.
nb::object downsample_branch(nb::handle root_module, nb::handle pattern_mapping) {
    // The copies keep their matched widths. They still fit beside any plain variant, since neither
    // kind of variant changes the block's input or output width.
    nb::object conv = deepcopy(module_of(root_module, pattern_mapping, "downsample"));
    nb::object bn = deepcopy(module_of(root_module, pattern_mapping, "downsample_bn"));
    return sequential({conv, bn});
}

nb::object block_pruned(nb::handle root_module, nb::handle pattern_mapping, nb::handle descriptor) {
    // The first batch norm has one entry per output channel of the first convolution, which is the
    // single inner width of a basic block.
    nb::object bn = module_of(root_module, pattern_mapping, "conv_0_bn");
    nb::object dst_channels = scale_channels_number(bn.attr("num_features"), descriptor.attr("width_mult"));
    // The mapping must be made for the same channel count that is passed on as the width, as both
    // describe one dimension of the new layers.
    nb::object ch_mapping = get_mapping_from_bn(bn, dst_channels);
    // The two None values select the mode in which the first convolution narrows and takes the
    // kernel size.
    return resnet_block_main_branch(root_module, pattern_mapping, ch_mapping, dst_channels, nb::none(), nb::none(),
                                    descriptor.attr("kernel_size"), nb::float_(0.0));
}

// The list names the convolutions in data-flow order; the batch norm is the one that closes the
// block.
nb::object block_skip(nb::handle root_module, nb::handle pattern_mapping) {
    return skip_form(root_module, pattern_mapping, {"conv_0", "conv_1"}, "conv_1_bn");
}

nb::object bottleneck_pruned(nb::handle root_module, nb::handle pattern_mapping, nb::handle descriptor) {
    nb::object conv_0_bn = module_of(root_module, pattern_mapping, "conv_0_bn");
    nb::object conv_1_bn = module_of(root_module, pattern_mapping, "conv_1_bn");
    nb::object width_mult = descriptor.attr("width_mult");
    // Each inner width is scaled from its own batch norm, so a bottleneck whose two inner widths
    // differ keeps them apart, though one multiplier serves both.
    nb::object dst_channels_0_1 = scale_channels_number(conv_0_bn.attr("num_features"), width_mult);
    nb::object dst_channels_1_2 = scale_channels_number(conv_1_bn.attr("num_features"), width_mult);
    // The channel choices are independent too: the channels kept after the first convolution need
    // not have the same indices as those kept after the second. The middle convolution joins them,
    // with the first mapping on its inputs and the second on its outputs.
    nb::object ch_mapping_0_1 = get_mapping_from_bn(conv_0_bn, dst_channels_0_1);
    nb::object ch_mapping_1_2 = get_mapping_from_bn(conv_1_bn, dst_channels_1_2);
    return resnet_bottleneck_main_branch(root_module, pattern_mapping, ch_mapping_0_1, dst_channels_0_1,
                                         ch_mapping_1_2, dst_channels_1_2, descriptor.attr("kernel_size"),
                                         nb::float_(0.0));
}

// As for the basic block, but with a third convolution, so the closing batch norm is `conv_2_bn`.
nb::object bottleneck_skip(nb::handle root_module, nb::handle pattern_mapping) {
    return skip_form(root_module, pattern_mapping, {"conv_0", "conv_1", "conv_2"}, "conv_2_bn");
}

// The main branch of the plain class's hook, reached through the class so that it stays the
// plain one whatever class the call came from.
nb::object plain_variant(nb::handle plain, nb::handle root_module, nb::handle pattern_mapping, nb::handle descriptor) {
    // The arguments go by name and must match the parameter names in `PRUNED_SIG`.
    return plain.attr("_create_pruned_module")("root_module"_a = root_module, "pattern_mapping"_a = pattern_mapping,
                                               "descriptor"_a = descriptor);
}

// The template parameter is the handle's address, a compile-time constant, and the class behind it
// is read at each call. That gives a plain function pointer, which `skip_class` requires and a
// capturing lambda could not provide, and lets the function be named before the class exists.
template <nb::handle *Plain>
nb::object sc_pruned(nb::handle root_module, nb::handle pattern_mapping, nb::handle descriptor) {
    return SkipConnection("operation"_a = plain_variant(*Plain, root_module, pattern_mapping, descriptor));
}

// Same scheme as `sc_pruned`, with the matched downsample layers as a second argument; the match
// must therefore have the keys `downsample` and `downsample_bn`.
template <nb::handle *Plain>
nb::object downsample_sc_pruned(nb::handle root_module, nb::handle pattern_mapping, nb::handle descriptor) {
    nb::object main_branch = plain_variant(*Plain, root_module, pattern_mapping, descriptor);
    nb::object downsample = downsample_branch(root_module, pattern_mapping);
    return SkipConnection("operation"_a = main_branch, "downsample"_a = downsample);
}

// The second mapping defaults to None here, so a short call from Python gets the basic-block mode.
const char *MAIN_SIG =
    "(root_module: fx.GraphModule, pattern_mapping: Dict[str, fx.Node], ch_mapping_0_1: TDimensionMapping, "
    "dst_channels_0_1: int, ch_mapping_1_2: Optional[TDimensionMapping] = None, "
    "dst_channels_1_2: Optional[int] = None, dst_kernel_size: Optional[int] = None, "
    "init_w_const: Optional[float] = 0.0) -> nn.Module";
// Here the second mapping and its width have no default, since the third convolution needs both.
const char *BOTTLENECK_SIG =
    "(root_module: fx.GraphModule, pattern_mapping: Dict[str, fx.Node], ch_mapping_0_1: TDimensionMapping, "
    "dst_channels_0_1: int, ch_mapping_1_2: TDimensionMapping, dst_channels_1_2: int, "
    "dst_kernel_size: Optional[int] = None, init_w_const: Optional[float] = 0.0) -> nn.Module";

// Builds the two classes that stand directly on the pruned base, one for each kind of block. The
// returned handle owns nothing, but the reference behind it was released and not dropped, so it
// can serve as a base class and a call target for as long as the module is used.
nb::handle plain_class(nb::module_ &m, nb::handle base, const char *name, nb::handle match_pattern, const char *doc,
                       nb::object (*pruned)(nb::handle, nb::handle, nb::handle),
                       nb::object (*skip)(nb::handle, nb::handle), const char *pruned_doc, const char *skip_doc) {
    return kivo::PyClass(m, name, {base})
        .doc(doc)
        .attr("_MATCH_PATTERN", match_pattern)
        .typed_property("pattern", pattern, "() -> SubgraphMatchPattern", "The match pattern, shared by every instance.")
        .staticmethod("_create_skip_module", skip, SKIP_SIG, skip_doc)
        .staticmethod("_create_pruned_module", pruned, PRUNED_SIG, pruned_doc)
        .finish()
        .release();
}

// Derives from a finished plain class and overrides the match pattern and the pruned variant; the
// `pattern` property and the skip form come from `plain`. No handle is kept because no code here
// calls these classes.
void skip_class(nb::module_ &m, nb::handle plain, const char *name, nb::handle match_pattern, const char *doc,
                nb::object (*pruned)(nb::handle, nb::handle, nb::handle), const char *pruned_doc) {
    kivo::PyClass(m, name, {plain})
        .doc(doc)
        .attr("_MATCH_PATTERN", match_pattern)
        .staticmethod("_create_pruned_module", pruned, PRUNED_SIG, pruned_doc)
        .finish();
}

}  // namespace

NB_MODULE(resnet, m) {
    m.doc() = "Search variants of ResNet basic blocks and bottlenecks.";
    bind_frame(m);
    nb::handle motifset = kivo::import_cached("kivo.graph.motifset");
    // `downsample_branch` calls through this handle, so it has to be set before a variant with a
    // downsample branch can be made.
    deepcopy = kivo::keep(kivo::import_cached("copy").attr("deepcopy"));
    m.attr("deepcopy") = deepcopy;
    const char *patterns[] = {"ResNetBlockMatchPattern", "ResNetBlockSCMatchPattern",
                              "ResNetBlockDownsampleSCMatchPattern", "ResNetBottleneckMatchPattern",
                              "ResNetBottleneckSCMatchPattern", "ResNetBottleneckDownsampleSCMatchPattern"};
    for (const char *name : patterns) m.attr(name) = motifset.attr(name);
    // Calls the pattern class, so each transform class gets a match pattern object built once at
    // import, not one per instance.
    auto made = [&](const char *name) { return motifset.attr(name)(); };

    kivo::def(m, "_create_resnet_block_main_branch", resnet_block_main_branch, MAIN_SIG,
              "Creates main branch (without skip connection or downsample) of ResNetBlock.\n\n"
              "New convolutions and batch norms with the weights of the matched ones: the first convolution's\n"
              "outputs narrowed to `dst_channels_0_1` through `ch_mapping_0_1`; with `ch_mapping_1_2` the\n"
              "second's outputs narrowed too and `dst_kernel_size` on the second convolution, else on the first.");
    kivo::def(m, "_resnet_bottleneck_main_branch", resnet_bottleneck_main_branch, BOTTLENECK_SIG,
              "Creates main branch of ResNetBottleneck: the narrowed first two convolutions as one sequence,\n"
              "the middle activation, the last convolution and batch norm at the block's output width, and the\n"
              "last activation when the match has one.");
    kivo::def(m, "_create_downsample_branch", downsample_branch, SKIP_SIG,
              "Deep copies of the matched downsample convolution and batch norm, in a sequence.");

    // `bind_frame` has to run earlier, because the base class is read from the module itself.
    nb::handle pruned_base = m.attr("PrunedSubgraphTransformPattern");
    // The assignment must precede the two `skip_class` calls after it, which pass `ResNetBlock` by
    // value as their base.
    ResNetBlock = plain_class(
        m, pruned_base, "ResNetBlockTransformPattern", made("ResNetBlockMatchPattern"),
        "Replaces ResNetBlock by pruned search variants or single pruned module.", block_pruned, block_skip,
        "The main branch for one descriptor: the inner width scaled by its width multiplier (channels of\n"
        "largest running variance kept), its kernel size on the first convolution.",
        "The block's skip form, from the two matched convolutions and the last batch norm.");
    skip_class(m, ResNetBlock, "ResNetBlockSCTransformPattern", made("ResNetBlockSCMatchPattern"),
               "Replaces ResNetBlock with skip connection by pruned search variants or single pruned module.",
               sc_pruned<&ResNetBlock>, "The plain block's variant in a SkipConnection.");
    skip_class(m, ResNetBlock, "ResNetBlockDownsampleSCTransformPattern", made("ResNetBlockDownsampleSCMatchPattern"),
               "Replaces ResNetBlock with downsample branch by pruned search variants or single pruned module.",
               downsample_sc_pruned<&ResNetBlock>,
               "The plain block's variant in a SkipConnection with its own copy of the downsample branch.");
    // The same order holds for the bottleneck family: the plain class first, then the two that
    // derive from it.
    ResNetBottleneck = plain_class(
        m, pruned_base, "ResNetBottleneckTransformPattern", made("ResNetBottleneckMatchPattern"),
        "Replaces ResNetBottleneck by pruned search variants or single pruned module.", bottleneck_pruned,
        bottleneck_skip,
        "The bottleneck for one descriptor: both inner widths scaled by its width multiplier (channels of\n"
        "largest running variance kept), its kernel size on the middle convolution.",
        "The bottleneck's skip form, from the three matched convolutions and the last batch norm.");
    skip_class(m, ResNetBottleneck, "ResNetBottleneckSCTransformPattern", made("ResNetBottleneckSCMatchPattern"),
               "Replaces ResNetBottleneck with skip connection by pruned search variants or single pruned module.",
               sc_pruned<&ResNetBottleneck>, "The plain bottleneck's variant in a SkipConnection.");
    skip_class(m, ResNetBottleneck, "ResNetBottleneckDownsampleSCTransformPattern",
               made("ResNetBottleneckDownsampleSCMatchPattern"),
               "Replaces ResNetBottleneck with downsample branch by pruned search variants or single pruned module.",
               downsample_sc_pruned<&ResNetBottleneck>,
               "The plain bottleneck's variant in a SkipConnection with its own copy of the downsample branch.");
}
