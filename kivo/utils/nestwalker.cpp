// Walking and rebuilding nested containers of call arguments, in one fixed visit order.
#include "kivo/class_builder.hpp"
#include "kivo/nest.hpp"

namespace {

// Passes the objects met in a nested structure of call arguments to a callback and rebuilds the
// structure from the answers. The three rewriting functions differ in the callable they wrap
// around `fn`, and kivo::walk does the traversal and rebuilding for them; collect_instances fills
// a list instead. The handle declared here is set in the module init, before the functions are
// registered, and the container test reads it on later calls.
nb::handle OrderedDict;

// Exact types count here, not subclasses: a defaultdict or a namedtuple gives false, so
// apply_to_non_containers hands it to `fn` whole. OrderedDict needs its own comparison because
// PyDict_CheckExact refuses dict subclasses.
bool is_supported_container_type(nb::handle obj) {
    PyObject *o = obj.ptr();
    return PyDict_CheckExact(o) || Py_TYPE(o) == (PyTypeObject *)OrderedDict.ptr() || PyList_CheckExact(o) ||
           PyTuple_CheckExact(o) || PySet_CheckExact(o) || PyFrozenSet_CheckExact(o);
}

nb::object apply_to_containers_recursively(nb::handle obj, nb::handle fn, nb::handle apply_to_self) {
    auto call = [&](nb::handle x) -> nb::object { return fn(x); };
    return kivo::walk(obj, call, kivo::truthy(apply_to_self));
}

nb::object apply_to_non_containers(nb::handle obj, nb::handle fn, nb::handle apply_to_self) {
    // A container is answered with itself, so the replacement step leaves it as it is and the walk
    // can go on into it.
    auto new_fn = [&](nb::handle x) -> nb::object { return is_supported_container_type(x) ? nb::borrow(x) : fn(x); };
    return kivo::walk(obj, new_fn, kivo::truthy(apply_to_self));
}

nb::object apply_to_types(nb::handle obj, nb::handle fn, nb::handle types, nb::handle apply_to_self) {
    // Containers are tested as well as leaves: with `types` set to list, `fn` receives the lists
    // themselves.
    auto new_fn = [&](nb::handle x) -> nb::object { return kivo::is_instance(x, types) ? fn(x) : nb::borrow(x); };
    return kivo::walk(obj, new_fn, kivo::truthy(apply_to_self));
}

nb::object collect_instances(nb::handle obj, nb::handle types, nb::handle include_self) {
    nb::list out;
    kivo::collect_instances(obj, types, kivo::truthy(include_self), out);
    return out;
}

}  // namespace

NB_MODULE(nestwalker, m) {
    OrderedDict = kivo::import_cached("collections").attr("OrderedDict");
    // Keep these six types in step with is_supported_container_type, which spells out the same set
    // by hand.
    m.attr("SUPPORTED_CONTAINERS") = nb::make_tuple(nb::handle((PyObject *)&PyDict_Type), OrderedDict,
                                                    nb::handle((PyObject *)&PyList_Type),
                                                    nb::handle((PyObject *)&PyTuple_Type),
                                                    nb::handle((PyObject *)&PySet_Type),
                                                    nb::handle((PyObject *)&PyFrozenSet_Type));
    kivo::def(m, "apply_to_containers_recursively", apply_to_containers_recursively,
              "(obj: Any, fn: Callable[[Any], Any], apply_to_self: bool = True) -> Any",
              "Walk `obj` pre-order, replacing every object by `fn(object)` (the root only when\n"
              "`apply_to_self`), and rebuild every list, tuple, set, frozenset and dict through its own class.");
    kivo::def(m, "apply_to_non_containers", apply_to_non_containers,
              "(obj: Any, fn: Callable[[Any], Any], apply_to_self: bool = True) -> Any",
              "Like `apply_to_containers_recursively`, but `fn` never sees an object whose type is one of\n"
              "`SUPPORTED_CONTAINERS`.");
    kivo::def(m, "apply_to_types", apply_to_types,
              "(obj: Any, fn: Callable[[Any], Any], types: Any, apply_to_self: bool = True) -> Any",
              "Like `apply_to_containers_recursively`, but `fn` is applied only to instances of `types`.");
    kivo::def(m, "collect_instances", collect_instances, "(obj: Any, types: Any, include_self: bool = True) -> list",
              "Return a new list of the objects inside `obj` that are instances of `types`, in visit order.");
}
