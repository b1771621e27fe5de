// Matrix products by a constant weight (x @ W, optionally + b) as linear layers.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/named_attr.hpp"

namespace {

// Replaces a matched product x @ W, or x @ W + b, by one nn.Linear that holds copies of the
// constants. Calling a pattern object first tests the matched nodes with `is_linear_like`; a
// failed test returns an empty set without touching the graph, and a passed one hands over to the
// base class's `__call__`. The `_create_replacement_module` hook builds the layer through
// `make_linear`. Both variants share this code through the `WithBias` template flag, and the two
// class handles are set during initialisation for the `super` calls.
nb::handle LinearLikeMatmul, LinearLikeMatmulWithBias, getattr_complex, Node;

// The tensor a get_attr node reads, or an invalid object for any other node.
nb::object read_tensor(nb::handle root_module, nb::handle node) {
    // An invalid `nb::object` is a null handle and differs from Python's None. Callers must test
    // `is_valid()` before using the result.
    if (!kivo::equal(node.attr("op"), nb::str("get_attr"))) return nb::object();
    nb::object tensor = getattr_complex(root_module, node.attr("target"));
    if (!kivo::is_instance(tensor, kivo::torch().attr("Tensor"))) return nb::object();
    // Integer tensors are turned away because a Parameter that requires gradients must be floating
    // point or complex; complex ones fail this test as well.
    if (!kivo::truthy(tensor.attr("is_floating_point")())) return nb::object();
    return tensor;
}

// Whether a call node takes exactly the two graph values `a` and `b`, in this order or (when
// `either_order`) the other, and no keyword argument (an addition's `alpha` changes its value).
bool takes_exactly(nb::handle node, nb::handle a, nb::handle b, bool either_order) {
    if (kivo::length(node.attr("kwargs")) != 0) return false;
    nb::tuple args = kivo::as_tuple(node.attr("args"));
    if (args.size() != 2) return false;
    // Nodes are compared by identity: two nodes that read the same attribute are still different
    // graph values.
    if (args[0].is(a) && args[1].is(b)) return true;
    return either_order && args[0].is(b) && args[1].is(a);
}

// Only x @ W becomes a linear layer: W @ x computes another product. The weight is a floating
// 2-d tensor and x is a graph value other than the weight.
bool is_linear_like(nb::handle root_module, nb::handle pattern_mapping, bool with_bias) {
    nb::object matmul = kivo::item(pattern_mapping, nb::str("matmul"));
    nb::object weight_node = kivo::item(pattern_mapping, nb::str("weight"));
    nb::tuple args = kivo::as_tuple(matmul.attr("args"));
    // The first operand may also be a constant such as a number, which is no node and cannot be
    // the input of a layer. W @ W is excluded by the comparison with the weight node.
    if (args.size() != 2 || args[0].is(weight_node) || !kivo::is_instance(args[0], Node)) return false;
    // The first operand is compared with itself, so what this really tests is that the second one
    // is the weight and that there are no keywords.
    if (!takes_exactly(matmul, args[0], weight_node, false)) return false;
    nb::object weight = read_tensor(root_module, weight_node);
    if (!weight.is_valid() || nb::cast<long>(weight.attr("dim")()) != 2) return false;
    if (!with_bias) return true;
    nb::object add = kivo::item(pattern_mapping, nb::str("add"));
    nb::object bias_node = kivo::item(pattern_mapping, nb::str("bias"));
    // Addition gives the same value either way round, so both x @ W + b and b + x @ W are
    // accepted.
    if (!takes_exactly(add, matmul, bias_node, true)) return false;
    nb::object bias = read_tensor(root_module, bias_node);
    if (!bias.is_valid() || nb::cast<long>(bias.attr("dim")()) != 1) return false;
    // The bias must have one entry per column of W: for W of shape (16, 8) it needs length 8. A
    // bias of length 1 would broadcast in the addition, but it is left alone here.
    if (!kivo::equal(bias.attr("shape")[0], weight.attr("shape")[1])) return false;
    // The layer is created with a single dtype and device, those of the weight. Adding a float64
    // bias to a float32 product would give a float64 result, which such a layer would not
    // reproduce.
    return kivo::equal(bias.attr("dtype"), weight.attr("dtype")) && kivo::equal(bias.attr("device"), weight.attr("device"));
}

// nn.Linear computing x @ W (+ b): its weight is a copy of W transposed, so it shares no storage
// with the source, and it is trainable as the source tensor was.
nb::object make_linear(nb::handle root_module, nb::handle pattern_mapping, bool with_bias) {
    // The tensors are read and checked again because the hook can be called without
    // `is_linear_like` having run first.
    nb::object weight = read_tensor(root_module, kivo::item(pattern_mapping, nb::str("weight")));
    if (!weight.is_valid()) kivo::raise(PyExc_ValueError, "the matched weight is not a floating-point tensor");
    // Without a bias this is None, which is a valid object and passes the next check; only a
    // failed read is invalid.
    nb::object bias = with_bias ? read_tensor(root_module, kivo::item(pattern_mapping, nb::str("bias"))) : nb::none();
    if (!bias.is_valid()) kivo::raise(PyExc_ValueError, "the matched bias is not a floating-point tensor");
    nb::object shape = weight.attr("shape");
    // nn.Linear computes x @ weight.T, so its weight is W turned round. For W of shape (16, 8)
    // this makes Linear(16, 8), whose weight has shape (8, 16), the same as W.t().
    nb::object linear = kivo::nn().attr("Linear")(shape[0], shape[1], "bias"_a = with_bias, "device"_a = weight.attr("device"),
                                                  "dtype"_a = weight.attr("dtype"));
    // The new parameters are leaves that require gradients, and torch refuses in-place writes to
    // such tensors while gradients are recorded.
    kivo::with_context(kivo::torch().attr("no_grad")(), [&] {
        linear.attr("weight").attr("copy_")(weight.attr("t")());
        if (with_bias) linear.attr("bias").attr("copy_")(bias);
        return 0;
    });
    // Parameters start out trainable, so a frozen source has to switch that off explicitly. Weight
    // and bias are handled apart, as one may be frozen without the other.
    linear.attr("weight").attr("requires_grad_")(weight.attr("requires_grad"));
    if (with_bias) linear.attr("bias").attr("requires_grad_")(bias.attr("requires_grad"));
    return linear;
}

// The lookup goes through the instance to the class attribute, so no pattern is built per access.
nb::object pattern(nb::handle self) { return self.attr("_MATCH_PATTERN"); }

template <bool WithBias>
nb::object call(nb::handle self, nb::handle root_module, nb::handle pattern_mapping, nb::handle kivo_modules_target,
                nb::handle kwargs) {
    kivo::check_str_or_none(kivo_modules_target, "kivo_modules_target");
    // This has to come before the base call, so that a match that is not linear leaves the graph
    // as it was.
    if (!is_linear_like(root_module, pattern_mapping, WithBias)) return kivo::new_set();
    nb::handle cls = WithBias ? LinearLikeMatmulWithBias : LinearLikeMatmul;
    // The class is named explicitly because `super` has no implicit class in C++ code. The base's
    // bound `__call__` then receives the three arguments by position and the caller's other
    // keywords unchanged.
    nb::object base_call = kivo::super_(cls, self).attr("__call__");
    nb::object args = nb::make_tuple(root_module, pattern_mapping, kivo_modules_target);
    return kivo::call_unpacked(base_call, args, kwargs);
}

template <bool WithBias>
nb::object replacement(nb::handle, nb::handle root_module, nb::handle pattern_mapping) {
    return make_linear(root_module, pattern_mapping, WithBias);
}

const char *CALL_SIG =
    "(root_module: fx.GraphModule, pattern_mapping: Dict[str, fx.Node], "
    "kivo_modules_target: Optional[str] = 'kivo_modules', **kwargs) -> Set[fx.Node]";
const char *HOOK_SIG = "(root_module: fx.GraphModule, pattern_mapping: Dict[str, fx.Node]) -> nn.Module";

// Creates one Python class per value of `WithBias`. The flag, the match pattern and the texts have
// to agree: the variant with bias looks up "add" and "bias" in the mapping, which its pattern must
// therefore provide.
template <bool WithBias>
nb::handle define(nb::module_ &m, nb::handle simple, const char *name, nb::object match_pattern, const char *doc,
                  const char *form, const char *hook_doc) {
    std::string call_doc = std::string("Replaces the match by a linear layer; returns the erased nodes, or an empty set when the\n"
                                       "match is not ") + form + ".";
    return kivo::PyClass(m, name, {simple})
        .doc(doc)
        .attr("_MATCH_PATTERN", match_pattern)
        .typed_property("pattern", pattern, "() -> SubgraphMatchPattern", "The match pattern, shared by every instance.")
        .method("__call__", call<WithBias>, CALL_SIG, call_doc.c_str())
        .method("_create_replacement_module", replacement<WithBias>, HOOK_SIG, hook_doc)
        .finish()
        .release();
}

}  // namespace

NB_MODULE(matmul, m) {
    m.doc() = "Matrix products by a constant weight tensor as linear layers.";
    nb::handle base = kivo::import_cached("kivo.graph.rewritebook.base");
    nb::handle motifset = kivo::import_cached("kivo.graph.motifset");
    nb::handle simple = base.attr("SimpleSubgraphTransformPattern");
    // `read_tensor` and `is_linear_like` use these two handles, so they are set before the classes
    // that lead to them exist.
    getattr_complex = kivo::keep(kivo::import_cached("kivo.utils.common").attr("getattr_complex"));
    Node = kivo::keep(kivo::fx().attr("Node"));
    m.attr("SimpleSubgraphTransformPattern") = simple;
    m.attr("SubgraphMatchPattern") = base.attr("SubgraphMatchPattern");
    m.attr("fx") = kivo::fx();
    m.attr("nn") = kivo::nn();

    // The match pattern is instantiated once, here, and stored on the class. The returned handle
    // holds the class's reference and is what `call<true>` passes to `super`.
    LinearLikeMatmulWithBias = define<true>(
        m, simple, "LinearLikeMatmulWithBiasTransformPattern", motifset.attr("LinearLikeMatmulWithBiasMatchPattern")(),
        "Replaces x @ W + b, W a constant 2-d tensor and b a constant 1-d tensor of W's output width,\n"
        "by one nn.Linear; any other match (W @ x, an addition with alpha) is left unchanged.",
        "x @ W + b", "An nn.Linear holding W transposed and b (copies).");
    LinearLikeMatmul = define<false>(
        m, simple, "LinearLikeMatmulTransformPattern", motifset.attr("LinearLikeMatmulMatchPattern")(),
        "Replaces x @ W, W a constant 2-d tensor, by one nn.Linear without bias; any other match\n"
        "(W @ x) is left unchanged.",
        "x @ W", "An nn.Linear holding W transposed (a copy).");
}
