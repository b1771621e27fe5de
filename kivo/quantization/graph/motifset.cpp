// Match patterns of the quantizable chains: a convolution with its optional batch norm and
// activation, a linear layer with its optional activation, and the additions, matrix products,
// SiLU chains and adaptive poolings that quantized layers take the place of.
#include "kivo/class_builder.hpp"

namespace {

// Filled at import and read each time a pattern is constructed. The classes defined here are
// stored too, because their constructors name their own class when they call the base constructor.
nb::handle SubgraphMatchPattern, ModuleSubclassRule, BatchNormNdModuleRule, connect_nodes_sequentially, as_output;
nb::handle ConvNdBatchNormNdActivationMatchPattern, LinearActivationMatchPattern;

// The pattern marks its last rule as an output rule in place: the caller's activation rule is
// copied first, so one rule object serves many patterns unchanged.
nb::list chain(nb::handle first_name, nb::object first_rule, nb::handle middle, nb::handle activation_rule) {
    // Nodes are listed in data-flow order, since the edges are later drawn from each entry to the
    // next. With a batch norm and an activation rule the list is first, "bn", "activation"; with
    // neither it is the first node alone. That node then closes the chain and is the one marked as
    // output, which is harmless because the callers make its rule anew for each pattern.
    nb::list nodes;
    nodes.append(nb::make_tuple(first_name, first_rule));
    // Absence is expressed in two ways: the middle node by a null C++ handle, the activation rule
    // by Python's None. A None passed as the middle would count as valid and be appended as a
    // node.
    if (middle.is_valid()) nodes.append(middle);
    if (!activation_rule.is_none())
        nodes.append(nb::make_tuple("activation", as_output(activation_rule, "inplace"_a = false)));
    return nodes;
}

// The class is passed explicitly, as in super(cls, self). Going by the type of self would make the
// constructor of a Python subclass call itself again without end. The edges come from the same
// list that becomes the nodes, so the two can't disagree.
void init_chain(nb::handle cls, nb::handle self, nb::list nodes) {
    nb::object edges = connect_nodes_sequentially(nodes, true);
    kivo::super_(cls, self).attr("__init__")("nodes"_a = nodes, "edges"_a = edges);
}

nb::object conv_class(nb::handle regular, nb::handle dimension) {
    // In Python bool is a subclass of int, so True would otherwise be accepted as dimension 1.
    bool is_int = PyLong_Check(dimension.ptr()) && !PyBool_Check(dimension.ptr());
    // Anything that is not an integer becomes 0 and fails the range test below, so a wrong type
    // and a wrong number give the same ValueError.
    long dim = is_int ? PyLong_AsLong(dimension.ptr()) : 0;
    // PyLong_AsLong returns -1 with an OverflowError set when the value does not fit, as for
    // 10**30. That error is cleared so the ValueError below is the one reported. A real -1 sets no
    // error and is rejected by the range test as well.
    if (dim == -1 && PyErr_Occurred()) PyErr_Clear();
    if (dim < 1 || dim > 3)
        kivo::raise(PyExc_ValueError, "dimension must be 1, 2 or 3, got %R", dimension.ptr());
    // The truth value of `regular` picks the prefix: true with 2 gives "Conv2d", false with 3
    // gives "ConvTranspose3d". The range test is what guarantees that torch.nn has a class of that
    // name.
    std::string name = std::string(kivo::truthy(regular) ? "Conv" : "ConvTranspose") + std::to_string(dim) + "d";
    return kivo::nn().attr(name.c_str());
}

nb::object conv_init(nb::handle self, nb::handle regular, nb::handle dimension, nb::handle bn,
                     nb::handle activation_rule) {
    // The dimension is checked here, before the base constructor runs, so a bad value raises with
    // no pattern set up.
    nb::object conv_rule = ModuleSubclassRule(conv_class(regular, dimension));
    // A default nb::object is null, not None, and that is how chain() recognises that there is no
    // batch norm. The batch-norm rule is the same for the three dimensions and takes no argument.
    nb::object bn_node;
    if (kivo::truthy(bn)) bn_node = nb::make_tuple("bn", BatchNormNdModuleRule());
    init_chain(ConvNdBatchNormNdActivationMatchPattern, self,
               chain(nb::str("conv"), conv_rule, bn_node, activation_rule));
    return nb::none();
}

// Passes a null handle for the middle node, so the chain is "linear" alone or "linear" followed by
// "activation".
nb::object linear_init(nb::handle self, nb::handle activation_rule) {
    nb::object linear_rule = ModuleSubclassRule(kivo::nn().attr("Linear"));
    init_chain(LinearActivationMatchPattern, self, chain(nb::str("linear"), linear_rule, nb::handle(), activation_rule));
    return nb::none();
}

// ---- one-node patterns (additions, matrix products), SiLU chains and adaptive pooling

nb::handle Rule, TargetOpNameRule, Node, Mocktier, AdaptiveAvgPool2d, operator_getitem;
nb::handle QuantizableAddRule, QuantizableMatmulRule, AdaptiveAvgPool2dModuleRule, QuantizableAddMatchPattern, QuantizableMatmulMatchPattern;
nb::handle Conv2dNormSiLUMatchPattern, Conv2dSiLUMatchPattern, AdaptiveAvgPool2dMatchPattern;
nb::handle ADD_FUNCTIONS, MATMUL_FUNCTIONS, NUMBER_METHODS, SHAPE_ATTRIBUTES, builtin_len, builtin_getattr;

// Membership goes by identity or equality, so the same helper serves tuples of function objects
// and tuples of names. A failed comparison returns -1 and is raised, not taken for true.
bool in_tuple(nb::handle tuple, nb::handle value) {
    int found = PySequence_Contains(tuple.ptr(), value.ptr());
    if (found < 0) kivo::raise_current();
    return found != 0;
}

// Whether a node surely gives a Python number or shape, not a tensor: a size, a rank, an element
// count, a shape or an item of one. An addition of such a value is arithmetic on numbers.
bool gives_number(nb::handle graph_node) {
    // Walks back from an item to the thing it was taken from. In x.shape[0] the getitem node leads
    // to getattr(x, "shape"), which answers true; in x[0] it leads to x itself, which is no call
    // and answers false. The owned reference is replaced at each step. False means just that no
    // number was proved.
    nb::object node = nb::borrow(graph_node);
    // The walk ends after 64 nested items, or as soon as the container is not a graph node, such
    // as a literal tuple. Both cases fall through to false.
    for (int depth = 0; depth < 64 && kivo::is_instance(node, Node); ++depth) {
        nb::object op = node.attr("op"), target = node.attr("target"), args = node.attr("args");
        // A method call settles the matter either way: x.size() is in the list, while x.view(2, 3)
        // is not and counts as a tensor.
        if (op.equal(nb::str("call_method"))) return in_tuple(NUMBER_METHODS, target);
        if (!op.equal(nb::str("call_function"))) return false;
        // len takes a single argument, so its test has to come before the length check, which
        // would turn it away. The remaining functions need two positional arguments.
        if (target.is(builtin_len)) return true;
        if (kivo::length(args) < 2) return false;
        // The second argument is the attribute name: "shape" and "ndim" give true, while another
        // attribute, for example "T", gives false.
        if (target.is(builtin_getattr)) return in_tuple(SHAPE_ATTRIBUTES, kivo::seq_item(args, 1));
        if (!target.is(operator_getitem)) return false;
        node = kivo::seq_item(args, 0);  // x.shape[i], x.size()[i]
    }
    return false;
}

// A two-operand call of one of `functions` (or the method `method`), without keywords, whose first
// operand is a tensor node: the rewritten node then suits the marker's forward(value_0, value_1).
bool two_operand_call(nb::handle graph_node, nb::handle functions, const char *method) {
    // A function is recognised by its object and a method by its name. For a method call fx puts
    // the receiver first in args, so x.add(y) and torch.add(x, y) both carry (x, y) and the checks
    // below serve both forms. The in-place method "add_" has another name and does not match.
    nb::object op = graph_node.attr("op"), target = graph_node.attr("target");
    bool known = op.equal(nb::str("call_function")) ? in_tuple(functions, target)
                 : op.equal(nb::str("call_method")) ? target.equal(nb::str(method))
                                                    : false;
    if (!known) return false;
    nb::object args = graph_node.attr("args");
    // torch.add(x, y, alpha=2) is turned away for its keyword, and torch.add(x, other=y) for
    // having a single positional argument. The marker's forward would have no place for such
    // keywords.
    if (kivo::length(args) != 2 || kivo::length(graph_node.attr("kwargs")) != 0) return false;
    // The second operand is not examined. x + 1 is accepted, 1 + x is refused because its first
    // operand is no node, and x.size(0) + 1 is refused as arithmetic on a number.
    nb::object first = kivo::seq_item(args, 0);
    return kivo::is_instance(first, Node) && !gives_number(first);
}

// The rule object and the root module are ignored: the decision rests on the node alone.
bool add_rule_call(nb::handle, nb::handle, nb::handle graph_node) {
    return two_operand_call(graph_node, ADD_FUNCTIONS, "add");
}

bool matmul_rule_call(nb::handle, nb::handle, nb::handle graph_node) {
    return two_operand_call(graph_node, MATMUL_FUNCTIONS, "matmul");
}

// Adaptive pooling, but not a pooling marker that an earlier pass made.
bool pool_check(nb::handle, nb::handle module) {
    return kivo::is_instance(module, AdaptiveAvgPool2d) && !kivo::is_instance(module, Mocktier);
}

// Expects a rule made for this instance, as the lambdas below supply, because the single node is
// also the last one and its rule gets marked as output in place.
nb::object one_node_init(nb::handle cls, nb::handle self, const char *name, nb::object rule) {
    nb::list nodes;
    nodes.append(nb::make_tuple(name, rule));
    init_chain(cls, self, nodes);
    return nb::none();
}

// The SiLU may be a module, a function or a tensor-method call: the rule goes by operation name.
nb::object silu_chain_init(nb::handle cls, nb::handle self, bool with_bn) {
    // Unlike conv_init this accepts Conv2d and BatchNorm2d alone. The rules are new for each
    // pattern, so no copying step as in chain() is needed.
    nb::list nodes;
    nodes.append(nb::make_tuple("conv", ModuleSubclassRule(kivo::nn().attr("Conv2d"))));
    if (with_bn) nodes.append(nb::make_tuple("bn", ModuleSubclassRule(kivo::nn().attr("BatchNorm2d"))));
    nodes.append(nb::make_tuple("silu", TargetOpNameRule(nb::str("silu"))));
    init_chain(cls, self, nodes);
    return nb::none();
}

nb::handle rule_class(nb::module_ &m, const char *name, const char *doc, bool (*call)(nb::handle, nb::handle, nb::handle)) {
    return kivo::PyClass(m, name, {Rule})
        .doc(doc)
        .method("__call__", call, "(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool")
        .finish()
        .release();
}
// `init` is a bare function pointer, so the lambdas passed in can't capture anything. They read
// the class handles at file scope instead, at call time, when the assignment of the new class has
// already happened.
nb::handle pattern_class(nb::module_ &m, const char *name, const char *doc, nb::object (*init)(nb::handle)) {
    return kivo::PyClass(m, name, {SubgraphMatchPattern}).doc(doc).method("__init__", init, "() -> None").finish().release();
}

// Must run after the module has stored SubgraphMatchPattern and ModuleSubclassRule, which serve as
// base classes here. Within the function, the rule classes are made before the patterns that
// construct them.
void add_quantizable_op_patterns(nb::module_ &m, nb::handle vertexcheck) {
    m.attr("torch") = kivo::torch();
    Rule = kivo::keep(vertexcheck.attr("Rule"));
    TargetOpNameRule = kivo::keep(vertexcheck.attr("TargetOpNameRule"));
    nb::handle torch = kivo::torch(), nn = kivo::nn();
    nb::object op = nb::module_::import_("operator");
    Node = kivo::keep(kivo::fx().attr("Node"));
    Mocktier = kivo::keep(nb::module_::import_("kivo.quantization.qnn.mocktier").attr("Mocktier"));
    AdaptiveAvgPool2d = kivo::keep(nn.attr("AdaptiveAvgPool2d"));
    operator_getitem = kivo::keep(op.attr("getitem"));
    // operator.add, operator.iadd and torch.add are three separate function objects, and the
    // comparison is by object, so each needs its own entry.
    ADD_FUNCTIONS = kivo::keep(nb::make_tuple(op.attr("add"), op.attr("iadd"), torch.attr("add")));
    // Functions outside this tuple, such as torch.bmm, are not treated as matrix products by the
    // rule.
    MATMUL_FUNCTIONS = kivo::keep(nb::make_tuple(op.attr("matmul"), op.attr("imatmul"), torch.attr("matmul")));
    NUMBER_METHODS = kivo::keep(nb::make_tuple("size", "dim", "ndimension", "numel", "nelement", "item", "tolist"));
    SHAPE_ATTRIBUTES = kivo::keep(nb::make_tuple("shape", "ndim"));
    nb::object builtins = nb::module_::import_("builtins");
    // These two are compared by identity in gives_number, so they must be the very builtins that a
    // traced graph refers to.
    builtin_len = kivo::keep(builtins.attr("len"));
    builtin_getattr = kivo::keep(builtins.attr("getattr"));
    QuantizableAddRule = rule_class(
        m, "_QuantizableAddRule",
        "An addition of two operands, the first a tensor node, without keywords (no alpha, no out).", add_rule_call);
    QuantizableMatmulRule = rule_class(
        m, "_QuantizableMatmulRule", "A matrix product of two operands, the first a tensor node, without keywords.",
        matmul_rule_call);
    // The constructor fixes the target class, so the rule is made without arguments. Overriding
    // _check_target_module then narrows the base rule's module test to pool_check.
    AdaptiveAvgPool2dModuleRule =
        kivo::PyClass(m, "_AdaptiveAvgPool2dModuleRule", {ModuleSubclassRule})
            .doc("An adaptive-average-pooling module that is not already a quantized-layer marker.")
            .method("__init__", [](nb::handle self) {
                kivo::super_(AdaptiveAvgPool2dModuleRule, self).attr("__init__")(AdaptiveAvgPool2d);
                return nb::none();
            }, "() -> None")
            .method("_check_target_module", pool_check, "(module: torch.nn.Module) -> bool")
            .finish()
            .release();
    QuantizableAddMatchPattern = pattern_class(
        m, "QuantizableAddMatchPattern",
        "One addition node \"add\" whose call suits QuantizedAdd: two operands, the first a tensor node, no\n"
        "keywords.",
        [](nb::handle self) { return one_node_init(QuantizableAddMatchPattern, self, "add", QuantizableAddRule()); });
    QuantizableMatmulMatchPattern = pattern_class(
        m, "QuantizableMatmulMatchPattern",
        "One matrix-product node \"matmul\" whose call suits QuantizedMatmul: two operands, the first a tensor\n"
        "node, no keywords.",
        [](nb::handle self) { return one_node_init(QuantizableMatmulMatchPattern, self, "matmul", QuantizableMatmulRule()); });
    Conv2dNormSiLUMatchPattern = pattern_class(
        m, "Conv2dNormSiLUMatchPattern",
        "Conv2d + BatchNorm2d + SiLU: nodes \"conv\", \"bn\" and \"silu\" (a module, function or method).",
        [](nb::handle self) { return silu_chain_init(Conv2dNormSiLUMatchPattern, self, true); });
    Conv2dSiLUMatchPattern = pattern_class(
        m, "Conv2dSiLUMatchPattern", "Conv2d + SiLU: nodes \"conv\" and \"silu\" (a module, function or method).",
        [](nb::handle self) { return silu_chain_init(Conv2dSiLUMatchPattern, self, false); });
    AdaptiveAvgPool2dMatchPattern = pattern_class(
        m, "AdaptiveAvgPool2dMatchPattern", "One adaptive-average-pooling module call \"pool\".",
        [](nb::handle self) { return one_node_init(AdaptiveAvgPool2dMatchPattern, self, "pool", AdaptiveAvgPool2dModuleRule()); });
}

}  // namespace

NB_MODULE(motifset, m) {
    m.doc() = "Match patterns of quantizable subgraphs.";
    nb::object graph_motifset = nb::module_::import_("kivo.graph.motifset");
    nb::object vertexcheck = nb::module_::import_("kivo.graph.vertexcheck");
    // Base classes and helpers are stored first, because the class definitions that follow read
    // these handles at once.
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
    // Comes after the handles above are filled, since the classes it defines derive from them. The
    // underscored rule classes it creates stay out of the public list below.
    add_quantizable_op_patterns(m, vertexcheck);
    kivo::set_all(m, {"ConvNdBatchNormNdActivationMatchPattern", "LinearActivationMatchPattern", "QuantizableAddMatchPattern",
                      "QuantizableMatmulMatchPattern", "Conv2dNormSiLUMatchPattern", "Conv2dSiLUMatchPattern",
                      "AdaptiveAvgPool2dMatchPattern"});
}
