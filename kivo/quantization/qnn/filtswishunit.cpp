// Quantized convolution, batch norm and SiLU: SiLU is written as x * sigmoid(x) so that both
// factors pass through an activation fake quantizer.
#include "kivo/class_builder.hpp"

namespace {

// These handles stay null until the module body at the end fills them in, and unit_init reads them
// at call time. They are plain handles, so nothing in this code gives their references back while
// the process runs.
nb::handle QuantizedConv2dNormSiLU, QuantizedConvNd, MOCKSTEPMINT;

nb::object unit_init(nb::handle self, nb::handle float_conv, nb::handle float_batch_norm,
                     nb::handle weight_quantization_type, nb::handle act_quantization_type) {
    // Module.__init__ has to come first: torch refuses to assign submodules to a module whose
    // tables do not exist yet.
    kivo::super_(QuantizedConv2dNormSiLU, self).attr("__init__")();
    // The convolution gets no activation of its own, because SiLU needs the normalized output
    // twice; unit_forward applies it instead.
    nb::setattr(self, "q_conv",
                QuantizedConvNd.attr("from_float")("float_conv"_a = float_conv, "float_batch_norm"_a = float_batch_norm,
                                                   "float_activation"_a = nb::none(),
                                                   "quantization_type"_a = weight_quantization_type));
    nb::setattr(self, "sigmoid", kivo::nn().attr("Sigmoid")());
    // Each factor has its own quantizer because their ranges differ: the sigmoid stays between 0
    // and 1, while the convolution output has no such bound.
    for (const char *name : {"fq_conv", "fq_sigmoid"})
        nb::setattr(self, name,
                    MOCKSTEPMINT.attr("create")("quantization_type"_a = act_quantization_type, "tensor_info"_a = nb::none()));
    return nb::none();
}

// The quantized convolution output is both the sigmoid's input and the left factor.
nb::object unit_forward(nb::handle self, nb::handle input_tensor) {
    nb::object conv_output = self.attr("fq_conv")(self.attr("q_conv")(input_tensor));
    // The sigmoid reads the fake-quantized convolution output, not the raw one, so both factors
    // derive from the same grid values. For a quantized output of 2.0 the sigmoid gives about
    // 0.881 and the product is about 1.762, before the sigmoid's own rounding.
    nb::object sigmoid_output = self.attr("fq_sigmoid")(self.attr("sigmoid")(conv_output));
    return conv_output * sigmoid_output;
}

}  // namespace

NB_MODULE(filtswishunit, m) {
    nb::object common = nb::module_::import_("kivo.quantization.utils.common");
    QuantizedConvNd = kivo::keep(nb::module_::import_("kivo.quantization.qnn.conv").attr("QuantizedConvNd"));
    MOCKSTEPMINT = kivo::keep(nb::module_::import_("kivo.quantization.qnn.mockstepmint").attr("MOCKSTEPMINT"));
    nb::object mocktier = nb::module_::import_("kivo.quantization.qnn.mocktier").attr("Mocktier");
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    m.attr("QuantizationType") = common.attr("QuantizationType");

    QuantizedConv2dNormSiLU =
        kivo::PyClass(m, "QuantizedConv2dNormSiLU", {kivo::nn().attr("Module"), mocktier})
            .doc("Quantized Conv2dNormSiLU.")
            .method("__init__", unit_init,
                    "(float_conv: nn.Conv2d, float_batch_norm: Optional[nn.BatchNorm2d], "
                    "weight_quantization_type: QuantizationType, act_quantization_type: QuantizationType) -> None")
            .method("forward", unit_forward, "(input_tensor: torch.Tensor) -> torch.Tensor")
            .finish()
            .release();
    kivo::set_all(m, {"QuantizedConv2dNormSiLU"});
}
