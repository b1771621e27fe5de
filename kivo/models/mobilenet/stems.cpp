// The first layers of a MobileNet-style network (a convolution block and one inverted bottleneck),
// reporting their multiply-accumulates so a search space counts them in its constant latency.
#include "kivo/class_builder.hpp"
#include "kivo/numbers.hpp"
#include "kivo/unpack.hpp"

namespace {

// The module init at the bottom fills these before a method can run. An nb::handle owns no
// reference, so each value is either passed through kivo::keep or, for the class, released by its
// owner.
nb::handle MobileNetBaseStem, make_divisible, conv_mac_count, mib_mac_count, input_hw, same_padding;

nb::object stem_init(nb::handle self, nb::handle activation, nb::handle in_channels, nb::handle strides,
                     nb::handle output_channels, nb::handle kernel_sizes, nb::handle width_multiplier,
                     nb::handle min_channels) {
    // The factor becomes a C++ double once; the channel products and the stored attribute both use
    // that value, so a given 1 is kept as 1.0.
    double width = kivo::to_double(width_multiplier);
    // torch refuses to attach a child module before Module.__init__ has run, so this must come
    // before the setattr of "stem".
    kivo::super_(MobileNetBaseStem, self).attr("__init__")();
    nb::object conv_stride, mib_stride, conv_kernel, mib_kernel;
    // In each pair the first value belongs to the convolution and the second to the bottleneck.
    kivo::unpack_pair(strides, conv_stride, mib_stride);
    kivo::unpack_pair(kernel_sizes, conv_kernel, mib_kernel);
    nb::list rounded;
    // The product is cut toward zero before the rounding helper sees it: 16 channels at width 0.35
    // give 5.6, so make_divisible gets 5 together with min_channels.
    for (nb::handle channels : kivo::as_list(output_channels))
        rounded.append(make_divisible(nb::int_(channels * nb::float_(width)), min_channels));
    nb::object conv_output, mib_output;
    kivo::unpack_pair(rounded, conv_output, mib_output);

    // Looked up on construction, not in the module init, so loading this module does not need
    // kivo.models to offer ConvBN yet.
    nb::handle ConvBN = kivo::import_cached("kivo.models").attr("ConvBN");
    nb::handle Mib = kivo::import_cached("kivo.models.operations").attr("SearchableMobileInvertedBottleneck");
    nb::object conv = ConvBN("in_channels"_a = in_channels, "out_channels"_a = conv_output,
                             "kernel_size"_a = conv_kernel, "stride"_a = conv_stride, "padding"_a = nb::none(),
                             "bn"_a = true, "activation"_a = activation);
    // With neither dw_channels nor expand_ratio the block has no expansion layer and its depthwise
    // stage runs at conv_output channels. The latency count passes no expand ratio for the same
    // reason, so the two must change together.
    nb::object mib = Mib("in_channels"_a = conv_output, "out_channels"_a = mib_output, "dw_channels"_a = nb::none(),
                         "kernel_size"_a = mib_kernel, "stride"_a = mib_stride, "padding"_a = nb::none(),
                         "activation"_a = activation);

    // stem_latency_mmac reads these attributes and not the layers built above. Changing one after
    // construction alters the reported count but leaves the network as it was.
    nb::setattr(self, "conv_stride", conv_stride);
    nb::setattr(self, "mib_stride", mib_stride);
    nb::setattr(self, "conv_kernel_size", conv_kernel);
    nb::setattr(self, "mib_kernel_size", mib_kernel);
    nb::setattr(self, "width_multiplier", nb::float_(width));
    nb::setattr(self, "in_channels", in_channels);
    nb::setattr(self, "min_channels", min_channels);
    nb::setattr(self, "conv_output", conv_output);
    nb::setattr(self, "mib_output", mib_output);
    // Sequential names its children by position, so parameters of the convolution are saved under
    // "stem.0" and those of the bottleneck under "stem.1"; swapping them breaks saved weights.
    nb::setattr(self, "stem", kivo::nn().attr("Sequential")(conv, mib));
    return nb::none();
}

nb::object stem_forward(nb::handle self, nb::handle x) { return self.attr("stem")(x); }

// Counted from the configuration, not the layers: "same" paddings and no expansion layer.
nb::object stem_latency_mmac(nb::handle self, nb::handle inputs) {
    nb::object conv_kernel = self.attr("conv_kernel_size"), mib_kernel = self.attr("mib_kernel_size");
    // The result is a pair: the count, then the spatial size the convolution leaves. By the usual
    // size rule a side of 224 with kernel 3, stride 2 and padding 1 leaves 223 / 2 + 1 = 112 in
    // whole numbers.
    nb::object first = conv_mac_count("spatial_size"_a = input_hw(inputs), "kernel_size"_a = conv_kernel,
                                      "stride"_a = self.attr("conv_stride"), "padding"_a = same_padding(conv_kernel),
                                      "in_channels"_a = self.attr("in_channels"),
                                      "out_channels"_a = self.attr("conv_output"), "calculate_in_millions"_a = true);
    nb::object total = kivo::seq_item(first, 0), size = kivo::seq_item(first, 1);
    // The bottleneck is counted at the size the convolution leaves, not at the input's; its result
    // is a plain number, with no size to unpack.
    nb::object bottleneck = mib_mac_count("spatial_size"_a = size, "kernel_size"_a = mib_kernel,
                                          "expand_ratio"_a = nb::none(), "stride"_a = self.attr("mib_stride"),
                                          "padding"_a = same_padding(mib_kernel),
                                          "in_channels"_a = self.attr("conv_output"),
                                          "out_channels"_a = self.attr("mib_output"), "calculate_in_millions"_a = true);
    // Both counts were asked for in millions, so they add without scaling.
    return total + bottleneck;
}

}  // namespace

NB_MODULE(stems, m) {
    m.doc() = "MobileNet-style stems that report their multiply-accumulate counts.";
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    make_divisible = kivo::keep(kivo::import_cached("kivo.models.cellforge").attr("make_divisible"));
    nb::handle flopmeter = kivo::import_cached("kivo.latency.flopmeter");
    conv_mac_count = kivo::keep(flopmeter.attr("conv_mac_count"));
    mib_mac_count = kivo::keep(flopmeter.attr("mib_mac_count"));
    input_hw = kivo::keep(kivo::import_cached("kivo.utils.common").attr("input_hw"));
    same_padding = kivo::keep(kivo::import_cached("kivo.models.operations.common_operations").attr("same_padding"));
    // These attributes only publish the helpers. The methods call through the C++ handles, so
    // rebinding a name on the module does not change what they run.
    m.attr("make_divisible") = make_divisible;
    m.attr("conv_mac_count") = conv_mac_count;
    m.attr("mib_mac_count") = mib_mac_count;
    nb::object mixin = kivo::import_cached("kivo.latency").attr("LatencyMixin");
    m.attr("LatencyMixin") = mixin;

    // release() gives up ownership without dropping the reference, which keeps the class alive for
    // the handle that stem_init passes to super_.
    MobileNetBaseStem =
        kivo::PyClass(m, "MobileNetBaseStem", {kivo::nn().attr("Module"), mixin})
            .method("__init__", stem_init,
                    "(*, activation: Optional[str] = 'relu6', in_channels: int = 3, strides: Tuple[int, int] = (2, 1), "
                    "output_channels: Tuple[int, int] = (32, 16), kernel_sizes: Tuple[int, int] = (3, 3), "
                    "width_multiplier: float = 1.0, min_channels: int = 8) -> None",
                    "Args:\n"
                    "    activation: Name of an activation registered in GLOBAL_ACTIVATION_FUNCTION_REGISTRY for\n"
                    "        both layers; None for no activation.\n"
                    "    in_channels: Channels of the input tensor.\n"
                    "    strides: Strides of the first convolution and of the bottleneck.\n"
                    "    output_channels: Output channels of both layers before width scaling and rounding.\n"
                    "    kernel_sizes: Kernel sizes of the first convolution and of the bottleneck.\n"
                    "    width_multiplier: Factor applied to both channel counts.\n"
                    "    min_channels: Divisor of the channel rounding, and the smallest channel count.")
            .method("latency_mmac", stem_latency_mmac, "(inputs: Tuple[torch.Tensor, ...]) -> float",
                    "Multiply-accumulates of one sample at the inputs' spatial size, in millions.")
            .method("forward", stem_forward, "(x: torch.Tensor) -> torch.Tensor")
            .finish()
            .release();
    // A functools.partial and not a class, so it can't serve in isinstance or as a base. A caller
    // may still pass other strides. With (1, 1) and kernel 3 a 32x32 input stays 32x32, where the
    // default (2, 1) would halve it to 16x16.
    m.attr("MobileNetCifarStem") =
        kivo::import_cached("functools").attr("partial")(MobileNetBaseStem, "strides"_a = nb::make_tuple(1, 1));
    kivo::set_all(m, {"MobileNetBaseStem", "MobileNetCifarStem"});
}
