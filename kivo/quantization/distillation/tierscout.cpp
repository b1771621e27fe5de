// Finds the nodes of a traced model that a distillation procedure uses: quantized-layer calls, the
// last of them before an output, marker calls, and the modules producing named ONNX tensors.
#include "kivo/class_builder.hpp"
#include "kivo/named_attr.hpp"

#include <deque>
#include <vector>
#include <unordered_set>

namespace {

// Searches a traced graph for module-call nodes by the type of the called module, by position
// before an output, or by the ONNX tensor names the module produces. The searches share one path:
// check that the node is a module call, resolve its target to a module, then test that module.
// Results are lists of graph nodes, not of modules, so a module called from two places can appear
// through two nodes. The handles here hold the classes, the lookup function and the attribute
// names, all set at module initialisation before the functions are exposed.
nb::handle Mocktier, QuantDistillationModule, get_submodule;
nb::handle op_name, target_name, call_module, onnx_mapping_name, outputs_name;

// The comparison uses Python equality, and an exception raised by it is passed on and not treated
// as a mismatch.
bool is_module_call(nb::handle node) {
    int r = PyObject_RichCompareBool(kivo::get_attr(node, op_name).ptr(), call_module.ptr(), Py_EQ);
    if (r < 0) kivo::raise_current();
    return r == 1;
}

// The module of a module-call node, or an invalid object for any other node (no lookup made).
nb::object called_module(nb::handle traced_model, nb::handle node) {
    if (!is_module_call(node)) return nb::object();
    // Only module calls get this far: for other kinds of node, `target` need not be a module path,
    // and a lookup with it could fail.
    return get_submodule(traced_model, kivo::get_attr(node, target_name));
}

bool calls_instance_of(nb::handle traced_model, nb::handle node, nb::handle cls) {
    nb::object module = called_module(traced_model, node);
    // Validity is tested first because `called_module` returns an empty object for other nodes,
    // which must not reach the instance check.
    return module.is_valid() && kivo::is_instance(module, cls);
}

nb::list graph_nodes(nb::handle traced_model) { return kivo::as_list(traced_model.attr("graph").attr("nodes")); }

// Keeps the order of the graph and adds one entry per matching call, without merging calls of the
// same module.
nb::list nodes_calling(nb::handle traced_model, nb::handle cls) {
    nb::list found;
    for (nb::handle node : graph_nodes(traced_model))
        if (calls_instance_of(traced_model, node, cls)) found.append(node);
    return found;
}

nb::object is_quant_node(nb::handle traced_model, nb::handle node) {
    return nb::bool_(calls_instance_of(traced_model, node, Mocktier));
}

nb::object is_distillation_node(nb::handle traced_model, nb::handle node) {
    return nb::bool_(calls_instance_of(traced_model, node, QuantDistillationModule));
}

nb::object find_all_quant_nodes(nb::handle traced_model) { return nodes_calling(traced_model, Mocktier); }

nb::object find_distillation_nodes(nb::handle traced_model) {
    return nodes_calling(traced_model, QuantDistillationModule);
}

// Breadth-first, backwards from `output_node`, stopping at quantized layers. A node is queued at
// most once, so the walk is linear in the nodes and edges it reaches.
nb::object find_last_quant_nodes(nb::handle traced_model, nb::handle output_node) {
    // The queue owns its references, so a node stays alive between being queued and being
    // examined. The start node is examined like the others: if it calls a quantized layer itself,
    // it is the sole result.
    std::deque<nb::object> queue{nb::borrow(output_node)};
    std::unordered_set<PyObject *> visited;  // kept alive by `held`
    std::vector<nb::object> held;
    nb::list last_quant_nodes;
    while (!queue.empty()) {
        nb::object node = std::move(queue.front());
        queue.pop_front();
        // The inputs of a quantized layer are not followed from it, but an earlier layer can still
        // be reached by another route. Say the output reads add(q2, relu(q1)) and q2 also reads
        // q1: add queues q2 and relu, q2 is recorded, relu queues q1, and the result is [q2, q1].
        if (calls_instance_of(traced_model, node, Mocktier)) {
            last_quant_nodes.append(node);
            continue;
        }
        for (nb::handle in_node : kivo::as_list(node.attr("all_input_nodes"))) {
            // A node is marked when it is queued, not when it is taken out. Two consumers met
            // before their common input is examined therefore queue it once, and it cannot appear
            // twice in the result.
            if (!visited.insert(in_node.ptr()).second) continue;
            // The set compares bare addresses. If a visited node were freed during the walk, a new
            // object could take its address and be skipped by mistake, so a reference is held
            // until the function returns.
            held.push_back(nb::borrow(in_node));
            queue.push_back(nb::borrow(in_node));
        }
    }
    return last_quant_nodes;
}

// Stops at the first output name found in the set, so a module with several requested outputs
// still counts as one match. Membership goes by hash and equality, and an unhashable name raises.
bool produces_any(nb::handle mapping, nb::handle requested) {
    nb::object outputs = kivo::iterate(kivo::get_attr(mapping, outputs_name));
    for (nb::object name = kivo::next_item(outputs); name.is_valid(); name = kivo::next_item(outputs)) {
        int r = PySet_Contains(requested.ptr(), name.ptr());
        if (r < 0) kivo::raise_current();
        if (r) return true;
    }
    return false;
}

nb::object find_user_defined_nodes(nb::handle traced_model, nb::handle onnx_tensors_to_match,
                                   nb::handle raise_on_number_mismatch) {
    // Duplicate names collapse here, which affects the count check below: requesting ["a", "a",
    // "b"] counts as 2 names.
    nb::object requested = nb::steal(PySet_New(onnx_tensors_to_match.ptr()));
    if (!requested.is_valid()) kivo::raise_current();
    nb::list found;
    for (nb::handle node : graph_nodes(traced_model)) {
        nb::object module = called_module(traced_model, node);
        // Nodes that are not module calls are passed over before any mapping is read.
        if (!module.is_valid()) continue;
        nb::object mapping = kivo::readable_attr(module, onnx_mapping_name);  // unreadable: none
        if (mapping.is_valid() && produces_any(mapping, requested)) found.append(node);
    }
    Py_ssize_t n_found = PyList_GET_SIZE(found.ptr()), n_requested = PySet_GET_SIZE(requested.ptr());
    // The check compares totals, not which name each node matched. One module producing both "a"
    // and "b" gives 1 node for 2 names and raises; a module producing "a" that is called twice
    // gives 2 nodes for 1 name and raises too. The flag is evaluated only when the totals differ.
    if (n_found != n_requested && kivo::truthy(raise_on_number_mismatch))
        kivo::raise(PyExc_RuntimeError,
                    "The number of found nodes is not equal to the number of requested onnx tensors: %zd != %zd",
                    n_found, n_requested);
    // With the check switched off, the list can be shorter or longer than the set of names, or
    // empty, so callers cannot pair nodes with names by position.
    return found;
}

}  // namespace

NB_MODULE(tierscout, m) {
    m.doc() = "Search of a traced model for the nodes a distillation procedure uses.";
    m.attr("torch") = kivo::torch();
    // The classes are resolved at import and kept for the life of the handles, so the instance
    // checks compare against these exact objects even if the source modules are patched later.
    Mocktier = kivo::keep(nb::module_::import_("kivo.quantization.qnn.mocktier").attr("Mocktier"));
    QuantDistillationModule = kivo::keep(
        nb::module_::import_("kivo.quantization.distillation.modules").attr("QuantDistillationModule"));
    get_submodule = kivo::keep(nb::module_::import_("kivo.utils.common").attr("get_submodule"));
    // Three of these strings name node attributes or their values, the others attributes of a
    // module and its mapping. `call_module` is a value compared with `op`, not an attribute to
    // read.
    op_name = kivo::interned("op");
    target_name = kivo::interned("target");
    call_module = kivo::interned("call_module");
    onnx_mapping_name = kivo::interned("onnx_mapping");
    outputs_name = kivo::interned("outputs");

    kivo::def(m, "is_quant_node", is_quant_node, "(traced_model: torch.fx.GraphModule, node: torch.fx.Node) -> bool",
              "Whether `node` calls a quantized layer; no module is looked up for other kinds of node.");
    kivo::def(m, "is_distillation_node", is_distillation_node,
              "(traced_model: torch.fx.GraphModule, node: torch.fx.Node) -> bool",
              "Whether `node` calls a QuantDistillationModule; no module is looked up for other kinds of node.");
    kivo::def(m, "find_all_quant_nodes", find_all_quant_nodes,
              "(traced_model: torch.fx.GraphModule) -> List[torch.fx.Node]",
              "Every node that calls a quantized layer, in graph order.");
    kivo::def(m, "find_distillation_nodes", find_distillation_nodes,
              "(traced_model: torch.fx.GraphModule) -> List[torch.fx.Node]",
              "Every node that calls a QuantDistillationModule, in graph order; a marker called twice gives\n"
              "two nodes.");
    kivo::def(m, "find_last_quant_nodes", find_last_quant_nodes,
              "(traced_model: torch.fx.GraphModule, output_node: torch.fx.Node) -> List[torch.fx.Node]",
              "The quantized-layer nodes connected to `output_node` through non-quantized nodes only, each\n"
              "once, in breadth-first order backwards from `output_node`.");
    kivo::def(m, "find_user_defined_nodes", find_user_defined_nodes,
              "(traced_model: torch.fx.GraphModule, onnx_tensors_to_match: List[str], "
              "raise_on_number_mismatch: bool = True) -> List[torch.fx.Node]",
              "The module-call nodes whose module (converted from ONNX, with an `onnx_mapping`) produces at\n"
              "least one of the named ONNX tensors, in graph order, each once.\n\n"
              "Raises RuntimeError when the number of nodes found differs from the number of distinct\n"
              "names requested, unless `raise_on_number_mismatch` is false.");
    kivo::set_all(m, {"is_quant_node", "is_distillation_node", "find_all_quant_nodes", "find_distillation_nodes",
                      "find_last_quant_nodes", "find_user_defined_nodes"});
}
