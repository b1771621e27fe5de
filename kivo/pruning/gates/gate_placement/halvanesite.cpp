// Default group gate placement: a gate after every aggregate operation of the group, and one at
// the end of each unbranched chain that starts where the group's channels enter it.
#include "kivo/class_builder.hpp"
#include "kivo/unpack.hpp"

namespace {

// These handles are filled once by the module init at the end and then read by the functions
// below. A handle does no reference counting, so each one relies on a reference that is kept
// elsewhere or deliberately given up, as `release()` does for `Strategy`.
nb::handle Strategy;
nb::handle NodeGatePlacement;
nb::handle KivoOpNode;
nb::handle binary_inputs;  // get_inputs_for_binary_node
nb::handle is_meaningful;  // is_meaningful_node_for_pruning
nb::handle is_kivo_node;
nb::handle twinfold_ops;

// Membership in `TWINFOLD_OPS` is tested first, because only then are the two operands fetched and
// unpacked as a pair. An operation from that set with just one traced operand gives false.
bool aggregate(nb::handle node) {
    int found = PySequence_Contains(twinfold_ops.ptr(), node.attr("operation").ptr());
    if (found < 0) kivo::raise_current();
    if (!found) return false;
    nb::object a, b;
    kivo::unpack_pair(binary_inputs(node), a, b);
    return kivo::truthy(is_kivo_node(a)) && kivo::truthy(is_kivo_node(b));
}

nb::object is_aggregate_node(nb::handle node) { return nb::bool_(aggregate(node)); }

// The mapping is stored by reference, and `find_group_candidate_nodes` reads it again on each
// call.
nb::object strategy_init(nb::handle self, nb::handle node_users) {
    nb::setattr(self, "_node_users", node_users);
    return nb::none();
}

// The operation nodes among `group_nodes`, read once into a list of our own.
nb::list op_members(nb::handle group_nodes) {
    nb::list out;
    for (nb::handle node : kivo::as_list(group_nodes))
        if (kivo::is_instance(node, KivoOpNode)) out.append(node);
    return out;
}

// Returns the operations that have inputs, none of which is an operation of the group. With a
// chain a, b, c where a is fed from outside, the result is just a.
nb::object find_group_input_nodes(nb::handle group_nodes) {
    nb::list ops = op_members(group_nodes);
    // The set serves the membership tests, while the list `ops` fixes the order of the result.
    nb::set members;
    for (nb::handle node : ops)
        if (PySet_Add(members.ptr(), node.ptr())) kivo::raise_current();
    nb::list out;
    for (nb::handle node : ops) {
        nb::list inputs = kivo::as_list(node.attr("collect_all_input_nodes")());
        // Without this check a node with no inputs would pass as a group input, since `inside`
        // would stay false.
        if (kivo::length(inputs) == 0) continue;
        bool inside = false;
        for (nb::handle input : inputs) {
            int found = PySet_Contains(members.ptr(), input.ptr());
            if (found < 0) kivo::raise_current();
            if (found) {
                inside = true;
                break;
            }
        }
        if (!inside) out.append(node);
    }
    return out;
}

// Collects the aggregates first, then walks forward from each input node and adds at most one node
// per walk. Walks that end on the same node add it once, because the result is a set.
nb::object find_group_candidate_nodes(nb::handle self, nb::handle group_nodes) {
    nb::object node_users = self.attr("_node_users");
    nb::set candidates;
    nb::list members = kivo::as_list(group_nodes);
    for (nb::handle node : members)
        if (aggregate(node) && PySet_Add(candidates.ptr(), node.ptr())) kivo::raise_current();
    // Looked up on `Strategy` rather than on `self`, so an override in a subclass is not used
    // here.
    nb::object inputs = Strategy.attr("find_group_input_nodes")(group_nodes);
    for (nb::handle start : kivo::as_list(inputs)) {
        nb::object current = nb::borrow(start);
        while (true) {
            // The walk never leaves the group, so this aggregate is already a candidate from the
            // loop above. For a, then b, then an addition, only the addition is kept.
            if (aggregate(current)) break;
            int has = PySequence_Contains(node_users.ptr(), current.ptr());
            if (has < 0) kivo::raise_current();
            // A node without an entry in `node_users` ends the walk and adds no candidate.
            if (!has) break;
            nb::list meaningful;
            for (nb::handle user : kivo::as_list(kivo::item(node_users, current)))
                if (kivo::truthy(is_meaningful(user))) meaningful.append(user);
            Py_ssize_t n = kivo::length(meaningful);
            // A result that nothing meaningful uses ends the chain as an unused result does.
            if (n == 0) break;
            // The walk cannot follow several users, so it stops on the last node they share. If b
            // feeds both c and d, b becomes the candidate.
            if (n > 1) {
                if (PySet_Add(candidates.ptr(), current.ptr())) kivo::raise_current();
                break;
            }
            nb::object user = kivo::seq_item(meaningful, 0);
            int inside = PySequence_Contains(group_nodes.ptr(), user.ptr());
            if (inside < 0) kivo::raise_current();
            // The next operation lies outside the group, which makes `current` the last node of
            // this chain within it.
            if (!inside) {
                if (PySet_Add(candidates.ptr(), current.ptr())) kivo::raise_current();
                break;
            }
            // Each step moves to the single meaningful user, so the loop ends only if the user
            // graph has no cycle.
            current = user;
        }
    }
    return candidates;
}

nb::object get_group_gate_placement(nb::handle self, nb::handle group) {
    nb::set group_nodes;
    // Dropping the other nodes matters twice: `aggregate` reads `operation` from every member, and
    // the walk treats a user missing from this set as outside the group.
    for (nb::handle node : op_members(group.attr("nodes")))
        if (PySet_Add(group_nodes.ptr(), node.ptr())) kivo::raise_current();
    nb::object candidates = self.attr("find_group_candidate_nodes")(group_nodes);
    nb::set out;
    for (nb::handle node : kivo::as_list(candidates)) {
        // Every gate goes on output 0 of its node, never on an input.
        nb::object placement = NodeGatePlacement("node"_a = node, "is_input"_a = false, "position"_a = 0);
        if (PySet_Add(out.ptr(), placement.ptr())) kivo::raise_current();
    }
    return out;
}

}  // namespace

NB_MODULE(halvanesite, m) {
    nb::module_ base = nb::module_::import_("kivo.pruning.gates.gate_placement.base");
    NodeGatePlacement = kivo::keep(base.attr("NodeGatePlacement"));
    binary_inputs = kivo::keep(nb::module_::import_("kivo.pruning.graph_parsing.node_handlers").attr("get_inputs_for_binary_node"));
    is_meaningful = kivo::keep(nb::module_::import_("kivo.pruning.graph_parsing.utils").attr("is_meaningful_node_for_pruning"));
    is_kivo_node = kivo::keep(nb::module_::import_("kivo.tensor_trace").attr("is_kivo_node"));
    twinfold_ops = kivo::keep(nb::module_::import_("kivo.tensor_trace.callsorter").attr("TWINFOLD_OPS"));
    KivoOpNode = kivo::keep(nb::module_::import_("kivo.tensor_trace.tracing").attr("KivoOpNode"));
    m.attr("GroupGatePlacement") = base.attr("GroupGatePlacement");
    m.attr("NodeGatePlacement") = NodeGatePlacement;

    kivo::def(m, "is_aggregate_node", is_aggregate_node, "(node) -> bool",
              "Whether `node` is a binary element-wise operation of two traced tensors.");
    // `Strategy` must be set before any candidate search runs, since that search calls
    // `find_group_input_nodes` through it. That method is static because the call passes only the
    // nodes.
    Strategy = kivo::PyClass(m, "HalvaneGroupGatePlacementStrategy", {base.attr("GroupGatePlacementStrategy")})
                   .doc("Default group gate placement.\n\n"
                        "1. Gates start after every aggregate operation (element-wise operations such as\n"
                        "   multiplication and addition) and after every group source node (such as a\n"
                        "   convolution or a fully connected layer).\n"
                        "2. A gate that starts at a source node moves forward until it reaches an output\n"
                        "   node, a tensor branching, an operation that combines channels, or an aggregate\n"
                        "   operation.\n"
                        "3. A gate that meets an aggregate operation is removed.")
                   .method("__init__", strategy_init, "(node_users) -> None")
                   .staticmethod("find_group_input_nodes", find_group_input_nodes, "(group_nodes) -> list")
                   .method("find_group_candidate_nodes", find_group_candidate_nodes, "(group_nodes) -> set")
                   .method("get_group_gate_placement", get_group_gate_placement, "(group) -> GroupGatePlacement")
                   .finish()
                   .release();
    kivo::set_all(m, {"is_aggregate_node", "HalvaneGroupGatePlacementStrategy"});
}
