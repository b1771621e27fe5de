// Symbolic tracing that keeps chosen submodules whole and, with soft tracing, every submodule whose
// forward cannot be traced: a failed attempt is rolled back and the submodule becomes one call.
//
// The tracer is a real subclass of torch.fx.Tracer: torch.fx stores its class in the graph and
// re-traces with a subclass of it (built without arguments) when a graph module is unpickled.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/named_attr.hpp"

#include <utility>
#include <vector>

namespace {

nb::handle Graphsnoop, Module, GraphModule, SOFTENED;
nb::handle LEAF_MODULES, SOFT_TRACING, UNTRACEABLE, GRAPH, NODES, MODULE_STACK, ROOT, OP, GET_ATTR;
nb::handle IS_LEAF_MODULE, CALL_MODULE, TRACE, REMOVE_LAST_NODES, ERASE_NODE, POPITEM, NAME;

// A method bound straight to the class whose parameters keep their names (callers may pass them
// by keyword); it runs on every submodule call of a trace, so it has no Python frame of its own.
template <typename F, typename... Args>
nb::object method(F &&f, const char *name, const char *sig, const char *doc, Args... args) {
    return nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name), args..., nb::sig(sig), doc);
}

nb::object base(nb::handle self, nb::handle name) { return kivo::get_attr(kivo::super_(Graphsnoop, self), name); }

bool contains(nb::handle collection, nb::handle value) {
    int r = PySequence_Contains(collection.ptr(), value.ptr());
    if (r < 0) kivo::raise_current();
    return r != 0;
}

nb::object new_list() {
    PyObject *r = PyList_New(0);
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

nb::object graphsnoop_init(nb::handle self, nb::handle leaf_modules, nb::handle soft_tracing) {
    base(self, kivo::interned("__init__"))();
    kivo::set_attr(self, LEAF_MODULES, leaf_modules.is_none() ? new_list() : nb::borrow(leaf_modules));
    kivo::set_attr(self, SOFT_TRACING, soft_tracing);
    kivo::set_attr(self, UNTRACEABLE, new_list());
    return nb::none();
}

nb::object is_leaf_module(nb::handle self, nb::handle m, nb::handle module_qualified_name) {
    kivo::check_str_or_none(module_qualified_name, "module_qualified_name");
    nb::object leaves = kivo::get_attr(self, LEAF_MODULES);
    if (contains(leaves, (PyObject *)Py_TYPE(m.ptr())) || contains(leaves, m)) return nb::bool_(true);
    if (contains(kivo::get_attr(self, UNTRACEABLE), m)) return nb::bool_(true);
    return base(self, IS_LEAF_MODULE)(m, module_qualified_name);
}

Py_ssize_t node_count(nb::handle self) { return kivo::length(kivo::get_attr(kivo::get_attr(self, GRAPH), NODES)); }

// Erases the last `n_nodes_to_remove` nodes, last first, so users go before what they use.
// Attribute reads stay: torch.fx hands out one cached read per parameter for the whole trace, and
// a later user of the same parameter would be left pointing at an erased node.
nb::object remove_last_nodes(nb::handle self, nb::handle n_nodes_to_remove) {
    nb::object count = nb::steal(PyNumber_Index(n_nodes_to_remove.ptr()));
    if (!count.is_valid()) kivo::raise_current();
    Py_ssize_t remaining = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
    if (remaining == -1 && PyErr_Occurred()) kivo::raise_current();
    if (remaining <= 0) return nb::none();
    nb::object graph = kivo::get_attr(self, GRAPH);
    std::vector<nb::object> doomed;
    nb::object walk = kivo::iterate(kivo::builtins().attr("reversed")(kivo::get_attr(graph, NODES)));
    for (; remaining > 0; --remaining) {
        nb::object node = kivo::next_item(walk);
        if (!node.is_valid()) break;
        if (!kivo::equal(kivo::get_attr(node, OP), GET_ATTR)) doomed.push_back(std::move(node));
    }
    walk.reset();
    nb::object erase = kivo::get_attr(graph, ERASE_NODE);
    for (const nb::object &node : doomed) erase(node);
    return nb::none();
}

// Takes off the module-stack entries of calls that raised: the base tracer pops an entry only
// when the forward returns, and a stale entry fails the check of the enclosing call's pop.
void unwind_module_stack(nb::handle self, Py_ssize_t depth) {
    nb::object stack = kivo::get_attr(self, MODULE_STACK);
    nb::object pop = kivo::get_attr(stack, POPITEM);
    while (kivo::length(stack) > depth) pop();
}

nb::object call_module(nb::handle self, nb::handle m, nb::handle forward, nb::handle args, nb::handle kwargs) {
    nb::object base_call = base(self, CALL_MODULE);
    Py_ssize_t nodes_before = node_count(self);
    Py_ssize_t depth_before = kivo::length(kivo::get_attr(self, MODULE_STACK));
    try {
        return base_call(m, forward, args, kwargs);
    } catch (nb::python_error &e) {
        if (!e.matches(SOFTENED) || !kivo::truthy(kivo::get_attr(self, SOFT_TRACING))) throw;
    }
    nb::object removed = nb::steal(PyLong_FromSsize_t(node_count(self) - nodes_before));
    if (!removed.is_valid()) kivo::raise_current();
    kivo::get_attr(self, REMOVE_LAST_NODES)(removed);
    unwind_module_stack(self, depth_before);
    nb::object untraceable = kivo::get_attr(self, UNTRACEABLE);
    if (PyList_Check(untraceable.ptr())) {
        if (PyList_Append(untraceable.ptr(), m.ptr())) kivo::raise_current();
    } else {
        untraceable.attr("append")(m);
    }
    // Now a leaf: the base tracer records the call as one node.
    return base_call(m, forward, args, kwargs);
}

// The untraceable modules are recorded per trace: whatever the way out, the record starts afresh.
nb::object trace(nb::handle self, nb::handle root, nb::handle concrete_args) {
    kivo::ScopeGuard renew([&] { kivo::set_attr(self, UNTRACEABLE, new_list()); });
    nb::object graph = base(self, TRACE)(root, concrete_args);
    renew.dismiss();
    kivo::set_attr(self, UNTRACEABLE, new_list());
    return graph;
}

nb::object collect_untraceable_modules(nb::handle self, nb::handle root, nb::handle concrete_args) {
    nb::object previous = kivo::get_attr(self, SOFT_TRACING);
    kivo::set_attr(self, SOFT_TRACING, nb::bool_(true));
    kivo::ScopeGuard restore([&] {
        kivo::set_attr(self, SOFT_TRACING, previous);
        kivo::set_attr(self, UNTRACEABLE, new_list());
    });
    base(self, TRACE)(root, concrete_args);  // the base trace: this class's own would empty the record
    restore.dismiss();
    kivo::set_attr(self, SOFT_TRACING, previous);
    nb::object found = kivo::get_attr(self, UNTRACEABLE);
    kivo::set_attr(self, UNTRACEABLE, new_list());
    return found;
}

nb::object symbolic_trace(nb::handle root, nb::handle leaf_modules, nb::handle concrete_args, nb::handle soft_tracing) {
    nb::object tracer = Graphsnoop("leaf_modules"_a = leaf_modules, "soft_tracing"_a = soft_tracing);
    nb::object graph = kivo::get_attr(tracer, TRACE)(root, concrete_args);
    nb::object class_name = kivo::is_instance(root, Module)
                                ? kivo::get_attr(nb::handle((PyObject *)Py_TYPE(root.ptr())), NAME)
                                : kivo::get_attr(root, NAME);
    return GraphModule(kivo::get_attr(tracer, ROOT), graph, class_name);
}

void intern_names() {
    using kivo::interned;
    LEAF_MODULES = interned("leaf_modules"), SOFT_TRACING = interned("soft_tracing");
    UNTRACEABLE = interned("_untraceable_modules"), GRAPH = interned("graph"), NODES = interned("nodes");
    MODULE_STACK = interned("module_stack"), ROOT = interned("root"), OP = interned("op"), GET_ATTR = interned("get_attr");
    IS_LEAF_MODULE = interned("is_leaf_module"), CALL_MODULE = interned("call_module"), TRACE = interned("trace");
    REMOVE_LAST_NODES = interned("_remove_last_nodes"), ERASE_NODE = interned("erase_node");
    POPITEM = interned("popitem"), NAME = interned("__name__");
}

const char *const TRACE_DOC =
    "Traces root into a graph; the record of untraceable modules starts afresh afterwards.\n\n"
    "Args:\n"
    "    root: The module or function to trace.\n"
    "    concrete_args: Arguments that are not to be treated as proxies.\n\n"
    "Returns:\n"
    "    The traced graph.";

}  // namespace

NB_MODULE(graphsnoop, m) {
    m.doc() = "Symbolic tracing with leaf modules and soft tracing of submodules that cannot be traced.";
    intern_names();
    nb::handle fx = kivo::fx();
    m.attr("torch") = kivo::torch();
    Module = kivo::keep(kivo::nn().attr("Module"));
    GraphModule = kivo::keep(fx.attr("GraphModule"));
    SOFTENED = kivo::keep(nb::make_tuple(fx.attr("proxy").attr("TraceError"), nb::handle(PyExc_TypeError),
                                         nb::handle(PyExc_ValueError), nb::handle(PyExc_RuntimeError)));

    Graphsnoop =
        kivo::PyClass(m, "Graphsnoop", {fx.attr("Tracer")})
            .doc("Symbolic tracer that keeps listed submodules as single calls and, with soft tracing,\n"
                 "every submodule whose forward cannot be traced.\n\n"
                 "A module counts as listed when its exact class or the instance itself is in leaf_modules.")
            .method("__init__", graphsnoop_init,
                    "(leaf_modules: Optional[List[Union[Type[torch.nn.Module], torch.nn.Module]]] = None, "
                    "soft_tracing: bool = False) -> None",
                    "Args:\n"
                    "    leaf_modules: Module classes and module instances to keep as leaves (kept by reference).\n"
                    "    soft_tracing: Whether submodules that fail to trace become leaves.")
            .attr("is_leaf_module",
                  method(is_leaf_module, "is_leaf_module",
                         "def is_leaf_module(self, m: torch.nn.Module, module_qualified_name: str | None) -> bool",
                         "Whether m stays one call: a listed class or instance, a module found untraceable in this\n"
                         "trace, or a leaf of the base tracer.",
                         nb::arg("m").none(), nb::arg("module_qualified_name").none()))
            .attr("_remove_last_nodes",
                  method(remove_last_nodes, "_remove_last_nodes", "def _remove_last_nodes(self, n_nodes_to_remove: int) -> None",
                         "Erases the last n_nodes_to_remove nodes of the graph being traced, last first; attribute\n"
                         "reads stay, since the trace may hand them out again.",
                         nb::arg("n_nodes_to_remove").none()))
            .attr("call_module",
                  method(call_module, "call_module",
                         "def call_module(self, m: torch.nn.Module, forward: Callable[..., Any], args: Tuple[Any, ...], "
                         "kwargs: Dict[str, Any]) -> Any",
                         "Records a submodule call. With soft tracing, a submodule whose forward fails to trace\n"
                         "(a trace, type, value or runtime error) is rolled back and recorded as one call.",
                         nb::arg("m").none(), nb::arg("forward").none(), nb::arg("args").none(), nb::arg("kwargs").none()))
            .attr("collect_untraceable_modules",
                  method(collect_untraceable_modules, "collect_untraceable_modules",
                         "def collect_untraceable_modules(self, root: torch.nn.Module, concrete_args: Optional[Dict[str, Any]] = None) "
                         "-> List[torch.nn.Module]",
                         "The submodules of root that cannot be traced, in the order found; soft_tracing is put\n"
                         "back afterwards, also when the trace raises.",
                         nb::arg("root").none(), nb::arg("concrete_args").none() = nb::none()))
            .attr("trace",
                  method(trace, "trace",
                         "def trace(self, root: Union[torch.nn.Module, Callable[..., Any]], "
                         "concrete_args: Optional[Dict[str, Any]] = None) -> torch.fx.Graph",
                         TRACE_DOC, nb::arg("root").none(), nb::arg("concrete_args").none() = nb::none()))
            .finish()
            .release();

    kivo::def(m, "symbolic_trace", symbolic_trace,
              "(root: Union[torch.nn.Module, Callable[..., Any]], "
              "leaf_modules: Optional[List[Union[Type[torch.nn.Module], torch.nn.Module]]] = None, "
              "concrete_args: Optional[Dict[str, Any]] = None, soft_tracing: bool = False) -> torch.fx.GraphModule",
              "Traces root into a graph module named after root's class (or, for a function, after the function).\n\n"
              "Args:\n"
              "    root: The module or function to trace.\n"
              "    leaf_modules: Module classes and module instances to keep as single calls.\n"
              "    concrete_args: Arguments that are not to be treated as proxies.\n"
              "    soft_tracing: Whether submodules that fail to trace become single calls instead of failing.\n\n"
              "Returns:\n"
              "    The traced graph module.");
    kivo::set_all(m, {"symbolic_trace"});
}
