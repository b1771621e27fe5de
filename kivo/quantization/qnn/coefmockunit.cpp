// The weight quantization module of quantized layers: optional trainable scale factors on the
// weight and bias, then the weight's fake quantizer. Under ONNX export the scaled values are
// written into parameters of their own, so the exported graph stores them instead of the product.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

namespace {

nb::handle Coefmockunit, MOCKSTEPMINT, TensorInfo;

const char *const WEIGHT_EXPORT = "_Coefmockunit__weight_onnx_export_parameter";
const char *const BIAS_EXPORT = "_Coefmockunit__bias_onnx_export_parameter";

nb::object new_parameter(nb::handle data, bool requires_grad) {
    return kivo::nn().attr("Parameter")("data"_a = data, "requires_grad"_a = requires_grad);
}

nb::object unit_init(nb::handle self, nb::handle weight, nb::handle bias, nb::handle quantization_type,
                     nb::handle quantization_axis) {
    kivo::super_(Coefmockunit, self).attr("__init__")();
    nb::object shape = kivo::as_tuple(weight.attr("shape"));
    nb::object info = TensorInfo("shape"_a = shape, "channel_axis"_a = quantization_axis);
    nb::setattr(self, "weight_mockstep",
                MOCKSTEPMINT.attr("create")("quantization_type"_a = quantization_type, "tensor_info"_a = info,
                                            "device"_a = weight.attr("device"), "dtype"_a = weight.attr("dtype")));
    nb::handle torch = kivo::torch();
    // Both flags are read before anything is frozen, so a failing read leaves the caller's tensors as they were.
    bool scale_weight = kivo::truthy(quantization_type.attr("use_weight_scale_factors"));
    bool scale_bias = !bias.is_none() && kivo::truthy(quantization_type.attr("use_bias_scale_factors"));
    nb::object weight_factor = scale_weight ? new_parameter(torch.attr("ones_like")(weight), true) : nb::none();
    nb::object bias_factor = scale_bias ? new_parameter(torch.attr("ones_like")(bias), true) : nb::none();
    nb::object weight_export = scale_weight ? new_parameter(weight.attr("data"), false) : nb::object();
    nb::object bias_export = scale_bias ? new_parameter(bias.attr("data"), false) : nb::object();
    nb::setattr(self, "weight_scale_factor", weight_factor);
    nb::setattr(self, "bias_scale_factor", bias_factor);
    if (weight_export.is_valid()) nb::setattr(self, WEIGHT_EXPORT, weight_export);
    if (bias_export.is_valid()) nb::setattr(self, BIAS_EXPORT, bias_export);
    // Freezing the bias can fail (a non-leaf tensor): the weight then gets its flag back.
    bool weight_required = kivo::truthy(weight.attr("requires_grad"));
    if (scale_weight) weight.attr("requires_grad_")(false);
    kivo::ScopeGuard restore([&] {
        if (scale_weight) weight.attr("requires_grad_")(weight_required);
    });
    if (scale_bias) bias.attr("requires_grad_")(false);
    restore.dismiss();
    return nb::none();
}

// value * clip(factor); under export the product lands in the export parameter, which is passed on.
nb::object scaled(nb::handle self, nb::handle value, nb::handle factor, const char *export_name) {
    nb::handle torch = kivo::torch();
    nb::object clipped =
        torch.attr("clip")(factor, self.attr("_MIN_SCALE_FACTOR"), self.attr("_MAX_SCALE_FACTOR"));
    nb::object product = value * clipped;
    if (!kivo::truthy(torch.attr("onnx").attr("is_in_onnx_export")())) return product;
    nb::object parameter = self.attr(export_name);
    nb::setattr(parameter, "data", product.attr("data"));
    return parameter;
}

nb::object unit_forward(nb::handle self, nb::handle weight, nb::handle bias) {
    nb::object w = nb::borrow(weight), b = nb::borrow(bias);
    nb::object weight_factor = self.attr("weight_scale_factor");
    if (!weight_factor.is_none()) w = scaled(self, w, weight_factor, WEIGHT_EXPORT);
    if (!b.is_none()) {
        nb::object bias_factor = self.attr("bias_scale_factor");
        if (!bias_factor.is_none()) b = scaled(self, b, bias_factor, BIAS_EXPORT);
    }
    return nb::make_tuple(self.attr("weight_mockstep")(w), b);
}

}  // namespace

NB_MODULE(coefmockunit, m) {
    nb::object common = nb::module_::import_("kivo.quantization.utils.common");
    nb::object mint = nb::module_::import_("kivo.quantization.qnn.mockstepmint");
    TensorInfo = kivo::keep(common.attr("TensorInfo"));
    MOCKSTEPMINT = kivo::keep(mint.attr("MOCKSTEPMINT"));
    m.attr("QuantizationType") = common.attr("QuantizationType");
    m.attr("torch") = kivo::torch();

    Coefmockunit =
        kivo::PyClass(m, "Coefmockunit", {kivo::nn().attr("Module")})
            .doc("Fake-quantizes a layer's weight, after optional trainable scale factors of the weight and the "
                 "bias (clipped to [_MIN_SCALE_FACTOR, _MAX_SCALE_FACTOR] at every use).")
            .attr("_MIN_SCALE_FACTOR", nb::float_(0.0))
            .attr("_MAX_SCALE_FACTOR", nb::float_(1.5))
            .method("__init__", unit_init,
                    "(weight: torch.Tensor, bias: Optional[torch.Tensor], quantization_type: QuantizationType, "
                    "quantization_axis: int) -> None")
            .method("forward", unit_forward,
                    "(weight: torch.Tensor, bias: Optional[torch.Tensor]) -> "
                    "Tuple[torch.Tensor, Optional[torch.Tensor]]")
            .finish()
            .release();
    kivo::set_all(m, {"Coefmockunit"});
}
