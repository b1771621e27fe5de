// The transform driver: applies transform patterns to a traced model in priority order, each
// match only where no earlier rewrite replaced one of its nodes.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/named_attr.hpp"

#include <utility>
#include <vector>

namespace {

nb::handle ModelMidform, find_pattern, PatternsNotFoundError, itemgetter_0;

const char *CONTAINER = "kivo_modules";

// Short positional names for the created modules ("0", "1", ... in the sorted order of their old
// names), with the module-call nodes re-targeted to them.
nb::object simplify_names_of_kivo_modules(nb::handle model) {
    // For children b and a the new container holds a as "0" and b as "1", and a call node aimed at
    // kivo_modules.b.conv is re-aimed at kivo_modules.1.conv. The modules themselves are the same
    // objects, registered under new names.
    nb::object old_container = model.attr(CONTAINER);
    nb::object container = kivo::nn().attr("Module")();
    nb::dict target_mapping;
    // Names sort as text, so "block_10" comes before "block_2". The key takes element 0 of each
    // pair, which keeps the modules out of the comparison.
    nb::object children = kivo::builtins().attr("sorted")(old_container.attr("named_children")(), "key"_a = itemgetter_0);
    Py_ssize_t index = 0;
    for (nb::handle pair : children) {
        nb::object short_name = nb::str(nb::int_(index++));
        container.attr("add_module")(short_name, kivo::seq_item(pair, 1));
        target_mapping[kivo::seq_item(pair, 0)] = short_name;
    }
    // The new container has to be in place before lint runs below, because lint resolves each call
    // target against the module that owns the graph.
    nb::setattr(model, CONTAINER, container);
    nb::object graph = model.attr("graph");
    nb::str call_module("call_module"), dot("."), root_name(CONTAINER);
    for (nb::handle node : kivo::as_list(graph.attr("nodes"))) {
        if (!kivo::equal(node.attr("op"), call_module)) continue;
        nb::list parts = kivo::as_list(node.attr("target").attr("split")(dot));
        if (parts.size() < 2 || !kivo::equal(parts[0], root_name)) continue;
        // Null means either a missing key or a raised error; PyErr_Occurred tells them apart. A
        // name missing from the mapping leaves the node as it is.
        PyObject *renamed = PyDict_GetItemWithError(target_mapping.ptr(), parts[1].ptr());
        if (!renamed) {
            if (PyErr_Occurred()) kivo::raise_current();
            continue;
        }
        parts[1] = nb::borrow(renamed);
        nb::setattr(node, "target", dot.attr("join")(parts));
    }
    graph.attr("lint")();
    return nb::none();
}

// Every module of the source model with its training flag as the call found it.
std::vector<std::pair<nb::object, nb::object>> training_flags(nb::handle model) {
    std::vector<std::pair<nb::object, nb::object>> flags;
    if (!kivo::is_instance(model, kivo::nn().attr("Module"))) return flags;
    // modules() yields the root and each nested module once, so a layer shared by two parents has
    // one entry. Flags are kept per module because, for instance, a frozen batch norm may be in
    // evaluation mode inside a model in training mode.
    for (nb::handle module : kivo::as_list(model.attr("modules")()))
        flags.emplace_back(nb::borrow(module), module.attr("training"));
    return flags;
}

// Sets the attribute directly. A call of train() would recurse into the children and overwrite
// flags that differ from their parent's.
void restore_training_flags(const std::vector<std::pair<nb::object, nb::object>> &flags) {
    for (const auto &[module, flag] : flags) nb::setattr(module, "training", flag);
}

nb::object reshaper(nb::handle model, nb::handle rewritebook, nb::handle leaf_modules_arg,
                    nb::handle excluded_modules_arg, nb::handle concrete_args, nb::handle soft_tracing,
                    nb::handle keep_debug_names, nb::handle error_if_patterns_not_found) {
    nb::object excluded_modules = excluded_modules_arg.is_none() ? nb::object(nb::list()) : nb::borrow(excluded_modules_arg);
    nb::object leaf_modules = leaf_modules_arg.is_none() ? nb::object(nb::list()) : nb::borrow(leaf_modules_arg);
    // The caller's leaf list takes the excluded entries in place; a failed call takes them back.
    Py_ssize_t leaf_count = PyList_Check(leaf_modules.ptr()) ? PyList_GET_SIZE(leaf_modules.ptr()) : -1;
    // A second reference to the list the caller passed, since leaf_modules is reassigned by the
    // in-place addition. leaf_count is -1 for anything but a list, which switches the guard off.
    nb::object caller_leaves = leaf_modules;
    // With two leaves and three excluded modules the list grows to five, and on failure the slice
    // from 2 to 5 is deleted again.
    kivo::ScopeGuard restore_leaves([&] {
        if (leaf_count >= 0 && PyList_Check(caller_leaves.ptr()) && PyList_GET_SIZE(caller_leaves.ptr()) >= leaf_count)
            if (PyList_SetSlice(caller_leaves.ptr(), leaf_count, PyList_GET_SIZE(caller_leaves.ptr()), nullptr) < 0)
                kivo::raise_current();
    });
    // For a list this extends the same object and returns it. Excluded modules become leaves too,
    // so tracing records each as one call and does not open it up.
    leaf_modules = nb::steal(PyNumber_InPlaceAdd(leaf_modules.ptr(), excluded_modules.ptr()));
    if (!leaf_modules.is_valid()) kivo::raise_current();
    nb::object mode = model.attr("training");

    // Tracing and the result's mode reach every layer the result shares with the source model;
    // those layers keep the flags they had, so the source model is left as it was.
    auto flags = training_flags(model);
    kivo::ScopeGuard restore_flags([&] { restore_training_flags(flags); });

    nb::object midform = ModelMidform("model"_a = model, "soft_tracing"_a = soft_tracing, "leaf_modules"_a = leaf_modules,
                                      "concrete_args"_a = concrete_args);
    nb::object working = midform.attr("graph_module");
    // A model that went through an earlier pass may already carry the container; it is then kept,
    // and its modules stay there beside the new ones.
    if (!kivo::has_readable_attr(working, kivo::interned(CONTAINER))) working.attr("add_module")(CONTAINER, kivo::nn().attr("Module")());

    nb::object transformed = kivo::new_set();
    nb::object patterns = kivo::iterate(rewritebook);
    for (nb::object transform_pattern = kivo::next_item(patterns); transform_pattern.is_valid();
         transform_pattern = kivo::next_item(patterns)) {
        nb::object matches = kivo::iterate(find_pattern(midform, transform_pattern.attr("pattern"), excluded_modules));
        for (nb::object mapping = kivo::next_item(matches); mapping.is_valid(); mapping = kivo::next_item(matches)) {
            nb::object values = nb::steal(PyMapping_Values(mapping.ptr()));
            if (!values.is_valid()) kivo::raise_current();
            nb::object mapping_nodes = nb::steal(PySet_New(values.ptr()));
            if (!mapping_nodes.is_valid()) kivo::raise_current();
            // The earliest pattern to replace a node keeps it. If {a, b, c} was replaced before, a
            // match on {c, d} is dropped for sharing c, while a match on {d, e} goes ahead.
            if (!kivo::truthy(transformed.attr("isdisjoint")(mapping_nodes))) continue;
            nb::object replaced = transform_pattern(working, mapping);
            // The pattern returns the nodes it replaced. An empty result blocks no later match,
            // and if nothing but empty results come back, the check after the loops treats the
            // model as unmatched.
            transformed = nb::steal(PyNumber_InPlaceOr(transformed.ptr(), replaced.ptr()));
            if (!transformed.is_valid()) kivo::raise_current();
        }
    }
    // The exception carries no message. Both guards are still armed here, so the throw gives the
    // source model its flags back and cuts the caller's leaf list to its old length.
    if (kivo::length(transformed) == 0 && kivo::truthy(error_if_patterns_not_found)) {
        PyErr_SetNone(PatternsNotFoundError.ptr());
        kivo::raise_current();
    }
    // Must come before GraphModule is built, because its constructor copies submodules by the
    // targets found in the graph.
    if (!kivo::truthy(keep_debug_names)) simplify_names_of_kivo_modules(working);
    // Recurses into the layers shared with the source model as well, which is why their flags are
    // written back at the end.
    working.attr("train")("mode"_a = mode);
    nb::object result = kivo::fx().attr("GraphModule")(working, working.attr("graph"));
    // The result's own modules take the mode, the containers its constructor made included.
    nb::object source_modules = kivo::new_set();
    for (const auto &entry : flags)
        if (PySet_Add(source_modules.ptr(), entry.first.ptr()) < 0) kivo::raise_current();
    for (nb::handle module : kivo::as_list(result.attr("modules")())) {
        // Tells shared layers from new ones by object identity. If the source is in training mode
        // with one layer in evaluation, that layer, when reused, keeps evaluation, and each new
        // module gets training.
        int shared = PySet_Contains(source_modules.ptr(), module.ptr());
        if (shared < 0) kivo::raise_current();
        if (!shared) nb::setattr(module, "training", mode);
    }
    restore_flags.dismiss();
    // On success the flags are restored by a plain call, so an error raised in it leaves through
    // the normal path, with the leaf list guard still armed. Once that guard is dismissed, the
    // caller's list keeps the excluded modules.
    restore_training_flags(flags);
    restore_leaves.dismiss();
    return result;
}

}  // namespace

NB_MODULE(reshaper, m) {
    m.doc() = "The transform driver of search-space autogeneration.";
    nb::handle midform = kivo::import_cached("kivo.graph.midform");
    ModelMidform = kivo::keep(midform.attr("ModelMidform"));
    find_pattern = kivo::keep(midform.attr("find_pattern"));
    // The driver calls the kept handles, so rebinding these two module attributes does not change
    // what it uses.
    m.attr("ModelMidform") = ModelMidform;
    m.attr("find_pattern") = find_pattern;
    m.attr("SubgraphTransformPattern") = kivo::import_cached("kivo.graph.rewritebook.base").attr("SubgraphTransformPattern");
    m.attr("nn") = kivo::nn();
    m.attr("fx") = kivo::fx();
    itemgetter_0 = kivo::keep(kivo::import_cached("operator").attr("itemgetter")(0));

    // Deriving from RuntimeError lets callers that catch RuntimeError catch this too. release()
    // gives up ownership without dropping the reference, so the handle stays valid for later
    // calls.
    PatternsNotFoundError = kivo::PyClass(m, "PatternsNotFoundError", {nb::handle(PyExc_RuntimeError)}).finish().release();

    kivo::def(m, "reshaper", reshaper,
              "(model: nn.Module, rewritebook: Tuple[SubgraphTransformPattern, ...], "
              "leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None, "
              "excluded_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None, "
              "concrete_args: Optional[Dict[str, Any]] = None, soft_tracing: bool = False, "
              "keep_debug_names: bool = False, error_if_patterns_not_found: bool = True) -> fx.GraphModule",
              "Generate model according to rewritebook parameter from source model.\n"
              "\n"
              "Parameters\n"
              "----------\n"
              "model : nn.Module\n"
              "    Source model.\n"
              "rewritebook : Tuple[SubgraphTransformPattern, ...]\n"
              "    Transform patterns. Pattern priority corresponds to pattern order in tuple.\n"
              "leaf_modules : Optional[List[Union[Type[nn.Module], nn.Module]]]\n"
              "    Module types or instances that tracing keeps as single calls. A given list is extended\n"
              "    in place by the excluded modules.\n"
              "excluded_modules : Optional[List[Union[Type[nn.Module], nn.Module]]]\n"
              "    Module types or instances that pattern matching leaves out (also kept as single calls).\n"
              "concrete_args : Optional[Dict[str, Any]]\n"
              "    Arguments of forward bound to fixed values while tracing.\n"
              "soft_tracing : bool\n"
              "    Keep a submodule that cannot be traced as a single call instead of failing.\n"
              "keep_debug_names : bool\n"
              "    Preserve original autogenerated names.\n"
              "error_if_patterns_not_found : bool\n"
              "    Raise PatternsNotFoundError when no pattern replaced anything.\n"
              "\n"
              "Returns\n"
              "-------\n"
              "fx.GraphModule\n"
              "    Generated model.\n"
              "\n"
              "Notes\n"
              "-----\n"
              "The generated model is in the same mode (training or evaluation) as the top-level module of\n"
              "the source model. Layers no pattern replaced are shared with the source model, which keeps\n"
              "its modules' training flags.");
    kivo::def(m, "_simplify_names_of_kivo_modules", simplify_names_of_kivo_modules, "(model: fx.GraphModule) -> None");
    kivo::set_all(m, {"PatternsNotFoundError", "reshaper"});
}
