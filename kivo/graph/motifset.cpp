// Match patterns: known blocks of a model graph written as small directed graphs of named nodes,
// each carrying the rule that says which graph nodes may stand in its place. Transform patterns
// read matches by these node names, so names, rules, flags and edges are fixed per class.
//
// Every constructor makes rule objects of its own; patterns hold them by reference, so a subclass
// turns inherited nodes back into regular ones by changing those rules in place.
#include "kivo/class_builder.hpp"
#include "kivo/named_attr.hpp"
#include "kivo/unpack.hpp"

#include <string>
#include <utility>

namespace {

// Builds Python classes whose constructors collect (name, rule) pairs and (producer, user) edges
// in a Pattern, then pass both to the base constructor, which fills a networkx DiGraph through the
// instance's _update. Skip-connection subclasses run their parent's constructor first and then
// extend the finished graph with an anchor, an "add" node and the closing edges. The handles below
// are shared by all of these functions and stay empty until module initialisation fills them, so
// names and rules have to be loaded before a pattern is built.
nb::handle DiGraph, ModuleSubclassRule, FunctionTargetOpNameRule, TargetOpNameRule, TensorRule, AnyRule;
nb::handle ConvertibleFunctionRule, AnyActivationRule, BatchNormNdModuleRule, Conv2dGroups1ModuleRule, DwsModuleRule;
nb::handle MeanRule, YOLOBottleneckModuleRule, Identity;
nb::handle as_input, as_output, as_input_output, as_anchor, as_regular;
nb::handle GRAPH, UPDATE, RULE, NODES, ADD_NODE, ADD_EDGES_FROM, REMOVE_NODE, MATCH_SC, N_REPEATS, MATCH_ZERO_CONV;

// ---- the base

nb::object pattern_init(nb::handle self, nb::handle nodes, nb::handle edges) {
    // The graph attribute must exist before _update runs, because that method reads it back. The
    // call goes through attribute lookup on self, so a subclass that overrides _update is served
    // here as well.
    kivo::set_attr(self, GRAPH, DiGraph());
    kivo::get_attr(self, UPDATE)(nodes, edges);
    return nb::none();
}

// Runs once from the base constructor and again when a subclass extends an inherited graph. None
// for either argument skips that half. New nodes go in before the edges that name them, so
// networkx finds the endpoints in place and the node order follows the list instead of the edges.
nb::object pattern_update(nb::handle self, nb::handle nodes, nb::handle edges) {
    nb::object graph = kivo::get_attr(self, GRAPH);
    if (!nodes.is_none()) {
        // Node by node, so the nodes before a malformed element are already in when it fails.
        nb::object add_node = kivo::get_attr(graph, ADD_NODE);
        // The rule travels as the keyword argument "rule", which networkx stores as a node
        // attribute under that key; rule_of reads it back by the same key.
        nb::object kwnames = nb::make_tuple(nb::handle(RULE));
        nb::object walk = kivo::iterate(nodes);
        for (nb::object element = kivo::next_item(walk); element.is_valid(); element = kivo::next_item(walk)) {
            nb::object name, rule;
            kivo::unpack_pair(element, name, rule);
            PyObject *argv[] = {name.ptr(), rule.ptr()};
            // The count of 1 covers the name alone; the second entry of argv is the value for the
            // single keyword in kwnames, so the call reads add_node(name, rule=rule). A null
            // result means a Python exception is already set.
            nb::object added = nb::steal(PyObject_Vectorcall(add_node.ptr(), argv, 1, kwnames.ptr()));
            if (!added.is_valid()) kivo::raise_current();
        }
    }
    if (!edges.is_none()) kivo::get_attr(graph, ADD_EDGES_FROM)(edges);
    return nb::none();
}

nb::object name_pair(nb::handle a, nb::handle b) { return nb::make_tuple(a, b); }

// Returns the edges and leaves adding them to the caller. Nodes a, b, c give heads a, b and tails
// b, c, hence (a, b) and (b, c). A single node gives an empty list. Marking needs at least one
// node, since it looks up the first and the last element.
nb::object connect_nodes_sequentially(nb::handle nodes, nb::handle mark_in_out) {
    if (kivo::truthy(mark_in_out)) {
        nb::object one = nb::int_(1);
        // The marks change the rule objects themselves, so the caller's pairs carry them without
        // being rebuilt. With a single node both marks land on the same rule, input first.
        as_input(kivo::item(kivo::item(nodes, nb::int_(0)), one), "inplace"_a = true);
        as_output(kivo::item(kivo::item(nodes, nb::int_(-1)), one), "inplace"_a = true);
    }
    // These are nodes[:-1] and nodes[1:], so the argument has to support slicing; a one-shot
    // iterator would not do.
    nb::object heads = kivo::iterate(kivo::item(nodes, nb::slice(nb::none(), nb::int_(-1), nb::none())));
    nb::object tails = kivo::iterate(kivo::item(nodes, nb::slice(nb::int_(1), nb::none(), nb::none())));
    nb::list edges;
    for (;;) {
        nb::object head = kivo::next_item(heads);
        if (!head.is_valid()) break;
        nb::object tail = kivo::next_item(tails);
        if (!tail.is_valid()) break;
        nb::object head_name, tail_name, rule;
        kivo::unpack_pair(head, head_name, rule);
        kivo::unpack_pair(tail, tail_name, rule);
        edges.append(name_pair(head_name, tail_name));
    }
    return std::move(edges);
}

// ---- building blocks of the constructors

struct Pattern {
    // Node order matters: chain reads it as the path order. Both lists are passed to Python as
    // they are, as the nodes and edges arguments of the base constructor or of _update.
    nb::list nodes, edges;

    // Returns a borrowed handle, so a caller can still change the rule after it has been added, as
    // yolo_c3_init does for conv_1. The handle is valid as long as the node list keeps its tuple.
    // The local reference may be dropped only after the append, when the tuple has its own.
    nb::handle add(const std::string &name, nb::object rule) {
        nodes.append(nb::make_tuple(nb::str(name.c_str()), rule));
        return rule.release().dec_ref();  // the list holds it
    }
    // Names are not checked against the node list, so an edge may be written before its node, as
    // yolo_bottlenecks_init does for "cat". A misspelt name would end up as an extra graph node
    // without a rule, because networkx creates missing endpoints.
    void edge(const std::string &from, const std::string &to) {
        edges.append(name_pair(nb::str(from.c_str()), nb::str(to.c_str())));
    }
    // Links the nodes added so far, so it belongs after the last node of the path. Edges already
    // collected stay in front, and edges off the path are added separately, as efficientnet_init
    // does for its shortcut.
    void chain(bool mark_in_out) {
        nb::list chained = nb::borrow<nb::list>(connect_nodes_sequentially(nodes, nb::bool_(mark_in_out)));
        for (nb::handle e : chained) edges.append(e);
    }
};

nb::object op_rule(const char *name) { return TargetOpNameRule(name); }
// The mark is called without the inplace argument, so the object it returns, not the one passed
// in, is what has to go into the pattern.
nb::object flagged(nb::handle mark, nb::object rule) { return mark(rule); }

nb::object graph_of(nb::handle self) { return kivo::get_attr(self, GRAPH); }

// Gives the rule object stored in the graph itself, not a copy. The node must already be there, so
// this works only after the constructor that added it has run.
nb::object rule_of(nb::handle self, const char *name) {
    return kivo::item(kivo::item(kivo::get_attr(graph_of(self), NODES), nb::str(name)), RULE);
}

// The lookup starts after cls, as with Python's super(cls, self), so cls must be the class whose
// constructor is running. Using the type of self instead would send an instance of a further
// subclass back into the same constructor.
void init_parent(nb::handle cls, nb::handle self) { kivo::super_(cls, self).attr("__init__")(); }

void init_base(nb::handle cls, nb::handle self, Pattern &p) {
    kivo::super_(cls, self).attr("__init__")("nodes"_a = p.nodes, "edges"_a = p.edges);
}

void update(nb::handle self, nb::handle nodes, nb::handle edges) {
    kivo::get_attr(self, UPDATE)("nodes"_a = nodes, "edges"_a = edges);
}

// The skip forms: the inherited first node and last node become regular, the anchored block input
// feeds the first node (and the downsample path, where there is one), and "add" closes the block.
void close_with_skip(nb::handle self, std::initializer_list<const char *> now_regular, const char *last, bool downsample) {
    for (const char *name : now_regular) as_regular(rule_of(self, name));
    // This second Pattern is only a buffer that _update merges into the inherited graph. Its edges
    // may therefore name "conv_0" and the node given as last, although neither is in its own node
    // list.
    Pattern p;
    p.add("in", flagged(as_anchor, AnyRule()));
    if (downsample) {
        p.add("downsample", Conv2dGroups1ModuleRule());
        p.add("downsample_bn", BatchNormNdModuleRule());
    }
    p.add("add", flagged(as_output, op_rule("add")));
    // In both forms "add" gets two producers. With downsample they are downsample_bn, reached by
    // in -> downsample -> downsample_bn, and the last node of the branch; without it they are "in"
    // directly and that same last node.
    if (downsample) {
        p.edge("in", "downsample");
        p.edge("in", "conv_0");
        p.edge("downsample", "downsample_bn");
        p.edge("downsample_bn", "add");
    } else {
        p.edge("in", "add");
        p.edge("in", "conv_0");
    }
    p.edge(last, "add");
    update(self, p.nodes, p.edges);
}

// Adds nodes but no edges; those come from chain, or from explicit edges in the YOLO run. Other
// code relies on the derived names: "conv_2" gives "conv_2_bn" and "conv_2_a", and
// bottleneck_skip_init refers to both.
void add_conv_bn_act(Pattern &p, const std::string &conv) {
    p.add(conv, Conv2dGroups1ModuleRule());
    p.add(conv + "_bn", BatchNormNdModuleRule());
    p.add(conv + "_a", AnyActivationRule());
}

// ---- single-operation and small patterns

nb::handle LinearLikeMatmulWithBiasMatchPattern, LinearLikeMatmulMatchPattern, IdentityMatchPattern;
nb::handle AssertMatchPattern, ConvertibleFunctionMatchPattern, DisassembledSiluMatchPattern;

// The lone node is input and output at once, so it gets the combined mark. No edges argument is
// passed, and the base default of None leaves the graph without edges.
nb::object single_node(nb::handle cls, nb::handle self, const char *name, nb::object rule) {
    Pattern p;
    p.add(name, flagged(as_input_output, std::move(rule)));
    kivo::super_(cls, self).attr("__init__")("nodes"_a = p.nodes);
    return nb::none();
}

nb::object matmul_rule(nb::handle mark) {
    return mark(FunctionTargetOpNameRule("allowed_names"_a = "matmul"), "inplace"_a = true);
}

// The edges are written out because chain would put all four nodes on one path. Here weight and
// bias enter from the side: the path is matmul -> add, weight (2 dimensions) feeds the first and
// bias (1 dimension) the second.
nb::object linear_with_bias_init(nb::handle self) {
    Pattern p;
    p.add("matmul", matmul_rule(as_input));
    p.add("weight", TensorRule("num_dims"_a = 2));
    p.add("add", as_output(TargetOpNameRule("allowed_names"_a = "add"), "inplace"_a = true));
    p.add("bias", TensorRule("num_dims"_a = 1));
    p.edge("weight", "matmul");
    p.edge("matmul", "add");
    p.edge("bias", "add");
    init_base(LinearLikeMatmulWithBiasMatchPattern, self, p);
    return nb::none();
}

// With no addition after it, matmul is the whole operation path, so it takes the combined input
// and output mark instead of two marks on two nodes.
nb::object linear_init(nb::handle self) {
    Pattern p;
    p.add("matmul", matmul_rule(as_input_output));
    p.add("weight", TensorRule("num_dims"_a = 2));
    p.edge("weight", "matmul");
    init_base(LinearLikeMatmulMatchPattern, self, p);
    return nb::none();
}

// The anchor feeds both the sigmoid and the multiplication, which is what ties the two operands of
// x * sigmoid(x) to the same x. Without the anchor -> mul edge, the pattern would no longer say
// where the other factor comes from.
nb::object silu_init(nb::handle self) {
    Pattern p;
    p.add("anchor", flagged(as_anchor, AnyRule()));
    p.add("sigmoid", op_rule("sigmoid"));
    p.add("mul", flagged(as_output, op_rule("mul")));
    p.edge("anchor", "sigmoid");
    p.edge("anchor", "mul");
    p.edge("sigmoid", "mul");
    init_base(DisassembledSiluMatchPattern, self, p);
    return nb::none();
}

// ---- residual blocks

nb::handle ResNetBlockMatchPattern, ResNetBlockSCMatchPattern, ResNetBlockDownsampleSCMatchPattern;
nb::handle ResNetBottleneckMatchPattern, ResNetBottleneckSCMatchPattern, ResNetBottleneckDownsampleSCMatchPattern;

// The path has 5 nodes and 4 edges and stops at the second batch norm, so conv_0 gets the input
// mark and conv_1_bn the output mark. The skip forms refer to both nodes by name, so a rename here
// has to be made in block_skip_init too.
nb::object resnet_block_init(nb::handle self) {
    Pattern p;
    add_conv_bn_act(p, "conv_0");
    p.add("conv_1", Conv2dGroups1ModuleRule());
    p.add("conv_1_bn", BatchNormNdModuleRule());
    p.chain(true);
    init_base(ResNetBlockMatchPattern, self, p);
    return nb::none();
}

// Three groups of convolution, batch norm and activation give 9 nodes and 8 edges. The output mark
// falls on conv_2_a, the last node in the list.
nb::object resnet_bottleneck_init(nb::handle self) {
    Pattern p;
    for (const char *conv : {"conv_0", "conv_1", "conv_2"}) add_conv_bn_act(p, conv);
    p.chain(true);
    init_base(ResNetBottleneckMatchPattern, self, p);
    return nb::none();
}

// Shared by the skip forms of the ResNet, MobileNet and EfficientNet blocks, which works because
// each parent path starts at "conv_0" and ends at "conv_1_bn". The parent constructor must come
// first, since close_with_skip looks these nodes up in the finished graph.
nb::object block_skip_init(nb::handle cls, nb::handle self, bool downsample) {
    init_parent(cls, self);
    close_with_skip(self, {"conv_0", "conv_1_bn"}, "conv_1_bn", downsample);
    return nb::none();
}

// The branch now ends at "conv_2_bn", which feeds the add; its activation leaves the pattern.
nb::object bottleneck_skip_init(nb::handle cls, nb::handle self, bool downsample) {
    init_parent(cls, self);
    // networkx removes a node's edges along with it, so conv_2_bn is left without a user until
    // close_with_skip links it to "add". The inherited output mark sat on the removed node and
    // leaves with it, which is why the call below lists just "conv_0".
    kivo::get_attr(graph_of(self), REMOVE_NODE)("conv_2_a");
    close_with_skip(self, {"conv_0"}, "conv_2_bn", downsample);
    return nb::none();
}

// ---- inverted residual and squeeze-and-excitation blocks

nb::handle MobileNetBlockMatchPattern, MobileNetBlockSCMatchPattern, EfficientNetV2SInvertedResidualMatchPattern;
nb::handle EfficientNetV2SInvertedResidualSCMatchPattern, SEBlockMatchPattern;

// Leaves dws_a as the last node in the list. What the caller adds next becomes its user in the
// chain: the projection for MobileNet, the mean of the squeeze-and-excitation part for
// EfficientNet.
void add_expansion_and_dws(Pattern &p) {
    add_conv_bn_act(p, "conv_0");
    p.add("dws", DwsModuleRule());
    p.add("dws_bn", BatchNormNdModuleRule());
    p.add("dws_a", AnyActivationRule());
}

// Ends on conv_1_bn with no activation after it, the node block_skip_init connects to "add".
void add_projection(Pattern &p) {
    p.add("conv_1", Conv2dGroups1ModuleRule());
    p.add("conv_1_bn", BatchNormNdModuleRule());
}

// Six nodes from the expansion and depthwise part plus two from the projection give one path of 8
// nodes and 7 edges.
nb::object mobilenet_init(nb::handle self) {
    Pattern p;
    add_expansion_and_dws(p);
    add_projection(p);
    p.chain(true);
    init_base(MobileNetBlockMatchPattern, self, p);
    return nb::none();
}

// The calls must stay in path order, because chain derives the edges from it: dws_a -> se_mean ->
// se_conv_reduce -> se_a -> se_conv_expand -> se_gate -> mul -> conv_1. With 14 nodes that makes
// 13 edges, and the shortcut into mul is the 14th.
nb::object efficientnet_init(nb::handle self) {
    Pattern p;
    add_expansion_and_dws(p);
    p.add("se_mean", MeanRule());
    p.add("se_conv_reduce", Conv2dGroups1ModuleRule());
    p.add("se_a", AnyActivationRule());
    p.add("se_conv_expand", Conv2dGroups1ModuleRule());
    p.add("se_gate", AnyActivationRule());
    p.add("mul", op_rule("mul"));
    add_projection(p);
    p.chain(true);
    p.edge("dws_a", "mul");  // the gate scales the depthwise activation's output
    init_base(EfficientNetV2SInvertedResidualMatchPattern, self, p);
    return nb::none();
}

nb::object se_block_init(nb::handle self) {
    Pattern p;
    // The anchor itself must be an activation here, unlike in silu_init, where the anchor carries
    // AnyRule.
    p.add("anchor", flagged(as_anchor, AnyActivationRule()));
    p.add("mean", MeanRule());
    p.add("conv_reduce", Conv2dGroups1ModuleRule());
    p.add("act", AnyActivationRule());
    p.add("conv_expand", Conv2dGroups1ModuleRule());
    p.add("gate", AnyActivationRule());
    p.add("mul", flagged(as_output, op_rule("mul")));
    // Marking is off because the end nodes already carry the marks they need. Passing true would
    // also put an input mark on the anchor.
    nb::object chain = connect_nodes_sequentially(p.nodes, nb::bool_(false));
    kivo::super_(SEBlockMatchPattern, self).attr("__init__")("nodes"_a = p.nodes, "edges"_a = chain);
    // The chain reaches mul through the gate alone; this edge adds its second producer. It goes in
    // after the base constructor has filled the graph, and None for the nodes makes _update add
    // the edge and nothing else.
    nb::list closing;
    closing.append(name_pair(nb::str("anchor"), nb::str("mul")));
    update(self, nb::none(), closing);
    return nb::none();
}

// ---- YOLO blocks

nb::handle YoloNBottlenecksMatchPattern, YoloC3BlockMatchPattern;

// PyNumber_Index takes an int or an object with __index__ and raises TypeError for a float such as
// 2.0. Since -1 is also a possible result, the error state tells a real -1 from a failed
// conversion, for instance of an int too large for Py_ssize_t.
Py_ssize_t repeat_count(nb::handle n_repeats) {
    nb::object index = nb::steal(PyNumber_Index(n_repeats.ptr()));
    if (!index.is_valid()) kivo::raise_current();
    Py_ssize_t n = PyLong_AsSsize_t(index.ptr());
    if (n == -1 && PyErr_Occurred()) kivo::raise_current();
    return n;
}

// With skips the node list is "in", then six nodes and one "add_i" per bottleneck, then "cat";
// without them it is the six nodes per bottleneck and "cat". Two repeats thus give 1 + 2 * 7 + 1 =
// 16 nodes with skips and 2 * 6 + 1 = 13 without.
nb::object yolo_bottlenecks_init(nb::handle self, nb::handle match_sc, nb::handle n_repeats) {
    // The arguments are stored as given, so the properties return the caller's own objects, while
    // the converted values below steer the build.
    kivo::set_attr(self, MATCH_SC, match_sc);
    kivo::set_attr(self, N_REPEATS, n_repeats);
    bool skip = kivo::truthy(match_sc);
    Py_ssize_t count = repeat_count(n_repeats);
    Pattern p;
    std::string last;  // the name last in the node list
    // With skips, last starts as "in", so a count of zero or less still builds the two-node
    // pattern in -> cat. Without skips it stays empty in that case and the IndexError below is
    // raised.
    if (skip) last = "in", p.add("in", flagged(as_anchor, AnyRule()));
    for (Py_ssize_t i = 0; i < count; ++i) {
        const std::string b = "b" + std::to_string(i);
        // Entries 0 and 3 are passed to add_conv_bn_act, which derives the other four names on its
        // own. The suffixes must match the ones it uses, or the edges would name nodes that carry
        // no rule.
        const std::string names[] = {b + "_cv1_conv", b + "_cv1_conv_bn", b + "_cv1_conv_a",
                                     b + "_cv2_conv", b + "_cv2_conv_bn", b + "_cv2_conv_a"};
        add_conv_bn_act(p, names[0]);
        add_conv_bn_act(p, names[3]);
        // Without skips a bottleneck follows the previous activation directly: for i = 1 the edge
        // is b0_cv2_conv_a -> b1_cv1_conv. With skips its producer is the previous addition,
        // linked further down.
        if (i != 0 && !skip) p.edge("b" + std::to_string(i - 1) + "_cv2_conv_a", names[0]);
        // Five edges join the six names in order; the one for k = 2 connects the two convolution
        // groups.
        for (int k = 0; k < 5; ++k) p.edge(names[k], names[k + 1]);
        last = names[5];
        if (skip) {
            const std::string add = "add_" + std::to_string(i);
            // The node that feeds bottleneck i goes both to its first convolution and around it to
            // its addition. For i = 1 this gives add_0 -> b1_cv1_conv, b1_cv2_conv_a -> add_1 and
            // add_0 -> add_1.
            const std::string feed = i == 0 ? std::string("in") : "add_" + std::to_string(i - 1);
            p.add(add, op_rule("add"));
            p.edge(feed, names[0]);
            p.edge(names[5], add);
            p.edge(feed, add);
            last = add;
        }
    }
    if (last.empty()) kivo::raise(PyExc_IndexError, "list index out of range");  // nothing to close with "cat"
    p.edge(last, "cat");
    p.add("cat", flagged(as_anchor, op_rule("cat")));
    // Without skips, element 0 is the rule of b0_cv1_conv, and the check above guarantees that it
    // exists. With skips, element 0 is the anchor "in", which must not be given an input mark.
    if (!skip) as_input(kivo::item(kivo::item(p.nodes, nb::int_(0)), nb::int_(1)), "inplace"_a = true);
    kivo::super_(YoloNBottlenecksMatchPattern, self).attr("__init__")(p.nodes, p.edges);
    return nb::none();
}

// Two branches, one from conv_1 through the bottlenecks and one from conv_2, meet at "cat", so the
// edges are listed by hand instead of chained. The block has 11 nodes and 10 edges; with the
// convolution in front it has 14 of each.
nb::object yolo_c3_init(nb::handle self, nb::handle match_zero_conv) {
    kivo::set_attr(self, MATCH_ZERO_CONV, match_zero_conv);
    Pattern p;
    // The handle is kept because the mark given here depends on match_zero_conv, which is looked
    // at only after the common part is built.
    nb::handle conv_1 = p.add("conv_1", flagged(as_input, Conv2dGroups1ModuleRule()));
    p.add("conv_1_bn", BatchNormNdModuleRule());
    p.add("conv_1_a", AnyActivationRule());
    p.add("bottlenecks", YOLOBottleneckModuleRule());
    p.add("conv_2", flagged(as_input, Conv2dGroups1ModuleRule()));
    p.add("conv_2_bn", BatchNormNdModuleRule());
    p.add("conv_2_a", AnyActivationRule());
    p.add("cat", AnyRule());
    p.add("conv_3", Conv2dGroups1ModuleRule());
    p.add("conv_3_bn", BatchNormNdModuleRule());
    p.add("conv_3_a", flagged(as_output, AnyActivationRule()));
    // Spelling out std::pair in the first entry fixes the element type as a pair of const char
    // pointers, so the other entries can be plain braces. Without it the type of the list could
    // not be deduced.
    for (auto [from, to] : {std::pair{"conv_1", "conv_1_bn"}, {"conv_1_bn", "conv_1_a"}, {"conv_1_a", "bottlenecks"},
                            {"conv_2", "conv_2_bn"}, {"conv_2_bn", "conv_2_a"}, {"conv_2_a", "cat"}, {"bottlenecks", "cat"},
                            {"cat", "conv_3"}, {"conv_3", "conv_3_bn"}, {"conv_3_bn", "conv_3_a"}})
        p.edge(from, to);
    if (kivo::truthy(match_zero_conv)) {
        // A tuple in the node list already holds this rule, so the mark is taken back on the
        // object itself; a changed copy would not reach the pattern.
        as_regular(conv_1, "inplace"_a = true);
        p.add("conv_0", flagged(as_input, Conv2dGroups1ModuleRule()));
        p.add("conv_0_bn", BatchNormNdModuleRule());
        p.add("conv_0_a", AnyActivationRule());
        // conv_0_a feeds both branch heads, so the two branches share one source.
        for (auto [from, to] : {std::pair{"conv_0", "conv_0_bn"}, {"conv_0_bn", "conv_0_a"}, {"conv_0_a", "conv_1"},
                                {"conv_0_a", "conv_2"}})
            p.edge(from, to);
    }
    kivo::super_(YoloC3BlockMatchPattern, self).attr("__init__")(p.nodes, p.edges);
    return nb::none();
}

// ---- the module

void import_rules() {
    nb::handle vc = kivo::import_cached("kivo.graph.vertexcheck");
    nb::handle m = kivo::import_cached("kivo.graph.motifset");
    // Does two jobs: it republishes the rule or marking function on this module under the same
    // name, and it returns the handle that the globals above are set from.
    auto take = [&](const char *name) {
        nb::object value = vc.attr(name);
        m.attr(name) = value;
        return kivo::keep(std::move(value));
    };
    AnyActivationRule = take("AnyActivationRule"), AnyRule = take("AnyRule");
    BatchNormNdModuleRule = take("BatchNormNdModuleRule"), Conv2dGroups1ModuleRule = take("Conv2dGroups1ModuleRule");
    ConvertibleFunctionRule = take("ConvertibleFunctionRule"), DwsModuleRule = take("DwsModuleRule");
    FunctionTargetOpNameRule = take("FunctionTargetOpNameRule"), MeanRule = take("MeanRule");
    ModuleSubclassRule = take("ModuleSubclassRule");
    // The constructors here do not use Rule itself, so its handle is dropped; the call is made for
    // the module attribute, a name that the signatures below mention.
    take("Rule");
    TargetOpNameRule = take("TargetOpNameRule"), TensorRule = take("TensorRule");
    YOLOBottleneckModuleRule = take("YOLOBottleneckModuleRule");
    as_anchor = take("as_anchor_node_rule"), as_input = take("as_input_node_rule");
    as_input_output = take("as_input_output_node_rule"), as_output = take("as_output_node_rule");
    as_regular = take("as_regular_node_rule");
}

void intern_names() {
    using kivo::interned;
    // The names with a leading underscore belong to the pattern objects, "rule" is the node
    // attribute key, and the remaining ones are networkx graph members. "_update" must equal the
    // method name registered on the base class, or the constructor and the skip forms would not
    // find it.
    GRAPH = interned("_graph"), UPDATE = interned("_update"), RULE = interned("rule"), NODES = interned("nodes");
    ADD_NODE = interned("add_node"), ADD_EDGES_FROM = interned("add_edges_from"), REMOVE_NODE = interned("remove_node");
    MATCH_SC = interned("_match_sc"), N_REPEATS = interned("_n_repeats"), MATCH_ZERO_CONV = interned("_match_zero_conv");
}

// The constructor is a plain function pointer, so a lambda passed here cannot capture anything;
// those below read their class from a global at call time, after it has been assigned. The
// reference is released without being dropped, which keeps the class alive for that global handle.
nb::handle pattern_class(nb::module_ &m, const char *name, nb::handle base, const char *doc, nb::object (*init)(nb::handle),
                         const char *init_doc = nullptr) {
    return kivo::PyClass(m, name, {base}).doc(doc).method("__init__", init, "() -> None", init_doc).finish().release();
}

// Cls points to the global instead of holding its value, because the handle receives the class
// only when the module body assigns it. Each instantiation has the one-argument form that
// pattern_class takes.
template <nb::handle *Cls, bool Downsample, nb::object (*Init)(nb::handle, nb::handle, bool)>
nb::object skip_init(nb::handle self) {
    return Init(*Cls, self, Downsample);
}


}  // namespace

NB_MODULE(motifset, m) {
    m.doc() = "Match patterns: known blocks of a model graph as directed graphs of named, rule-carrying nodes.";
    // Names and rules are loaded before the classes are made, and a parent class has to be created
    // before its skip forms, because its handle is passed to them as their base.
    intern_names();
    import_rules();
    nb::handle nx = kivo::import_cached("networkx");
    m.attr("nx") = nx;
    m.attr("nn") = kivo::nn();
    DiGraph = kivo::keep(nx.attr("DiGraph"));
    Identity = kivo::keep(kivo::nn().attr("Identity"));

    // A local handle is enough for the base class: constructors reach it through the super lookup
    // and never by this name.
    nb::handle SubgraphMatchPattern =
        kivo::PyClass(m, "SubgraphMatchPattern")
            .doc("Class for subgraph patterns, which describes subgraph topology and types of nodes.")
            .method("__init__", pattern_init,
                    "(nodes: Optional[Iterable[Tuple[str, Rule]]] = None, edges: Optional[Iterable[Tuple[str, str]]] = None) -> None",
                    "Args:\n"
                    "    nodes: (name, rule) pairs of the pattern nodes.\n"
                    "    edges: (producer name, user name) pairs.")
            .typed_property("graph", graph_of, "() -> nx.DiGraph",
                            "The pattern graph itself (not a copy): nodes carry their rule under \"rule\".")
            .method("_update", pattern_update,
                    "(nodes: Optional[Iterable[Tuple[str, Rule]]] = None, edges: Optional[Iterable[Tuple[str, str]]] = None) -> None",
                    "Adds nodes (a name already present gets the new rule and keeps its place), then edges.")
            .finish()
            .release();

    kivo::def(m, "connect_nodes_sequentially", connect_nodes_sequentially,
              "(nodes: Sequence[Tuple[str, Rule]], mark_in_out: bool) -> List[Tuple[str, str]]",
              "Edges that chain the nodes into a path, in order.\n\n"
              "Args:\n"
              "    nodes: (name, rule) pairs.\n"
              "    mark_in_out: Whether the first rule becomes an input rule and the last an output rule (in place).\n\n"
              "Returns:\n"
              "    The (producer name, user name) pairs of neighbours.");

    LinearLikeMatmulWithBiasMatchPattern = pattern_class(
        m, "LinearLikeMatmulWithBiasMatchPattern", SubgraphMatchPattern,
        "Matmul which can be converted to nn.Linear with bias.", linear_with_bias_init);
    LinearLikeMatmulMatchPattern = pattern_class(m, "LinearLikeMatmulMatchPattern", SubgraphMatchPattern,
                                                 "Matmul which can be converted to nn.Linear.", linear_init);
    IdentityMatchPattern = pattern_class(m, "IdentityMatchPattern", SubgraphMatchPattern, "Pattern for torch.nn.Identity module.",
                                         [](nb::handle self) {
                                             return single_node(IdentityMatchPattern, self, "identity",
                                                                ModuleSubclassRule("allowed_classes"_a = Identity, "strict"_a = false));
                                         });
    AssertMatchPattern = pattern_class(m, "AssertMatchPattern", SubgraphMatchPattern, "Pattern for assert node.",
                                       [](nb::handle self) {
                                           return single_node(AssertMatchPattern, self, "assert",
                                                              FunctionTargetOpNameRule("allowed_names"_a = "_assert"));
                                       });
    ConvertibleFunctionMatchPattern = pattern_class(
        m, "ConvertibleFunctionMatchPattern", SubgraphMatchPattern,
        "Pattern for functions (torch.nn.functional) that can be converted to modules.", [](nb::handle self) {
            return single_node(ConvertibleFunctionMatchPattern, self, "convertible_function", ConvertibleFunctionRule());
        });
    DisassembledSiluMatchPattern = pattern_class(m, "DisassembledSiluMatchPattern", SubgraphMatchPattern,
                                                 "Match pattern for disassembled SiLU activation: x * sigmoid(x).", silu_init);

    ResNetBlockMatchPattern = pattern_class(m, "ResNetBlockMatchPattern", SubgraphMatchPattern, "ResNetBlock pattern.",
                                            resnet_block_init);
    // The base is the plain block, not SubgraphMatchPattern, so that the super call in
    // block_skip_init builds the five-node path which the skip then closes.
    ResNetBlockSCMatchPattern =
        pattern_class(m, "ResNetBlockSCMatchPattern", ResNetBlockMatchPattern, "Pattern for ResNetBlock with skip connection.",
                      skip_init<&ResNetBlockSCMatchPattern, false, block_skip_init>);
    ResNetBlockDownsampleSCMatchPattern =
        pattern_class(m, "ResNetBlockDownsampleSCMatchPattern", ResNetBlockMatchPattern,
                      "Pattern for ResNetBlock with downsample branch.",
                      skip_init<&ResNetBlockDownsampleSCMatchPattern, true, block_skip_init>);
    ResNetBottleneckMatchPattern = pattern_class(m, "ResNetBottleneckMatchPattern", SubgraphMatchPattern,
                                                 "ResNetBottleneck pattern.", resnet_bottleneck_init);
    ResNetBottleneckSCMatchPattern =
        pattern_class(m, "ResNetBottleneckSCMatchPattern", ResNetBottleneckMatchPattern,
                      "Pattern for ResNetBottleneck with skip connection.",
                      skip_init<&ResNetBottleneckSCMatchPattern, false, bottleneck_skip_init>);
    ResNetBottleneckDownsampleSCMatchPattern =
        pattern_class(m, "ResNetBottleneckDownsampleSCMatchPattern", ResNetBottleneckMatchPattern,
                      "Pattern for ResNetBottleneck with downsample branch.",
                      skip_init<&ResNetBottleneckDownsampleSCMatchPattern, true, bottleneck_skip_init>);

    MobileNetBlockMatchPattern = pattern_class(m, "MobileNetBlockMatchPattern", SubgraphMatchPattern,
                                               "MobileNetBlock pattern.", mobilenet_init);
    MobileNetBlockSCMatchPattern =
        pattern_class(m, "MobileNetBlockSCMatchPattern", MobileNetBlockMatchPattern,
                      "MobileNetBlock with skip connection pattern.",
                      skip_init<&MobileNetBlockSCMatchPattern, false, block_skip_init>);
    EfficientNetV2SInvertedResidualMatchPattern = pattern_class(
        m, "EfficientNetV2SInvertedResidualMatchPattern", SubgraphMatchPattern,
        "Pattern for EfficientNet-V2 Small model block\n\n"
        "See: M. Tan, Q. V. Le, EfficientNetV2: Smaller Models and Faster Training, https://arxiv.org/abs/2104.00298",
        efficientnet_init,
        "Initializes pattern for EfficientNet-V2 Small model block.\n\n"
        "This block contains Squeeze-and-Excitation block (SE).\n"
        "Multiplication in return expression of SE-block leads to multiplication node for dws_a and se_gate.");
    // The skip spans the whole inverted residual, from the producer of conv_0 to an addition after
    // conv_1_bn; the inherited "mul" inside the block stays as it is.
    EfficientNetV2SInvertedResidualSCMatchPattern = pattern_class(
        m, "EfficientNetV2SInvertedResidualSCMatchPattern", EfficientNetV2SInvertedResidualMatchPattern,
        "Pattern for EfficientNet-V2 Small model block with skip connection\n\n"
        "See: M. Tan, Q. V. Le, EfficientNetV2: Smaller Models and Faster Training, https://arxiv.org/abs/2104.00298\n\n"
        "See also:\n"
        "    EfficientNetV2SInvertedResidualMatchPattern",
        skip_init<&EfficientNetV2SInvertedResidualSCMatchPattern, false, block_skip_init>);
    SEBlockMatchPattern = pattern_class(
        m, "SEBlockMatchPattern", SubgraphMatchPattern,
        "Match pattern for Squeeze-and-Excitation block.\n\n"
        "See: J. Hu, L. Shen, G. Sun, Squeeze-and-Excitation Networks, https://arxiv.org/abs/1709.01507",
        se_block_init);

    // Declared through PyClass directly because its constructor takes arguments and it has
    // properties, neither of which pattern_class provides for.
    YoloNBottlenecksMatchPattern =
        kivo::PyClass(m, "YoloNBottlenecksMatchPattern", {SubgraphMatchPattern})
            .doc("Yolo Bottleneck blocks with skip connections pattern.")
            .method("__init__", yolo_bottlenecks_init, "(match_sc: bool, n_repeats: int = 1) -> None",
                    "Args:\n"
                    "    match_sc: Whether each bottleneck is closed by its skip addition.\n"
                    "    n_repeats: The number of bottlenecks in the run.")
            .typed_property("match_sc", [](nb::handle self) { return kivo::get_attr(self, MATCH_SC); }, "() -> bool",
                            "Whether the bottlenecks have skip additions.")
            .typed_property("n_repeats", [](nb::handle self) { return kivo::get_attr(self, N_REPEATS); }, "() -> int",
                            "The number of bottlenecks in the run.")
            .finish()
            .release();
    YoloC3BlockMatchPattern =
        kivo::PyClass(m, "YoloC3BlockMatchPattern", {SubgraphMatchPattern})
            .doc("Yolo C3 block pattern or Conv+C3.")
            .method("__init__", yolo_c3_init, "(match_zero_conv: bool) -> None",
                    "Args:\n"
                    "    match_zero_conv: Whether the convolution block in front of the C3 block is part of the pattern.")
            .typed_property("match_zero_conv", [](nb::handle self) { return kivo::get_attr(self, MATCH_ZERO_CONV); },
                            "() -> bool", "Whether the convolution block in front of the C3 block is part of the pattern.")
            .finish()
            .release();
}
