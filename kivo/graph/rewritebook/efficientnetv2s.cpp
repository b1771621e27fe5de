// Search variants of EfficientNetV2-S inverted-residual blocks with squeeze-and-excitation: the
// inverted-residual variant of the block with a squeeze-and-excitation part rebuilt for its width.
#include "block_layers.hpp"
#include "kivo/numbers.hpp"

#include <algorithm>

namespace {

using namespace kivo::block_layers;

// These are filled by the module init below. The two class handles let the static methods, which
// get no self, call a method of another pattern class.
nb::handle SE, MobileNetBlock, EfficientNetV2SBlock, conv2d_like;

nb::object se_init(nb::handle self, nb::handle conv_reduce, nb::handle a, nb::handle conv_expand, nb::handle gate) {
    // nn.Module has to be initialised before the attributes are set, because it refuses to take
    // child modules earlier. Each module set afterwards is registered as a child under its
    // attribute name, and those names become part of the state dict keys.
    kivo::super_(SE, self).attr("__init__")();
    nb::setattr(self, "_conv_reduce", conv_reduce);
    nb::setattr(self, "_a", a);
    nb::setattr(self, "_conv_expand", conv_expand);
    nb::setattr(self, "_gate", gate);
    return nb::none();
}

nb::object se_forward(nb::handle self, nb::handle x) {
    // Dimensions 2 and 3 are height and width, and keepdim leaves them at size 1. An input of 8 x
    // 96 x 14 x 14 becomes 8 x 96 x 1 x 1, which the convolutions accept and which broadcasts over
    // the input in the final product. Without keepdim the shapes would not line up.
    nb::object squeezed = x.attr("mean")(nb::make_tuple(2, 3), "keepdim"_a = true);
    nb::object excited = self.attr("_conv_expand")(self.attr("_a")(self.attr("_conv_reduce")(squeezed)));
    return x * self.attr("_gate")(excited);
}

// A convolution like `src_conv` with other widths and every weight 0.0.
nb::object zero_conv_like(nb::handle src_conv, long in_channels, long out_channels) {
    return conv2d_like("src_conv"_a = src_conv, "dst_in_channels"_a = in_channels, "dst_out_channels"_a = out_channels,
                       "init_w_const"_a = 0.0);
}

// The matched activation and gate go in as modules that compute them (the very objects when
// they are modules), so a gate written as a function keeps its function.
nb::object pruned_module(nb::handle root_module, nb::handle pattern_mapping, nb::handle descriptor) {
    nb::object variant = MobileNetBlock.attr("_create_pruned_module")(root_module, pattern_mapping, descriptor);
    nb::object layers[8];
    // The positions used below rest on the variant having exactly eight children, so a change in
    // the number of layers in the inverted-residual variant has to be matched here.
    kivo::unpack_exactly(variant, layers, 8);
    nb::object conv_reduce = module_of(root_module, pattern_mapping, "se_conv_reduce");
    nb::object se_a = activation_of(root_module, pattern_mapping, "se_a");
    nb::object conv_expand = module_of(root_module, pattern_mapping, "se_conv_expand");
    nb::object gate = activation_of(root_module, pattern_mapping, "se_gate");
    // The ratio comes from the matched reducing convolution alone; the widths of the matched
    // expanding one are not used. Both are taken as doubles, since an integer division would give
    // 0.
    double reduction_ratio =
        kivo::to_double(conv_reduce.attr("out_channels")) / kivo::to_double(conv_reduce.attr("in_channels"));
    // The new part acts on what the depthwise stage puts out, so its width is read from the layer
    // already built and not computed again from the descriptor.
    long hidden = nb::cast<long>(layers[3].attr("out_channels"));
    // Python's round takes halves to the even number. With 256 channels reduced to 64 the ratio is
    // 0.25: a hidden width of 128 gives 32, a width of 10 gives 2.5 and so 2, and a width of 2
    // gives 0.5 and so 0, which the next line raises to 1.
    nb::object rounded = kivo::builtins().attr("round")(nb::float_(static_cast<double>(hidden) * reduction_ratio));
    long rd_channels = std::max(1L, nb::cast<long>(rounded));  // a reduction to no channel cannot be built
    // The first convolution goes from hidden to rd_channels and the second back to hidden, so the
    // gate yields one factor for each channel of the input it scales.
    nb::object se_block = SE(zero_conv_like(conv_reduce, hidden, rd_channels), se_a,
                             zero_conv_like(conv_expand, rd_channels, hidden), gate);
    // The layers are reused in a new flat container, not nested in the old one. The new part takes
    // index 6, and the last two layers move from 6 and 7 to 7 and 8.
    return sequential({layers[0], layers[1], layers[2], layers[3], layers[4], layers[5], se_block, layers[6], layers[7]});
}

nb::object sc_pruned_module(nb::handle root_module, nb::handle pattern_mapping, nb::handle descriptor) {
    // The arguments go by keyword, so these names have to agree with the parameters in PRUNED_SIG.
    nb::object variant = EfficientNetV2SBlock.attr("_create_pruned_module")(
        "root_module"_a = root_module, "pattern_mapping"_a = pattern_mapping, "descriptor"_a = descriptor);
    return SkipConnection(variant);
}

}  // namespace

NB_MODULE(efficientnetv2s, m) {
    m.doc() = "Search variants of EfficientNetV2-S blocks with squeeze-and-excitation.";
    // This fills the handles of the shared header and has to come first, as the lines below and
    // the static methods read them.
    load();
    m.attr("torch") = kivo::torch();  // for the annotations
    m.attr("fx") = kivo::fx();
    m.attr("nn") = kivo::nn();
    m.attr("Dict") = kivo::typing().attr("Dict");
    m.attr("TransformationParameters") = kivo::import_cached("kivo.graph.reshapeknobs").attr("TransformationParameters");
    m.attr("SubgraphMatchPattern") = kivo::import_cached("kivo.graph.motifset").attr("SubgraphMatchPattern");
    m.attr("graph_node_as_activation") = graph_node_as_activation;
    m.attr("graph_node_module") = graph_node_module;
    m.attr("SkipConnection") = SkipConnection;
    nb::handle motifset = kivo::import_cached("kivo.graph.motifset");
    m.attr("EfficientNetV2SInvertedResidualMatchPattern") = motifset.attr("EfficientNetV2SInvertedResidualMatchPattern");
    m.attr("EfficientNetV2SInvertedResidualSCMatchPattern") =
        motifset.attr("EfficientNetV2SInvertedResidualSCMatchPattern");
    conv2d_like = kivo::keep(kivo::import_cached("kivo.utils.weights_manipulation.blockcloner").attr("conv2d_like"));
    // The module attribute is only a second name for the object. The code above reads its own
    // handle, so rebinding the attribute from Python does not change what it calls.
    m.attr("conv2d_like") = conv2d_like;
    MobileNetBlock = kivo::keep(kivo::import_cached("kivo.graph.rewritebook.mobilenet").attr("MobileNetBlockTransformPattern"));
    m.attr("MobileNetBlockTransformPattern") = MobileNetBlock;

    SE = kivo::PyClass(m, "SE", {kivo::nn().attr("Module")})
             .doc("Helper class for implementing mul and mean operations in the SE block.")
             .method("__init__", se_init, "(conv_reduce: nn.Module, a: nn.Module, conv_expand: nn.Module, gate: nn.Module) -> None")
             .method("forward", se_forward, "(x: torch.Tensor) -> torch.Tensor",
                     "`x` scaled per sample and channel by the gate of the excitation of its spatial mean.")
             .finish()
             .release();

    // Only the match pattern and the pruned form are set here; all else, including the form for a
    // width of 0.0, is left to the base class.
    EfficientNetV2SBlock =
        kivo::PyClass(m, "EfficientNetV2SInvertedResidualTransformPattern", {MobileNetBlock})
            .doc("Transform pattern for EfficientNet-V2 Small model block\n\n"
                 "This pattern prune DWS in EfficientNetV2s block, according this need to change number of layers in SE block.\n"
                 "Autogenerated convolutions in SE blocks are initialized with zeros.")
            .attr("_MATCH_PATTERN", motifset.attr("EfficientNetV2SInvertedResidualMatchPattern")())
            .staticmethod("_create_pruned_module", pruned_module, PRUNED_SIG,
                          "The inverted-residual variant for one descriptor with a new SE after the depthwise\n"
                          "activation: its convolutions rebuilt for the variant's hidden width at the matched\n"
                          "reduction ratio (at least one channel), weights 0.0; the matched activation and gate.")
            .finish()
            .release();
    // Defined last because it needs the finished class above as its base. Its own _MATCH_PATTERN
    // hides the inherited one, so the two classes search for different blocks.
    kivo::PyClass(m, "EfficientNetV2SInvertedResidualSCTransformPattern", {EfficientNetV2SBlock})
        .doc("Transform pattern for EfficientNet-V2 Small model block with skip connection.\n\n"
             "See Also\n"
             "--------\n"
             "EfficientNetV2SInvertedResidualTransformPattern")
        .attr("_MATCH_PATTERN", motifset.attr("EfficientNetV2SInvertedResidualSCMatchPattern")())
        .staticmethod("_create_pruned_module", sc_pruned_module, PRUNED_SIG,
                      "The plain block's variant in a SkipConnection.")
        .finish();
}
