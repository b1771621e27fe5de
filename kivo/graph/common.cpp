// Helpers over the nodes of a symbolic (torch.fx) graph.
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

}  // namespace

NB_MODULE(common, m) {
    m.doc() = "Helpers over the nodes of a symbolic graph.";
    get_submodule = kivo::keep(kivo::import_cached("kivo.utils.common").attr("get_submodule"));
    m.attr("get_submodule") = get_submodule;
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
}
