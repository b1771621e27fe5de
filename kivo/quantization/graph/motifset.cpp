// Match patterns of the quantizable chains: a convolution with its optional batch norm and
// activation, and a linear layer with its optional activation.
#include "kivo/class_builder.hpp"

namespace {

nb::handle SubgraphMatchPattern, ModuleSubclassRule, BatchNormNdModuleRule, connect_nodes_sequentially, as_output;
nb::handle ConvNdBatchNormNdActivationMatchPattern, LinearActivationMatchPattern;

// The pattern marks its last rule as an output rule in place: the caller's activation rule is
// copied first, so one rule object serves many patterns unchanged.
nb::list chain(nb::handle first_name, nb::object first_rule, nb::handle middle, nb::handle activation_rule) {
    nb::list nodes;
    nodes.append(nb::make_tuple(first_name, first_rule));
    if (middle.is_valid()) nodes.append(middle);
    if (!activation_rule.is_none())
        nodes.append(nb::make_tuple("activation", as_output(activation_rule, "inplace"_a = false)));
    return nodes;
}

void init_chain(nb::handle cls, nb::handle self, nb::list nodes) {
    nb::object edges = connect_nodes_sequentially(nodes, true);
    kivo::super_(cls, self).attr("__init__")("nodes"_a = nodes, "edges"_a = edges);
}

nb::object conv_class(nb::handle regular, nb::handle dimension) {
    bool is_int = PyLong_Check(dimension.ptr()) && !PyBool_Check(dimension.ptr());
    long dim = is_int ? PyLong_AsLong(dimension.ptr()) : 0;
    if (dim == -1 && PyErr_Occurred()) PyErr_Clear();
    if (dim < 1 || dim > 3)
        kivo::raise(PyExc_ValueError, "dimension must be 1, 2 or 3, got %R", dimension.ptr());
    std::string name = std::string(kivo::truthy(regular) ? "Conv" : "ConvTranspose") + std::to_string(dim) + "d";
    return kivo::nn().attr(name.c_str());
}

nb::object conv_init(nb::handle self, nb::handle regular, nb::handle dimension, nb::handle bn,
                     nb::handle activation_rule) {
    nb::object conv_rule = ModuleSubclassRule(conv_class(regular, dimension));
    nb::object bn_node;
    if (kivo::truthy(bn)) bn_node = nb::make_tuple("bn", BatchNormNdModuleRule());
    init_chain(ConvNdBatchNormNdActivationMatchPattern, self,
               chain(nb::str("conv"), conv_rule, bn_node, activation_rule));
    return nb::none();
}

nb::object linear_init(nb::handle self, nb::handle activation_rule) {
    nb::object linear_rule = ModuleSubclassRule(kivo::nn().attr("Linear"));
    init_chain(LinearActivationMatchPattern, self, chain(nb::str("linear"), linear_rule, nb::handle(), activation_rule));
    return nb::none();
}

}  // namespace

NB_MODULE(motifset, m) {
    m.doc() = "Match patterns of quantizable subgraphs.";
    nb::object graph_motifset = nb::module_::import_("kivo.graph.motifset");
    nb::object vertexcheck = nb::module_::import_("kivo.graph.vertexcheck");
    SubgraphMatchPattern = kivo::keep(graph_motifset.attr("SubgraphMatchPattern"));
    connect_nodes_sequentially = kivo::keep(graph_motifset.attr("connect_nodes_sequentially"));
    ModuleSubclassRule = kivo::keep(vertexcheck.attr("ModuleSubclassRule"));
    BatchNormNdModuleRule = kivo::keep(vertexcheck.attr("BatchNormNdModuleRule"));
    as_output = kivo::keep(vertexcheck.attr("as_output_node_rule"));
    m.attr("SubgraphMatchPattern") = SubgraphMatchPattern;
    m.attr("Rule") = vertexcheck.attr("Rule");

    ConvNdBatchNormNdActivationMatchPattern =
        kivo::PyClass(m, "ConvNdBatchNormNdActivationMatchPattern", {SubgraphMatchPattern})
            .doc("Conv(Transpose)[N]d + (BatchNorm[N]d) + (activation): node \"conv\", then \"bn\" when `bn`\n"
                 "is true, then \"activation\" when an activation rule is given.")
            .method("__init__", conv_init,
                    "(regular: bool, dimension: int, bn: bool, activation_rule: Optional[Rule]) -> None",
                    "Args:\n"
                    "    regular: Whether the convolution is regular (True) or transposed (False).\n"
                    "    dimension: The convolution dimension: 1, 2 or 3.\n"
                    "    bn: Whether a batch norm follows the convolution.\n"
                    "    activation_rule: The rule of the activation that closes the chain (copied, not\n"
                    "        changed); None for no activation.")
            .finish()
            .release();

    LinearActivationMatchPattern =
        kivo::PyClass(m, "LinearActivationMatchPattern", {SubgraphMatchPattern})
            .doc("Linear + (activation): node \"linear\", then \"activation\" when an activation rule is given.")
            .method("__init__", linear_init, "(activation_rule: Optional[Rule]) -> None",
                    "Args:\n"
                    "    activation_rule: The rule of the activation after the linear layer (copied, not\n"
                    "        changed); None for no activation.")
            .finish()
            .release();
    kivo::set_all(m, {"ConvNdBatchNormNdActivationMatchPattern", "LinearActivationMatchPattern"});
}
