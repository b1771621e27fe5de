// The transform patterns that each remove the single graph node of their match.
#pragma once

#include "kivo/class_builder.hpp"
#include "kivo/named_attr.hpp"

namespace kivo::node_removal {

// Supplies, for modules that each define one transform class, the class whose call deletes a
// matched node from the graph. `define` takes a `Spec`, stores the node's key and the removal
// function in namespace-level handles, and builds the class; `call` later reads those handles, so
// it works only after `define` has run.
struct Spec {
    const char *class_name, *match_pattern, *key, *doc;
};

// One pair per binary, not per class: a second `define` in the same module would change the key
// that the first class looks up.
inline nb::handle remove_node, KEY;

inline nb::object pattern(nb::handle self) { return nb::borrow(self.attr("_MATCH_PATTERN")); }

inline nb::object call(nb::handle, nb::handle root_module, nb::handle pattern_mapping, nb::handle kivo_modules_target,
                       nb::handle) {
    check_str_or_none(kivo_modules_target, "kivo_modules_target");
    // Held as an owning object, so the node can still be put in the result after it has left the
    // graph.
    nb::object node = item(pattern_mapping, KEY);
    remove_node(root_module, node);
    nb::object removed = nb::steal(PySet_New(nullptr));
    // Both calls report failure with the Python error already set: a null set, or -1 from the add.
    if (!removed.is_valid() || PySet_Add(removed.ptr(), node.ptr()) < 0) raise_current();
    return removed;
}

// Puts the module's one class on `m`.
inline void define(nb::module_ &m, const Spec &spec) {
    nb::handle motifset = import_cached("kivo.graph.motifset");
    nb::handle base = import_cached("kivo.graph.rewritebook.base");
    remove_node = keep(import_cached("kivo.graph.common").attr("remove_node"));
    KEY = interned(spec.key);
    m.attr("torch") = torch();
    m.attr("remove_node") = remove_node;
    m.attr("SubgraphMatchPattern") = base.attr("SubgraphMatchPattern");
    m.attr("SubgraphTransformPattern") = base.attr("SubgraphTransformPattern");
    m.attr(spec.match_pattern) = motifset.attr(spec.match_pattern);
    PyClass(m, spec.class_name, {base.attr("SubgraphTransformPattern")})
        .doc(spec.doc)
        .attr("_MATCH_PATTERN", motifset.attr(spec.match_pattern)())
        .typed_property("pattern", pattern, "() -> SubgraphMatchPattern", "The match pattern, shared by every instance.")
        .method("__call__", call,
                "(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node], "
                "kivo_modules_target: Optional[str] = 'kivo_modules', **kwargs) -> Set[torch.fx.Node]",
                "Removes the matched node; its users read its input instead. Returns the removed node.")
        .finish();
}

}  // namespace kivo::node_removal
