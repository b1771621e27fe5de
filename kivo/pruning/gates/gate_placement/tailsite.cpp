// Last-user gate placement: gates on the arguments of the operations that take the group's
// tensors out of the group, and after the group's aggregate operations.
#include "kivo/class_builder.hpp"

namespace {

// Computes where gates go for one group: output gates on its aggregate operations, and input gates
// on the outside nodes that consume its tensors. `get_group_gate_placement` drives the work: it
// narrows the group to operation nodes, finds their outside users through the stored `_node_users`
// mapping, and joins both kinds of placement in one set. Two flags kept on the instance decide
// whether aggregates are gated and whether a gate that would follow another one is left out. The
// handles declared here are filled at module initialisation, and the functions depend on them.
nb::handle Strategy, NodeGatePlacement, KivoOpNode, is_aggregate_node, is_meaningful;

void add(nb::handle set, nb::handle item) {
    if (PySet_Add(set.ptr(), item.ptr())) kivo::raise_current();
}

// `PySequence_Contains` answers -1 on an error, such as a failing `__eq__`, so that case is raised
// and not read as "absent".
bool contains(nb::handle container, nb::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) kivo::raise_current();
    return found == 1;
}

// A group node that nothing uses contributes no users.
nb::object find_group_user_nodes(nb::handle group_nodes, nb::handle node_users) {
    // A set, so a user that takes two tensors of the group is still visited once later; its
    // separate arguments are told apart by position.
    nb::set users;
    for (nb::handle node : kivo::as_list(group_nodes)) {
        if (!contains(node_users, node)) continue;
        for (nb::handle user : kivo::as_list(kivo::item(node_users, node)))
            if (!contains(group_nodes, user)) add(users, user);
    }
    return users;
}

// The settings are plain Python attributes that the methods read again on each call, so a later
// change to one affects the next placement.
nb::object strategy_init(nb::handle self, nb::handle node_users, nb::handle after_binary, nb::handle remove_repeating) {
    nb::setattr(self, "_node_users", node_users);
    nb::setattr(self, "_insert_gates_after_binary_ops", after_binary);
    nb::setattr(self, "_remove_repeating_gates", remove_repeating);
    return nb::none();
}

nb::object find_elementwise_gate_placements(nb::handle group_nodes) {
    nb::set out;
    for (nb::handle node : kivo::as_list(group_nodes))
        if (kivo::truthy(is_aggregate_node(node)))
            add(out, NodeGatePlacement("node"_a = node, "is_input"_a = false, "position"_a = 0));
    return out;
}

// Decides whether one tensor crossing the group's border needs a gate at its user. With both flags
// on, an aggregate's output already has its own gate, so another on the user's argument would
// repeat it. If either flag is off, or the input is no aggregate, the user node alone decides.
nb::object is_tailsite_ok(nb::handle self, nb::handle input_node, nb::handle user_node) {
    if (kivo::is_instance(input_node, KivoOpNode) && kivo::truthy(is_aggregate_node(input_node)) &&
        kivo::truthy(self.attr("_insert_gates_after_binary_ops")) && kivo::truthy(self.attr("_remove_repeating_gates")))
        return nb::bool_(false);
    return is_meaningful(user_node);
}

// Positions index the full `collect_all_input_nodes` list, not just the group's tensors: for
// inputs (x, a, b) with a and b in the group, the placements get positions 1 and 2.
nb::object find_group_output_gate_placements(nb::handle self, nb::handle group_nodes, nb::handle group_user_nodes) {
    nb::set out;
    for (nb::handle user : kivo::as_list(group_user_nodes)) {
        Py_ssize_t i = 0;
        for (nb::handle input : kivo::as_list(user.attr("collect_all_input_nodes")())) {
            if (contains(group_nodes, input) && kivo::truthy(self.attr("_is_tailsite_ok")(input, user)))
                add(out, NodeGatePlacement("node"_a = user, "is_input"_a = true, "position"_a = i));
            // Advances for rejected inputs too; otherwise later positions would point at the wrong
            // argument.
            ++i;
        }
    }
    return out;
}

nb::object get_group_gate_placement(nb::handle self, nb::handle group) {
    nb::set group_nodes;
    // Nodes of the group that are not operations are dropped here, so a tensor coming from one of
    // them does not count as leaving the group.
    for (nb::handle node : kivo::as_list(group.attr("nodes")))
        if (kivo::is_instance(node, KivoOpNode)) add(group_nodes, node);
    nb::object users = find_group_user_nodes(group_nodes, self.attr("_node_users"));
    nb::set out;
    if (kivo::truthy(self.attr("_insert_gates_after_binary_ops")))
        for (nb::handle p : kivo::as_list(Strategy.attr("find_elementwise_gate_placements")(group_nodes))) add(out, p);
    for (nb::handle p : kivo::as_list(self.attr("find_group_output_gate_placements")(group_nodes, users))) add(out, p);
    return out;
}

}  // namespace

NB_MODULE(tailsite, m) {
    nb::module_ base = nb::module_::import_("kivo.pruning.gates.gate_placement.base");
    NodeGatePlacement = kivo::keep(base.attr("NodeGatePlacement"));
    m.attr("GroupGatePlacement") = base.attr("GroupGatePlacement");
    is_aggregate_node =
        kivo::keep(nb::module_::import_("kivo.pruning.gates.gate_placement.halvanesite").attr("is_aggregate_node"));
    is_meaningful =
        kivo::keep(nb::module_::import_("kivo.pruning.graph_parsing.utils").attr("is_meaningful_node_for_pruning"));
    KivoOpNode = kivo::keep(nb::module_::import_("kivo.tensor_trace.tracing").attr("KivoOpNode"));

    kivo::def(m, "find_group_user_nodes", find_group_user_nodes, "(group_nodes, node_users) -> set",
              "The operation nodes outside the group that use one of its nodes.");
    // Assigned last, since the finished class is what `get_group_gate_placement` uses to reach the
    // static method; `release` hands the reference to the handle so that the class stays alive.
    Strategy = kivo::PyClass(m, "LastGroupGatePlacementStrategy", {base.attr("GroupGatePlacementStrategy")})
                   .doc("Gates a group's channels where they leave the group: on the arguments of its users,\n"
                        "and after its aggregate operations.")
                   .method("__init__", strategy_init,
                           "(node_users, insert_gates_after_binary_ops: bool = True, remove_repeating_gates: bool = True) -> None")
                   .staticmethod("find_elementwise_gate_placements", find_elementwise_gate_placements, "(group_nodes) -> set")
                   .method("_is_tailsite_ok", is_tailsite_ok, "(input_node, user_node) -> bool")
                   .method("find_group_output_gate_placements", find_group_output_gate_placements,
                           "(group_nodes, group_user_nodes) -> set")
                   .method("get_group_gate_placement", get_group_gate_placement, "(group) -> GroupGatePlacement")
                   .finish()
                   .release();
    kivo::set_all(m, {"find_group_user_nodes", "LastGroupGatePlacementStrategy"});
}
