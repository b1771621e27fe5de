// Helpers over the nodes of a symbolic (torch.fx) graph.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/named_attr.hpp"
#include "kivo/typed_function.hpp"

namespace {

nb::handle get_submodule;
nb::handle OP, TARGET, NAME, CALL_FUNCTION, CALL_METHOD, CALL_MODULE;
// The in-place forms of the arithmetic operators compute what the plain ones do.
nb::handle IADD, IMUL, IMATMUL, ADD, MUL, MATMUL;

bool is(nb::handle value, nb::handle name) { return kivo::equal(value, name); }

nb::object str_or_none(nb::object value) { return PyUnicode_Check(value.ptr()) ? value : nb::none(); }

nb::object function_name(nb::handle target) {
    PyObject *name = PyObject_GetAttr(target.ptr(), NAME.ptr());
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kivo::raise_current();
        PyErr_Clear();
        return nb::none();
    }
    nb::object result = str_or_none(nb::steal(name));
    if (result.is_none()) return result;
    if (is(result, IADD)) return nb::borrow(ADD);
    if (is(result, IMUL)) return nb::borrow(MUL);
    if (is(result, IMATMUL)) return nb::borrow(MATMUL);
    return result;
}

// The function's name for a function call, the method's for a method call, the module's class
// name in lower case (the activation registry's keys) for a module call; None otherwise.
nb::object graph_node_operation_name(nb::handle root_module, nb::handle graph_node) {
    nb::object op = kivo::get_attr(graph_node, OP);
    if (is(op, CALL_FUNCTION)) return function_name(kivo::get_attr(graph_node, TARGET));
    if (is(op, CALL_METHOD)) return str_or_none(kivo::get_attr(graph_node, TARGET));
    if (is(op, CALL_MODULE)) {
        nb::object module = get_submodule(root_module, kivo::get_attr(graph_node, TARGET));
        nb::object name = kivo::get_attr(nb::handle((PyObject *)Py_TYPE(module.ptr())), NAME);
        return str_or_none(name.attr("lower")());
    }
    return nb::none();
}


// The node must belong to the graph module's own graph: erasing it from another graph would
// leave that graph's users dangling.
nb::object owning_graph(nb::handle root_module, nb::handle node, const char *what) {
    if (!kivo::is_instance(node, kivo::fx().attr("Node")))
        kivo::raise(PyExc_TypeError, "%s must be a torch.fx.Node, got %.200s", what, Py_TYPE(node.ptr())->tp_name);
    nb::object graph = root_module.attr("graph");
    if (!node.attr("graph").is(graph))
        kivo::raise(PyExc_ValueError, "node %U is not in the graph of the given module",
                    nb::str(node).ptr());
    return graph;
}

// Erases a node; its users first read its single input instead.
nb::object remove_node(nb::handle root_module, nb::handle node) {
    nb::object graph = owning_graph(root_module, node, "node");
    if (kivo::length(node.attr("users")) > 0) {
        nb::list inputs = kivo::as_list(node.attr("all_input_nodes"));
        if (inputs.size() != 1)
            kivo::raise(PyExc_ValueError, "cannot remove node %U: it has users and %zd input nodes, not one",
                        nb::str(node).ptr(), (Py_ssize_t)inputs.size());
        node.attr("replace_all_uses_with")(inputs[0]);
    }
    graph.attr("erase_node")(node);
    return nb::none();
}

// Puts a call of an existing submodule, on the call's first argument, in place of a function call.
nb::object replace_function_with_module(nb::handle root_module, nb::handle function, nb::handle target) {
    nb::object graph = owning_graph(root_module, function, "function");
    if (!is(kivo::get_attr(function, OP), CALL_FUNCTION))
        kivo::raise(PyExc_ValueError, "node %U is not a function call", nb::str(function).ptr());
    if (!PyUnicode_Check(target.ptr()))
        kivo::raise(PyExc_TypeError, "replacement_module_target must be a str, got %.200s", Py_TYPE(target.ptr())->tp_name);
    get_submodule(root_module, target);  // a missing submodule fails before the graph changes
    nb::tuple args = kivo::as_tuple(function.attr("args"));
    if (args.size() == 0) kivo::raise(PyExc_ValueError, "function call %U has no input", nb::str(function).ptr());
    nb::object replacement;
    {
        nb::object ctx = graph.attr("inserting_before")(function);
        ctx.attr("__enter__")();
        try {
            replacement = graph.attr("call_module")(target, nb::make_tuple(args[0]));
        } catch (...) {
            ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
    }
    replacement.attr("meta").attr("update")(function.attr("meta"));
    function.attr("replace_all_uses_with")(replacement);
    graph.attr("erase_node")(function);
    return nb::none();
}


// -- matched blocks: their modules, activations and skip form ----------------------------------

nb::handle NodeActivation;

// The module a module-call node calls (the graph module's own object); None for any other node.
nb::object graph_node_module(nb::handle root_module, nb::handle graph_node) {
    owning_graph(root_module, graph_node, "graph_node");
    if (!is(kivo::get_attr(graph_node, OP), CALL_MODULE)) return nb::none();
    return get_submodule(root_module, kivo::get_attr(graph_node, TARGET));
}

// Whether an argument structure of a node reads another graph node anywhere inside it.
bool holds_node(nb::handle value) {
    if (kivo::is_instance(value, kivo::fx().attr("Node"))) return true;
    if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
        for (nb::handle item : kivo::as_tuple(value))
            if (holds_node(item)) return true;
        return false;
    }
    if (PyDict_Check(value.ptr())) {
        nb::object items = nb::steal(PyDict_Items(value.ptr()));
        if (!items.is_valid()) kivo::raise_current();
        for (nb::handle pair : items)
            if (holds_node(kivo::seq_item(pair, 1))) return true;
        return false;
    }
    if (PySlice_Check(value.ptr()))
        return holds_node(value.attr("start")) || holds_node(value.attr("stop")) || holds_node(value.attr("step"));
    return false;
}

// A module computing what a matched activation node computes on its one input: the called module
// itself, or a call of the same function or tensor method with the node's constant arguments.
nb::object graph_node_as_activation(nb::handle root_module, nb::handle graph_node) {
    owning_graph(root_module, graph_node, "graph_node");
    nb::object op = kivo::get_attr(graph_node, OP);
    if (is(op, CALL_MODULE)) return get_submodule(root_module, kivo::get_attr(graph_node, TARGET));
    bool method = is(op, CALL_METHOD);
    if (!method && !is(op, CALL_FUNCTION))
        kivo::raise(PyExc_ValueError, "graph_node_as_activation(): node %U (op %R) calls no module, function or method",
                    nb::str(graph_node).ptr(), op.ptr());
    nb::tuple args = kivo::as_tuple(graph_node.attr("args"));
    if (args.size() == 0 || !kivo::is_instance(args[0], kivo::fx().attr("Node")))
        kivo::raise(PyExc_ValueError, "graph_node_as_activation(): node %U does not take a graph value first",
                    nb::str(graph_node).ptr());
    nb::object extra = nb::steal(PyTuple_GetSlice(args.ptr(), 1, (Py_ssize_t)args.size()));
    if (!extra.is_valid()) kivo::raise_current();
    nb::object kwargs = nb::steal(PyDict_Copy(graph_node.attr("kwargs").ptr()));
    if (!kwargs.is_valid()) kivo::raise_current();
    if (holds_node(extra) || holds_node(kwargs))
        kivo::raise(PyExc_ValueError,
                    "graph_node_as_activation(): node %U takes arguments computed in the graph; only its first "
                    "argument may be a graph value",
                    nb::str(graph_node).ptr());
    nb::object target = kivo::get_attr(graph_node, TARGET);
    return NodeActivation(method ? nb::none() : target, method ? target : nb::none(), extra, kwargs);
}

// A module that, called on the node's one graph input, gives the node's value: the called module
// for a module call, else a module making the same function or method call (a squeeze step
// written as x.mean(...) or as a pooling function, for instance).
nb::object graph_node_as_module(nb::handle root_module, nb::handle graph_node) {
    nb::object module = graph_node_module(root_module, graph_node);
    return module.is_none() ? graph_node_as_activation(root_module, graph_node) : module;
}

nb::object node_activation_init(nb::handle self, nb::handle function, nb::handle method, nb::handle args,
                                nb::handle kwargs) {
    if (function.is_none() == method.is_none())
        kivo::raise(PyExc_ValueError, "give exactly one of function and method");
    if (!method.is_none() && !PyUnicode_Check(method.ptr()))
        kivo::raise(PyExc_TypeError, "method must be a str, got %.200s", Py_TYPE(method.ptr())->tp_name);
    nb::tuple fixed_args = kivo::as_tuple(args);
    nb::object fixed_kwargs = nb::steal(PyDict_New());
    if (!fixed_kwargs.is_valid() || PyDict_Update(fixed_kwargs.ptr(), kwargs.ptr()) < 0) kivo::raise_current();
    kivo::super_(NodeActivation, self).attr("__init__")();
    nb::setattr(self, "function", function);
    nb::setattr(self, "method", method);
    nb::setattr(self, "args", fixed_args);
    nb::setattr(self, "kwargs", fixed_kwargs);
    return nb::none();
}

nb::object node_activation_forward(nb::handle self, nb::handle x) {
    nb::object method = self.attr("method");
    nb::object args = self.attr("args"), kwargs = self.attr("kwargs");
    if (!method.is_none()) return kivo::call_unpacked(x.attr(method), args, kwargs);
    nb::object all_args = nb::steal(PySequence_Concat(nb::make_tuple(x).ptr(), kivo::as_tuple(args).ptr()));
    if (!all_args.is_valid()) kivo::raise_current();
    return kivo::call_unpacked(self.attr("function"), all_args, kwargs);
}

nb::object node_activation_repr(nb::handle self) {
    nb::object method = self.attr("method");
    nb::object function = self.attr("function");
    nb::object name = !method.is_none()                      ? nb::object(nb::str(".") + nb::str(method))
                      : kivo::has_readable_attr(function, NAME) ? kivo::get_attr(function, NAME)
                                                                : nb::object(nb::repr(function));
    return nb::str("{}, args={!r}, kwargs={!r}").format(name, self.attr("args"), self.attr("kwargs"));
}

// One int per spatial dimension of a convolution setting (an int stands for every dimension).
std::vector<long long> per_dimension(nb::handle value, size_t dims) {
    std::vector<long long> out;
    if (PyLong_Check(value.ptr())) {
        out.assign(dims, nb::cast<long long>(value));
        return out;
    }
    for (nb::handle item : kivo::as_tuple(value)) out.push_back(nb::cast<long long>(nb::int_(item)));
    return out;
}

// Whether a convolution keeps the spatial size of its input: stride 1 and "same" padding.
bool keeps_spatial_size(nb::handle conv) {
    std::vector<long long> kernel = per_dimension(conv.attr("kernel_size"), 1);
    size_t dims = kernel.size();
    std::vector<long long> stride = per_dimension(conv.attr("stride"), dims);
    std::vector<long long> dilation = per_dimension(conv.attr("dilation"), dims);
    nb::object padding = conv.attr("padding");
    bool same_text = PyUnicode_Check(padding.ptr()) && kivo::equal(padding, nb::str("same"));
    std::vector<long long> pad;
    if (PyUnicode_Check(padding.ptr())) pad.assign(dims, 0);  // "valid"
    else pad = per_dimension(padding, dims);
    if (stride.size() != dims || dilation.size() != dims || pad.size() != dims) return false;
    for (size_t d = 0; d < dims; ++d) {
        if (stride[d] != 1) return false;
        if (!same_text && 2 * pad[d] != dilation[d] * (kernel[d] - 1)) return false;
    }
    return true;
}

// The block left out: an identity when the block keeps its input's shape, else None (no skip form).
nb::object create_skip_module(nb::handle convs, nb::handle last_bn) {
    nb::tuple layers = kivo::as_tuple(convs);
    if (layers.size() == 0) kivo::raise(PyExc_ValueError, "create_skip_module(): convs is empty");
    nb::object in_channels = layers[0].attr("in_channels");
    nb::object out_channels = last_bn.is_none() ? nb::object(layers[layers.size() - 1].attr("out_channels"))
                                                : nb::object(last_bn.attr("num_features"));
    if (!kivo::equal(in_channels, out_channels)) return nb::none();
    for (nb::handle conv : layers)
        if (!keeps_spatial_size(conv)) return nb::none();
    return kivo::nn().attr("Identity")();
}

}  // namespace

namespace {

// Every check runs before the graph changes, so a refused call leaves the graph as it was.
nb::object insert_module_between_nodes(nb::handle node, nb::handle module_name, nb::handle node_users) {
    nb::object Node = kivo::fx().attr("Node");
    if (!kivo::is_instance(node, Node))
        kivo::raise(PyExc_TypeError, "node must be a torch.fx.Node, got %.200s", Py_TYPE(node.ptr())->tp_name);
    if (!PyUnicode_Check(module_name.ptr()))
        kivo::raise(PyExc_TypeError, "module_name must be a str, got %.200s", Py_TYPE(module_name.ptr())->tp_name);
    nb::object graph = node.attr("graph");
    nb::object owner = graph.attr("owning_module");
    if (!owner.is_none()) get_submodule(owner, module_name);  // an unknown name fails here
    nb::list users = kivo::as_list(node_users);
    nb::object current_users = node.attr("users");
    for (nb::handle user : users) {
        if (!kivo::is_instance(user, Node))
            kivo::raise(PyExc_TypeError, "node_users must hold torch.fx.Node objects, got %.200s",
                        Py_TYPE(user.ptr())->tp_name);
        int found = PySequence_Contains(current_users.ptr(), user.ptr());
        if (found < 0) kivo::raise_current();
        if (!found)
            kivo::raise(PyExc_ValueError, "node %U is not a user of node %U", nb::str(user).ptr(), nb::str(node).ptr());
    }
    nb::object inserted = kivo::with_context(graph.attr("inserting_after")(node), [&] {
        return graph.attr("call_module")(module_name, nb::make_tuple(node));
    });
    for (nb::handle user : users) user.attr("replace_input_with")(node, inserted);
    return nb::none();
}

}  // namespace

NB_MODULE(common, m) {
    m.doc() = "Helpers over the nodes of a symbolic graph.";
    get_submodule = kivo::keep(kivo::import_cached("kivo.utils.common").attr("get_submodule"));
    m.attr("get_submodule") = get_submodule;
    m.attr("torch") = kivo::torch();
    OP = kivo::interned("op"), TARGET = kivo::interned("target"), NAME = kivo::interned("__name__");
    CALL_FUNCTION = kivo::interned("call_function"), CALL_METHOD = kivo::interned("call_method");
    CALL_MODULE = kivo::interned("call_module");
    IADD = kivo::interned("iadd"), IMUL = kivo::interned("imul"), IMATMUL = kivo::interned("imatmul");
    ADD = kivo::interned("add"), MUL = kivo::interned("mul"), MATMUL = kivo::interned("matmul");

    m.attr("graph_node_operation_name") = kivo::typed_function(
        graph_node_operation_name, "graph_node_operation_name",
        "def graph_node_operation_name(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node, /) -> str | None",
        "The operation name of a graph node: the function's name for a function call (\"add\" for `+` and\n"
        "`+=`, \"mul\" for `*`, \"matmul\" for `@`), the method's name for a method call, the class name of\n"
        "the called module in lower case for a module call (\"relu\" for torch.nn.ReLU), None for any\n"
        "other node.");

    NodeActivation =
        kivo::PyClass(m, "_NodeActivation", {kivo::nn().attr("Module")})
            .doc("An activation written in the graph as a function or tensor-method call, as a module: it\n"
                 "calls `function` (or the tensor method `method`) on its input with the fixed `args` and\n"
                 "`kwargs`.")
            .method("__init__", node_activation_init,
                    "(function: Optional[Callable[..., Any]], method: Optional[str], args: Tuple[Any, ...], "
                    "kwargs: Dict[str, Any]) -> None")
            .method("forward", node_activation_forward, "(x: torch.Tensor) -> torch.Tensor")
            .method("extra_repr", node_activation_repr, "() -> str")
            .finish()
            .release();
    m.attr("graph_node_module") = kivo::typed_function(
        graph_node_module, "graph_node_module",
        "def graph_node_module(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node, /) -> torch.nn.Module | None",
        "The submodule that a module-call node calls (the graph module's own object, not a copy);\n"
        "None for any other node.");
    m.attr("graph_node_as_activation") = kivo::typed_function(
        graph_node_as_activation, "graph_node_as_activation",
        "def graph_node_as_activation(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node, /) -> torch.nn.Module",
        "A module that computes, on one tensor, what an activation node computes: the called module\n"
        "itself for a module call, else a small module calling the same function or tensor method\n"
        "with the node's constant arguments (ValueError when another argument is a graph value).");
    m.attr("graph_node_as_module") = kivo::typed_function(
        graph_node_as_module, "graph_node_as_module",
        "def graph_node_as_module(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node, /) -> torch.nn.Module",
        "A module that, called on the node's one graph input, computes the node's value: the called\n"
        "module for a module call, else a module making the same function or tensor-method call with\n"
        "the node's constant arguments (ValueError when another argument is a graph value).");
    kivo::def(m, "create_skip_module", create_skip_module,
              "(*, convs: Sequence[torch.nn.Module], last_bn: Optional[torch.nn.Module]) -> Optional[torch.nn.Module]",
              "The module that stands for a left-out block: an identity when the block keeps its input's\n"
              "shape (the first convolution's input width equals `last_bn`'s width, and every convolution\n"
              "has stride 1 and size-keeping padding), else None (the block has no skip form).");

    kivo::def(m, "remove_node", remove_node, "(root_module: torch.fx.GraphModule, node: torch.fx.Node, /) -> None",
              "Erases a node from the graph of a graph module; its users first read the node's single input\n"
              "node instead (ValueError when a node with users has not exactly one input node).");
    kivo::def(m, "replace_function_with_module", replace_function_with_module,
              "(*, root_module: torch.fx.GraphModule, function: torch.fx.Node, replacement_module_target: str) -> None",
              "Puts a call of the existing submodule `replacement_module_target`, applied to the first\n"
              "argument of the function call node `function`, in its place; its users read the new call.");

    kivo::def(m, "insert_module_between_nodes", insert_module_between_nodes,
              "(*, node: torch.fx.Node, module_name: str, node_users: Set[torch.fx.Node]) -> None",
              "Inserts a call of the registered submodule `module_name` on `node` right after `node`; the\n"
              "listed users of `node` read the new call instead, its other users keep reading `node`.");
}
