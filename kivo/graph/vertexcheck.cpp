// Rules that say whether one node of a symbolic (torch.fx) graph belongs to a group of nodes: the
// vocabulary of graph patterns. A rule fixes what it tests when it is built and changes nothing
// when applied; its three flags only tell the pattern search how to treat the node it matched.
//
// The tests run inside the subgraph search's inner loop, so each is a C++ function bound straight
// to its class; the methods a subclass may override are still called through the instance.
#include "kivo/class_builder.hpp"
#include "kivo/named_attr.hpp"

#include <utility>

namespace {

// These handles do not own what they point to and stay empty until the NB_MODULE body fills them.
// The rule classes are stored here because each __init__ function names its own class when it
// looks up the parent initialiser, so a handle must be set before the first instance of its class
// is built.
nb::handle Rule, NotRule, TensorRule, TargetOpNameRule, ModuleSubclassRule, FunctionTargetOpNameRule;
nb::handle ConvertibleFunctionRule, ReluRelu6ActivationRule, AnyActivationRule;
nb::handle graph_node_operation_name, get_submodule, getattr_complex, deepcopy;
nb::handle SWAPCALLS_REGISTRY, ACTIVATIONS, BatchNormNd, BottleNecksSequence, Tensor, AdaptiveAvgPool2d;

// The names with a leading underscore are the fields where a rule keeps its flags; the P_ names
// are the public properties over them. rule_init and the property accessors use the fields, while
// mark goes through the properties, so a setter overridden in a subclass still runs.
nb::handle IGNORE_PRED, IGNORE_SUCC, IS_ANCHOR, P_IGNORE_PRED, P_IGNORE_SUCC, P_IS_ANCHOR;
nb::handle BASE_RULE, ALLOWED_NAMES, ALLOWED_CLASSES, STRICT, NUM_DIMS, CHECK_TARGET_MODULE;
nb::handle OP, TARGET, NAME, GROUPS, IN_CHANNELS, DIM, CALL_KWNAMES;
nb::handle GET_ATTR, CALL_FUNCTION, CALL_METHOD, CALL_MODULE, MEAN, ADAPTIVE_AVG_POOL2D, ONNX_GLOBAL_POOL;

const char *const CALL_SIG = "def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool";
const char *const CALL_DOC =
    "Return True if given node belongs to target group, False otherwise.\n\n"
    "Args:\n"
    "    root_module: Top level module of the graph.\n"
    "    graph_node: Graph node.\n\n"
    "Returns:\n"
    "    True if given node belongs to target group, False otherwise.";

// A method bound straight to the class (no Python frame of its own) whose parameters keep their
// names, so callers may pass them by keyword.
template <typename F, typename... Names>
nb::object method(F &&f, const char *name, const char *sig, const char *doc, Names... names) {
    // The names cover the parameters after self, which nb::is_method accounts for. none() lets
    // None reach the C++ function instead of being refused while the arguments are matched.
    return nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), nb::arg(names).none()..., nb::sig(sig),
                            doc);
}

// Binds a rule test under the parameter names root_module and graph_node. not_rule_call passes
// both by keyword, so a rule whose __call__ uses other names cannot be negated.
template <typename F>
nb::object rule_call(F &&f) {
    return method(std::forward<F>(f), "__call__", CALL_SIG, CALL_DOC, "root_module", "graph_node");
}

bool op_is(nb::handle graph_node, nb::handle kind) { return kivo::equal(kivo::get_attr(graph_node, OP), kind); }

// Calls fn with two positional arguments. A null result means a Python exception is already set,
// so it is raised before steal can wrap a null pointer. The arguments are only borrowed, so the
// caller must keep them alive during the call.
nb::object call2(nb::handle fn, nb::handle a, nb::handle b) {
    PyObject *argv[] = {a.ptr(), b.ptr()};
    PyObject *r = PyObject_Vectorcall(fn.ptr(), argv, 2, nullptr);
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// Works like Python's "in" operator, with a negative result for an error, such as a collection
// that cannot be searched. On a str it would test for a substring, which is why
// target_op_name_rule_init never stores a bare string.
bool contains(nb::handle collection, nb::handle value) {
    int r = PySequence_Contains(collection.ptr(), value.ptr());
    if (r < 0) kivo::raise_current();
    return r != 0;
}

// The target is read as a module path, which fits call_module nodes only, so the callers test the
// node's op before coming here.
nb::object called_module(nb::handle root_module, nb::handle graph_node) {
    return call2(get_submodule, root_module, kivo::get_attr(graph_node, TARGET));
}

// The answer can be None when the node has no usable name; name_allowed and name_is both treat
// that as no match.
nb::object operation_name(nb::handle root_module, nb::handle graph_node) {
    return call2(graph_node_operation_name, root_module, graph_node);
}

// ---- Rule, the marking functions, AnyRule, NotRule

nb::object rule_init(nb::handle self, nb::handle ignore_pred, nb::handle ignore_succ, nb::handle is_anchor) {
    // The fields are written directly, with no conversion to bool. Every other __init__ in this
    // module reaches this one through init_base without passing flags, so those rules start with
    // all three set to False.
    kivo::set_attr(self, IGNORE_PRED, ignore_pred);
    kivo::set_attr(self, IGNORE_SUCC, ignore_succ);
    kivo::set_attr(self, IS_ANCHOR, is_anchor);
    return nb::none();
}

// Body of the abstract __call__. A subclass that calls up to it gets None, which counts as false.
nb::object no_answer(nb::handle, nb::handle, nb::handle) { return nb::none(); }

// Returns the parent's bound __init__, which the caller then calls with its arguments. cls must be
// the class whose __init__ is running, not type(self): for an instance of a further subclass,
// type(self) would find the same __init__ again and recurse without end.
nb::object init_base(nb::handle cls, nb::handle self) { return kivo::super_(cls, self).attr("__init__"); }

// The rule to mark: the given one, or a deep copy of it that belongs to the caller.
nb::object rule_to_mark(nb::handle rule, nb::handle inplace) {
    // With inplace, which defaults to True, the caller's own object is changed, so every pattern
    // that holds the same rule sees the new flags. Pass False to mark a rule for one pattern only.
    if (kivo::truthy(inplace)) return nb::borrow(rule);
    return deepcopy(rule);
}

// Sets only the flags listed and leaves the others as they were, so marks add up. For example,
// as_input_node_rule followed by as_output_node_rule on one rule leaves both ignore flags True,
// the same as as_input_output_node_rule.
nb::object mark(nb::handle rule, nb::handle inplace, std::initializer_list<std::pair<nb::handle, bool>> flags) {
    nb::object marked = rule_to_mark(rule, inplace);
    for (const auto &[property, value] : flags) kivo::set_attr(marked, property, nb::bool_(value));
    return marked;
}

nb::object as_input_node_rule(nb::handle rule, nb::handle inplace) { return mark(rule, inplace, {{P_IGNORE_PRED, true}}); }
nb::object as_output_node_rule(nb::handle rule, nb::handle inplace) { return mark(rule, inplace, {{P_IGNORE_SUCC, true}}); }
nb::object as_input_output_node_rule(nb::handle rule, nb::handle inplace) {
    return mark(rule, inplace, {{P_IGNORE_PRED, true}, {P_IGNORE_SUCC, true}});
}
nb::object as_anchor_node_rule(nb::handle rule, nb::handle inplace) { return mark(rule, inplace, {{P_IS_ANCHOR, true}}); }
// The one marking function that clears flags. It has to list all three, because mark does not
// touch a flag that is left out.
nb::object as_regular_node_rule(nb::handle rule, nb::handle inplace) {
    return mark(rule, inplace, {{P_IGNORE_PRED, false}, {P_IGNORE_SUCC, false}, {P_IS_ANCHOR, false}});
}

// The parent initialiser gives the new rule its own flags, all False; those of base_rule are not
// carried over. Negating an anchor rule therefore gives a rule that is not an anchor until it is
// marked as one.
nb::object not_rule_init(nb::handle self, nb::handle base_rule) {
    init_base(NotRule, self)();
    kivo::set_attr(self, BASE_RULE, base_rule);
    return nb::none();
}

bool not_rule_call(nb::handle self, nb::handle root_module, nb::handle graph_node) {
    nb::object base = kivo::get_attr(self, BASE_RULE);
    PyObject *argv[] = {root_module.ptr(), graph_node.ptr()};
    // Zero positional arguments plus a tuple of keyword names means that argv holds only keyword
    // values, matched to CALL_KWNAMES by position. The order of argv and of that tuple must stay
    // the same, or the graph and the node would be swapped.
    nb::object answer = nb::steal(PyObject_Vectorcall(base.ptr(), argv, 0, CALL_KWNAMES.ptr()));
    if (!answer.is_valid()) kivo::raise_current();
    // The answer is judged by truthiness, so a base rule that returns None is negated to True.
    return !kivo::truthy(answer);
}

// ---- rules by tensor and by operation name

nb::object tensor_rule_init(nb::handle self, nb::handle num_dims) {
    // Runs first so that the flags exist on the instance; the pattern search may read them on any
    // rule.
    init_base(TensorRule, self)();
    kivo::set_attr(self, NUM_DIMS, num_dims);
    return nb::none();
}

// Matches get_attr nodes whose target resolves to a tensor, and the op test comes first because
// only there is the target an attribute path. With num_dims=1, a weight of shape (64, 3, 3, 3) has
// dim() 4 and gives False, while a bias of shape (64,) gives True.
bool tensor_rule_call(nb::handle self, nb::handle root_module, nb::handle graph_node) {
    if (!op_is(graph_node, GET_ATTR)) return false;
    nb::object value = call2(getattr_complex, root_module, kivo::get_attr(graph_node, TARGET));
    if (!kivo::is_instance(value, Tensor)) return false;
    nb::object num_dims = kivo::get_attr(self, NUM_DIMS);
    // Tests for None rather than for a false value, so num_dims=0 is a real limit that matches
    // only scalar tensors.
    if (num_dims.is_none()) return true;
    return kivo::equal(kivo::call_method(value, DIM), num_dims);
}

nb::object target_op_name_rule_init(nb::handle self, nb::handle allowed_names) {
    init_base(TargetOpNameRule, self)();
    // A single string becomes a one-element tuple, since a membership test on a string looks for
    // substrings: with "relu6" stored bare, a node named "relu" would match. Any other collection
    // is stored as given, not copied, so later changes to a mutable one affect the rule.
    nb::object names = PyUnicode_Check(allowed_names.ptr()) ? nb::object(nb::make_tuple(allowed_names))
                                                             : nb::borrow(allowed_names);
    kivo::set_attr(self, ALLOWED_NAMES, names);
    return nb::none();
}

// There is no test of the node's op here, so a module call and a function call match alike if
// their operation name is in the collection. The comparison is for whole names, not prefixes.
bool name_allowed(nb::handle self, nb::handle root_module, nb::handle graph_node) {
    nb::object name = operation_name(root_module, graph_node);
    if (name.is_none()) return false;
    return contains(kivo::get_attr(self, ALLOWED_NAMES), name);
}

// Narrows name_allowed to call_function nodes. The op is compared first, which also spares the
// name lookup for all other nodes.
bool function_name_allowed(nb::handle self, nb::handle root_module, nb::handle graph_node) {
    if (!op_is(graph_node, CALL_FUNCTION)) return false;
    return name_allowed(self, root_module, graph_node);
}

// The names are the registry's keys when the rule is built; later registrations do not reach it.
nb::object names_init(nb::handle cls, nb::handle self, nb::handle registry) {
    // The tuple goes through target_op_name_rule_init unchanged because it is not a string.
    // Storing the view returned by keys() instead would tie the rule to the live registry.
    init_base(cls, self)(kivo::as_tuple(registry.attr("keys")()));
    return nb::none();
}

// ---- module rules

nb::object module_rule_call(nb::handle self, nb::handle root_module, nb::handle graph_node) {
    if (!op_is(graph_node, CALL_MODULE)) return nb::bool_(false);
    nb::object module = called_module(root_module, graph_node);
    // The check is looked up on the instance, so a subclass needs to supply only
    // _check_target_module and can inherit this __call__. The result is handed back as it is,
    // without conversion to bool.
    PyObject *r = PyObject_CallMethodOneArg(self.ptr(), CHECK_TARGET_MODULE.ptr(), module.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

nb::object subclass_rule_init(nb::handle self, nb::handle allowed_classes, nb::handle strict) {
    init_base(ModuleSubclassRule, self)();
    // A lone class is wrapped in a tuple because the strict branch of is_allowed_class searches
    // the collection, and a class object is not a container. isinstance accepts the tuple as well,
    // so both branches share one stored form.
    nb::object classes = PyTuple_Check(allowed_classes.ptr()) ? nb::borrow(allowed_classes)
                                                              : nb::object(nb::make_tuple(allowed_classes));
    kivo::set_attr(self, ALLOWED_CLASSES, classes);
    kivo::set_attr(self, STRICT, strict);
    return nb::none();
}

// In strict mode the module's exact type must be listed; otherwise a subclass is enough. With
// (nn.Conv2d,) allowed, an instance of a class derived from nn.Conv2d gives True when strict is
// False and False when it is True.
bool is_allowed_class(nb::handle self, nb::handle module) {
    nb::object classes = kivo::get_attr(self, ALLOWED_CLASSES);
    if (kivo::truthy(kivo::get_attr(self, STRICT))) return contains(classes, (PyObject *)Py_TYPE(module.ptr()));
    return kivo::is_instance(module, classes);
}

// The class test must come first, since other modules need not have groups or in_channels and
// reading them would raise. With in_channels=32, groups=32 gives True and groups=1 gives False.
// The number of output channels plays no part.
bool dws_check(nb::handle self, nb::handle module) {
    if (!is_allowed_class(self, module)) return false;
    return kivo::equal(kivo::get_attr(module, GROUPS), kivo::get_attr(module, IN_CHANNELS));
}

// A convolution with in_channels=1 and groups=1 passes both this check and dws_check, so the two
// rules do not exclude each other.
bool groups1_check(nb::handle self, nb::handle module) {
    if (!is_allowed_class(self, module)) return false;
    return kivo::equal(kivo::get_attr(module, GROUPS), nb::int_(1));
}

// Binds a replacement for ModuleRule's abstract check under the name that module_rule_call looks
// up. The functions passed in take self and the module, and return bool.
template <typename F>
nb::object check_method(F &&f) {
    return method(std::forward<F>(f), "_check_target_module",
                  "def _check_target_module(self, module: torch.nn.Module) -> bool", "", "module");
}

// The ready module rules: a ModuleSubclassRule over classes fixed by the rule's own class.
struct FixedClasses {
    nb::handle rule_class, classes;
};
// Each __init__ made by fixed_class_rule keeps a reference to its entry, so the entries must never
// move; a growing vector would break that. The four fixed_class_rule calls at module setup fill
// the array exactly, so one more ready rule needs a larger size here.
FixedClasses FIXED[4];
size_t n_fixed = 0;

nb::handle fixed_class_rule(nb::module_ &m, const char *name, const char *doc, nb::object classes) {
    FixedClasses &fixed = FIXED[n_fixed++];
    fixed.classes = kivo::keep(std::move(classes));
    // Captures the entry by reference because rule_class is still empty at this point: it is set
    // only once the class has been built, and read when an instance is created.
    auto init = [&fixed](nb::handle self) {
        // Starting from the stored class and not from type(self) matters for DwsModuleRule, which
        // inherits this __init__: the search goes on after Conv2dModuleRule and reaches
        // ModuleSubclassRule's initialiser.
        init_base(fixed.rule_class, self)(fixed.classes, "strict"_a = false);
        return nb::none();
    };
    fixed.rule_class = kivo::PyClass(m, name, {ModuleSubclassRule}).doc(doc).method("__init__", init, "() -> None").finish().release();
    return fixed.rule_class;
}

// ---- MeanRule

bool starts_with(nb::handle text, nb::handle prefix) {
    // Anything but a str is no match rather than an error. In the call below, the final -1 asks
    // for a match at the start of the text, and the huge end index is cut to the text's length.
    if (!PyUnicode_Check(text.ptr())) return false;
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

bool name_is(nb::handle root_module, nb::handle graph_node, nb::handle expected) {
    nb::object name = operation_name(root_module, graph_node);
    return !name.is_none() && kivo::equal(name, expected);
}

// The op decides what is compared: the module itself for call_module, the name "mean" for
// call_method, and "adaptive_avg_pool2d" for call_function. Any other op gives False.
bool mean_rule_call(nb::handle, nb::handle root_module, nb::handle graph_node) {
    nb::object op = kivo::get_attr(graph_node, OP);
    if (kivo::equal(op, CALL_MODULE)) {
        nb::object module = called_module(root_module, graph_node);
        // The pool's output size is not looked at, so every nn.AdaptiveAvgPool2d matches, whatever
        // size it pools to.
        if (kivo::is_instance(module, AdaptiveAvgPool2d)) return true;
        // Recognised by the class name alone, so the class need not be imported. As this is a
        // prefix test, a class whose name adds a suffix to OnnxGlobalAveragePool matches too.
        return starts_with(kivo::get_attr(nb::handle((PyObject *)Py_TYPE(module.ptr())), NAME), ONNX_GLOBAL_POOL);
    }
    if (kivo::equal(op, CALL_METHOD)) return name_is(root_module, graph_node, MEAN);
    if (kivo::equal(op, CALL_FUNCTION)) return name_is(root_module, graph_node, ADAPTIVE_AVG_POOL2D);
    return false;
}

nb::object flag(nb::handle self, nb::handle field) { return kivo::get_attr(self, field); }

// Must run before any rule is built or applied, since the handles for names are empty until then.
// The strings are the exact Python attribute names and op values, so a change of spelling here
// changes what the rules read.
void intern_names() {
    using kivo::interned;
    IGNORE_PRED = interned("_ignore_pred"), IGNORE_SUCC = interned("_ignore_succ"), IS_ANCHOR = interned("_is_anchor");
    P_IGNORE_PRED = interned("ignore_pred"), P_IGNORE_SUCC = interned("ignore_succ"), P_IS_ANCHOR = interned("is_anchor");
    BASE_RULE = interned("_base_rule"), ALLOWED_NAMES = interned("_allowed_names");
    ALLOWED_CLASSES = interned("_allowed_classes"), STRICT = interned("_strict"), NUM_DIMS = interned("_num_dims");
    CHECK_TARGET_MODULE = interned("_check_target_module");
    OP = interned("op"), TARGET = interned("target"), NAME = interned("__name__"), GROUPS = interned("groups");
    IN_CHANNELS = interned("in_channels"), DIM = interned("dim");
    GET_ATTR = interned("get_attr"), CALL_FUNCTION = interned("call_function"), CALL_METHOD = interned("call_method");
    CALL_MODULE = interned("call_module"), MEAN = interned("mean"), ADAPTIVE_AVG_POOL2D = interned("adaptive_avg_pool2d");
    ONNX_GLOBAL_POOL = interned("OnnxGlobalAveragePool");
    // The order here is the order in which not_rule_call fills its argument array.
    CALL_KWNAMES = kivo::keep(nb::make_tuple(nb::handle(interned("root_module")), nb::handle(interned("graph_node"))));
}

// Shared by the five marking functions. The default given here is what makes them change the rule
// in place when called with the rule alone.
const char *const MARK_SIG = "(rule: Rule, inplace: bool = True) -> Rule";

std::string mark_doc(const char *first_line, const char *rule_text, const char *inplace_text) {
    return std::string(first_line) + "\n\nArgs:\n    rule: " + rule_text + "\n    inplace: " + inplace_text +
           "\n\nReturns:\n    Rule";
}

}  // namespace

// The steps depend on their order: names are interned first, then the imported helpers and
// registries are stored, and then the classes are built with each base before the classes derived
// from it. Objects assigned through m.attr can also be reached from Python as attributes of this
// module.
NB_MODULE(vertexcheck, m) {
    m.doc() = "Node rules: predicates over the nodes of a symbolic graph, with the flags that graph patterns read.";
    intern_names();
    nb::handle torch = kivo::torch(), nn = kivo::nn();
    m.attr("torch") = torch;
    m.attr("nn") = nn;
    m.attr("GraphModule") = kivo::fx().attr("GraphModule");
    m.attr("Node") = kivo::fx().attr("Node");
    graph_node_operation_name = kivo::keep(kivo::import_cached("kivo.graph.common").attr("graph_node_operation_name"));
    m.attr("graph_node_operation_name") = graph_node_operation_name;
    nb::handle utils_common = kivo::import_cached("kivo.utils.common");
    get_submodule = kivo::keep(utils_common.attr("get_submodule"));
    getattr_complex = kivo::keep(utils_common.attr("getattr_complex"));
    m.attr("get_submodule") = get_submodule;
    m.attr("getattr_complex") = getattr_complex;
    // These imports run before any rule class exists in this module, so code that they execute
    // while loading cannot use the rules yet.
    nb::handle swapcalls = kivo::import_cached("kivo.graph.rewritebook.functional.swapcalls");
    SWAPCALLS_REGISTRY = kivo::keep(swapcalls.attr("SWAPCALLS_REGISTRY"));
    BatchNormNd = kivo::keep(swapcalls.attr("BatchNormNd"));
    m.attr("SWAPCALLS_REGISTRY") = SWAPCALLS_REGISTRY;
    m.attr("BatchNormNd") = BatchNormNd;
    ACTIVATIONS = kivo::keep(kivo::import_cached("kivo.models.operations").attr("GLOBAL_ACTIVATION_FUNCTION_REGISTRY"));
    m.attr("GLOBAL_ACTIVATION_FUNCTION_REGISTRY") = ACTIVATIONS;
    BottleNecksSequence = kivo::keep(kivo::import_cached("kivo.models.yolo.blocks").attr("BottleNecksSequence"));
    m.attr("BottleNecksSequence") = BottleNecksSequence;
    deepcopy = kivo::keep(kivo::import_cached("copy").attr("deepcopy"));
    Tensor = kivo::keep(torch.attr("Tensor"));
    AdaptiveAvgPool2d = kivo::keep(nn.attr("AdaptiveAvgPool2d"));

    // Deriving from ABC together with mark_abstract makes Rule a base only: a concrete rule has to
    // provide __call__. The finished class is released into the handle, which keeps the reference
    // for the functions above.
    Rule = kivo::PyClass(m, "Rule", {kivo::import_cached("abc").attr("ABC")})
               .doc("Callable object, which describes target group of nodes. Return True if given\n"
                    "node belongs to target group of nodes, False otherwise.")
               .method("__init__", rule_init, "(ignore_pred: bool = False, ignore_succ: bool = False, is_anchor: bool = False) -> None",
                       "Args:\n"
                       "    ignore_pred: Ignore predecessors in validation of mapping consistency.\n"
                       "    ignore_succ: Ignore successors in validation of mapping consistency.\n"
                       "    is_anchor: Treat this rule (node) as anchor rule.\n"
                       "        Anchors excluded from final patterns mapping and used as in/out nodes indicator.")
               .typed_property("ignore_pred", [](nb::handle self) { return flag(self, IGNORE_PRED); }, "() -> bool",
                               [](nb::handle self, nb::handle ignore) { kivo::set_attr(self, IGNORE_PRED, ignore); },
                               "(ignore: bool) -> None",
                               "Whether the pattern search leaves the node's number of predecessors unchecked.")
               .typed_property("ignore_succ", [](nb::handle self) { return flag(self, IGNORE_SUCC); }, "() -> bool",
                               [](nb::handle self, nb::handle ignore) { kivo::set_attr(self, IGNORE_SUCC, ignore); },
                               "(ignore: bool) -> None",
                               "Whether the pattern search leaves the node's number of successors unchecked.")
               .typed_property("is_anchor", [](nb::handle self) { return flag(self, IS_ANCHOR); }, "() -> bool",
                               [](nb::handle self, nb::handle anchor) { kivo::set_attr(self, IS_ANCHOR, anchor); },
                               "(anchor: bool) -> None",
                               "Whether the node only anchors a match and is left out of the reported mapping.")
               .method("__call__", no_answer, "(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool",
                       CALL_DOC)
               .mark_abstract("__call__")
               .finish()
               .release();

    kivo::def(m, "as_input_node_rule", as_input_node_rule, MARK_SIG,
              mark_doc("Treats rule as input rule, i.e. predecessors validation will be avoided for this rule.",
                       "Rule that should be treated as input rule.", "Inplace or not.")
                  .c_str());
    kivo::def(m, "as_output_node_rule", as_output_node_rule, MARK_SIG,
              mark_doc("Treats rule as ouput rule, i.e. successors validation will be avoided for this rule.",
                       "Rule that should be treated as output rule.", "Inplace or not.")
                  .c_str());
    kivo::def(m, "as_input_output_node_rule", as_input_output_node_rule, MARK_SIG,
              mark_doc("Treats rule as input and output rule, i.e. predecessors and successors validation will be "
                       "avoided for this rule.",
                       "Rule that should be treated as input/output rule.", "Inplace or not.")
                  .c_str());
    kivo::def(m, "as_anchor_node_rule", as_anchor_node_rule, MARK_SIG,
              mark_doc("Treats rule as anchor rule.", "Rule that should be treated as anchor rule.", "inplace").c_str());
    kivo::def(m, "as_regular_node_rule", as_regular_node_rule, MARK_SIG,
              mark_doc("Treats rule as regular rule (reset all flags).", "Rule that should be treated as regular rule.",
                       "inplace")
                  .c_str());

    // Ignores both arguments and defines no __init__, so its flags are given through Rule's
    // constructor.
    kivo::PyClass(m, "AnyRule", {Rule})
        .doc("True for any node.\n"
             "Useful when you need to apply a more general mapping before less general.\n"
             "To do this, add AnyRule to pattern and for this rule will be applied consistency checking.\n"
             "See is_mapping_consistent function in midform module.\n"
             "Example: a wildcard node that still takes part in the predecessor and successor count check.")
        .attr("__call__", rule_call([](nb::handle, nb::handle, nb::handle) { return true; }))
        .finish();

    NotRule = kivo::PyClass(m, "NotRule", {Rule})
                  .doc("Logical 'not' rule.")
                  .method("__init__", not_rule_init, "(base_rule: Rule) -> None",
                          "Args:\n    base_rule: The rule to negate (held, not copied).")
                  .attr("__call__", rule_call(not_rule_call))
                  .finish()
                  .release();

    TensorRule = kivo::PyClass(m, "TensorRule", {Rule})
                     .doc("True for nodes which returns nn.Tensor.")
                     .method("__init__", tensor_rule_init, "(num_dims: Optional[int] = None) -> None",
                             "Args:\n    num_dims: The number of dimensions the tensor must have; None for any.")
                     .attr("__call__", rule_call(tensor_rule_call))
                     .finish()
                     .release();

    TargetOpNameRule = kivo::PyClass(m, "TargetOpNameRule", {Rule})
                           .doc("True for nodes with allowed operations names, where operation name is the name\n"
                                "of target module class or name of function.")
                           .method("__init__", target_op_name_rule_init, "(allowed_names: Union[str, Tuple[str, ...]]) -> None",
                                   "Args:\n    allowed_names: names of allowed operations")
                           .attr("__call__", rule_call(name_allowed))
                           .finish()
                           .release();

    // A local handle is enough, because no function outside this body refers to the class; it
    // serves as the base of ModuleSubclassRule below.
    nb::handle ModuleRule =
        kivo::PyClass(m, "ModuleRule", {Rule})
            .doc("Base rule which returns True (__call__ method) for nodes with operation type call_module and\n"
                 "for which _check_target_module returns True. This rule can be extended by providing implementation\n"
                 "for _check_target_module.")
            .attr("__call__", rule_call(module_rule_call))
            .method("_check_target_module", [](nb::handle, nb::handle) { return nb::none(); },
                    "(module: torch.nn.Module) -> bool")
            .mark_abstract("_check_target_module")
            .finish()
            .release();

    // Fills in only the class check. The test for call_module and the module lookup come from
    // ModuleRule's __call__, and rules derived from this one can replace the check in turn.
    ModuleSubclassRule = kivo::PyClass(m, "ModuleSubclassRule", {ModuleRule})
                             .doc("Rule which returns True for nodes with operation type call_module and which are\n"
                                  "instances (or instances of subclasses) of allowed_classes.")
                             .method("__init__", subclass_rule_init,
                                     "(allowed_classes: Union[Type, Tuple[Type, ...]], strict: bool = False) -> None",
                                     "Args:\n"
                                     "    allowed_classes: Type or tuple of types of allowed classes.\n"
                                     "    strict: Weather to check classes (strict=True) or subclasses (strict=False). "
                                     "False by default.")
                             .attr("_check_target_module", check_method(is_allowed_class))
                             .finish()
                             .release();

    FunctionTargetOpNameRule = kivo::PyClass(m, "FunctionTargetOpNameRule", {TargetOpNameRule})
                                   .doc("True for nodes represented functions with allowed operations names, where\n"
                                        "operation name is the name of target function.")
                                   .attr("__call__", rule_call(function_name_allowed))
                                   .finish()
                                   .release();

    // The lambda reads the global when an instance is created, by which time the assignment is
    // complete. FunctionTargetOpNameRule has no __init__ of its own, so the names go on to
    // target_op_name_rule_init.
    ConvertibleFunctionRule =
        kivo::PyClass(m, "ConvertibleFunctionRule", {FunctionTargetOpNameRule})
            .doc("True for nodes that represent convertible functions (torch.nn.functional), False otherwise.")
            .method("__init__", [](nb::handle self) { return names_init(ConvertibleFunctionRule, self, SWAPCALLS_REGISTRY); },
                    "() -> None")
            .finish()
            .release();

    // Names must match in full, so "relu6" has to be listed beside "relu", and "leaky_relu" does
    // not match. With __call__ inherited from TargetOpNameRule, the rule is not limited to
    // function nodes.
    ReluRelu6ActivationRule =
        kivo::PyClass(m, "ReluRelu6ActivationRule", {TargetOpNameRule})
            .doc("True for relu and relu6 nodes, False otherwise.")
            .method("__init__",
                    [](nb::handle self) {
                        init_base(ReluRelu6ActivationRule, self)(nb::make_tuple("relu", "relu6"));
                        return nb::none();
                    },
                    "() -> None")
            .finish()
            .release();

    // Derives from TargetOpNameRule, not the function variant, so module calls can match by name
    // as well. The names are read from the registry for each new instance, so two instances may
    // differ if it grew in between.
    AnyActivationRule =
        kivo::PyClass(m, "AnyActivationRule", {TargetOpNameRule})
            .doc("True for any activation nodes, False otherwise.")
            .method("__init__", [](nb::handle self) { return names_init(AnyActivationRule, self, ACTIVATIONS); }, "() -> None")
            .finish()
            .release();

    // A module that is an instance of any one of the four classes is accepted, because
    // is_allowed_class passes the whole tuple to the instance test.
    fixed_class_rule(m, "BatchNormNdModuleRule",
                     "True for nodes which call subclasses of BatchNormNd (converted from functional), False otherwise.",
                     nb::make_tuple(BatchNormNd, nn.attr("BatchNorm1d"), nn.attr("BatchNorm2d"), nn.attr("BatchNorm3d")));
    fixed_class_rule(m, "LinearModuleRule", "True for nodes which call subclasses of nn.Linear, False otherwise.",
                     nn.attr("Linear"));
    // The handle is kept because the next two rules derive from this class and take over its fixed
    // nn.Conv2d class through the inherited __init__.
    nb::handle Conv2dModuleRule = fixed_class_rule(
        m, "Conv2dModuleRule", "True for nodes which call subclasses of nn.Conv2d, False otherwise.", nn.attr("Conv2d"));

    kivo::PyClass(m, "DwsModuleRule", {Conv2dModuleRule})
        .doc("True for dws nn.Conv2d (in_channels == groups) nodes, False otherwise.")
        .attr("_check_target_module", check_method(dws_check))
        .finish();

    kivo::PyClass(m, "Conv2dGroups1ModuleRule", {Conv2dModuleRule})
        .doc("True for nn.Conv2d (groups == 1) nodes, False otherwise.")
        .attr("_check_target_module", check_method(groups1_check))
        .finish();

    // fixed_class_rule takes ownership of the object it is given, so the plain handle is turned
    // into a new reference first.
    fixed_class_rule(m, "YOLOBottleneckModuleRule", "True for BottleNecksSequence nodes, False otherwise.",
                     nb::borrow(BottleNecksSequence));

    // Derives from Rule directly, as its test spans several op kinds while ModuleRule accepts only
    // call_module.
    kivo::PyClass(m, "MeanRule", {Rule})
        .doc("True for mean operation: pooling or global pooling and mean.")
        .attr("__call__", rule_call(mean_rule_call))
        .finish();

    // Lists the rules and marking functions defined here; helpers such as get_submodule, which are
    // only attributes of the module, are left out. A new rule has to be added by hand.
    kivo::set_all(m, {"Rule", "as_input_node_rule", "as_output_node_rule", "as_input_output_node_rule",
                      "as_anchor_node_rule", "as_regular_node_rule", "AnyRule", "NotRule", "TensorRule",
                      "TargetOpNameRule", "ModuleRule", "ModuleSubclassRule", "FunctionTargetOpNameRule",
                      "ConvertibleFunctionRule", "ReluRelu6ActivationRule", "AnyActivationRule", "BatchNormNdModuleRule",
                      "LinearModuleRule", "Conv2dModuleRule", "DwsModuleRule", "Conv2dGroups1ModuleRule",
                      "YOLOBottleneckModuleRule", "MeanRule"});
}
