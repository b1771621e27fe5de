// Quantized squeeze-and-excitation blocks: every stage fake-quantized, or (for Pascal GPUs) only
// the gate output. The block input is quantized by the model that holds the block.
#include "kivo/class_builder.hpp"

namespace {

// The first two are set when the module init finishes the classes, and the constructors need them
// to find the parent initializer. The other two are imported objects kept for the process.
nb::handle QuantizedSEBlock, QuantizedSEBlockPascal, QuantizedConvNd, MOCKSTEPMINT;

// Because the tensor info is None, the activation type must not be channelwise: the registry's
// create raises ValueError for that combination. Each call gives a new quantizer, so the stages of
// a block do not share one.
nb::object act_quantizer(nb::handle act_quantization_type) {
    return MOCKSTEPMINT.attr("create")("quantization_type"_a = act_quantization_type, "tensor_info"_a = nb::none());
}

// No batch norm is passed, as the block takes none. The activation is handed to the quantized
// convolution and may be None.
nb::object quantized_conv(nb::handle float_conv, nb::handle activation, nb::handle weight_quantization_type) {
    return QuantizedConvNd.attr("from_float")("float_conv"_a = float_conv, "float_batch_norm"_a = nb::none(),
                                              "float_activation"_a = activation,
                                              "quantization_type"_a = weight_quantization_type);
}

// Here act does not become a child of the block. It goes into the quantized conv_reduce, so the
// forward pass has no separate act stage and fq_conv_reduce sees the result of that combined
// layer.
nb::object se_init(nb::handle self, nb::handle mean, nb::handle conv_reduce, nb::handle act, nb::handle conv_expand,
                   nb::handle gate, nb::handle act_quantization_type, nb::handle weight_quantization_type) {
    // nn.Module refuses child modules until its own initializer has run, so this call must come
    // first.
    kivo::super_(QuantizedSEBlock, self).attr("__init__")();
    nb::setattr(self, "mean", mean);
    nb::setattr(self, "fq_mean", act_quantizer(act_quantization_type));
    nb::setattr(self, "conv_reduce", quantized_conv(conv_reduce, act, weight_quantization_type));
    nb::setattr(self, "fq_conv_reduce", act_quantizer(act_quantization_type));
    // The expanding convolution gets no activation, since the gate that follows stays a child of
    // its own.
    nb::setattr(self, "conv_expand", quantized_conv(conv_expand, nb::none(), weight_quantization_type));
    nb::setattr(self, "fq_conv_expand", act_quantizer(act_quantization_type));
    nb::setattr(self, "gate", gate);
    nb::setattr(self, "fq_gate", act_quantizer(act_quantization_type));
    return nb::none();
}

// The unnamed last parameter takes the **kwargs of the signature and is ignored. A caller can
// therefore pass weight_quantization_type to either block class.
nb::object pascal_init(nb::handle self, nb::handle mean, nb::handle conv_reduce, nb::handle act,
                       nb::handle conv_expand, nb::handle gate, nb::handle act_quantization_type, nb::handle) {
    kivo::super_(QuantizedSEBlockPascal, self).attr("__init__")();
    nb::setattr(self, "mean", mean);
    // The convolutions are stored as given, without conversion, so act has to remain a separate
    // child and a separate stage.
    nb::setattr(self, "conv_reduce", conv_reduce);
    nb::setattr(self, "act", act);
    nb::setattr(self, "conv_expand", conv_expand);
    nb::setattr(self, "gate", gate);
    nb::setattr(self, "fq_gate", act_quantizer(act_quantization_type));
    return nb::none();
}

// Children are called in order; the product takes the block input as its left operand.
template <size_t N>
nb::object squeeze_excite(nb::handle self, nb::handle input_tensor, const char *const (&stages)[N]) {
    // The running value starts as the block input, while input_tensor itself is kept for the
    // product at the end.
    nb::object y = nb::borrow(input_tensor);
    // Children are looked up by name on each pass, so a child replaced after construction is used.
    // Calling the module rather than its forward also lets its hooks run.
    for (const char *stage : stages) y = self.attr(stage)(y);
    // The product leaves the block without a quantizer of its own. With an input of shape (2, 8,
    // 16, 16) and a gate output of (2, 8, 1, 1), broadcasting scales each channel by one factor.
    return input_tensor * y;
}

nb::object se_forward(nb::handle self, nb::handle input_tensor) {
    // These strings must match the attribute names set in se_init, and each quantizer must
    // directly follow the stage whose output it handles.
    static const char *const stages[] = {"mean",         "fq_mean",        "conv_reduce", "fq_conv_reduce",
                                         "conv_expand",  "fq_conv_expand", "gate",        "fq_gate"};
    return squeeze_excite(self, input_tensor, stages);
}

nb::object pascal_forward(nb::handle self, nb::handle input_tensor) {
    // Six stages instead of eight: act appears by itself, and fq_gate is the only quantizer.
    static const char *const stages[] = {"mean", "conv_reduce", "act", "conv_expand", "gate", "fq_gate"};
    return squeeze_excite(self, input_tensor, stages);
}

}  // namespace

NB_MODULE(se_block, m) {
    nb::object common = nb::module_::import_("kivo.quantization.utils.common");
    QuantizedConvNd = kivo::keep(nb::module_::import_("kivo.quantization.qnn.conv").attr("QuantizedConvNd"));
    // Importing this module also registers the symmetric and asymmetric builders, so the shared
    // registry is ready before a block can be constructed.
    MOCKSTEPMINT = kivo::keep(nb::module_::import_("kivo.quantization.qnn.mockstepmint").attr("MOCKSTEPMINT"));
    nb::object mocktier = nb::module_::import_("kivo.quantization.qnn.mocktier").attr("Mocktier");
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    m.attr("QuantizationType") = common.attr("QuantizationType");

    const char *forward_sig = "(input_tensor: torch.Tensor) -> torch.Tensor";
    const char *forward_doc = "Implementation of quantized Squeeze-and-Excitation block.";
    // The class derives from nn.Module and from the marker base, so an isinstance test for
    // quantized layers finds it. The release hands the reference to the global handle, which never
    // gives it up.
    QuantizedSEBlock =
        kivo::PyClass(m, "QuantizedSEBlock", {kivo::nn().attr("Module"), mocktier})
            .doc("Optimally for Turing+ GPU architecture quantized Squeeze-and-Excitation block.")
            .method("__init__", se_init,
                    "(mean: nn.Module, conv_reduce: nn.Conv2d, act: nn.Module, conv_expand: nn.Conv2d, "
                    "gate: nn.Module, act_quantization_type: QuantizationType, "
                    "weight_quantization_type: QuantizationType) -> None")
            .method("forward", se_forward, forward_sig, forward_doc)
            .finish()
            .release();
    QuantizedSEBlockPascal =
        kivo::PyClass(m, "QuantizedSEBlockPascal", {kivo::nn().attr("Module"), mocktier})
            .doc("Optimally for Pascal GPU architecture quantized Squeeze-and-Excitation block.\n\n"
                 "It is important to quantize only SE input and gate output, not all SE block. "
                 "The reason is that the mean-operation is too slow in int8 precision with NC 4HW4 data format.")
            .method("__init__", pascal_init,
                    "(mean: nn.Module, conv_reduce: nn.Conv2d, act: nn.Module, conv_expand: nn.Conv2d, "
                    "gate: nn.Module, act_quantization_type: QuantizationType, **kwargs) -> None")
            .method("forward", pascal_forward, forward_sig, forward_doc)
            .finish()
            .release();
    kivo::set_all(m, {"QuantizedSEBlock", "QuantizedSEBlockPascal"});
}
