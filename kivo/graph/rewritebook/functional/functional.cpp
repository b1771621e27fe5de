// The transform pattern that puts a call of an equivalent module in place of a functional call.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/named_attr.hpp"

namespace {

// Handles filled by the module init at the end, so nothing here may run before it. The second
// group holds attribute names and values that are compared with node data.
nb::handle REGISTRY, replace_function_with_module, get_submodule, add_submodule, map_arg, torch_sigmoid;
nb::handle DEFAULT_TARGET, TARGET, NAME, ARGS, KWARGS, OP, GET_ATTR, SIGMOID, CREATE, DUNDER_NAME;

nb::object pattern(nb::handle self) { return nb::borrow(self.attr("_MATCH_PATTERN")); }

nb::object target_name(nb::handle function) {
    // The target of a function call is the function itself, which has a __name__. Method and
    // module calls have a string as target, which has none, so they give None and convertible
    // refuses them.
    return nb::getattr(kivo::get_attr(function, TARGET), DUNDER_NAME, nb::none());
}

nb::object create_replacement_module(nb::handle, nb::handle root_module, nb::handle function) {
    nb::object name = target_name(function);
    try {
        // The name is looked up at each call, so a factory registered after import is found too.
        nb::object factory = kivo::item(REGISTRY, name);
        return factory(root_module, function);
    } catch (nb::python_error &e) {
        // A KeyError becomes an error that lists the registered names, while any other exception
        // passes through unchanged.
        if (!e.matches(PyExc_KeyError)) throw;
        nb::object keys = REGISTRY.attr("keys")();
        kivo::raise(PyExc_RuntimeError, "Unexpected matched function node with target '%S', expected function targets are %S.",
                    name.ptr(), keys.ptr());
    }
}

// Only a call that a module can take over is converted: the target is the functional of its name
// (torch.sigmoid too, since the functional traces as a method call; torch.batch_norm takes its
// arguments in another order), it has a positional input, and every other value it reads is an
// attribute read. A computed weight, say, would otherwise be frozen into a wrong module.
bool convertible(nb::handle function) {
    nb::object target = kivo::get_attr(function, TARGET);
    nb::object name = target_name(function);
    if (!PyUnicode_Check(name.ptr())) return false;
    nb::object functional = nb::getattr(kivo::functional(), name, nb::none());
    // The name alone is not enough: a user's own function called relu has the right name but is a
    // different object from the functional relu, and a module built for it could compute something
    // else.
    if (!functional.is(target) && !(kivo::equal(name, SIGMOID) && target.is(torch_sigmoid))) return false;
    nb::tuple args = kivo::as_tuple(kivo::get_attr(function, ARGS));
    // A call such as relu(input=x) has keyword arguments only and is left alone, since the first
    // positional argument is what is taken as the data input.
    if (args.size() == 0) return false;
    bool attributes_only = true;
    // map_arg calls this for every node nested in the arguments, while plain values such as a
    // stride of 2 never reach it. The node is handed back because map_arg builds a new structure
    // from the results, which is dropped here; only the flag counts. The flag is captured by
    // reference, which holds because map_arg finishes before this function returns.
    nb::object check = nb::cpp_function([&attributes_only](nb::handle node) {
        if (!kivo::equal(kivo::get_attr(node, OP), GET_ATTR)) attributes_only = false;
        return nb::borrow(node);
    });
    // The first argument may be computed, so it is left out of the check. For conv2d(x, weight,
    // bias) the slice is weight and bias, and the call passes if both are get_attr nodes. With a
    // single argument the slice is empty and only the keyword arguments are checked.
    nb::object rest = nb::steal(PyTuple_GetSlice(args.ptr(), 1, PY_SSIZE_T_MAX));
    if (!rest.is_valid()) kivo::raise_current();
    map_arg(nb::make_tuple(rest, kivo::get_attr(function, KWARGS)), check);
    return attributes_only;
}

nb::object call(nb::handle self, nb::handle root_module, nb::handle pattern_mapping, nb::handle modules_target,
                nb::handle) {
    kivo::check_str_or_none(modules_target, "modules_target");
    nb::handle container_path = modules_target.is_none() ? DEFAULT_TARGET : modules_target;
    Py_ssize_t entries = kivo::length(pattern_mapping);
    // The replacement handles one node, so a larger match is an error in the pattern and raises,
    // whereas a call that cannot be converted is simply left alone.
    if (entries != 1)
        kivo::raise(PyExc_RuntimeError, "Unexpected pattern length = %zd, expected length is 1.", entries);
    nb::object function = kivo::next_item(kivo::iterate(pattern_mapping.attr("values")()));
    if (!function.is_valid()) kivo::raise(PyExc_RuntimeError, "the match has no node");
    nb::object replaced = kivo::new_set();
    // This is decided before any module is built or registered, so the graph module is unchanged
    // when the empty set is returned.
    if (!convertible(function)) return replaced;

    nb::object module = self.attr("_create_replacement_module")(root_module, function);
    nb::object label = kivo::get_attr(function, NAME);
    nb::object container = get_submodule(root_module, container_path);
    // A taken name is an error here and gets no suffix. The test covers every readable attribute
    // of the container, not only its child modules, so a new child cannot hide one of them.
    if (kivo::has_readable_attr(container, label))
        kivo::raise(PyExc_RuntimeError, "Module with label=\"%U\" already exists", label.ptr());
    // For a node named relu_1 and the default container this gives from_functional_modules.relu_1.
    nb::object target = nb::str("{}.{}").format(container_path, label);
    add_submodule(root_module, target, module);
    // If the graph rewrite throws, the child is taken off the container again, so a later attempt
    // does not fail on the name check above.
    kivo::ScopeGuard unregister([&] { nb::delattr(container, label); });
    replace_function_with_module("root_module"_a = root_module, "function"_a = function,
                                 "replacement_module_target"_a = target);
    unregister.dismiss();
    if (PySet_Add(replaced.ptr(), function.ptr()) < 0) kivo::raise_current();
    return replaced;
}

}  // namespace

NB_MODULE(functional, m) {
    m.doc() = "Conversion of functional calls into calls of equivalent modules.";
    using kivo::interned;
    // This default is also written in the signature of __call__ below. None leads here, so the two
    // have to stay equal.
    DEFAULT_TARGET = interned("from_functional_modules"), TARGET = interned("target"), NAME = interned("name");
    ARGS = interned("args"), KWARGS = interned("kwargs"), OP = interned("op"), GET_ATTR = interned("get_attr");
    SIGMOID = interned("sigmoid"), DUNDER_NAME = interned("__name__");
    nb::handle swapcalls = kivo::import_cached("kivo.graph.rewritebook.functional.swapcalls");
    nb::handle motifset = kivo::import_cached("kivo.graph.motifset");
    nb::handle base = kivo::import_cached("kivo.graph.rewritebook.base");
    nb::handle common = kivo::import_cached("kivo.utils.common");
    // The handle and the module attribute set below refer to one and the same registry object, so
    // entries added through either are seen by the lookup.
    REGISTRY = kivo::keep(swapcalls.attr("SWAPCALLS_REGISTRY"));
    replace_function_with_module = kivo::keep(kivo::import_cached("kivo.graph.common").attr("replace_function_with_module"));
    get_submodule = kivo::keep(common.attr("get_submodule"));
    add_submodule = kivo::keep(common.attr("add_submodule"));
    map_arg = kivo::keep(kivo::import_cached("torch.fx.node").attr("map_arg"));
    torch_sigmoid = kivo::keep(kivo::torch().attr("sigmoid"));
    m.attr("torch") = kivo::torch();
    m.attr("SWAPCALLS_REGISTRY") = REGISTRY;
    m.attr("ConvertibleFunctionMatchPattern") = motifset.attr("ConvertibleFunctionMatchPattern");
    m.attr("SubgraphMatchPattern") = motifset.attr("SubgraphMatchPattern");
    m.attr("SubgraphTransformPattern") = base.attr("SubgraphTransformPattern");
    // These attributes only offer the functions under the module's name. The code above uses its
    // own handles, so rebinding an attribute from Python has no effect on a conversion.
    m.attr("replace_function_with_module") = replace_function_with_module;
    m.attr("get_submodule") = get_submodule;

    // The match pattern is created once, at import, and sits on the class. A subclass can set its
    // own _MATCH_PATTERN, because the property reads it through the instance.
    kivo::PyClass(m, "ConvertibleFunctionTransformPattern", {base.attr("SubgraphTransformPattern")})
        .doc("Replaces a functional call (torch.nn.functional) by a call of an equivalent module.")
        .attr("_MATCH_PATTERN", motifset.attr("ConvertibleFunctionMatchPattern")())
        .typed_property("pattern", pattern, "() -> SubgraphMatchPattern", "The match pattern, shared by every instance.")
        .method("_create_replacement_module", create_replacement_module,
                "(root_module: torch.fx.GraphModule, function: torch.fx.Node) -> torch.nn.Module",
                "The module that computes what the functional call `function` computes, built by the factory\n"
                "registered under the function's name.")
        .method("__call__", call,
                "(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node], "
                "modules_target: Optional[str] = 'from_functional_modules', **kwargs) -> Set[torch.fx.Node]",
                "Puts a call of a new module, a child of the container `modules_target` named after the node,\n"
                "in place of the matched functional call, and returns the replaced node. A call that no module\n"
                "can take over (another target, or a value it reads that is computed rather than an\n"
                "attribute) stays as it is, and the result is empty.")
        .finish();
}
