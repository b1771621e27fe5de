// Which node handler serves which traced callable. Handler modules register themselves when
// imported; the parser looks handlers up by the node's operation.
#include "kivo/class_builder.hpp"

namespace {

// traced callable -> handler, filled at import of the handler modules. A handle kept for the
// process: a static nb::dict would be released after the interpreter is gone.
nb::handle handlers;
kivo::FunctionFactory *make_register = nullptr;

nb::object register_apply(nb::handle key, nb::handle handler) {
    auto put = [&](nb::handle callable) {
        if (PyDict_SetItem(handlers.ptr(), callable.ptr(), handler.ptr())) kivo::raise_current();
    };
    if (PyList_Check(key.ptr()) || PyTuple_Check(key.ptr())) {
        for (nb::handle callable : key) put(callable);
    } else {
        put(key);
    }
    return nb::borrow(handler);
}

nb::object register_node_handler(nb::handle key) { return (*make_register)({key}); }

nb::object get_node_handler(nb::handle node, nb::handle default_handler) {
    nb::object operation = node.attr("operation");
    PyObject *found = PyDict_GetItemWithError(handlers.ptr(), operation.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) {
        // An unhashable callable cannot have been registered.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) kivo::raise_current();
        PyErr_Clear();
    }
    return nb::borrow(default_handler);
}

}  // namespace

NB_MODULE(registry, m) {
    handlers = kivo::keep(nb::dict());
    m.attr("_NODE_HANDLERS") = handlers;
    nb::object apply = kivo::cpp_function(register_apply, "register");
    make_register = new kivo::FunctionFactory(m, "register", "(handler: Callable) -> Callable", apply, 1,
                                              "register_node_handler.<locals>.register");
    kivo::def(m, "register_node_handler", register_node_handler, "(key) -> Callable",
              "Decorator registering a node handler for a traced callable or a list of them.\n\n"
              "Returns the handler itself, so it stays callable under its own name.");
    kivo::def(m, "get_node_handler", get_node_handler, "(node, default_handler=None) -> Callable",
              "The handler registered for the node's operation, else `default_handler`.");
    kivo::set_all(m, {"register_node_handler", "get_node_handler"});
}
