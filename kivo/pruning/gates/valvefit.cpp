// Gate positions per traced operation, and their application to the tensors of a live call.
#include "kivo/class_builder.hpp"
#include "kivo/nest.hpp"
#include "kivo/unpack.hpp"

namespace {

// Turns a mapping from gate placements to gate names into one record per operation node, and runs
// the tensors of a live call through the gates such a record names. `get_gate_apply_info` builds
// the records; the functions for inputs and outputs both rely on `gate_object`, which counts
// tensors while walking an object and replaces those whose number has a gate. Tensor positions are
// the link between the two halves, so the numbering in a record has to agree with the order of the
// walk.
nb::handle NodeGateApplyInfo;
nb::handle KivoOpNode;
nb::handle Tensor;
nb::handle call_gate;

nb::object get_gate_apply_info(nb::handle graph, nb::handle gate_names_by_locations) {
    nb::list nodes = kivo::as_list(graph);
    nb::dict by_node;  // insertion-ordered: the operation nodes in graph order
    for (nb::handle node : nodes) {
        if (!kivo::is_instance(node, KivoOpNode)) continue;
        // Each operation node gets a record even when no gate names it, so the returned list keeps
        // one entry per operation node. The two dicts are created anew for each node, as sharing
        // one would mix the gates of different nodes.
        nb::object info = NodeGateApplyInfo("input_gates"_a = nb::dict(), "output_gates"_a = nb::dict());
        if (PyDict_SetItem(by_node.ptr(), node.ptr(), info.ptr())) kivo::raise_current();
    }
    nb::object pairs = kivo::as_list(gate_names_by_locations.attr("items")());
    for (nb::handle pair : pairs) {
        nb::object placement, name;
        kivo::unpack_pair(pair, placement, name);
        nb::object info = kivo::item(by_node, placement.attr("node"));
        nb::object side = info.attr(kivo::truthy(placement.attr("is_input")) ? "input_gates" : "output_gates");
        // The named tuple itself is immutable, but its dicts are filled in place, so `by_node`
        // sees the change. A placement with `is_input` true and position 1, named "g", ends up as
        // `input_gates` {1: "g"}.
        if (PyObject_SetItem(side.ptr(), placement.attr("position").ptr(), name.ptr())) kivo::raise_current();
    }
    return kivo::as_list(by_node.attr("values")());
}

nb::object gate_object(nb::handle gate_container, nb::handle gate_names_by_positions, nb::handle obj) {
    Py_ssize_t n = kivo::length(gate_names_by_positions);
    // With no gates the object itself comes back, without a walk or a rebuilt container.
    if (n == 0) return nb::borrow(obj);
    Py_ssize_t tensor_idx = 0;
    auto visit = [&](nb::handle x) -> nb::object {
        if (!kivo::is_instance(x, Tensor)) return nb::borrow(x);
        // Each tensor takes a number, gated or not, while other values take none. For (x, 3, y), x
        // is 0 and y is 1, so the mapping {1: "g"} gates y only.
        nb::object key = nb::int_(tensor_idx++);
        PyObject *name = PyObject_GetItem(gate_names_by_positions.ptr(), key.ptr());
        if (!name) {
            // Only a missing key means "no gate here"; another error is passed on. The `KeyError`
            // must be cleared before returning normally, since a pending exception would disturb
            // later Python calls.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) kivo::raise_current();
            PyErr_Clear();
            return nb::borrow(x);
        }
        nb::object gate = kivo::item(gate_container, nb::steal(name));
        return call_gate(gate, x);
    };
    return kivo::walk(obj, visit, true);
}

nb::object valvefits_to_object(nb::handle gate_container, nb::handle gate_names_by_positions, nb::handle obj) {
    return gate_object(gate_container, gate_names_by_positions, obj);
}

// Arguments and keywords are walked as one pair so that the count runs on from `args` into
// `kwargs`. Two separate walks would both start at 0 and give two tensors the same position.
nb::object valvefits_to_node_inputs(nb::handle gate_container, nb::handle gate_names_by_positions, nb::handle args,
                                    nb::handle kwargs) {
    return gate_object(gate_container, gate_names_by_positions, nb::make_tuple(args, kwargs));
}

nb::object valvefits_to_node_outputs(nb::handle gate_container, nb::handle gate_names_by_positions,
                                     nb::handle outputs) {
    return gate_object(gate_container, gate_names_by_positions, outputs);
}

}  // namespace

NB_MODULE(valvefit, m) {
    KivoOpNode = kivo::keep(nb::module_::import_("kivo.tensor_trace.tracing").attr("KivoOpNode"));
    Tensor = kivo::keep(kivo::torch().attr("Tensor"));
    call_gate = kivo::keep(nb::module_::import_("kivo.pruning.gate").attr("_call_gate"));
    nb::object typing = nb::borrow(kivo::typing());
    nb::object Int = kivo::builtins().attr("int"), Str = kivo::builtins().attr("str");
    m.attr("GateNamesByPositions") = typing.attr("Dict")[nb::make_tuple(Int, Str)];
    nb::list fields;
    fields.append("input_gates");
    fields.append("output_gates");
    // Passing `module` makes the type report this module as its home, which pickling needs to find
    // the class again by name.
    NodeGateApplyInfo = kivo::keep(nb::module_::import_("collections")
                                       .attr("namedtuple")("NodeGateApplyInfo", fields, "module"_a = m.attr("__name__")));
    NodeGateApplyInfo.attr("__doc__") = "The gate names of one operation by input and by output tensor position.";
    m.attr("NodeGateApplyInfo") = NodeGateApplyInfo;
    m.attr("GateApplyInfo") = typing.attr("List")[NodeGateApplyInfo];

    kivo::def(m, "valvefits_to_node_inputs", valvefits_to_node_inputs,
              "(gate_container, gate_names_by_positions, args, kwargs) -> Tuple[tuple, dict]",
              "The pair (args, kwargs) with the tensors at the mapped positions passed through their gates.");
    kivo::def(m, "valvefits_to_node_outputs", valvefits_to_node_outputs,
              "(gate_container, gate_names_by_positions, outputs)",
              "`outputs` with the tensors at the mapped positions passed through their gates.");
    kivo::def(m, "_valvefits_to_object", valvefits_to_object, "(gate_container, gate_names_by_positions, obj)",
              "`obj` with its tensors, numbered in walk order, passed through the mapped gates.");
    kivo::def(m, "get_gate_apply_info", get_gate_apply_info, "(graph, gate_names_by_locations) -> GateApplyInfo",
              "One record of gate names by tensor position per operation node of `graph`, in graph order.");
    kivo::set_all(m, {"GateNamesByPositions", "NodeGateApplyInfo", "GateApplyInfo", "valvefits_to_node_inputs",
                      "valvefits_to_node_outputs", "get_gate_apply_info"});
}
