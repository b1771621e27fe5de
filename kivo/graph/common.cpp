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
