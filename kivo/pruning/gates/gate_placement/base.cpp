// The gate placement record, the placement of one group, and the strategy base class.
#include "kivo/class_builder.hpp"

namespace {
nb::object no_placement(nb::handle, nb::handle) { kivo::raise_bare(PyExc_NotImplementedError); }
}  // namespace

NB_MODULE(base, m) {
    // A named tuple: immutable, and equal and hashed by its three fields; traced nodes compare by
    // identity, so two records of one position found for two groups are one dictionary key.
    nb::list fields;
    for (const char *name : {"node", "is_input", "position"}) fields.append(name);
    nb::object NodeGatePlacement = nb::module_::import_("collections")
                                       .attr("namedtuple")("NodeGatePlacement", fields, "module"_a = m.attr("__name__"));
    NodeGatePlacement.attr("__doc__") =
        "One gate position: an input (`is_input`) or output tensor, by `position`, of the operation `node`.";
    m.attr("NodeGatePlacement") = NodeGatePlacement;
    m.attr("GroupGatePlacement") = kivo::typing().attr("Set")[NodeGatePlacement];

    kivo::PyClass(m, "GroupGatePlacementStrategy", {}, kivo::import_cached("abc").attr("ABCMeta"))
        .doc("Chooses the gate positions of one prunable label group.")
        .method("get_group_gate_placement", no_placement, "(group) -> GroupGatePlacement",
                "The set of placements of the gates of `group`.")
        .mark_abstract("get_group_gate_placement")
        .finish();
    kivo::set_all(m, {"NodeGatePlacement", "GroupGatePlacement", "GroupGatePlacementStrategy"});
}
