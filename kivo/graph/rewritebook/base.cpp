// Base class of the transform patterns that rewrite the matches of a match pattern.
#include "kivo/class_builder.hpp"

namespace {

nb::object base_init(nb::handle) { return nb::none(); }

nb::object base_pattern(nb::handle) { kivo::raise_bare(PyExc_NotImplementedError); }

nb::object base_call(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {
    kivo::raise_bare(PyExc_NotImplementedError);
}

}  // namespace

NB_MODULE(base, m) {
    m.doc() = "Base class of transform patterns.";
    m.attr("torch") = kivo::torch();
    m.attr("SubgraphMatchPattern") = kivo::import_cached("kivo.graph.motifset").attr("SubgraphMatchPattern");
    kivo::PyClass(m, "SubgraphTransformPattern")
        .doc("Base class of transform patterns: `pattern` gives the match pattern to search for; a call\n"
             "rewrites one match in the graph of a graph module in place and returns the graph nodes it\n"
             "replaced.")
        .method("__init__", base_init, "() -> None")
        .typed_property("pattern", base_pattern, "() -> SubgraphMatchPattern", "The match pattern to search for.")
        .method("__call__", base_call,
                "(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node], "
                "kivo_modules_target: Optional[str] = 'kivo_modules', **kwargs) -> Set[torch.fx.Node]",
                "Rewrites one match of `pattern` in `root_module`'s graph; `kivo_modules_target` names the\n"
                "container submodule for the modules it creates.")
        .finish();
}
