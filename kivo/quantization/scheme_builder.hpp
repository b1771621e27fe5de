// What the two engine schemes build alike: their quantization types, the 24 convolution patterns,
// the linear patterns and the call of the fake-quantized model's constructor.
#pragma once
#include "kivo/class_builder.hpp"

#include <initializer_list>
#include <utility>

namespace kivo::scheme {

// A pattern class of the quantization rewrites, looked up when a scheme is built.
inline nb::object pattern_class(const char *name) {
    return nb::module_::import_("kivo.quantization.graph.rewritebook").attr(name);
}

// A name the module imports when it loads: kept for the process and offered on the module.
inline nb::handle keep_attr(nb::module_ &m, nb::handle from, const char *name) {
    nb::object value = from.attr(name);
    m.attr(name) = value;
    return kivo::keep(value);
}

inline nb::object keywords(std::initializer_list<std::pair<const char *, nb::handle>> items) {
    nb::dict out;
    for (const auto &[name, value] : items) out[name] = value;
    return out;
}

// Every kind and dimension of convolution, with batch norm before without, with the rule's
// activation before without; regular convolutions before transposed ones. One rule object is
// shared by the twelve patterns that take an activation.
inline nb::list conv_patterns(nb::handle builder, nb::handle rule_class) {
    nb::object rule = rule_class();
    nb::object conv = pattern_class("QuantizeConvTransformPattern");
    nb::list out;
    for (bool regular : {true, false})
        for (int dimension = 1; dimension <= 3; ++dimension)
            for (bool bn : {true, false})
                for (bool with_rule : {true, false}) {
                    nb::object w_qtype = builder.attr("w_qtype");
                    out.append(kivo::call_unpacked(
                        conv, nb::tuple(),
                        keywords({{"regular", nb::bool_(regular)},
                                  {"dimension", nb::int_(dimension)},
                                  {"bn", nb::bool_(bn)},
                                  {"activation_rule", with_rule ? nb::handle(rule) : nb::handle(Py_None)},
                                  {"quantization_type", w_qtype}})));
                }
    return out;
}

inline nb::object linear_pattern(nb::handle activation_rule, nb::handle w_qtype) {
    return kivo::call_unpacked(pattern_class("QuantizeLinearTransformPattern"), nb::tuple(),
                               keywords({{"activation_rule", activation_rule}, {"quantization_type", w_qtype}}));
}

// The fake-quantized model's constructor with these four keywords only, so its further options
// keep their defaults whatever the caller passed to the scheme.
inline void init_mocknet(nb::handle cls, nb::handle self, nb::handle model, nb::handle groups,
                         nb::handle act_qtype, nb::handle leaf_modules) {
    kivo::call_unpacked(kivo::super_(cls, self).attr("__init__"), nb::tuple(),
                        keywords({{"model", model},
                                  {"rewritebook", groups},
                                  {"activations_quantization_type", act_qtype},
                                  {"leaf_modules", leaf_modules}}));
}

}  // namespace kivo::scheme
