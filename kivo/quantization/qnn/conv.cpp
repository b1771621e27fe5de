// Quantized convolutions: an inner float convolution whose weight goes through a Coefmockunit on
// every call. A batch norm is folded into the weight and bias once, when built from float layers.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

#include <tuple>

namespace {

// Builds fake-quantized convolution layers for Python: an abstract base that owns the inner
// convolution and its weight quantizer, and two subclasses that differ in how forward runs the
// convolution. Construction goes from a subclass initializer through init_base to base_init, which
// checks the type against the subclass's own list. from_float works out keyword arguments from a
// float layer, calls the class with them and then overwrites the fresh weights. In forward, weight
// and bias pass through _coefmockunit, then the convolution, then the optional activation. The
// handles here are filled by the module initializer, which must run before the other functions.
nb::handle BaseQuantizedConvNd, QuantizedConvNd, QuantizedConvTransposeNd, Coefmockunit, ConvTransposeNd;

nb::object base_init(nb::handle self, nb::handle convolution_type, nb::handle activation,
                     nb::handle quantization_type, nb::handle conv_kwargs) {
    // Looked up through self, so each subclass supplies its own tuple; the base class defines
    // none.
    nb::object supported = self.attr("_SUPPORTED_TYPES");
    int ok = PyObject_IsSubclass(convolution_type.ptr(), supported.ptr());
    // A negative result means Python raised, for instance because convolution_type is not a class;
    // it must not be mistaken for a plain "no", which is 0.
    if (ok < 0) kivo::raise_current();
    if (!ok) {
        nb::object message = nb::str("Expected convolution_type is {}, got {} instead").format(supported, convolution_type);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        kivo::raise_current();
    }
    // nn.Module refuses submodule assignments until its own initializer has run, so this precedes
    // every setattr below.
    kivo::super_(BaseQuantizedConvNd, self).attr("__init__")();
    nb::object conv = kivo::call_unpacked(convolution_type, nb::tuple(), conv_kwargs);
    nb::setattr(self, "conv_layer", conv);
    nb::setattr(self, "activation", activation);
    // The unit takes shape, device and dtype from the inner layer's own tensors. When scale
    // factors are enabled it also freezes those same tensors, so training then moves the factors
    // instead of the weight and bias.
    nb::setattr(self, "_coefmockunit",
                Coefmockunit("weight"_a = conv.attr("weight"), "bias"_a = conv.attr("bias"),
                             "quantization_type"_a = quantization_type, "quantization_axis"_a = 0));
    return nb::none();
}

// Placeholder for the abstract method; both subclasses register a forward of their own.
nb::object base_forward(nb::handle) { return nb::none(); }

// Reads the constructor arguments back from a float layer. has_bias is passed separately because
// folding a batch norm yields a bias even where the float convolution had none.
nb::object construct_kwargs(nb::handle float_conv, nb::handle has_bias) {
    nb::dict kwargs;
    for (const char *name : {"in_channels", "out_channels", "kernel_size", "stride", "padding", "dilation", "groups"})
        kwargs[name] = float_conv.attr(name);
    kwargs["bias"] = nb::bool_(kivo::truthy(has_bias));
    kwargs["padding_mode"] = float_conv.attr("padding_mode");
    nb::object weight = float_conv.attr("weight");
    kwargs["device"] = weight.attr("device");
    kwargs["dtype"] = weight.attr("dtype");
    // Only the transposed constructors accept output_padding; a regular convolution would reject
    // the keyword.
    if (kivo::is_instance(float_conv, ConvTransposeNd)) kwargs["output_padding"] = float_conv.attr("output_padding");
    return kwargs;
}

// The batch norm's scale applied per output channel. A regular weight has output channels first;
// a transposed one is (in_channels, out_channels / groups, ...), so its output channel is the
// group index together with axis 1.
nb::object scale_weight(nb::handle float_conv, nb::handle weight, nb::handle scale) {
    // Counts the two channel axes as well, so a 2d convolution's weight gives 4.
    Py_ssize_t ndim = nb::cast<Py_ssize_t>(weight.attr("dim")());
    nb::list shape;
    if (kivo::is_instance(float_conv, ConvTransposeNd)) {
        nb::object groups = float_conv.attr("groups");
        // Example: 4 inputs, 6 outputs, 2 groups and a 3x3 kernel give a weight of (4, 3, 3, 3),
        // unflattened to (2, 2, 3, 3, 3). The 6 scales become (2, 1, 3, 1, 1), so channel c of
        // group g gets scale 3g + c, and flattening restores (4, 3, 3, 3).
        nb::object grouped = weight.attr("unflatten")(0, nb::make_tuple(groups, -1));
        shape.append(groups);
        shape.append(1);
        shape.append(-1);
        for (Py_ssize_t d = 2; d < ndim; ++d) shape.append(1);
        return (grouped * scale.attr("reshape")(kivo::as_tuple(shape))).attr("flatten")(0, 1);
    }
    // A weight of (8, 3, 3, 3) gets its 8 scales shaped as (8, 1, 1, 1), one for each output
    // channel.
    shape.append(-1);
    for (Py_ssize_t d = 1; d < ndim; ++d) shape.append(1);
    return weight * scale.attr("reshape")(kivo::as_tuple(shape));
}

// Folds the batch norm's running statistics; one without affine parameters scales by 1, shifts by 0.
std::pair<nb::object, nb::object> fold(nb::handle float_conv, nb::handle bn) {
    // In evaluation the norm computes (y - mean) / sqrt(var + eps) * bn_weight + bn_bias. Putting
    // y = W * x + b into it and regrouping gives the weight W * scale and the bias (b - mean) *
    // scale + bn_bias.
    nb::handle torch = kivo::torch();
    nb::object weight = float_conv.attr("weight"), bias = float_conv.attr("bias");
    nb::object mean = bn.attr("running_mean"), var = bn.attr("running_var");
    // Without running statistics the norm depends on each batch, so no constant weight and bias
    // could stand for it.
    if (mean.is_none() || var.is_none())
        kivo::raise(PyExc_ValueError, "a batch norm without running statistics cannot be folded into a convolution");
    // The arithmetic may promote to a wider type, such as half-precision weights with a float32
    // norm; both results are cast back to the weight's type.
    nb::object dtype = weight.attr("dtype");
    nb::object bn_weight = bn.attr("weight"), bn_bias = bn.attr("bias");
    if (bn_weight.is_none()) bn_weight = torch.attr("ones_like")(mean);
    if (bn_bias.is_none()) bn_bias = torch.attr("zeros_like")(mean);
    // A missing bias counts as zero, so the fused pair always has a bias, even for a convolution
    // built without one.
    if (bias.is_none()) bias = torch.attr("zeros_like")(mean);
    // With var + eps = 4 and bn_weight = 3 the scale is 1.5. A weight of 2 becomes 3; a bias of 1
    // with mean 0.2 and bn_bias 0.3 becomes 0.8 * 1.5 + 0.3 = 1.5.
    nb::object scale = bn_weight * torch.attr("rsqrt")(var + bn.attr("eps"));
    nb::object fused_weight = scale_weight(float_conv, weight, scale).attr("to")("dtype"_a = dtype);
    nb::object fused_bias = ((bias - mean) * scale + bn_bias).attr("to")("dtype"_a = dtype);
    return {fused_weight, fused_bias};
}

nb::object from_float(nb::handle cls, nb::handle float_conv, nb::handle float_batch_norm, nb::handle float_activation,
                      nb::handle quantization_type) {
    // Autograd forbids in-place writes to leaf parameters that require gradients, so the copies
    // below need no_grad; it also keeps the folding out of any graph.
    return kivo::with_context(kivo::torch().attr("no_grad")(), [&]() -> nb::object {
        nb::object weight, bias;
        if (float_batch_norm.is_none()) {
            // These are still the float layer's own tensors; their values are copied only by copy_
            // further down.
            weight = float_conv.attr("weight");
            bias = float_conv.attr("bias");
        } else {
            std::tie(weight, bias) = fold(float_conv, float_batch_norm);
        }
        bool has_bias = !bias.is_none();
        // Called through cls so that a subclass can override it, which is why the result's type is
        // checked before the merge.
        nb::object kwargs = nb::getattr(cls, "_construct_kwargs")(float_conv, nb::bool_(has_bias));
        if (!PyDict_Check(kwargs.ptr())) kivo::raise(PyExc_TypeError, "_construct_kwargs must return a dict");
        nb::dict arguments;
        arguments["convolution_type"] = nb::handle((PyObject *)Py_TYPE(float_conv.ptr()));
        // The activation object itself is handed over, not a copy, so the new layer and the float
        // model share it.
        arguments["activation"] = float_activation;
        arguments["quantization_type"] = quantization_type;
        // On equal keys the entries from _construct_kwargs win.
        if (PyDict_Update(arguments.ptr(), kwargs.ptr()) < 0) kivo::raise_current();
        nb::object layer = kivo::call_unpacked(cls, nb::tuple(), arguments);
        nb::object inner = layer.attr("conv_layer");
        // Copying in place keeps the parameter objects that the constructor created and showed to
        // the Coefmockunit; only their initial values are replaced.
        inner.attr("weight").attr("copy_")(weight);
        if (has_bias) inner.attr("bias").attr("copy_")(bias);
        return layer;
    });
}

// The base constructor, all by keyword, as the subclasses hand it on.
void init_base(nb::handle cls, nb::handle self, nb::handle convolution_type, nb::handle activation,
               nb::handle quantization_type, nb::handle conv_kwargs) {
    // cls is the class whose initializer is running, not type(self): super must start from there,
    // or a further subclass would reach the same initializer again.
    nb::dict arguments;
    arguments["convolution_type"] = convolution_type;
    arguments["activation"] = activation;
    arguments["quantization_type"] = quantization_type;
    if (PyDict_Update(arguments.ptr(), conv_kwargs.ptr()) < 0) kivo::raise_current();
    kivo::call_unpacked(kivo::super_(cls, self).attr("__init__"), nb::tuple(), arguments);
}

nb::object conv_init(nb::handle self, nb::handle convolution_type, nb::handle activation, nb::handle quantization_type,
                     nb::handle conv_kwargs) {
    init_base(QuantizedConvNd, self, convolution_type, activation, quantization_type, conv_kwargs);
    return nb::none();
}

// The activation is optional; with None the convolution's output is returned untouched.
nb::object activated(nb::handle self, nb::object output) {
    nb::object activation = self.attr("activation");
    return activation.is_none() ? output : activation(output);
}

nb::object conv_forward(nb::handle self, nb::handle input_tensor) {
    nb::object conv = self.attr("conv_layer");
    // The tensors are read afresh on each call, so optimizer steps take effect. Calling conv
    // directly would use the unquantized weight, whereas _conv_forward takes weight and bias as
    // arguments and still applies the layer's padding mode.
    nb::object pair = self.attr("_coefmockunit")(conv.attr("weight"), conv.attr("bias"));
    return activated(self, conv.attr("_conv_forward")(input_tensor, kivo::seq_item(pair, 0), kivo::seq_item(pair, 1)));
}

nb::object transpose_init(nb::handle self, nb::handle convolution_type, nb::handle activation,
                          nb::handle quantization_type, nb::handle conv_kwargs) {
    init_base(QuantizedConvTransposeNd, self, convolution_type, activation, quantization_type, conv_kwargs);
    // Runs after init_base, which has by then rejected unsupported types with a ValueError. The
    // mapping is keyed by the torch classes themselves.
    nb::setattr(self, "conv_transpose_func", kivo::item(self.attr("_FORWARD_MAPPING"), convolution_type));
    return nb::none();
}

nb::object transpose_forward_impl(nb::handle self, nb::handle input_tensor, nb::handle weight, nb::handle bias,
                                  nb::handle output_size) {
    nb::object conv = self.attr("conv_layer");
    // The functional transposed convolutions have no padding mode argument, so another mode could
    // not be honoured.
    if (!conv.attr("padding_mode").equal(nb::str("zeros")))
        kivo::raise(PyExc_ValueError, "Only `zeros` padding mode is supported for ConvTransposeNd");
    nb::object padding = conv.attr("padding");
    if (!PyTuple_Check(padding.ptr())) {
        nb::object message = nb::str("Expected padding type is tuple, got {} instead").format(padding.type());
        PyErr_SetObject(PyExc_TypeError, message.ptr());
        kivo::raise_current();
    }
    // Example for a requested size: input 5, kernel 3, stride 2, padding 1 and dilation 1 give at
    // least (5 - 1) * 2 - 2 + 2 + 1 = 9, so asking for 10 yields an output padding of 1.
    nb::object stride = conv.attr("stride"), kernel_size = conv.attr("kernel_size"), dilation = conv.attr("dilation");
    // Without a requested size the rule gives the layer's own output padding; asking it anyway
    // would read the input's rank, which a traced input cannot give. The rule takes the number
    // of spatial dimensions before the dilation.
    nb::object output_padding =
        output_size.is_none() ? conv.attr("output_padding")
                              : conv.attr("_output_padding")(input_tensor, output_size, stride, padding, kernel_size,
                                                             kivo::length(kernel_size), dilation);
    // Positional order matters: the transposed functions take groups before dilation, the reverse
    // of the regular ones.
    return self.attr("conv_transpose_func")(input_tensor, weight, bias, stride, padding, output_padding,
                                            conv.attr("groups"), dilation);
}

nb::object transpose_forward(nb::handle self, nb::handle input_tensor, nb::handle output_size) {
    nb::object conv = self.attr("conv_layer");
    nb::object pair = self.attr("_coefmockunit")(conv.attr("weight"), conv.attr("bias"));
    // Goes through self and by keyword, so a subclass may override this step and still get the
    // quantized weight and bias.
    nb::object output = self.attr("_conv_transpose_forward")("input_tensor"_a = input_tensor,
                                                              "weight"_a = kivo::seq_item(pair, 0),
                                                              "bias"_a = kivo::seq_item(pair, 1),
                                                              "output_size"_a = output_size);
    return activated(self, output);
}

}  // namespace

NB_MODULE(conv, m) {
    nb::object common = nb::module_::import_("kivo.quantization.utils.common");
    nb::object cloner = nb::module_::import_("kivo.utils.weights_manipulation.blockcloner");
    // The file-level handles own nothing, so the references behind them have to outlive this
    // function; for the classes below, release() gives up ownership without dropping the
    // reference.
    Coefmockunit = kivo::keep(nb::module_::import_("kivo.quantization.qnn.coefmockunit").attr("Coefmockunit"));
    ConvTransposeNd = kivo::keep(cloner.attr("ConvTransposeNd"));
    nb::object mocktier = nb::module_::import_("kivo.quantization.qnn.mocktier").attr("Mocktier");
    nb::handle nn = kivo::nn(), functional = kivo::functional();
    m.attr("torch") = kivo::torch();
    m.attr("nn") = nn;
    m.attr("QuantizationType") = common.attr("QuantizationType");
    // The signature strings below refer to these names, as they do to torch, nn and
    // QuantizationType.
    for (const char *name : {"ConvNd", "ConvTransposeNd", "BatchNormNd"}) m.attr(name) = cloner.attr(name);

    // Must be finished before the subclasses, which take this handle as their base.
    BaseQuantizedConvNd =
        kivo::PyClass(m, "BaseQuantizedConvNd", {nn.attr("Module"), mocktier})
            .doc("Base class for quantized convolutional layer.")
            .method("__init__", base_init,
                    "(convolution_type: type, activation: Optional[nn.Module], quantization_type: QuantizationType, "
                    "**conv_kwargs) -> None")
            .method("forward", base_forward, "()")
            .mark_abstract("forward")
            .classmethod("from_float", from_float,
                         "(float_conv: Union[ConvNd, ConvTransposeNd], float_batch_norm: Optional[BatchNormNd], "
                         "float_activation: Optional[nn.Module], quantization_type: QuantizationType) -> nn.Module",
                         "A new layer with copies of the float convolution's weight and bias, the batch norm folded "
                         "in by its running statistics, then the activation; the float layers stay unchanged.")
            .staticmethod("_construct_kwargs", construct_kwargs, "(float_conv: nn.Module, has_bias: bool) -> dict")
            .finish()
            .release();

    // Shared by both subclasses, whose initializers take the same arguments; extra keywords reach
    // the C++ function as the single conv_kwargs argument.
    const char *init_sig =
        "(convolution_type: type, activation: Optional[nn.Module], quantization_type: QuantizationType, "
        "**conv_kwargs) -> None";
    QuantizedConvNd = kivo::PyClass(m, "QuantizedConvNd", {BaseQuantizedConvNd})
                          .doc("General version of quantized convolutional layer.")
                          .attr("_SUPPORTED_TYPES", nb::make_tuple(nn.attr("Conv1d"), nn.attr("Conv2d"), nn.attr("Conv3d")))
                          .method("__init__", conv_init, init_sig)
                          .method("forward", conv_forward, "(input_tensor: torch.Tensor) -> torch.Tensor")
                          .finish()
                          .release();

    // The keys must cover every type in the class's _SUPPORTED_TYPES, since transpose_init looks
    // up whichever type passed that check.
    nb::dict mapping;
    mapping[nn.attr("ConvTranspose1d")] = functional.attr("conv_transpose1d");
    mapping[nn.attr("ConvTranspose2d")] = functional.attr("conv_transpose2d");
    mapping[nn.attr("ConvTranspose3d")] = functional.attr("conv_transpose3d");
    QuantizedConvTransposeNd =
        kivo::PyClass(m, "QuantizedConvTransposeNd", {BaseQuantizedConvNd})
            .doc("General version of quantized transposed convolutional layer.")
            .attr("_SUPPORTED_TYPES",
                  nb::make_tuple(nn.attr("ConvTranspose1d"), nn.attr("ConvTranspose2d"), nn.attr("ConvTranspose3d")))
            .attr("_FORWARD_MAPPING", mapping)
            .method("__init__", transpose_init, init_sig)
            .method("forward", transpose_forward,
                    "(input_tensor: torch.Tensor, output_size: Optional[List[int]] = None) -> torch.Tensor")
            .method("_conv_transpose_forward", transpose_forward_impl,
                    "(input_tensor: torch.Tensor, weight: torch.Tensor, bias: Optional[torch.Tensor], "
                    "output_size: Optional[List[int]] = None) -> torch.Tensor")
            .finish()
            .release();
    kivo::set_all(m, {"BaseQuantizedConvNd", "QuantizedConvNd", "QuantizedConvTransposeNd"});
}
