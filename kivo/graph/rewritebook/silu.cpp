// Reassembles a SiLU written out as x * sigmoid(x) into one nn.SiLU call.
#include "kivo/class_builder.hpp"

namespace {

// Registers a transform whose match is a multiplication of a value by its own sigmoid and whose
// replacement is a new `nn.SiLU`. The instance carries its match pattern, the base class supplies
// the rewriting, and the handle below must be set before the first instance is made.
nb::handle DisassembledSiluMatchPattern;

nb::object silu_init(nb::handle self) {
    // Each instance gets a pattern of its own, and the `pattern` property fails with a missing
    // attribute until it is set.
    nb::setattr(self, "_pattern", DisassembledSiluMatchPattern());
    return nb::none();
}

nb::object silu_pattern(nb::handle self) { return self.attr("_pattern"); }

// Ignores its arguments: SiLU has no weights or settings to take from the match.
nb::object silu_replacement(nb::handle, nb::handle, nb::handle) { return kivo::nn().attr("SiLU")(); }

}  // namespace

NB_MODULE(silu, m) {
    m.doc() = "Reassembly of SiLU activations written out as x * sigmoid(x).";
    nb::handle base = kivo::import_cached("kivo.graph.rewritebook.base");
    DisassembledSiluMatchPattern =
        kivo::keep(kivo::import_cached("kivo.graph.motifset").attr("DisassembledSiluMatchPattern"));
    m.attr("DisassembledSiluMatchPattern") = DisassembledSiluMatchPattern;
    m.attr("SimpleSubgraphTransformPattern") = base.attr("SimpleSubgraphTransformPattern");
    m.attr("SubgraphMatchPattern") = base.attr("SubgraphMatchPattern");
    m.attr("fx") = kivo::fx();
    m.attr("nn") = kivo::nn();
    // The base's constructor is not run: the base call keeps no state of its own.
    kivo::PyClass(m, "AssembleSiluTransformPattern", {base.attr("SimpleSubgraphTransformPattern")})
        .doc("Assembles SiLU activation.")
        .method("__init__", silu_init, "() -> None")
        .typed_property("pattern", silu_pattern, "() -> SubgraphMatchPattern", "The match pattern of this instance.")
        .method("_create_replacement_module", silu_replacement,
                "(root_module: fx.GraphModule, pattern_mapping: Dict[str, fx.Node]) -> nn.Module",
                "A new nn.SiLU.")
        .finish();
}
