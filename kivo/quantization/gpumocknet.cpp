// The TensorRT-style scheme: int8 convolutions and fully-connected layers on GPUs, with a "pascal"
// variant that keeps squeeze-and-excitation blocks mostly in floating point.
#include "kivo/class_builder.hpp"
#include "scheme_builder.hpp"

namespace {

using kivo::scheme::keywords;
using kivo::scheme::keep_attr;
using kivo::scheme::pattern_class;

// These handles are filled when the module is imported and read when the functions below run. A
// plain nb::handle counts no references, so whatever is stored here must be kept alive by other
// means: the enum members go through kivo::keep, and the two classes defined here give up their
// reference with release(). Owning nb::object globals would instead drop references at process
// exit, when the interpreter may already be gone.
nb::handle Gpumocknet, Builder, QuantizationType, TrtQActivationRule;
nb::handle AssembleSiluTransformPattern, LinearLikeMatmulTransformPattern, LinearLikeMatmulWithBiasTransformPattern;
nb::handle CHANNELWISE, LAYERWISE, SYMMETRIC, MIN_MAX, HALF_TO_EVEN;

// The scheme name is stored without a check. A wrong name therefore shows up when build() asks
// se_block_builder for it, not when the builder is made.
nb::object builder_init(nb::handle self, nb::handle use_weight_scale_factors, nb::handle use_bias_scale_factors,
                        nb::handle quantization_scheme) {
    // The two scale-factor flags go into the weight type alone. This one object is handed to the
    // block patterns and the linear patterns, so a change to it afterwards would reach them
    // together.
    nb::setattr(self, "w_qtype",
                kivo::call_unpacked(QuantizationType, nb::tuple(),
                                    keywords({{"granularity", CHANNELWISE},
                                              {"strategy", SYMMETRIC},
                                              {"calibration_method", MIN_MAX},
                                              {"rounding_function", HALF_TO_EVEN},
                                              {"use_weight_scale_factors", use_weight_scale_factors},
                                              {"use_bias_scale_factors", use_bias_scale_factors}})));
    // The activation type names no scale-factor flags, which leaves them at whatever
    // QuantizationType takes by default. Besides the block patterns, gpumocknet_init reads this
    // attribute for the model itself.
    nb::setattr(self, "act_qtype",
                kivo::call_unpacked(QuantizationType, nb::tuple(),
                                    keywords({{"granularity", LAYERWISE},
                                              {"strategy", SYMMETRIC},
                                              {"calibration_method", MIN_MAX},
                                              {"rounding_function", HALF_TO_EVEN}})));
    nb::setattr(self, "_quantization_scheme", quantization_scheme);
    return nb::none();
}

// Builds one pattern per class name, in the order given, with the same keyword dictionary for
// each. The classes named here must therefore accept exactly weight_quantization_type and
// act_quantization_type.
nb::list se_block_patterns(nb::handle self, std::initializer_list<const char *> names) {
    nb::object qtypes = keywords({{"weight_quantization_type", self.attr("w_qtype")},
                                  {"act_quantization_type", self.attr("act_qtype")}});
    nb::list out;
    for (const char *name : names) out.append(kivo::call_unpacked(pattern_class(name), nb::tuple(), qtypes));
    return out;
}

nb::object se_block_patterns_default(nb::handle self) {
    return se_block_patterns(self, {"QuantizeSEBlockTransformPattern"});
}

// The block pattern stands ahead of the two convolution chains. A block whose activation is SiLU
// also contains a Conv2d + SiLU pair, which the shorter chain could claim if it were tried first,
// and the block would then no longer match as a whole.
nb::object se_block_patterns_pascal(nb::handle self) {
    return se_block_patterns(self, {"QuantizeSEBlockPascalTransformPattern", "QuantizeConv2dNormSiLUTransformPattern",
                                    "QuantizeConv2dSiLUTransformPattern"});
}

// The scheme's squeeze-and-excitation builder, looked up by exact name; a miss is a ValueError
// caused by the lookup's KeyError.
nb::object se_block_builder(nb::handle self) {
    // The values are bound methods fetched through self, so an override in a Python subclass is
    // honoured. Nothing is built yet: build() calls the one that is returned.
    nb::dict schemes;
    schemes["default"] = self.attr("_build_se_block_patterns_default");
    schemes["pascal"] = self.attr("_build_se_block_patterns_pascal");
    nb::object scheme = self.attr("_quantization_scheme");
    // The lookup returns a borrowed pointer, or null both for a missing key and for an error. The
    // hit is borrowed into an owning object because the dictionary dies on return. An unhashable
    // scheme leaves a TypeError set, and the next check passes it on as it is instead of reporting
    // an unknown name.
    PyObject *found = PyDict_GetItemWithError(schemes.ptr(), scheme.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) kivo::raise_current();
    // A plain miss sets no Python error, so the KeyError that serves as the cause has to be made
    // by hand.
    nb::object key_error = nb::steal(PyObject_CallOneArg(PyExc_KeyError, scheme.ptr()));
    if (!key_error.is_valid()) kivo::raise_current();
    // Listing a dictionary gives its keys in insertion order. For the scheme "turing" the text
    // becomes: Unexpected quantization_scheme: turing, please pass one of ['default', 'pascal']
    // quantization schemes.
    nb::object names = nb::steal(PySequence_List(schemes.ptr()));
    if (!names.is_valid()) kivo::raise_current();
    nb::object message = nb::steal(PyUnicode_FromFormat(
        "Unexpected quantization_scheme: %S, please pass one of %R quantization schemes", scheme.ptr(), names.ptr()));
    if (!message.is_valid()) kivo::raise_current();
    nb::object error = nb::steal(PyObject_CallOneArg(PyExc_ValueError, message.ptr()));
    if (!error.is_valid()) kivo::raise_current();
    // Both setters steal a reference. The cause gets a new one and the context takes over the one
    // key_error owned, so the counts balance. The outcome equals a Python "raise ... from
    // key_error" inside the except block.
    PyException_SetCause(error.ptr(), Py_NewRef(key_error.ptr()));
    PyException_SetContext(error.ptr(), key_error.release().ptr());
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    kivo::raise_current();
}

// Passes the rule class itself, not an instance, unlike the linear pattern in build(), which gets
// a fresh TrtQActivationRule().
nb::object build_conv_patterns(nb::handle self) { return kivo::scheme::conv_patterns(self, TrtQActivationRule); }

// The scheme is resolved first, so an unknown name fails before a single pattern has been
// constructed.
nb::object build(nb::handle self) {
    nb::object se_builder = se_block_builder(self);
    nb::list group1;
    group1.append(AssembleSiluTransformPattern());
    group1.append(LinearLikeMatmulWithBiasTransformPattern());
    group1.append(LinearLikeMatmulTransformPattern());
    // Block patterns precede the convolution patterns in this group. A block match needs its
    // conv_reduce and conv_expand still in float form, so a general convolution pattern that got
    // there first would spoil it.
    nb::list group2 = kivo::as_list(se_builder());
    for (nb::handle pattern : kivo::as_tuple(self.attr("_build_conv_patterns")())) group2.append(pattern);
    nb::object w_qtype = self.attr("w_qtype");
    // The linear pattern with an activation rule goes before the one without. The bare form asks
    // for nothing after the layer, so in the opposite order it could take a Linear and leave its
    // activation outside the fused layer.
    group2.append(kivo::scheme::linear_pattern(TrtQActivationRule(), w_qtype));
    group2.append(kivo::scheme::linear_pattern(nb::none(), w_qtype));
    // No group lists QuantizableMatmulTransformPattern, so this scheme places no QuantizedMatmul
    // markers through it.
    nb::list group3;
    group3.append(pattern_class("QuantizableAddTransformPattern")());
    group3.append(pattern_class("QuantizedAdaptiveAvgPool2dTransformPattern")());
    nb::list groups;
    groups.append(kivo::as_tuple(group1));
    groups.append(kivo::as_tuple(group2));
    groups.append(kivo::as_tuple(group3));
    return groups;
}

// The builder lives for this call alone; the groups and the activation type are what survive it.
// The model gets the same act_qtype object that the block patterns already hold.
nb::object gpumocknet_init(nb::handle self, nb::handle model, nb::handle leaf_modules, nb::handle quantization_scheme,
                           nb::handle use_weight_scale_factors, nb::handle use_bias_scale_factors) {
    kivo::check_str_or_none(quantization_scheme, "quantization_scheme");
    // None passes the type check above but is no key of the scheme table, so build() rejects it
    // with the ValueError. That happens before init_mocknet sees the model.
    nb::object builder = kivo::call_unpacked(Builder, nb::tuple(),
                                             keywords({{"use_weight_scale_factors", use_weight_scale_factors},
                                                       {"use_bias_scale_factors", use_bias_scale_factors},
                                                       {"quantization_scheme", quantization_scheme}}));
    nb::object groups = builder.attr("build")();
    kivo::scheme::init_mocknet(Gpumocknet, self, model, groups, builder.attr("act_qtype"), leaf_modules);
    return nb::none();
}

}  // namespace

NB_MODULE(gpumocknet, m) {
    m.doc() = "The TensorRT-style fake-quantization scheme.";
    m.attr("product") = kivo::import_cached("itertools").attr("product");
    m.attr("nn") = kivo::nn();
    // The base class has to be at hand before Gpumocknet is created further down. The other
    // handles are needed only once a builder is constructed.
    nb::handle Mocknet = keep_attr(m, kivo::import_cached("kivo.quantization"), "Mocknet");
    AssembleSiluTransformPattern = keep_attr(m, kivo::import_cached("kivo.graph.rewritebook.silu"), "AssembleSiluTransformPattern");
    nb::handle matmul = kivo::import_cached("kivo.graph.rewritebook.matmul");
    LinearLikeMatmulTransformPattern = keep_attr(m, matmul, "LinearLikeMatmulTransformPattern");
    LinearLikeMatmulWithBiasTransformPattern = keep_attr(m, matmul, "LinearLikeMatmulWithBiasTransformPattern");
    TrtQActivationRule = keep_attr(m, kivo::import_cached("kivo.quantization.graph.vertexcheck"), "TrtQActivationRule");
    nb::handle common = kivo::import_cached("kivo.quantization.utils.common");
    QuantizationType = keep_attr(m, common, "QuantizationType");
    nb::handle granularity = keep_attr(m, common, "QuantizationGranularity");
    nb::handle strategy = keep_attr(m, common, "QuantizationStrategy");
    nb::handle calibration = keep_attr(m, common, "CalibrationMethod");
    nb::handle rounding = keep_attr(m, common, "RoundingFunction");
    CHANNELWISE = kivo::keep(granularity.attr("CHANNELWISE"));
    LAYERWISE = kivo::keep(granularity.attr("LAYERWISE"));
    SYMMETRIC = kivo::keep(strategy.attr("SYMMETRIC"));
    MIN_MAX = kivo::keep(calibration.attr("MIN_MAX"));
    HALF_TO_EVEN = kivo::keep(rounding.attr("HALF_TO_EVEN"));

    // The two _build_se_block_patterns names and _build_conv_patterns are looked up by string in
    // se_block_builder and build, so a rename has to be made in both places.
    Builder = kivo::PyClass(m, "_QuantizationPatternsBuilder", {})
                  .method("__init__", builder_init,
                          "(use_weight_scale_factors: bool, use_bias_scale_factors: bool, "
                          "quantization_scheme: Optional[str]) -> None")
                  .method("_build_se_block_patterns_default", se_block_patterns_default, "() -> list",
                          "The squeeze-and-excitation block pattern for GPUs newer than Pascal.")
                  .method("_build_se_block_patterns_pascal", se_block_patterns_pascal, "() -> list",
                          "The squeeze-and-excitation block and convolution + SiLU patterns for Pascal GPUs.")
                  .method("_build_conv_patterns", build_conv_patterns, "() -> list",
                          "The 24 convolution patterns, in priority order.")
                  .method("build", build, "() -> list",
                          "The three pattern groups, built anew: canonical forms (SiLU, linear-like matmuls),\n"
                          "quantized layers, then additions and adaptive pooling.")
                  .finish()
                  .release();

    // The C++ function takes five plain arguments. The defaults, such as 'default' and True for
    // the bias factors, stand only in this signature text.
    Gpumocknet =
        kivo::PyClass(m, "Gpumocknet", {Mocknet})
            .doc("Quantized model class for TensorRT which uses int8 convolutions and int8 fully-connected\n"
                 "layers, for quantization-aware training.")
            .method("__init__", gpumocknet_init,
                    "(model: nn.Module, leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None, "
                    "quantization_scheme: str = 'default', use_weight_scale_factors: bool = False, "
                    "use_bias_scale_factors: bool = True) -> None",
                    "Args:\n"
                    "    model: The model to quantize; a deep copy is quantized, this one stays unchanged.\n"
                    "    leaf_modules: Modules or module types that tracing treats as leaves.\n"
                    "    quantization_scheme: The GPU architecture to optimise for: \"pascal\" for Pascal GPUs,\n"
                    "        \"default\" for newer ones.\n"
                    "    use_weight_scale_factors: Tune the weights with trained scale factors; this about\n"
                    "        doubles the memory taken.\n"
                    "    use_bias_scale_factors: Train scale factors of the biases.")
            .finish()
            .release();
    kivo::set_all(m, {"Gpumocknet"});
}
