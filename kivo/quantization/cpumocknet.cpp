// The OpenVINO-style scheme: int8 convolutions, fully-connected layers, matrix multiplications and
// additions on CPUs. Weights take 7 bits by default: the engine's AVX2 kernels can overflow their
// 16-bit accumulators with full 8-bit weights, and a host with AVX-512 may mix both kinds of kernel.
#include "kivo/class_builder.hpp"
#include "scheme_builder.hpp"

namespace {

using kivo::scheme::keywords;
using kivo::scheme::keep_attr;
using kivo::scheme::pattern_class;

// Builds the fake-quantization patterns and activation settings of a CPU scheme and hands them to
// the shared mocknet initialiser. Constructing the model class creates a temporary patterns
// builder, which derives a weight type and an activation type from the flags and then assembles
// three ordered pattern groups. The weight type travels inside the patterns, while the activation
// type is passed on separately. The handles here are shared by these functions and filled during
// module initialisation, before either class can be instantiated.
nb::handle Cpumocknet, Builder, QuantizationType, OpenvinoQActivationRule;
nb::handle LinearLikeMatmulTransformPattern, LinearLikeMatmulWithBiasTransformPattern;
nb::handle CHANNELWISE, LAYERWISE, SYMMETRIC, ASYMMETRIC, MIN_MAX, HALF_UP;

// Stores two quantization types on the instance. `w_qtype` is read later by `build`, and
// `act_qtype` by the model's `__init__`, so both attribute names are part of the contract between
// the two classes. The flags shape the weight type alone.
nb::object builder_init(nb::handle self, nb::handle apply_avx2_fix, nb::handle use_weight_scale_factors,
                        nb::handle use_bias_scale_factors) {
    nb::object weight_keywords = keywords({{"granularity", CHANNELWISE},
                                           {"strategy", SYMMETRIC},
                                           {"calibration_method", MIN_MAX},
                                           {"rounding_function", HALF_UP},
                                           {"use_weight_scale_factors", use_weight_scale_factors},
                                           {"use_bias_scale_factors", use_bias_scale_factors}});
    // Any truthy flag selects the narrower weights: 7 bits give at most 2^7 = 128 levels, against
    // 2^8 = 256 for 8 bits.
    weight_keywords["bitness"] = nb::int_(kivo::truthy(apply_avx2_fix) ? 7 : 8);
    nb::setattr(self, "w_qtype", kivo::call_unpacked(QuantizationType, nb::tuple(), weight_keywords));
    // Activations share one set of parameters per layer and use the asymmetric strategy, unlike
    // the per-channel symmetric weights. No bitness is passed, so the default of
    // `QuantizationType` decides it.
    nb::setattr(self, "act_qtype",
                kivo::call_unpacked(QuantizationType, nb::tuple(),
                                    keywords({{"granularity", LAYERWISE},
                                              {"strategy", ASYMMETRIC},
                                              {"calibration_method", MIN_MAX},
                                              {"rounding_function", HALF_UP}})));
    return nb::none();
}

// The rule is passed here as a class, not as an instance; `build` instantiates it for the linear
// pattern. Keep the two forms apart when changing either call.
nb::object build_conv_patterns(nb::handle self) { return kivo::scheme::conv_patterns(self, OpenvinoQActivationRule); }

// Each call creates new group containers and new matmul and addition patterns, but the linear
// patterns reuse the `w_qtype` object stored by `__init__`. Changing that attribute between
// construction and this call therefore changes the linear patterns.
nb::object build(nb::handle self) {
    nb::list group1;
    // The variant with bias is placed before the one without, and the tuple made from this list
    // keeps that order.
    group1.append(LinearLikeMatmulWithBiasTransformPattern());
    group1.append(LinearLikeMatmulTransformPattern());
    // The lookup goes through the Python attribute, so a subclass that overrides
    // `_build_conv_patterns` replaces the convolution part without touching the rest of the group.
    nb::list group2 = kivo::as_list(self.attr("_build_conv_patterns")());
    nb::object w_qtype = self.attr("w_qtype");
    // The linear layer is covered twice with the same weight type: first with an activation rule,
    // then with None in its place. The more specific form stays ahead of the general one.
    group2.append(kivo::scheme::linear_pattern(OpenvinoQActivationRule(), w_qtype));
    group2.append(kivo::scheme::linear_pattern(nb::none(), w_qtype));
    // This pattern receives no weight type, unlike the linear ones above. With the 24 convolution
    // patterns, the group ends up with 24 + 2 + 1 = 27 entries.
    group2.append(pattern_class("QuantizableMatmulTransformPattern")());
    // The result is a list of tuples, one per group, with 2, 27 and 1 patterns. Both levels are
    // ordered, so a new pattern needs the right group as well as the right position inside it.
    nb::list groups;
    groups.append(kivo::as_tuple(group1));
    groups.append(kivo::as_tuple(group2));
    groups.append(nb::make_tuple(pattern_class("QuantizableAddTransformPattern")()));
    return groups;
}

// Keywords beyond the five named ones are accepted and dropped: none reaches the base class.
nb::object cpumocknet_init(nb::handle self, nb::handle model, nb::handle leaf_modules, nb::handle apply_avx2_fix,
                           nb::handle use_weight_scale_factors, nb::handle use_bias_scale_factors, nb::handle) {
    // The flags are passed by name, so these keys must match the parameter names in the builder's
    // signature string below.
    nb::object builder = kivo::call_unpacked(Builder, nb::tuple(),
                                             keywords({{"apply_avx2_fix", apply_avx2_fix},
                                                       {"use_weight_scale_factors", use_weight_scale_factors},
                                                       {"use_bias_scale_factors", use_bias_scale_factors}}));
    nb::object groups = builder.attr("build")();
    // The class given is `Cpumocknet` itself and not the type of `self`, which may be a subclass.
    // The builder is dropped on return; the groups and the activation type are what the
    // initialiser receives from it.
    kivo::scheme::init_mocknet(Cpumocknet, self, model, groups, builder.attr("act_qtype"), leaf_modules);
    return nb::none();
}

}  // namespace

NB_MODULE(cpumocknet, m) {
    m.doc() = "The OpenVINO-style fake-quantization scheme.";
    m.attr("product") = kivo::import_cached("itertools").attr("product");
    m.attr("nn") = kivo::nn();
    nb::handle matmul = kivo::import_cached("kivo.graph.rewritebook.matmul");
    LinearLikeMatmulTransformPattern = keep_attr(m, matmul, "LinearLikeMatmulTransformPattern");
    LinearLikeMatmulWithBiasTransformPattern = keep_attr(m, matmul, "LinearLikeMatmulWithBiasTransformPattern");
    // A local handle is enough for the base class, since it is needed only while `Cpumocknet` is
    // being defined below.
    nb::handle Mocknet = keep_attr(m, kivo::import_cached("kivo.quantization"), "Mocknet");
    OpenvinoQActivationRule =
        keep_attr(m, kivo::import_cached("kivo.quantization.graph.vertexcheck"), "OpenvinoQActivationRule");
    nb::handle common = kivo::import_cached("kivo.quantization.utils.common");
    nb::handle calibration = keep_attr(m, common, "CalibrationMethod");
    nb::handle granularity = keep_attr(m, common, "QuantizationGranularity");
    nb::handle strategy = keep_attr(m, common, "QuantizationStrategy");
    QuantizationType = keep_attr(m, common, "QuantizationType");
    nb::handle rounding = keep_attr(m, common, "RoundingFunction");
    // The enum members are resolved once at import and then shared by each builder instance, so a
    // missing member makes the import fail instead of a later model construction.
    CHANNELWISE = kivo::keep(granularity.attr("CHANNELWISE"));
    LAYERWISE = kivo::keep(granularity.attr("LAYERWISE"));
    SYMMETRIC = kivo::keep(strategy.attr("SYMMETRIC"));
    ASYMMETRIC = kivo::keep(strategy.attr("ASYMMETRIC"));
    MIN_MAX = kivo::keep(calibration.attr("MIN_MAX"));
    HALF_UP = kivo::keep(rounding.attr("HALF_UP"));

    // `release` gives up the owning object without dropping its reference, so the class stays
    // alive for the plain handle that `cpumocknet_init` calls.
    Builder = kivo::PyClass(m, "_QuantizationPatternsBuilder", {})
                  .method("__init__", builder_init,
                          "(apply_avx2_fix: bool, use_weight_scale_factors: bool, use_bias_scale_factors: bool) -> None")
                  .method("_build_conv_patterns", build_conv_patterns, "() -> list",
                          "The 24 convolution patterns, in priority order.")
                  .method("build", build, "() -> list",
                          "The three pattern groups, built anew: linear-like matmuls, then quantized layers,\n"
                          "then additions.")
                  .finish()
                  .release();

    // The handle is assigned only once the class is finished. That is early enough, because
    // `cpumocknet_init` reads it when an instance is constructed.
    Cpumocknet =
        kivo::PyClass(m, "Cpumocknet", {Mocknet})
            .doc("Quantized model class for OpenVINO which uses int8 convolutions and int8 fully-connected\n"
                 "layers, for quantization-aware training.")
            .method("__init__", cpumocknet_init,
                    "(model: nn.Module, leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None, "
                    "apply_avx2_fix: bool = True, use_weight_scale_factors: bool = False, "
                    "use_bias_scale_factors: bool = True, **kwargs) -> None",
                    "Args:\n"
                    "    model: The model to quantize; a deep copy is quantized, this one stays unchanged.\n"
                    "    leaf_modules: Modules or module types that tracing treats as leaves.\n"
                    "    apply_avx2_fix: Fix the quantization parameters for the engine's AVX2 kernels (7-bit\n"
                    "        weights); without it (8-bit weights, best for AVX-512 kernels) a stable result is\n"
                    "        not guaranteed on hosts that mix both. Do not change it unless you know why.\n"
                    "    use_weight_scale_factors: Tune the weights with trained scale factors; this about\n"
                    "        doubles the memory taken.\n"
                    "    use_bias_scale_factors: Train scale factors of the biases.\n"
                    "    **kwargs: Accepted and ignored.")
            .finish()
            .release();
    kivo::set_all(m, {"Cpumocknet"});
}
