// The pruning-info record of one traced model, and the chain that builds it.
#include "kivo/class_builder.hpp"
#include "kivo/nest.hpp"
#include "kivo/unpack.hpp"

#include <algorithm>
#include <tuple>

namespace {

// Traces a model, groups its channel labels, attaches gates to the prunable groups and keeps the
// results in one record that can print itself. get_trimledger drives the chain: trace, parse into
// groups, move groups that touch an output aside, build the gates, then fill a ModelTrimledger.
// The handles below are shared by these functions and are filled when the module loads, so nothing
// here can run before that. Steps that are looked up on the module by name can be replaced from
// Python; the cached handles cannot.
nb::handle module_ref;  // the module itself: GATE_PLACEMENT_STRATEGY is read from it on every call
nb::handle ChannelGate, GroupSharedGate, get_gate_apply_info, get_labels_by_gate_placement;
nb::handle Trimweaver, pretty_str_labels, KivoOpNode, KivoParameterNode, KivoPlaceholderNode;
nb::handle is_parameter_node, tensor_trace_model, ModuleDict, Tensor, logger;

// Attribute names in the order of ledger_init's arguments f0 to f10. The pairing is by index
// alone, so moving a name here without moving it in the `__init__` signature stores values under
// the wrong attribute.
const char *const kFields[] = {"graph",           "prunable_groups",           "unprunable_groups",
                               "channel_labels_by_nodes", "node_users",         "gate_container",
                               "gate_names_by_locations", "prunable_group_gate_names", "gate_apply_info",
                               "child_labels_by_parents", "int_pruners"};

// The strategy is stored unchecked on the module, not in a C++ variable, so assigning the module
// attribute from Python has the same effect. An unsuitable value shows up only when get_trimledger
// calls it with `node_users`.
nb::object set_gate_placement_strategy(nb::handle strategy) {
    nb::setattr(module_ref, "GATE_PLACEMENT_STRATEGY", strategy);
    return nb::none();
}

nb::str text(nb::handle obj) { return nb::str(obj); }

// `order` (node -> trace position, or an invalid object) lists the nodes in trace order instead
// of the group set's order, so a record's text is the same from run to run.
nb::object group_text(nb::handle group_name, nb::handle group, nb::handle order) {
    // Builds the text as a list of parts that each end in a newline, joins them and cuts the last
    // character. Parameter nodes get one further line for each of their links to a tensor in the
    // model.
    nb::object nodes = group.attr("nodes");
    nb::object labels = group.attr("labels");
    nb::list members = kivo::as_list(nodes);
    // With an order, nodes are sorted by trace position; an invalid handle, as
    // pruning_group_to_str and groups_to_str pass, keeps the sequence in which the group yields
    // its nodes.
    if (order.is_valid()) {
        std::vector<std::pair<Py_ssize_t, nb::object>> keyed;
        for (nb::handle node : members) {
            // The lookup returns null both for a missing key and for a failed hash or comparison,
            // so the error flag has to tell them apart. The result is a borrowed reference.
            PyObject *idx = PyDict_GetItemWithError(order.ptr(), node.ptr());
            if (!idx && PyErr_Occurred()) kivo::raise_current();
            // A node missing from the order gets the largest position and so goes last. With
            // positions 4, missing and 1, the nodes come out as 1, 4, missing.
            keyed.emplace_back(idx ? PyLong_AsSsize_t(idx) : PY_SSIZE_T_MAX, nb::borrow(node));
        }
        // The sort is stable, so several nodes without a position keep their relative order
        // instead of being shuffled among themselves.
        std::stable_sort(keyed.begin(), keyed.end(), [](auto &a, auto &b) { return a.first < b.first; });
        members = nb::list();
        for (auto &k : keyed) members.append(k.second);
    }
    nb::list parts;
    parts.append(nb::str("Group(name={}, labels={})\n").format(text(group_name), text(pretty_str_labels(labels))));
    parts.append(nb::str("Nodes:\n"));
    for (nb::handle node : members) {
        parts.append(nb::str("  {}\n").format(text(node.attr("unique_name"))));
        if (kivo::truthy(is_parameter_node(node)))
            for (nb::handle link : kivo::as_list(node.attr("links_to_tensor_in_model")))
                parts.append(nb::str("    {}\n").format(text(link)));
    }
    nb::object joined = nb::str("").attr("join")(parts);
    // The slice up to -1 drops the final newline, so callers can join group texts without blank
    // lines between them. The header and the "Nodes:" line are present even for a group without
    // nodes, so there is a newline to drop.
    return joined[nb::slice(nb::none(), nb::int_(-1), nb::none())];
}

nb::object pruning_group_to_str(nb::handle group_name, nb::handle group) {
    kivo::check_str_or_none(group_name, "group_name");
    return group_text(group_name, group, nb::handle());
}

// Splits at newlines, pads the non-empty pieces and joins them again, which keeps the number of
// lines. For example, "a\n\nb" with 2 spaces becomes "  a\n\n  b": the blank line gets no trailing
// blanks.
nb::object offset_with_spaces(nb::handle message, nb::handle spaces) {
    // The check is for exactly `str`, so subclasses of it are refused as well, with a TypeError
    // that names the type given.
    if (!PyUnicode_CheckExact(message.ptr()))
        kivo::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "message", "str",
                    Py_TYPE(message.ptr())->tp_name);
    nb::object pieces = message.attr("split")("\n");
    // This is Python's string repetition, so a count of zero or below gives an empty pad and
    // leaves the text as it was.
    nb::object pad = nb::str(" ") * nb::borrow(spaces);
    nb::list out;
    for (nb::handle piece : kivo::as_list(pieces)) {
        if (kivo::length(piece) == 0) out.append(piece);
        else out.append(pad + nb::str(piece));
    }
    return nb::str("\n").attr("join")(out);
}

// Numbers the groups by their place in the sequence, so the first one is named "#0", and indents
// each group's block by two blanks. No groups gives an empty string.
nb::object groups_text(nb::handle groups, nb::handle order) {
    nb::list parts;
    Py_ssize_t i = 0;
    for (nb::handle group : kivo::as_list(groups)) {
        nb::object g = group_text(nb::str("#{}").format(i++), group, order);
        parts.append(offset_with_spaces(g, nb::int_(2)));
    }
    return nb::str("\n").attr("join")(parts);
}

// Every field is stored as given: the record checks no relation between them.
nb::object groups_to_str(nb::handle groups) { return groups_text(groups, nb::handle()); }

nb::object ledger_init(nb::handle self, nb::handle f0, nb::handle f1, nb::handle f2, nb::handle f3, nb::handle f4,
                       nb::handle f5, nb::handle f6, nb::handle f7, nb::handle f8, nb::handle f9, nb::handle f10) {
    nb::handle values[] = {f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10};
    // Goes through ordinary attribute setting, so the fields are plain attributes that Python code
    // can read and replace later. The bound 11 has to agree with both the values array and
    // kFields.
    for (Py_ssize_t i = 0; i < 11; ++i) nb::setattr(self, kFields[i], values[i]);
    return nb::none();
}

// The detail grows in steps: level 0 or below gives the channel count alone, level 1 adds the node
// and gate figures, and anything above 1 appends the text of both kinds of group.
nb::object ledger_summary(nb::handle self, nb::handle level) {
    Py_ssize_t n = 0;
    // The channel count is the sum of label counts over the prunable groups. Groups with 64 and
    // 128 labels give 192; a label held by two groups would be counted in both.
    for (nb::handle group : kivo::as_list(self.attr("prunable_groups"))) n += kivo::length(group.attr("labels"));
    nb::object zero = nb::int_(0), one = nb::int_(1);
    auto le = [&](nb::handle b) {
        // Uses Python's own comparison, so the level may be any object that compares with an int.
        // A result of -1 means the comparison raised, and that error is passed on.
        int r = PyObject_RichCompareBool(level.ptr(), b.ptr(), Py_LE);
        if (r < 0) kivo::raise_current();
        return r == 1;
    };
    if (le(zero)) return nb::str("ModelTrimledger(n_prunable_channels={})").format(n);
    nb::object header = nb::str("ModelTrimledger(n_prunable_channels={}, n_nodes={}, n_gates={})")
                            .format(n, kivo::length(self.attr("graph")), kivo::length(self.attr("prunable_groups")));
    if (le(one)) return header;
    // Positions come from the graph's own sequence and are built only for the full text, since the
    // shorter levels return before this point. Both kinds of group are sorted by the same
    // positions.
    nb::dict order;
    Py_ssize_t k = 0;
    for (nb::handle node : kivo::as_list(self.attr("graph")))
        if (PyDict_SetItem(order.ptr(), node.ptr(), nb::int_(k++).ptr())) kivo::raise_current();
    return nb::str("{}\nPrunable groups:\n{}\nUnprunable groups:\n{}")
        .format(header, groups_text(self.attr("prunable_groups"), order),
                groups_text(self.attr("unprunable_groups"), order));
}

// Calls `summary` through the object, so a subclass that overrides it changes the printed text
// too. `str` uses level 1 and `repr` the one-line level 0.
nb::object ledger_str(nb::handle self) { return self.attr("summary")(1); }
nb::object ledger_repr(nb::handle self) { return self.attr("summary")(0); }

// Counts pairs of channel gate and group gate, so a group gate held by two channel gates counts
// twice. get_labels_for_uniform_pruning in trimplan.cpp builds one ratio per pair from this
// number, so it has to agree with the number of pairs walk_step yields.
nb::object ledger_n_groups(nb::handle self) {
    Py_ssize_t n = 0;
    for (nb::handle gate : kivo::as_list(self.attr("gate_container").attr("values")()))
        n += kivo::length(kivo::as_list(gate.attr("channel_group_gates")));
    return nb::int_(n);
}

// Filters the graph by class and keeps its order. The three node getters of the class differ only
// in the `kind` they pass, and each call builds a new list.
nb::object nodes_of(nb::handle self, nb::handle kind) {
    nb::list out;
    for (nb::handle node : kivo::as_list(self.attr("graph")))
        if (kivo::is_instance(node, kind)) out.append(node);
    return out;
}

// Trace position of every recorded node: the parser records nodes in trace order.
nb::dict trace_order(nb::handle channel_labels_by_nodes) {
    nb::dict order;
    Py_ssize_t i = 0;
    // Later values overwrite earlier ones for equal keys, while the counter moves on for each
    // item. Positions therefore need only be increasing for the sorting done with them, not free
    // of gaps.
    for (nb::handle node : kivo::as_list(channel_labels_by_nodes))
        if (PyDict_SetItem(order.ptr(), node.ptr(), nb::int_(i++).ptr())) kivo::raise_current();
    return order;
}

// A strategy's set of placements in a fixed order (trace order of the node, outputs after
// inputs, then position), so that gate numbers do not follow object addresses.
nb::list ordered_placements(nb::handle placements, nb::handle order) {
    // Works on a list copied from the placements, then sorts records made of three integers and
    // the placement. Each record owns a reference to its placement, so the objects stay alive
    // while the vector is rearranged.
    nb::list items = kivo::as_list(placements);
    struct Keyed {
        Py_ssize_t node, side, position;
        nb::object placement;
    };
    std::vector<Keyed> keyed;
    // Placements on a node without a trace position sort after the others, and among themselves by
    // side and position.
    Py_ssize_t fallback = PY_SSIZE_T_MAX;
    for (nb::handle p : items) {
        PyObject *idx = PyDict_GetItemWithError(order.ptr(), p.attr("node").ptr());
        if (!idx && PyErr_Occurred()) kivo::raise_current();
        Py_ssize_t node = idx ? PyLong_AsSsize_t(idx) : fallback;
        // Inputs get 0 and outputs 1, which puts a node's inputs first. As (node, side, position),
        // the order is for instance (3, 0, 1), (3, 1, 0), (5, 0, 0).
        Py_ssize_t side = kivo::truthy(p.attr("is_input")) ? 0 : 1;
        Py_ssize_t position = PyNumber_AsSsize_t(p.attr("position").ptr(), PyExc_OverflowError);
        // A position of -1 is a valid value as well as the error result, so only the error flag
        // decides. A position too large for the type raises OverflowError instead of being
        // clipped.
        if (position == -1 && PyErr_Occurred()) kivo::raise_current();
        keyed.push_back({node, side, position, nb::borrow(p)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        return std::tie(a.node, a.side, a.position) < std::tie(b.node, b.side, b.position);
    });
    nb::list out;
    for (auto &k : keyed) out.append(k.placement);
    return out;
}

// Makes one group gate for each prunable group and one channel gate for each distinct placement,
// then links them. Groups are taken in list order and placements in sorted order, so the same
// trace gives the same gate names.
nb::object create_gate_container(nb::handle strategy, nb::handle channel_labels_by_nodes, nb::handle prunable_groups) {
    nb::list groups = kivo::as_list(prunable_groups);
    nb::dict order = trace_order(channel_labels_by_nodes);
    Py_ssize_t gate_index = 0;
    nb::dict gates, names_by_location;
    nb::list group_gate_names;
    // One name list per group is made up front, so the result lines up with `prunable_groups` by
    // index even for a group that adds no new gate.
    for (Py_ssize_t i = 0, n = kivo::length(groups); i < n; ++i) group_gate_names.append(nb::list());
    Py_ssize_t i = 0;
    for (nb::handle group : groups) {
        // The same group gate object is handed to the channel gate of each of the group's
        // placements, which ties those places to one set of labels.
        nb::object group_gate = GroupSharedGate("labels"_a = group.attr("labels"));
        nb::object placements = strategy.attr("get_group_gate_placement")(group);
        nb::object own_names = kivo::seq_item(group_gate_names, i++);
        for (nb::handle placement : ordered_placements(placements, order)) {
            // Placements are compared by hash and equality, not by address, so equal placements
            // from different groups lead to the same channel gate.
            PyObject *known = PyDict_GetItemWithError(names_by_location.ptr(), placement.ptr());
            if (!known && PyErr_Occurred()) kivo::raise_current();
            nb::object name;
            if (known) {
                name = nb::borrow(known);
            } else {
                // The number advances only when a gate is created. If group 0 has placements A and
                // B and group 1 has B and C, then A, B and C get channel_gate_0, 1 and 2, and the
                // name lists are [0, 1] and [2]: B is listed under the group that reached it
                // first.
                name = nb::str("channel_gate_{}").format(gate_index);
                nb::object labels = get_labels_by_gate_placement(placement, channel_labels_by_nodes);
                nb::object gate = ChannelGate("labels"_a = labels);
                if (PyDict_SetItem(gates.ptr(), name.ptr(), gate.ptr())) kivo::raise_current();
                if (PyDict_SetItem(names_by_location.ptr(), placement.ptr(), name.ptr())) kivo::raise_current();
                own_names.attr("append")(name);
                ++gate_index;
            }
            // Runs for known and new gates alike, so a channel gate shared by several groups
            // receives the group gate of each of them.
            kivo::item(gates, name).attr("add_channel_group")(group_gate);
        }
    }
    return nb::make_tuple(ModuleDict(gates), names_by_location, group_gate_names);
}

nb::object make_groups_containing_output_unprunable(nb::handle prunable_groups, nb::handle unprunable_groups,
                                                    nb::handle graph_output_nodes) {
    // A set of the output nodes makes the test per group a set intersection; nodes are matched by
    // hash and equality.
    nb::object outputs = nb::steal(PySet_New(graph_output_nodes.ptr()));
    if (!outputs.is_valid()) kivo::raise_current();
    // Positions are collected first and the groups moved afterwards, so no list is changed while
    // it is being walked.
    std::vector<Py_ssize_t> positions;
    Py_ssize_t pos = 0;
    nb::list snapshot = kivo::as_list(prunable_groups);
    for (nb::handle group : snapshot) {
        nb::object common = outputs.attr("intersection")(group.attr("nodes"));
        if (kivo::length(common) > 0) positions.push_back(pos);
        ++pos;
    }
    Py_ssize_t k = 0;
    for (Py_ssize_t p : positions) {
        // Each earlier pop shifts the later groups down by one, which `k` makes up for. With
        // positions 1 and 3, the calls are pop(1) and pop(2). Moved groups keep their relative
        // order, and the log line shows the position from before the move.
        nb::object group = prunable_groups.attr("pop")(p - k++);
        logger.attr("debug")(nb::str("Marking prunable group #{} with labels {} as non-prunable because it is in "
                                     "network's output.")
                                 .format(p, text(pretty_str_labels(group.attr("labels")))));
        unprunable_groups.attr("append")(group);
    }
    return nb::none();
}

// Reads every name that `dir` lists on each module, so properties are evaluated along the way and
// an attribute that raises ends the search with that error.
nb::object find_all_module_tensors(nb::handle model) {
    nb::list out;
    for (nb::handle pair : kivo::as_list(model.attr("named_modules")())) {
        nb::object name, module;
        kivo::unpack_pair(pair, name, module);
        // PyTorch yields the model itself under the empty name. Its tensors are listed bare, as
        // "weight", while those of a submodule get its path, as "block.conv.weight".
        bool top = kivo::length(name) == 0;
        for (nb::handle attr : kivo::as_list(kivo::builtins().attr("dir")(module))) {
            nb::object value = nb::getattr(module, attr);
            if (!kivo::is_instance(value, Tensor)) continue;
            out.append(top ? nb::str(attr) : nb::str("{}.{}").format(name, attr));
        }
    }
    return out;
}

// A record from which nothing can ever be pruned is refused before the model is traced: a
// batch of no samples gives no channel a gradient, and no group fits a limit below one label.
void refuse_empty_pruning(nb::handle args, nb::handle kwargs, nb::handle max_prunable_labels) {
    // Only true integers are tested here. Bools and other types skip this test and go on to the
    // parser as they are.
    if (PyLong_Check(max_prunable_labels.ptr()) && !PyBool_Check(max_prunable_labels.ptr())) {
        int positive = PyObject_RichCompareBool(max_prunable_labels.ptr(), nb::int_(0).ptr(), Py_GT);
        if (positive < 0) kivo::raise_current();
        if (!positive)
            kivo::raise(PyExc_ValueError, "max_prunable_labels must be at least 1, got %S: no group could be pruned",
                        max_prunable_labels.ptr());
    }
    // The batch is empty when every input with a first dimension has none there (an empty input
    // beside a real batch, such as a list of no boxes, is the model's business).
    nb::list tensors;
    kivo::collect_instances(nb::make_tuple(args, kwargs), Tensor, false, tensors);
    nb::object empty_shape;
    // The first tensor with a non-zero first dimension ends the check. Shapes (0, 4) and (2, 3)
    // together are accepted, while (0, 3, 32, 32) beside a scalar is refused, since a scalar has
    // no first dimension to count.
    for (nb::handle t : tensors) {
        nb::object shape = t.attr("shape");
        if (kivo::length(shape) == 0) continue;
        if (!kivo::equal(kivo::seq_item(shape, 0), nb::int_(0))) return;
        empty_shape = shape;
    }
    // Stays invalid when no tensor with a dimension was found, so inputs without tensors are
    // accepted. Otherwise it holds the last empty shape seen, for the message.
    if (empty_shape.is_valid())
        kivo::raise(PyExc_ValueError, "The example inputs are a batch of no samples (shape %S): pruning needs at least one",
                    nb::str(empty_shape).ptr());
}

// The collector paused for one build: the trace and the parse make many short-lived objects, and
// full passes over torch's large object graph landing inside a build cost up to a third of it.
// Put back as it was on every way out.
class CollectorPause {
  public:
    // PyGC_Disable returns 1 if the collector was running. A pause made inside another one, or
    // while the caller has the collector off, sees 0 and leaves it off at its end.
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    // Copying is ruled out because each copy's destructor could switch the collector on again
    // before the original's scope ends.
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }

  private:
    bool was_enabled_;
};

nb::object get_trimledger(nb::handle model, nb::handle args, nb::handle kwargs, nb::handle entry_point,
                          nb::handle max_prunable_labels) {
    // Runs before the pause and the trace, so refused arguments cost neither.
    refuse_empty_pruning(args, kwargs, max_prunable_labels);
    // Declared ahead of the other locals and therefore destroyed after them: the collector comes
    // back only once their references are dropped, also when a later step throws.
    CollectorPause pause;
    nb::object traced = tensor_trace_model("model"_a = model, "args"_a = args, "kwargs"_a = kwargs,
                                           "entry_point"_a = entry_point);
    nb::object parts[3];
    kivo::unpack_exactly(traced, parts, 3);
    nb::object graph = parts[0], graph_output_nodes = parts[1];
    nb::object parser = Trimweaver(max_prunable_labels);
    nb::object out = parser.attr("find_prunable_groups")(graph);
    nb::object prunable_groups = out.attr("prunable_groups"), unprunable_groups = out.attr("unprunable_groups"),
               node_users = out.attr("node_users"), channel_labels_by_nodes = out.attr("channel_labels_by_nodes"),
               child_labels_by_parents = out.attr("child_labels_by_parents"), int_pruners = out.attr("int_pruners");
    // Changes both lists in place, and has to come before the gates are built: a group moved here
    // is not in the list passed to create_gate_container and so gets no gate. The same two list
    // objects end up in the record.
    module_ref.attr("_make_groups_containing_output_unprunable")(
        "prunable_groups"_a = prunable_groups, "unprunable_groups"_a = unprunable_groups,
        "graph_output_nodes"_a = graph_output_nodes);
    // Looked up now rather than at load, so a strategy set between two calls applies to the
    // second. A new strategy instance is made for each build from that build's `node_users`.
    nb::object strategy = module_ref.attr("GATE_PLACEMENT_STRATEGY")("node_users"_a = node_users);
    nb::object made = module_ref.attr("create_gate_container")("gate_placement_strategy"_a = strategy,
                                                               "channel_labels_by_nodes"_a = channel_labels_by_nodes,
                                                               "prunable_groups"_a = prunable_groups);
    nb::object gate_parts[3];
    kivo::unpack_exactly(made, gate_parts, 3);
    // Needs the finished names by placement, the second of the three results, so it can only
    // follow the gate construction.
    nb::object apply_info = get_gate_apply_info(graph, gate_parts[1]);
    return module_ref.attr("ModelTrimledger")(
        "graph"_a = graph, "prunable_groups"_a = prunable_groups, "unprunable_groups"_a = unprunable_groups,
        "channel_labels_by_nodes"_a = channel_labels_by_nodes, "node_users"_a = node_users,
        "gate_container"_a = gate_parts[0], "gate_names_by_locations"_a = gate_parts[1],
        "prunable_group_gate_names"_a = gate_parts[2], "gate_apply_info"_a = apply_info,
        "child_labels_by_parents"_a = child_labels_by_parents, "int_pruners"_a = int_pruners);
}

}  // namespace

// Loading fills the handles first and registers the functions after. Objects imported here are
// looked up once, so replacing them later in their home modules does not change what this code
// calls.
NB_MODULE(trimledger, m) {
    module_ref = m;
    nb::object torch = nb::borrow(kivo::torch());
    nb::module_ gate = nb::module_::import_("kivo.pruning.gate");
    ChannelGate = kivo::keep(gate.attr("ChannelGate"));
    GroupSharedGate = kivo::keep(gate.attr("GroupSharedGate"));
    nb::module_ valvefit = nb::module_::import_("kivo.pruning.gates.valvefit");
    m.attr("GateApplyInfo") = valvefit.attr("GateApplyInfo");
    get_gate_apply_info = kivo::keep(valvefit.attr("get_gate_apply_info"));
    nb::module_ base = nb::module_::import_("kivo.pruning.gates.gate_placement.base");
    m.attr("GroupGatePlacementStrategy") = base.attr("GroupGatePlacementStrategy");
    m.attr("NodeGatePlacement") = base.attr("NodeGatePlacement");
    nb::object halvane = nb::module_::import_("kivo.pruning.gates.gate_placement.halvanesite")
                             .attr("HalvaneGroupGatePlacementStrategy");
    get_labels_by_gate_placement =
        kivo::keep(nb::module_::import_("kivo.pruning.gates.utils").attr("get_labels_by_gate_placement"));
    Trimweaver = kivo::keep(nb::module_::import_("kivo.pruning.graph_parsing.parser.trimweaver").attr("Trimweaver"));
    // Imported only for what its loading does; no name from it is used here.
    nb::module_::import_("kivo.pruning.numtrim");
    pretty_str_labels = kivo::keep(nb::module_::import_("kivo.pruning.labels.utils").attr("pretty_str_labels"));
    nb::module_ tracing = nb::module_::import_("kivo.tensor_trace.tracing");
    KivoOpNode = kivo::keep(tracing.attr("KivoOpNode"));
    KivoParameterNode = kivo::keep(tracing.attr("KivoParameterNode"));
    KivoPlaceholderNode = kivo::keep(tracing.attr("KivoPlaceholderNode"));
    is_parameter_node = kivo::keep(tracing.attr("is_parameter_node"));
    tensor_trace_model = kivo::keep(tracing.attr("tensor_trace_model"));
    ModuleDict = kivo::keep(kivo::nn().attr("ModuleDict"));
    Tensor = kivo::keep(torch.attr("Tensor"));

    nb::object typing = nb::borrow(kivo::typing());
    nb::object Type = typing.attr("Type"), Module = kivo::nn().attr("Module");
    // The alias accepts a single module class, a tuple of module classes of any length, because of
    // the ellipsis, or a list of them.
    m.attr("ModuleTypes") = typing.attr("Union")[nb::make_tuple(
        Type[Module], typing.attr("Tuple")[nb::make_tuple(Type[Module], nb::ellipsis())], typing.attr("List")[Type[Module]])];
    logger = kivo::keep(nb::module_::import_("logging").attr("getLogger")(m.attr("__name__")));
    m.attr("_LOGGER") = logger;
    // The default strategy is the class itself, not an instance; get_trimledger instantiates it.
    m.attr("GATE_PLACEMENT_STRATEGY") = halvane;

    kivo::def(m, "set_gate_placement_strategy", set_gate_placement_strategy, "(strategy) -> None",
              "Makes `strategy` (a strategy class) the gate placement of every later `get_trimledger`.");
    kivo::def(m, "pruning_group_to_str", pruning_group_to_str, "(group_name: str, group) -> str",
              "Text of one label group: its name, labels and nodes.");
    kivo::def(m, "_offset_with_spaces", offset_with_spaces, "(message: str, spaces: int = 2) -> str",
              "`message` with every non-empty line indented by `spaces` blanks.");
    kivo::def(m, "_groups_to_str", groups_to_str, "(groups) -> str", "Text of the groups, numbered from 0.");

    // The order of names in the `__init__` signature is the order in which ledger_init receives
    // its values, and get_trimledger passes them by these names. A rename has to be made here, in
    // kFields and in that call.
    kivo::PyClass(m, "ModelTrimledger", {})
        .doc("Container with model pruning-related information.")
        .method("__init__", ledger_init,
                "(graph, prunable_groups, unprunable_groups, channel_labels_by_nodes, node_users, gate_container, "
                "gate_names_by_locations, prunable_group_gate_names, gate_apply_info, child_labels_by_parents, "
                "int_pruners) -> None")
        .method("summary", ledger_summary, "(level: int = 0) -> str", "Text of the record at a level of detail (0 to 2).")
        .method("__str__", ledger_str)
        .method("__repr__", ledger_repr)
        .property("n_prunable_groups", ledger_n_groups, "The number of prunable channel groups.")
        .method("get_parameter_nodes", [](nb::handle self) { return nodes_of(self, KivoParameterNode); }, "() -> list")
        .method("get_placeholder_nodes", [](nb::handle self) { return nodes_of(self, KivoPlaceholderNode); }, "() -> list")
        .method("get_operation_nodes", [](nb::handle self) { return nodes_of(self, KivoOpNode); }, "() -> list")
        .finish();

    // get_trimledger finds this function by its registered name and passes these keywords, so the
    // signature text is part of the contract. The first keyword is `gate_placement_strategy`,
    // although the C++ parameter is called `strategy`.
    kivo::def(m, "create_gate_container", create_gate_container,
              "(gate_placement_strategy, channel_labels_by_nodes, prunable_groups) -> tuple",
              "The channel gates of the groups' placements, with the gate names by placement and by group.");
    // The registered name, with its leading underscore, is the one get_trimledger looks up;
    // changing it here alone breaks the build of the record.
    kivo::def(m, "_make_groups_containing_output_unprunable", make_groups_containing_output_unprunable,
              "(prunable_groups, unprunable_groups, graph_output_nodes) -> None",
              "Moves the prunable groups that hold a graph output to the unprunable groups.");
    kivo::def(m, "_find_all_module_tensors", find_all_module_tensors, "(model) -> List[str]",
              "Dotted names of the tensor attributes of the model and its submodules.");
    kivo::def(m, "get_trimledger", get_trimledger,
              "(model, args, kwargs, entry_point='__call__', max_prunable_labels: int = 4096)",
              "Traces one call of `model`, groups its channel labels and places the gates.");
    kivo::set_all(m, {"ModuleTypes", "ModelTrimledger", "create_gate_container", "get_trimledger"});
}
