// The quantized linear layer: an inner float linear layer whose weight goes through a
// Coefmockunit (one range per output feature when channelwise) on every call.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

namespace {

// Both handles are null until the module body runs. linear_init needs QuantizedLinear for its
// super call and Coefmockunit to build the weight quantizer.
nb::handle QuantizedLinear, Coefmockunit;

nb::object linear_init(nb::handle self, nb::handle activation, nb::handle quantization_type, nb::handle linear_kwargs) {
    kivo::super_(QuantizedLinear, self).attr("__init__")();
    // The keyword arguments go to nn.Linear unchanged, so an unknown name or a missing in_features
    // is reported by torch itself.
    nb::object linear = kivo::call_unpacked(kivo::nn().attr("Linear"), nb::tuple(), linear_kwargs);
    nb::setattr(self, "linear_layer", linear);
    nb::setattr(self, "activation", activation);
    // Axis 0 of a linear weight, shaped (out_features, in_features), is the output feature. The
    // unit gets the weight and bias here to set itself up, and linear_forward hands them over
    // again on each call.
    nb::setattr(self, "_coefmockunit",
                Coefmockunit("weight"_a = linear.attr("weight"), "bias"_a = linear.attr("bias"),
                             "quantization_type"_a = quantization_type, "quantization_axis"_a = 0));
    return nb::none();
}

nb::object linear_forward(nb::handle self, nb::handle input_tensor) {
    nb::object linear = self.attr("linear_layer");
    // The weight and bias are read anew on each call, so an optimizer step or a copy into them
    // takes effect at once. The unit answers with a pair: item 0 is used as the weight, item 1 as
    // the bias.
    nb::object pair = self.attr("_coefmockunit")(linear.attr("weight"), linear.attr("bias"));
    nb::object output = kivo::functional().attr("linear")(input_tensor, kivo::seq_item(pair, 0), kivo::seq_item(pair, 1));
    nb::object activation = self.attr("activation");
    return activation.is_none() ? output : activation(output);
}

nb::object from_float(nb::handle cls, nb::handle float_linear, nb::handle float_activation,
                      nb::handle quantization_type) {
    // The copies below write in place into parameters that require gradients, which autograd
    // refuses outside no_grad.
    return kivo::with_context(kivo::torch().attr("no_grad")(), [&]() -> nb::object {
        nb::object weight = float_linear.attr("weight"), bias = float_linear.attr("bias");
        // Calling cls instead of QuantizedLinear lets a subclass build its own type. The new layer
        // has a bias exactly when the float layer has one, so the bias copy below has a target
        // whenever it runs. The activation module is passed on as it is, not cloned.
        nb::object layer = cls("activation"_a = float_activation, "quantization_type"_a = quantization_type,
                               "in_features"_a = float_linear.attr("in_features"),
                               "out_features"_a = float_linear.attr("out_features"), "bias"_a = !bias.is_none(),
                               "device"_a = weight.attr("device"), "dtype"_a = weight.attr("dtype"));
        nb::object inner = layer.attr("linear_layer");
        // copy_ overwrites the values but keeps the parameter objects, so whatever the constructor
        // set up around them still refers to the current weight and bias.
        inner.attr("weight").attr("copy_")(weight);
        if (!bias.is_none()) inner.attr("bias").attr("copy_")(bias);
        return layer;
    });
}

}  // namespace

NB_MODULE(linear, m) {
    nb::object common = nb::module_::import_("kivo.quantization.utils.common");
    Coefmockunit = kivo::keep(nb::module_::import_("kivo.quantization.qnn.coefmockunit").attr("Coefmockunit"));
    nb::object mocktier = nb::module_::import_("kivo.quantization.qnn.mocktier").attr("Mocktier");
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    m.attr("QuantizationType") = common.attr("QuantizationType");

    // The base tuple puts nn.Module first, so its methods win over those of mocktier in the lookup
    // order. release() gives the class reference to the global handle, which linear_init reads
    // later.
    QuantizedLinear =
        kivo::PyClass(m, "QuantizedLinear", {kivo::nn().attr("Module"), mocktier})
            .doc("Quantized linear layer: the float linear computation with a fake-quantized weight, then the "
                 "activation.")
            .method("__init__", linear_init,
                    "(activation: Optional[nn.Module], quantization_type: QuantizationType, **linear_kwargs) -> None")
            .method("forward", linear_forward, "(input_tensor: torch.Tensor) -> torch.Tensor")
            .classmethod("from_float", from_float,
                         "(float_linear: nn.Linear, float_activation: Optional[nn.Module], "
                         "quantization_type: QuantizationType) -> nn.Module",
                         "A new layer with copies of the float layer's weight and bias, then the activation; the "
                         "float layer stays unchanged.")
            .finish()
            .release();
    kivo::set_all(m, {"QuantizedLinear"});
}
