// Transform patterns that turn float subgraphs of a traced model into quantized layers.
#include "kivo/class_builder.hpp"

namespace {

nb::handle ConvNdBatchNormNdActivationMatchPattern, LinearActivationMatchPattern;
nb::handle graph_node_module, graph_node_as_activation, ConvNd, ConvTransposeNd;
nb::handle QuantizedConvNd, QuantizedConvTransposeNd, QuantizedLinear;

// Neither constructor runs the base's: a pattern only carries its match pattern and weight type.
nb::object conv_init(nb::handle self, nb::handle regular, nb::handle dimension, nb::handle bn,
                     nb::handle activation_rule, nb::handle quantization_type) {
    nb::setattr(self, "_pattern",
                ConvNdBatchNormNdActivationMatchPattern("regular"_a = regular, "dimension"_a = dimension, "bn"_a = bn,
                                                        "activation_rule"_a = activation_rule));
    nb::setattr(self, "_quantization_type", quantization_type);
    return nb::none();
}

nb::object linear_init(nb::handle self, nb::handle activation_rule, nb::handle quantization_type) {
    nb::setattr(self, "_pattern", LinearActivationMatchPattern(activation_rule));
    nb::setattr(self, "_quantization_type", quantization_type);
    return nb::none();
}

nb::object pattern_of(nb::handle self) { return self.attr("_pattern"); }

bool has_key(nb::handle mapping, const char *key) {
    int found = PySequence_Contains(mapping.ptr(), nb::str(key).ptr());
    if (found < 0) kivo::raise_current();
    return found == 1;
}

nb::object mapped_node(nb::handle mapping, const char *key) { return kivo::item(mapping, nb::str(key)); }

nb::object float_activation(nb::handle root_module, nb::handle mapping) {
    if (!has_key(mapping, "activation")) return nb::none();
    return graph_node_as_activation(root_module, mapped_node(mapping, "activation"));
}

nb::object conv_replacement(nb::handle self, nb::handle root_module, nb::handle mapping) {
    nb::object float_conv = graph_node_module(root_module, mapped_node(mapping, "conv"));
    nb::object float_bn = has_key(mapping, "bn") ? graph_node_module(root_module, mapped_node(mapping, "bn")) : nb::none();
    nb::object activation = float_activation(root_module, mapping);
    nb::handle builder;
    // A transposed convolution is a ConvNd too: its test comes first.
    if (kivo::is_instance(float_conv, ConvTransposeNd)) builder = QuantizedConvTransposeNd;
    else if (kivo::is_instance(float_conv, ConvNd)) builder = QuantizedConvNd;
    else {
        nb::object message = nb::str("Expected type of float_conv is {} or {}, got {} instead")
                                 .format(ConvNd, ConvTransposeNd, nb::handle((PyObject *)Py_TYPE(float_conv.ptr())));
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        kivo::raise_current();
    }
    return builder.attr("from_float")("float_conv"_a = float_conv, "float_batch_norm"_a = float_bn,
                                      "float_activation"_a = activation,
                                      "quantization_type"_a = self.attr("_quantization_type"));
}

nb::object linear_replacement(nb::handle self, nb::handle root_module, nb::handle mapping) {
    nb::object float_linear = graph_node_module(root_module, mapped_node(mapping, "linear"));
    return QuantizedLinear.attr("from_float")("float_linear"_a = float_linear,
                                              "float_activation"_a = float_activation(root_module, mapping),
                                              "quantization_type"_a = self.attr("_quantization_type"));
}

const char *const REPLACEMENT_SIG =
    "(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]) -> nn.Module";

}  // namespace

NB_MODULE(rewritebook, m) {
    m.doc() = "Transform patterns of quantizable subgraphs.";
    nb::object motifset = nb::module_::import_("kivo.quantization.graph.motifset");
    nb::object graph_common = nb::module_::import_("kivo.graph.common");
    nb::object blockcloner = nb::module_::import_("kivo.utils.weights_manipulation.blockcloner");
    nb::object conv = nb::module_::import_("kivo.quantization.qnn.conv");
    nb::object base = nb::module_::import_("kivo.graph.rewritebook.base");
    ConvNdBatchNormNdActivationMatchPattern = kivo::keep(motifset.attr("ConvNdBatchNormNdActivationMatchPattern"));
    LinearActivationMatchPattern = kivo::keep(motifset.attr("LinearActivationMatchPattern"));
    graph_node_module = kivo::keep(graph_common.attr("graph_node_module"));
    graph_node_as_activation = kivo::keep(graph_common.attr("graph_node_as_activation"));
    ConvNd = kivo::keep(blockcloner.attr("ConvNd"));
    ConvTransposeNd = kivo::keep(blockcloner.attr("ConvTransposeNd"));
    QuantizedConvNd = kivo::keep(conv.attr("QuantizedConvNd"));
    QuantizedConvTransposeNd = kivo::keep(conv.attr("QuantizedConvTransposeNd"));
    QuantizedLinear = kivo::keep(nb::module_::import_("kivo.quantization.qnn.linear").attr("QuantizedLinear"));
    nb::object simple = base.attr("SimpleSubgraphTransformPattern");
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    m.attr("Rule") = nb::module_::import_("kivo.graph.vertexcheck").attr("Rule");
    m.attr("SubgraphMatchPattern") = nb::module_::import_("kivo.graph.motifset").attr("SubgraphMatchPattern");
    m.attr("QuantizationType") = nb::module_::import_("kivo.quantization.utils.common").attr("QuantizationType");

    kivo::PyClass(m, "QuantizeConvTransformPattern", {simple})
        .doc("Generic quantization transform pattern for subgraph Conv(Transpose)[N]d+(BatchNorm[N]d)+(activation),\n"
             "the parenthesised parts being optional: the chain becomes one quantized (transposed)\n"
             "convolution with the batch norm folded in, the activation fused and the weight fake-quantized.")
        .method("__init__", conv_init,
                "(regular: bool, dimension: int, bn: bool, activation_rule: Optional[Rule], "
                "quantization_type: QuantizationType) -> None",
                "Args:\n"
                "    regular: Whether convolution regular or transposed.\n"
                "    dimension: The convolution dimension.\n"
                "    bn: Whether the batch norm after the convolution belongs to the pattern.\n"
                "    activation_rule: The rule of the activation after the convolution (after the batch norm\n"
                "        when there is one); None for no activation.\n"
                "    quantization_type: The weight quantization type of the new layer.")
        .typed_property("pattern", pattern_of, "() -> SubgraphMatchPattern", "The match pattern.")
        .method("_create_replacement_module", conv_replacement, REPLACEMENT_SIG,
                "The quantized layer for one match: the float modules of \"conv\", \"bn\" and \"activation\"\n"
                "handed to `from_float` of the quantized (transposed) convolution.")
        .finish();

    kivo::PyClass(m, "QuantizeLinearTransformPattern", {simple})
        .doc("Generic quantization transform pattern for subgraph Linear+[activation].")
        .method("__init__", linear_init, "(activation_rule: Optional[Rule], quantization_type: QuantizationType) -> None",
                "Args:\n"
                "    activation_rule: The rule of the activation after the linear layer; None for no activation.\n"
                "    quantization_type: The weight quantization type of the new layer.")
        .typed_property("pattern", pattern_of, "() -> SubgraphMatchPattern", "The match pattern.")
        .method("_create_replacement_module", linear_replacement, REPLACEMENT_SIG,
                "The quantized linear layer for one match, with the activation of \"activation\" fused.")
        .finish();
}
