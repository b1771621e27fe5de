// Transform patterns that turn float subgraphs of a traced model into quantized layers, and
// additions and matrix products into calls of quantized-layer markers.
#include "kivo/class_builder.hpp"

namespace {

// Set once at import and read whenever a pattern is constructed or a match is replaced. The last
// line holds the layer classes whose from_float builds the replacements of plain chains.
nb::handle ConvNdBatchNormNdActivationMatchPattern, LinearActivationMatchPattern;
nb::handle graph_node_module, graph_node_as_activation, ConvNd, ConvTransposeNd;
nb::handle QuantizedConvNd, QuantizedConvTransposeNd, QuantizedLinear;

// Neither constructor runs the base's: a pattern only carries its match pattern and weight type.
nb::object conv_init(nb::handle self, nb::handle regular, nb::handle dimension, nb::handle bn,
                     nb::handle activation_rule, nb::handle quantization_type) {
    // The match pattern is built right away, so a dimension outside 1 to 3 raises here, when the
    // transform is constructed, and not later during matching.
    nb::setattr(self, "_pattern",
                ConvNdBatchNormNdActivationMatchPattern("regular"_a = regular, "dimension"_a = dimension, "bn"_a = bn,
                                                        "activation_rule"_a = activation_rule));
    // This is the weight type alone. The replacement step reads it back under the same attribute
    // name, so both must change together.
    nb::setattr(self, "_quantization_type", quantization_type);
    return nb::none();
}

// Same layout as the convolution pattern, with the same two attributes, which lets pattern_of
// serve both classes.
nb::object linear_init(nb::handle self, nb::handle activation_rule, nb::handle quantization_type) {
    nb::setattr(self, "_pattern", LinearActivationMatchPattern(activation_rule));
    nb::setattr(self, "_quantization_type", quantization_type);
    return nb::none();
}

// Reads the attribute on each access. A subclass that puts another match pattern into _pattern
// therefore needs no property of its own.
nb::object pattern_of(nb::handle self) { return self.attr("_pattern"); }

// On a dictionary this tests the keys. The match decides whether an optional node exists, so the
// replacement code asks here and not the constructor's arguments. A result of -1 is a Python error
// and is raised.
bool has_key(nb::handle mapping, const char *key) {
    int found = PySequence_Contains(mapping.ptr(), nb::str(key).ptr());
    if (found < 0) kivo::raise_current();
    return found == 1;
}

// For nodes that the match must contain. Optional ones, "bn" and "activation", are tested with
// has_key before they come here.
nb::object mapped_node(nb::handle mapping, const char *key) { return kivo::item(mapping, nb::str(key)); }

// Returns None when the chain has no activation, and from_float then receives that None. Shared by
// the convolution and linear replacements, which both name this node "activation".
nb::object float_activation(nb::handle root_module, nb::handle mapping) {
    if (!has_key(mapping, "activation")) return nb::none();
    return graph_node_as_activation(root_module, mapped_node(mapping, "activation"));
}

nb::object conv_replacement(nb::handle self, nb::handle root_module, nb::handle mapping) {
    nb::object float_conv = graph_node_module(root_module, mapped_node(mapping, "conv"));
    // None stands for a missing batch norm, so the one from_float call below covers chains with
    // and without it.
    nb::object float_bn = has_key(mapping, "bn") ? graph_node_module(root_module, mapped_node(mapping, "bn")) : nb::none();
    nb::object activation = float_activation(root_module, mapping);
    nb::handle builder;
    // A transposed convolution is a ConvNd too: its test comes first.
    if (kivo::is_instance(float_conv, ConvTransposeNd)) builder = QuantizedConvTransposeNd;
    else if (kivo::is_instance(float_conv, ConvNd)) builder = QuantizedConvNd;
    else {
        // Reached when the matched module is neither kind of convolution. Py_TYPE gives a borrowed
        // pointer, so it is wrapped in a handle that takes no ownership, and the message shows the
        // actual class of the module.
        nb::object message = nb::str("Expected type of float_conv is {} or {}, got {} instead")
                                 .format(ConvNd, ConvTransposeNd, nb::handle((PyObject *)Py_TYPE(float_conv.ptr())));
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        kivo::raise_current();
    }
    // from_float is looked up on the class chosen above. Both classes are called with the same
    // four keywords, so their signatures have to stay alike.
    return builder.attr("from_float")("float_conv"_a = float_conv, "float_batch_norm"_a = float_bn,
                                      "float_activation"_a = activation,
                                      "quantization_type"_a = self.attr("_quantization_type"));
}

// A linear chain has no batch-norm node, so the layer and the optional activation are the only
// parts taken from the match.
nb::object linear_replacement(nb::handle self, nb::handle root_module, nb::handle mapping) {
    nb::object float_linear = graph_node_module(root_module, mapped_node(mapping, "linear"));
    return QuantizedLinear.attr("from_float")("float_linear"_a = float_linear,
                                              "float_activation"_a = float_activation(root_module, mapping),
                                              "quantization_type"_a = self.attr("_quantization_type"));
}

// One signature text for the replacement methods registered below, whose C++ functions take the
// pattern, the root module and the mapping in this order.
const char *const REPLACEMENT_SIG =
    "(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]) -> nn.Module";

// ---- one-node patterns: an addition or a matrix product becomes, in place, a call of a new
// marker module, so the model then quantizes its operands

nb::handle QuantizableAddMatchPattern, QuantizableMatmulMatchPattern;
nb::handle UpdateOneNodeTransformPattern, has_submodule, add_submodule, QuantizedAdd, QuantizedMatmul;

// The stored builder is called once for each match, which gives every rewritten node a module of
// its own instead of a shared one.
nb::object update_one_node_init(nb::handle self, nb::handle match_pattern, nb::handle target_node_name,
                                nb::handle module_builder) {
    kivo::check_str_or_none(target_node_name, "target_node_name");
    // Names this class explicitly because its subclasses arrive here through their own
    // constructors. A lookup by the type of self would lead back to the subclass and never end.
    kivo::super_(UpdateOneNodeTransformPattern, self).attr("__init__")();
    nb::setattr(self, "_match_pattern", match_pattern);
    nb::setattr(self, "_target_node_name", target_node_name);
    nb::setattr(self, "_module_builder", module_builder);
    return nb::none();
}

// The node keeps its name, arguments, users and place; it is retargeted only once its module is
// registered, so a failure leaves the graph and the module tree as they were.
nb::object update_one_node_call(nb::handle self, nb::handle root_module, nb::handle pattern_mapping,
                                nb::handle kivo_modules_target, nb::handle) {
    // The unnamed last parameter receives the extra keywords of the Python signature, which are
    // accepted and ignored.
    kivo::check_str_or_none(kivo_modules_target, "kivo_modules_target");
    // The mapping goes from pattern names to graph nodes: for the addition pattern the key "add"
    // may lead to the graph node add_1.
    nb::object target_node = kivo::item(pattern_mapping, self.attr("_target_node_name"));
    // The string form of an fx node is its name, which is unique within its graph. A node add_1
    // thus gets its module at "kivo_modules.add_1", and two additions in one graph can't compete
    // for a path.
    nb::str label(target_node);
    // An explicit None means the default container, so callers can pass the argument on without
    // replacing None themselves.
    nb::object container = kivo_modules_target.is_none() ? nb::str("kivo_modules") : nb::borrow(kivo_modules_target);
    nb::object name = nb::str("{}.{}").format(container, label);
    // An occupied path raises instead of being overwritten, since another node may already call
    // the module there. The test comes before the builder runs, so no module is made in vain.
    if (kivo::truthy(has_submodule(root_module, name))) {
        nb::object message = nb::str("KIVO module with label=\"{}\" already exists").format(label);
        PyErr_SetObject(PyExc_RuntimeError, message.ptr());
        kivo::raise_current();
    }
    nb::object module = self.attr("_module_builder")(target_node);
    add_submodule(root_module, name, module);
    // Changing op and target is enough because the arguments already fit. Both torch.add(x, y) and
    // x.add(y) hold (x, y), which become the two inputs of the module call. A call_module node
    // needs a module path as its target, so the two assignments belong together.
    nb::setattr(target_node, "op", nb::str("call_module"));
    nb::setattr(target_node, "target", name);
    nb::set replaced;
    replaced.add(target_node);
    return replaced;
}

// The builders receive the graph node but take nothing from it: the markers are constructed
// without arguments, whatever the operands are.
nb::object quantized_add_builder(nb::handle) { return QuantizedAdd(); }
nb::object quantized_matmul_builder(nb::handle) { return QuantizedMatmul(); }

// What tells one single-node pattern from another: its Python class, the builder of its marker and
// the name of its pattern node. The handles own nothing, so the class and builder must be kept
// alive elsewhere.
struct OneNodeKind {
    nb::handle cls, builder;
    const char *target;
};
// They stand at file scope because the constructor lambdas are passed as bare function pointers
// and can't capture them.
OneNodeKind ADD_KIND, MATMUL_KIND;

// Takes the kind by reference and reads it when an instance is made. By then one_node_subclass has
// filled in `cls`; a copy taken at registration would still hold a null class.
nb::object one_node_subclass_init(const OneNodeKind &kind, nb::handle self) {
    // The match pattern comes from the class attribute, so instances share one pattern object, and
    // a Python subclass can supply another by redefining _MATCH_PATTERN.
    kivo::super_(kind.cls, self).attr("__init__")("match_pattern"_a = self.attr("_MATCH_PATTERN"),
                                                  "target_node_name"_a = kind.target, "module_builder"_a = kind.builder);
    return nb::none();
}

// Creates the class and writes it into `kind`, which completes the record. Until then the
// constructor has no class to hand to super.
nb::handle one_node_subclass(nb::module_ &m, OneNodeKind &kind, const char *name, const char *doc,
                             nb::object match_pattern, nb::object (*init)(nb::handle)) {
    kind.cls = kivo::PyClass(m, name, {UpdateOneNodeTransformPattern})
                   .doc(doc)
                   .attr("_MATCH_PATTERN", match_pattern)
                   .method("__init__", init, "() -> None")
                   .finish()
                   .release();
    return kind.cls;
}

// The order matters: the match-pattern classes are needed while this runs, because an instance of
// each is made for the class attributes, and the base transform class must exist before its two
// subclasses.
void add_one_node_transform_patterns(nb::module_ &m, nb::handle motifset, nb::handle SubgraphTransformPattern) {
    QuantizableAddMatchPattern = kivo::keep(motifset.attr("QuantizableAddMatchPattern"));
    QuantizableMatmulMatchPattern = kivo::keep(motifset.attr("QuantizableMatmulMatchPattern"));
    nb::handle utils_common = kivo::import_cached("kivo.utils.common");
    has_submodule = kivo::keep(utils_common.attr("has_submodule"));
    add_submodule = kivo::keep(utils_common.attr("add_submodule"));
    QuantizedAdd = kivo::keep(kivo::import_cached("kivo.quantization.qnn.add").attr("QuantizedAdd"));
    QuantizedMatmul = kivo::keep(kivo::import_cached("kivo.quantization.qnn.matmul").attr("QuantizedMatmul"));
    m.attr("QuantizedAdd") = QuantizedAdd;
    m.attr("QuantizedMatmul") = QuantizedMatmul;

    // Derives from SubgraphTransformPattern, not the simple variant, because it defines __call__
    // itself: the matched node is edited where it stands, with no replacement module handed to a
    // base class.
    UpdateOneNodeTransformPattern =
        kivo::PyClass(m, "_UpdateOneNodeTransformPattern", {SubgraphTransformPattern})
            .doc("Transform pattern that changes one matched call node into a call of a new module, in place.")
            .method("__init__", update_one_node_init,
                    "(match_pattern: SubgraphMatchPattern, target_node_name: str, "
                    "module_builder: Callable[[torch.fx.Node], nn.Module]) -> None",
                    "Args:\n"
                    "    match_pattern: The pattern to search for.\n"
                    "    target_node_name: The pattern node whose graph node is rewritten.\n"
                    "    module_builder: Builds the new module from the graph node.")
            .typed_property("pattern", [](nb::handle self) { return self.attr("_match_pattern"); },
                            "() -> SubgraphMatchPattern", "The match pattern.")
            .method("__call__", update_one_node_call,
                    "(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node], "
                    "kivo_modules_target: Optional[str] = 'kivo_modules', **kwargs) -> Set[torch.fx.Node]",
                    "Makes the matched node call a new module registered at `kivo_modules_target`, a point and\n"
                    "the node's name; returns the set of that one node.")
            .finish()
            .release();

    // The fields are class, builder and target. The class starts null and is set by the next call.
    // "add" has to equal the node name used by QuantizableAddMatchPattern, or the lookup in
    // update_one_node_call finds no such entry.
    ADD_KIND = {nb::handle(), kivo::keep(kivo::def(m, "_quantized_add_builder", quantized_add_builder,
                                                   "(node: torch.fx.Node) -> nn.Module")), "add"};
    one_node_subclass(m, ADD_KIND, "QuantizableAddTransformPattern",
                      "Replaces add operations with quantized tensor by QuantizedAdd module.",
                      QuantizableAddMatchPattern(),
                      [](nb::handle self) { return one_node_subclass_init(ADD_KIND, self); });
    // The same two steps for matrix products; here "matmul" must agree with the node name of
    // QuantizableMatmulMatchPattern.
    MATMUL_KIND = {nb::handle(), kivo::keep(kivo::def(m, "_quantized_matmul_builder", quantized_matmul_builder,
                                                      "(node: torch.fx.Node) -> nn.Module")), "matmul"};
    one_node_subclass(m, MATMUL_KIND, "QuantizableMatmulTransformPattern",
                      "Replaces matmul operations with QuantizedMatmul module.", QuantizableMatmulMatchPattern(),
                      [](nb::handle self) { return one_node_subclass_init(MATMUL_KIND, self); });
}

// ---- squeeze-and-excitation, convolution-norm-SiLU and adaptive-pooling patterns: the matched
// block becomes one call of a new quantized layer (the base class rewrites the graph)

nb::handle QuantizeSEBlockTransformPattern, QuantizeConv2dNormSiLUTransformPattern;
// Layer classes built for matched blocks. The two pattern classes above are kept as well, since
// the constructors of their subclasses call __init__ on them directly.
nb::handle QuantizedSEBlock, QuantizedSEBlockPascal, QuantizedConv2dNormSiLU, QuantizedAdaptiveAvgPool2d;
nb::handle SEBlockMatchPattern, graph_node_as_module, Conv2dNormSiLUMatchPattern, Conv2dSiLUMatchPattern;
nb::handle AdaptiveAvgPool2dMatchPattern;

// Shared by the four patterns that take both quantization types. The parameter names matter beyond
// documentation: the subclass constructors pass them to their parents as keywords.
const char *const QUANTIZATION_TYPES_SIG =
    "(weight_quantization_type: QuantizationType, act_quantization_type: QuantizationType) -> None";
const char *const QUANTIZATION_TYPES_DOC =
    "Args:\n"
    "    weight_quantization_type: The type of weight quantization.\n"
    "    act_quantization_type: The type of activation quantization.";

// The module of a node of the match, by `find(root_module, mapping[key])`.
nb::object matched(nb::handle find, nb::handle root_module, nb::handle pattern_mapping, const char *key) {
    // The finder is a parameter because the nodes of one match need different ones:
    // graph_node_module for layers with weights, graph_node_as_activation for the activation and
    // gate, graph_node_as_module for the mean.
    return find(root_module, mapped_node(pattern_mapping, key));
}

// se_replacement and silu_replacement read these two attributes back by name, so each constructor
// that leads to them has to pass through here.
void set_quantization_types(nb::handle self, nb::handle weight_quantization_type, nb::handle act_quantization_type) {
    nb::setattr(self, "_weight_quantization_type", weight_quantization_type);
    nb::setattr(self, "_act_quantization_type", act_quantization_type);
}

nb::object se_pattern_init(nb::handle self, nb::handle weight_quantization_type, nb::handle act_quantization_type) {
    nb::setattr(self, "_pattern", SEBlockMatchPattern());
    set_quantization_types(self, weight_quantization_type, act_quantization_type);
    // The layer class is kept on the instance so that one replacement function serves both block
    // variants.
    nb::setattr(self, "_replacement_module_class", QuantizedSEBlock);
    return nb::none();
}

nb::object se_pascal_pattern_init(nb::handle self, nb::handle weight_quantization_type,
                                  nb::handle act_quantization_type) {
    // The parent constructor must run first. It sets _replacement_module_class to
    // QuantizedSEBlock, so the assignment below would be undone if the two steps were swapped.
    QuantizeSEBlockTransformPattern.attr("__init__")(self, "weight_quantization_type"_a = weight_quantization_type,
                                                     "act_quantization_type"_a = act_quantization_type);
    nb::setattr(self, "_replacement_module_class", QuantizedSEBlockPascal);
    return nb::none();
}

// Five modules of the match and the two types become keyword arguments. The strings do double
// duty, as node names of SEBlockMatchPattern and as parameter names of the layer, and both
// variants must accept the same seven.
nb::object se_replacement(nb::handle self, nb::handle root_module, nb::handle pattern_mapping) {
    nb::object cls = self.attr("_replacement_module_class");
    nb::dict kwargs;
    // The mean is fetched with graph_node_as_module, while the two convolutions use
    // graph_node_module. Keep the finders apart when adding nodes.
    kwargs["mean"] = matched(graph_node_as_module, root_module, pattern_mapping, "mean");
    kwargs["conv_reduce"] = matched(graph_node_module, root_module, pattern_mapping, "conv_reduce");
    kwargs["act"] = matched(graph_node_as_activation, root_module, pattern_mapping, "act");
    kwargs["conv_expand"] = matched(graph_node_module, root_module, pattern_mapping, "conv_expand");
    kwargs["gate"] = matched(graph_node_as_activation, root_module, pattern_mapping, "gate");
    kwargs["weight_quantization_type"] = self.attr("_weight_quantization_type");
    kwargs["act_quantization_type"] = self.attr("_act_quantization_type");
    return kivo::call_unpacked(cls, nb::tuple(), kwargs);
}

// Stores the longer chain, with batch norm. The subclass for plain Conv2d + SiLU reuses this
// constructor for the types and then replaces the pattern.
nb::object silu_pattern_init(nb::handle self, nb::handle weight_quantization_type, nb::handle act_quantization_type) {
    nb::setattr(self, "_pattern", Conv2dNormSiLUMatchPattern());
    set_quantization_types(self, weight_quantization_type, act_quantization_type);
    return nb::none();
}

nb::object conv_silu_pattern_init(nb::handle self, nb::handle weight_quantization_type,
                                  nb::handle act_quantization_type) {
    // Runs before the assignment below because it stores the batch-norm chain in _pattern. In the
    // other order this pattern would search for Conv2d + BatchNorm2d + SiLU again and miss the
    // plain pair.
    QuantizeConv2dNormSiLUTransformPattern.attr("__init__")(self, "weight_quantization_type"_a = weight_quantization_type,
                                                            "act_quantization_type"_a = act_quantization_type);
    nb::setattr(self, "_pattern", Conv2dSiLUMatchPattern());
    return nb::none();
}

// A match without "bn" (every conv-SiLU match) folds no batch norm.
nb::object silu_replacement(nb::handle self, nb::handle root_module, nb::handle pattern_mapping) {
    // The "silu" node of the match is not looked at: SiLU has no parameters, so the convolution
    // and the batch norm are all that has to be carried over.
    nb::object conv = matched(graph_node_module, root_module, pattern_mapping, "conv");
    nb::object bn = has_key(pattern_mapping, "bn") ? matched(graph_node_module, root_module, pattern_mapping, "bn")
                                                   : nb::none();
    // Calls the layer's constructor directly, unlike the plain chains, which go through
    // from_float. Both quantization types are passed, whereas those chains hand over the weight
    // type alone.
    return QuantizedConv2dNormSiLU("float_conv"_a = conv, "float_batch_norm"_a = bn,
                                   "weight_quantization_type"_a = self.attr("_weight_quantization_type"),
                                   "act_quantization_type"_a = self.attr("_act_quantization_type"));
}

// Takes no quantization types, so the scheme can construct this pattern without arguments, just as
// it does the addition pattern.
nb::object pool_pattern_init(nb::handle self) {
    nb::setattr(self, "_pattern", AdaptiveAvgPool2dMatchPattern());
    return nb::none();
}

// The pattern object itself is ignored, as it carries no settings that the marker would need.
nb::object pool_replacement(nb::handle, nb::handle root_module, nb::handle pattern_mapping) {
    return QuantizedAdaptiveAvgPool2d("pool"_a = matched(graph_node_module, root_module, pattern_mapping, "pool"));
}

using Replacement = nb::object (*)(nb::handle, nb::handle, nb::handle);

// A pattern class; a subclass that only changes the constructor passes no replacement builder.
template <typename Init>
nb::handle simple_pattern(nb::module_ &m, const char *name, nb::handle base, const char *doc, Init init,
                          const char *init_sig, const char *init_doc, Replacement replacement = nullptr,
                          const char *replacement_doc = nullptr) {
    // The constructor type is a template parameter because the functions passed in differ in their
    // arguments: most take two quantization types, the pooling one takes none.
    kivo::PyClass cls(m, name, {base});
    cls.doc(doc).method("__init__", init, init_sig, init_doc);
    // Without a replacement function neither the property nor the method is registered, so the
    // class inherits both from its parent. They still see the subclass's own _pattern and
    // settings, because they read them from self.
    if (replacement)
        cls.typed_property("pattern", pattern_of, "() -> SubgraphMatchPattern", "The match pattern.")
            .method("_create_replacement_module", replacement, REPLACEMENT_SIG, replacement_doc);
    return cls.finish().release();
}

// The replacement functions of these classes also use graph_node_module and
// graph_node_as_activation, which the module body stores before it calls this.
void add_block_transform_patterns(nb::module_ &m, nb::handle motifset, nb::handle SimpleSubgraphTransformPattern) {
    Conv2dNormSiLUMatchPattern = kivo::keep(motifset.attr("Conv2dNormSiLUMatchPattern"));
    Conv2dSiLUMatchPattern = kivo::keep(motifset.attr("Conv2dSiLUMatchPattern"));
    AdaptiveAvgPool2dMatchPattern = kivo::keep(motifset.attr("AdaptiveAvgPool2dMatchPattern"));
    nb::handle graph_common = kivo::import_cached("kivo.graph.common");
    graph_node_as_module = kivo::keep(graph_common.attr("graph_node_as_module"));
    SEBlockMatchPattern = kivo::keep(kivo::import_cached("kivo.graph.motifset").attr("SEBlockMatchPattern"));
    nb::handle se_block = kivo::import_cached("kivo.quantization.qnn.se_block");
    QuantizedSEBlock = kivo::keep(se_block.attr("QuantizedSEBlock"));
    QuantizedSEBlockPascal = kivo::keep(se_block.attr("QuantizedSEBlockPascal"));
    QuantizedConv2dNormSiLU =
        kivo::keep(kivo::import_cached("kivo.quantization.qnn.filtswishunit").attr("QuantizedConv2dNormSiLU"));
    QuantizedAdaptiveAvgPool2d = kivo::keep(
        kivo::import_cached("kivo.quantization.qnn.adaptive_avg_pool2d").attr("QuantizedAdaptiveAvgPool2d"));
    // The attribute name is taken from the class itself, so the exported name follows if a class
    // is renamed in its own module.
    for (nb::handle cls : {QuantizedSEBlock, QuantizedSEBlockPascal, QuantizedConv2dNormSiLU, QuantizedAdaptiveAvgPool2d})
        m.attr(cls.attr("__name__")) = cls;

    // The result is stored before the next call because the Pascal variant takes it as its base,
    // and se_pascal_pattern_init calls its __init__ later.
    QuantizeSEBlockTransformPattern = simple_pattern(
        m, "QuantizeSEBlockTransformPattern", SimpleSubgraphTransformPattern,
        "Transform pattern for Squeeze-and-Excitation block for Turing+ GPU architecture.", se_pattern_init,
        QUANTIZATION_TYPES_SIG, QUANTIZATION_TYPES_DOC, se_replacement,
        "The quantized block for one match: the mean, the two convolutions, the activation and the\n"
        "gate of the match, with both quantization types.");
    // No replacement is passed, so se_replacement is inherited and builds whichever layer class
    // the constructor stored. The returned handle can be dropped, since nothing here refers to
    // this class afterwards.
    simple_pattern(m, "QuantizeSEBlockPascalTransformPattern", QuantizeSEBlockTransformPattern,
                   "Transform pattern for Squeeze-and-Excitation block for Pascal GPU architecture.",
                   se_pascal_pattern_init, QUANTIZATION_TYPES_SIG, QUANTIZATION_TYPES_DOC);
    QuantizeConv2dNormSiLUTransformPattern = simple_pattern(
        m, "QuantizeConv2dNormSiLUTransformPattern", SimpleSubgraphTransformPattern,
        "Transform pattern for Conv2dNormSiLU.", silu_pattern_init, QUANTIZATION_TYPES_SIG, QUANTIZATION_TYPES_DOC,
        silu_replacement,
        "The quantized layer for one match: the convolution of \"conv\" with the batch norm of \"bn\"\n"
        "folded in when the match has one.");
    // Inherits silu_replacement, which finds no "bn" in these matches and hands None to the layer
    // as the batch norm.
    simple_pattern(m, "QuantizeConv2dSiLUTransformPattern", QuantizeConv2dNormSiLUTransformPattern,
                   "Transform pattern for Conv2dSiLU.", conv_silu_pattern_init, QUANTIZATION_TYPES_SIG,
                   QUANTIZATION_TYPES_DOC);
    // The null pointer fills the place of the constructor's documentation, so that the replacement
    // function lands in its own parameter.
    simple_pattern(m, "QuantizedAdaptiveAvgPool2dTransformPattern", SimpleSubgraphTransformPattern,
                   "Transform pattern for AdaptiveAvgPool2d operation.", pool_pattern_init, "() -> None", nullptr,
                   pool_replacement, "The pooling marker with the output size of the pooling module of \"pool\".");
}

}  // namespace

NB_MODULE(rewritebook, m) {
    m.doc() = "Transform patterns of quantizable subgraphs.";
    nb::object motifset = nb::module_::import_("kivo.quantization.graph.motifset");
    nb::object graph_common = nb::module_::import_("kivo.graph.common");
    nb::object blockcloner = nb::module_::import_("kivo.utils.weights_manipulation.blockcloner");
    nb::object conv = nb::module_::import_("kivo.quantization.qnn.conv");
    nb::object base = nb::module_::import_("kivo.graph.rewritebook.base");
    // The handles are stored before any class is defined. The constructors and replacement
    // functions read them at call time, and an empty one would fail only when a pattern is first
    // used.
    ConvNdBatchNormNdActivationMatchPattern = kivo::keep(motifset.attr("ConvNdBatchNormNdActivationMatchPattern"));
    LinearActivationMatchPattern = kivo::keep(motifset.attr("LinearActivationMatchPattern"));
    graph_node_module = kivo::keep(graph_common.attr("graph_node_module"));
    graph_node_as_activation = kivo::keep(graph_common.attr("graph_node_as_activation"));
    // These two serve for the type tests in conv_replacement, while the quantized classes below
    // are what that function then builds from.
    ConvNd = kivo::keep(blockcloner.attr("ConvNd"));
    ConvTransposeNd = kivo::keep(blockcloner.attr("ConvTransposeNd"));
    QuantizedConvNd = kivo::keep(conv.attr("QuantizedConvNd"));
    QuantizedConvTransposeNd = kivo::keep(conv.attr("QuantizedConvTransposeNd"));
    QuantizedLinear = kivo::keep(nb::module_::import_("kivo.quantization.qnn.linear").attr("QuantizedLinear"));
    // An owning local is enough here: the classes created from it hold references to their base,
    // so it need not be stored at file scope.
    nb::object simple = base.attr("SimpleSubgraphTransformPattern");
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    m.attr("Rule") = nb::module_::import_("kivo.graph.vertexcheck").attr("Rule");
    m.attr("SubgraphMatchPattern") = nb::module_::import_("kivo.graph.motifset").attr("SubgraphMatchPattern");
    m.attr("QuantizationType") = nb::module_::import_("kivo.quantization.utils.common").attr("QuantizationType");

    // The finished class is not stored in a handle, because no constructor or subclass here needs
    // to name it: conv_init makes no super call.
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

    // The constructor takes the activation rule by position when it builds its match pattern, so
    // the order of parameters in LinearActivationMatchPattern matters here.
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
    // Both helpers come last because their patterns rely on the handles stored above. The first
    // gets the general base class for its in-place edit, the second the simple one, whose
    // subclasses just supply a replacement module.
    add_one_node_transform_patterns(m, motifset, base.attr("SubgraphTransformPattern"));
    add_block_transform_patterns(m, motifset, simple);
}
