// The pruning graph parser: walks the operation nodes of one trace, lets each node's handler
// label its output, and groups the labels into the sets of channels pruned jointly.
#include "kivo/class_builder.hpp"

#include <unordered_map>
#include <unordered_set>

namespace {

// Filled once by the module initialiser and held for the process. Being plain handles, they
// release nothing at exit, when the interpreter may already be gone.
nb::handle LabelGroup, TrimweaverOutput, Trimweaver, StateClass, KivoOpNode, Logger;
nb::handle get_node_handler, default_node_handler, pretty_str_labels;
nb::handle blank_record, parse_result;  // the state's own ways while it keeps its label storage

using kivo::dict_item;
nb::object new_list() { return nb::list(); }

using kivo::length;

// Private copies (kivo::as_list) are read while handlers, hashes and __instancecheck__ run
// Python that may change the caller's objects.
using kivo::as_list;
using kivo::equal;

// Keys and values of a dict at one moment, owned, for a walk that runs Python on the way.
struct DictCopy {
    // No key is hashed or compared between the two calls below, so keys[k] and values[k] belong to
    // the same entry. Both calls return new references, hence the steal.
    nb::list keys, values;
    explicit DictCopy(nb::handle dict) {
        PyObject *k = PyDict_Keys(dict.ptr());
        if (!k) kivo::raise_current();
        keys = nb::steal<nb::list>(k);
        PyObject *v = PyDict_Values(dict.ptr());
        if (!v) kivo::raise_current();
        values = nb::steal<nb::list>(v);
    }
    size_t size() const { return keys.size(); }
};

// Returns the object's own dict, not a copy, so writing through the result changes the state
// itself. The type check lets callers hand the result straight to the PyDict functions.
nb::dict dict_field(nb::handle obj, const char *name) {
    nb::object value = nb::getattr(obj, name);
    if (!PyDict_Check(value.ptr())) kivo::raise(PyExc_TypeError, "%s must be a dict", name);
    return nb::borrow<nb::dict>(value);
}

// ---- label groups and node users --------------------------------------------------------------

nb::object label_group_init(nb::handle self, nb::handle nodes, nb::handle labels) {
    // The nodes are copied into a fresh set, so a group does not share it with the caller. The
    // labels are stored as passed.
    nb::object node_set = nb::steal(PySet_New(nodes.ptr()));
    if (!node_set.is_valid()) kivo::raise_current();
    nb::setattr(self, "nodes", node_set);
    nb::setattr(self, "labels", labels);
    return nb::none();
}

// Groups are keyed by the identity of their nodes: a frozenset of nodes hashes them by identity,
// where names can repeat (virtual nodes are named after their labels).
nb::object get_label_groups(nb::handle pruning_state) {
    // Example: labels 1 and 2 are carried by {a, b}, label 3 by {b}, and 2 is non-prunable. The
    // prunable groups are then {a, b} with [1] and {b} with [3], and the unprunable one is {a, b}
    // with [2].
    nb::dict nodes_by_labels = dict_field(pruning_state, "nodes_by_channel_labels");
    nb::dict is_prunable = dict_field(pruning_state, "is_prunable");
    nb::dict parents = dict_field(pruning_state, "parent_labels");
    nb::dict by_key[2];  // non-prunable, prunable
    nb::object previous_nodes, previous_key;
    DictCopy carriers(nodes_by_labels);
    for (size_t k = 0; k < carriers.size(); ++k) {
        nb::handle label = carriers.keys[k], nodes = carriers.values[k];
        if (length(nb::borrow(dict_item(parents.ptr(), label.ptr())))) continue;  // carried by its parent
        // Labels of one dimension come in a row with equal carriers: reuse the key.
        nb::object key;
        // The reuse is only a shortcut. A new frozenset of the same nodes equals the old key, so
        // labels whose carriers go A, B, A still end in one list for A.
        if (previous_nodes.is_valid() && equal(previous_nodes, nodes)) {
            key = previous_key;
        } else {
            key = nb::steal(PyFrozenSet_New(nodes.ptr()));
            if (!key.is_valid()) kivo::raise_current();
            previous_nodes = nb::borrow(nodes);
            previous_key = key;
        }
        nb::dict &target = by_key[kivo::truthy(nb::borrow(dict_item(is_prunable.ptr(), label.ptr()))) ? 1 : 0];
        PyObject *labels = kivo::dict_setdefault(target.ptr(), key.ptr(), new_list);
        if (PyList_Append(labels, label.ptr())) kivo::raise_current();
    }
    nb::list groups[2];
    for (int k = 0; k < 2; ++k)
        for (auto [nodes, labels] : by_key[k]) groups[k].append(LabelGroup(nodes, labels));
    // Index 1 holds the prunable groups, but they come first in the returned pair.
    // find_prunable_groups relies on that order.
    return nb::make_tuple(groups[1], groups[0]);
}

// A node that nothing takes as input has no entry at all, not an empty list. find_prunable_groups
// calls this after parse_graph has shortened the list, so dropped nodes are not asked for their
// inputs.
nb::object find_users_for_each_node(nb::handle nodes) {
    nb::dict users;
    for (nb::handle node : nodes)
        for (nb::handle input : node.attr("collect_all_input_nodes")()) {
            PyObject *list = kivo::dict_setdefault(users.ptr(), input.ptr(), new_list);
            if (PyList_Append(list, node.ptr())) kivo::raise_current();
        }
    return users;
}

// Walks upwards breadth first from every non-prunable label that has parents. If 7 is
// non-prunable, its parent is 3 and the parent of 3 is 1, the queue grows from [7] to [7, 3, 1]
// and all three end non-prunable. A parent that is already non-prunable need not be queued: if it
// has parents itself, it was in the queue from the start.
nb::object propagate_non_prunable_state_to_source_labels(nb::handle state) {
    nb::dict is_prunable = dict_field(state, "is_prunable");
    nb::dict parents = dict_field(state, "parent_labels");
    std::vector<nb::object> queue;
    for (nb::handle label : state.attr("all_labels")())
        if (length(nb::borrow(dict_item(parents.ptr(), label.ptr()))) &&
            !kivo::truthy(nb::borrow(dict_item(is_prunable.ptr(), label.ptr()))))
            queue.push_back(nb::borrow(label));
    // A parent of two queued children can be queued twice before its flag changes. The set makes
    // the second visit a no-op and also ends the walk if the links form a cycle.
    nb::object visited = kivo::new_set();
    for (size_t head = 0; head < queue.size(); ++head) {
        // An owned copy, not a reference into the vector: the push_back below may reallocate the
        // queue while the label is still needed.
        nb::object label = queue[head];
        int seen = PySet_Contains(visited.ptr(), label.ptr());
        if (seen < 0) kivo::raise_current();
        if (seen) continue;
        for (nb::handle parent : as_list(nb::borrow(dict_item(parents.ptr(), label.ptr()))))
            if (kivo::truthy(nb::borrow(dict_item(is_prunable.ptr(), parent.ptr())))) queue.push_back(nb::borrow(parent));
        is_prunable[label] = false;
        if (PySet_Add(visited.ptr(), label.ptr())) kivo::raise_current();
    }
    return nb::none();
}

// ---- the parser ---------------------------------------------------------------------------------

// Handlers that make labels from data sizes (expand) read the parser's bound from the state.
void new_state(nb::handle self, nb::handle max_prunable_labels) {
    nb::object state = StateClass();
    nb::setattr(state, "max_prunable_labels", max_prunable_labels);
    nb::setattr(self, "_state", state);
}

nb::object trimweaver_init(nb::handle self, nb::handle max_prunable_labels) {
    new_state(self, max_prunable_labels);
    // The bound is kept on the parser as well as on the state, because find_prunable_groups
    // replaces the state and has to pass the same bound to the next one.
    nb::setattr(self, "_max_prunable_labels", max_prunable_labels);
    return nb::none();
}

// Returns the leaves so that parse_graph can count them as used. A leaf shared by two operations
// is handed to init_leaf_node once for each of them.
nb::object init_leaf_nodes(nb::handle self, nb::handle node) {
    nb::object leaves = node.attr("collect_leaf_input_nodes")();
    nb::object init = nb::getattr(self, "_state").attr("init_leaf_node");
    nb::object bound = nb::getattr(self, "_max_prunable_labels");
    for (nb::handle leaf : leaves) init(leaf, bound);
    return leaves;
}

// An input without channels (no labels, or a dimension of size 0) reaches the handler as
// dimensions without labels, and leaves the index of the labels it carried.
void mark_empty_inputs(nb::handle state, nb::handle inputs) {
    for (nb::handle input : inputs) {
        nb::object shape = input.attr("result_shape");
        // Without a shape there are no dimensions to blank. parse_graph gives the consumer of such
        // an input the default handler instead.
        if (shape.is_none()) continue;
        bool empty = length(state.attr("get_labels")(input)) == 0;
        Py_ssize_t n_dims = 0;
        nb::object zero = nb::int_(0);
        for (nb::handle size : shape) {
            ++n_dims;
            // No early exit here: n_dims must count every dimension, since the blank record needs
            // one entry for each.
            if (equal(size, zero)) empty = true;
        }
        if (!empty) continue;
        // Marking comes before blanking, while the labels of the input are still on record.
        state.attr("mark_node_as_non_prunable")(input);
        // A true result means the state has blanked its own record, and the dicts below are left
        // alone. Otherwise the same is done here by hand.
        if (kivo::truthy(blank_record(state, input, n_dims))) continue;
        nb::dict positions = dict_field(state, "channel_label_positions_in_nodes");
        nb::dict nodes_by_labels = dict_field(state, "nodes_by_channel_labels");
        // The input's hash runs inside the discard: its labels and their node sets are held.
        for (nb::handle label : as_list(nb::borrow(dict_item(positions.ptr(), input.ptr())))) {
            // A null result without an error set means that no node set is kept for this label,
            // and the label is passed over. The owned reference keeps the set alive during the
            // discard.
            nb::object carriers = nb::borrow(PyDict_GetItemWithError(nodes_by_labels.ptr(), label.ptr()));
            if (!carriers.is_valid() && PyErr_Occurred()) kivo::raise_current();
            if (carriers.is_valid() && PySet_Discard(carriers.ptr(), input.ptr()) < 0) kivo::raise_current();
        }
        // A new list for each input, with one None per dimension: a shape of (0, 64) becomes
        // [None, None]. Handlers that index labels by dimension still find an entry.
        nb::list blank;
        for (Py_ssize_t d = 0; d < n_dims; ++d) blank.append(nb::none());
        dict_field(state, "channel_labels_by_nodes")[input] = blank;
        // With the positions emptied as well, blanking the input again for its next consumer finds
        // no carriers to leave.
        positions[input] = nb::dict();
    }
}

// The same step as a method for a single node. parse_graph calls mark_empty_inputs directly
// because it needs the collected inputs again afterwards.
nb::object mark_empty_inputs_as_non_prunable(nb::handle self, nb::handle node) {
    mark_empty_inputs(nb::getattr(self, "_state"), node.attr("collect_all_input_nodes")());
    return nb::none();
}

// Runs the handlers of all operations in list order on the current state, then shortens the
// caller's list in place, which is why nothing but a list is accepted. If a handler raises, the
// list is not shortened and the state keeps what was recorded so far.
nb::object parse_graph(nb::handle self, nb::handle nodes) {
    if (!PyList_Check(nodes.ptr())) kivo::raise(PyExc_TypeError, "nodes must be a list, not %.200s", Py_TYPE(nodes.ptr())->tp_name);
    // The walk reads a copy, which also keeps every node alive while it is known by address:
    // isinstance() (ABCMeta's __instancecheck__) and the handlers run Python that may change
    // the caller's list.
    nb::list snapshot = as_list(nodes);
    nb::list operations;
    std::unordered_map<PyObject *, Py_ssize_t> position;  // first position of every node, by identity
    for (Py_ssize_t i = 0; i < (Py_ssize_t)snapshot.size(); ++i) {
        nb::handle node = PyList_GET_ITEM(snapshot.ptr(), i);
        // emplace keeps an existing entry, so in [a, b, a] the node a stays at position 0.
        position.emplace(node.ptr(), i);
        if (kivo::is_instance(node, KivoOpNode)) operations.append(node);
    }
    auto position_of = [&](nb::handle node) {
        auto it = position.find(node.ptr());
        if (it == position.end()) kivo::raise(PyExc_ValueError, "%R is not in list", node.ptr());
        return it->second;
    };
    // 10 is logging.DEBUG. The level is read once per parse, so a change made during the walk has
    // no effect on it.
    const bool debug = kivo::truthy(Logger.attr("isEnabledFor")(10));
    auto log = [&](nb::handle text) { Logger.attr("debug")(text); };

    std::unordered_set<PyObject *> used;
    // The used set knows nodes by address only. Owning the leaves stops a freed leaf's address
    // from being taken by a new object that would then count as used; the snapshot does the same
    // for the listed nodes.
    std::vector<nb::object> keep_alive;
    // Each pass prepares the leaves, blanks empty inputs, picks a handler and runs it, in that
    // order. Handlers read the labels of their inputs from the state, so a producer has to stand
    // before its consumers in the list.
    for (nb::handle node : operations) {
        for (nb::handle leaf : init_leaf_nodes(self, node)) {
            used.insert(leaf.ptr());
            keep_alive.push_back(nb::borrow(leaf));
        }
        nb::object state = nb::getattr(self, "_state");
        nb::object inputs = node.attr("collect_all_input_nodes")();
        mark_empty_inputs(state, inputs);
        nb::list input_texts;
        for (nb::handle input : inputs) {
            // Looked up even when debug logging is off, because this is also the check that every
            // input is in the list. One that is not ends the parse with a ValueError.
            Py_ssize_t at = position_of(input);
            if (debug) input_texts.append(nb::str("#{}").format(at));
        }
        if (debug) {
            nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
            log(nb::str("Processing node #{} (\n  unique_name={},\n  operation={},\n  n_args={},\n  n_kwargs={},\n"
                        "  kwarg_keys={},\n  result_shape={}\n)")
                    .format(position_of(node), node.attr("unique_name"), node.attr("operation_name"), length(args),
                            length(kwargs), nb::tuple(kwargs), node.attr("result_shape")));
            log(nb::str("Node inputs: {}").format(nb::tuple(input_texts)));
        }
        nb::object handler = get_node_handler(node, "default_handler"_a = default_node_handler);
        // One input without a shape is enough to overrule the registered handler.
        // twinfold_node_handler, for instance, takes the length of both shapes at once and could
        // not work with None.
        for (nb::handle input : inputs)
            if (input.attr("result_shape").is_none()) {
                if (debug) log(nb::str("Handler was set to default_node_handler due to some input shapes are None"));
                handler = nb::borrow(default_node_handler);
                break;
            }
        if (debug) log(nb::str("Node handler: \"{}\"").format(handler.attr("__name__")));
        // The return value is ignored: whatever the handler found out is read back from the state.
        handler(state, node);
        if (debug) {
            nb::list outputs;
            for (nb::handle entry : state.attr("get_labels")(node))
                outputs.append(entry.is_none() ? nb::object(nb::none()) : pretty_str_labels(state, entry));
            log(nb::str("Node output labels: {}").format(outputs));
        }
        // An operation counts as used even if nothing takes its output. What leaves the list below
        // are nodes neither handled as operations nor collected as leaves.
        used.insert(node.ptr());
    }

    // Each node nothing uses leaves the list once, at its first position.
    nb::list kept;
    // With x unused, [x, a, x] becomes [a, x]: insert succeeds only for the first x, and the
    // second is kept.
    std::unordered_set<PyObject *> removed;
    // This loop reads the caller's list as it is now, not the snapshot, so changes made to it
    // during the walk are carried over.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes.ptr()); ++i) {
        nb::handle node = PyList_GET_ITEM(nodes.ptr(), i);
        if (!used.count(node.ptr()) && removed.insert(node.ptr()).second) continue;
        kept.append(node);
    }
    // Replacing the whole slice keeps the list object itself, so the caller sees the shortened
    // list, and so does find_users_for_each_node later.
    if (PyList_SetSlice(nodes.ptr(), 0, PyList_GET_SIZE(nodes.ptr()), kept.ptr())) kivo::raise_current();
    return nb::none();
}

// A parse allocates a few containers per channel label and frees none of them, so collector
// runs find nothing to free and, on large models, cost ten times the parse itself.
struct CollectorPause {
    // PyGC_Disable returns whether the collector was running, so a caller that had already
    // switched it off finds it still off afterwards. The destructor also runs when an exception
    // leaves the parse.
    bool was_enabled = PyGC_Disable();
    ~CollectorPause() {
        if (was_enabled) PyGC_Enable();
    }
};

// Parses on a new state, then builds the output in one of two ways: from the result the state
// hands over ready made, or, if it gives None, from the state's dicts. Both ways end by giving the
// parser another new state.
nb::object find_prunable_groups(nb::handle self, nb::handle nodes) {
    CollectorPause pause;
    // A parse that failed before leaves its state behind; every parse starts from a new one.
    nb::object bound = nb::getattr(self, "_max_prunable_labels");
    new_state(self, bound);
    parse_graph(self, nodes);
    nb::object state = nb::getattr(self, "_state");
    nb::object stored = parse_result(state);
    // The four parts are, in order, the child labels by parent, the prunable groups, the
    // unprunable groups and the channel labels by node. Each group is a pair of nodes and labels.
    if (!stored.is_none()) {
        if (!PyTuple_Check(stored.ptr()) || PyTuple_GET_SIZE(stored.ptr()) != 4)
            kivo::raise(PyExc_TypeError, "the parser state gave no parse result");
        nb::tuple parts = nb::borrow<nb::tuple>(stored);
        nb::list groups[2];
        // Here index 0 is the prunable side, the reverse of the numbering inside get_label_groups.
        for (int k = 0; k < 2; ++k)
            for (nb::handle pair : parts[1 + k]) groups[k].append(LabelGroup(pair[nb::int_(0)], pair[nb::int_(1)]));
        nb::object node_users = find_users_for_each_node(nodes);
        nb::object out = TrimweaverOutput("prunable_groups"_a = groups[0], "unprunable_groups"_a = groups[1],
                                          "node_users"_a = node_users, "channel_labels_by_nodes"_a = parts[3],
                                          "child_labels_by_parents"_a = parts[0],
                                          "int_pruners"_a = nb::getattr(state, "int_pruners"));
        new_state(self, bound);
        return out;
    }
    nb::dict is_prunable = dict_field(state, "is_prunable");
    nb::dict child_labels_by_parents;
    DictCopy links(dict_field(state, "child_labels"));
    // Parents whose child list is empty are left out, so they are not reported as parents and are
    // not tested below.
    for (size_t k = 0; k < links.size(); ++k)
        if (length(links.values[k])) child_labels_by_parents[links.keys[k]] = links.values[k];
    DictCopy parents(child_labels_by_parents);
    // One non-prunable child is enough: if parent 5 has children 70, 71 and 72 and only 71 is
    // non-prunable, 5 becomes non-prunable. This must come before get_label_groups, which skips
    // labels that have parents and sorts the rest by this flag, so a child's state shows only
    // through its parent.
    for (size_t k = 0; k < parents.size(); ++k) {
        nb::handle parent = parents.keys[k];
        bool all_prunable = true;
        for (nb::handle child : as_list(parents.values[k]))
            if (!kivo::truthy(nb::borrow(dict_item(is_prunable.ptr(), child.ptr())))) {
                all_prunable = false;
                break;
            }
        if (!all_prunable) is_prunable[parent] = false;
    }
    nb::object groups = get_label_groups(state);
    nb::object node_users = find_users_for_each_node(nodes);
    nb::object out = TrimweaverOutput("prunable_groups"_a = groups[nb::int_(0)], "unprunable_groups"_a = groups[nb::int_(1)],
                                      "node_users"_a = node_users,
                                      "channel_labels_by_nodes"_a = nb::getattr(state, "channel_labels_by_nodes"),
                                      "child_labels_by_parents"_a = child_labels_by_parents,
                                      "int_pruners"_a = nb::getattr(state, "int_pruners"));
    // The state is replaced, not cleared: the output still refers to its channel_labels_by_nodes
    // and int_pruners, which clearing would empty for the caller too.
    new_state(self, bound);
    return out;
}

}  // namespace

NB_MODULE(trimweaver, m) {
    const char *module_name = "kivo.pruning.graph_parsing.parser.trimweaver";
    StateClass = kivo::keep(nb::module_::import_("kivo.pruning.graph_parsing.weftledger").attr("TrimweaverState"));
    KivoOpNode = kivo::keep(nb::module_::import_("kivo.tensor_trace.tracing").attr("KivoOpNode"));
    // get_node_handler finds only what handler modules registered when they were imported, so the
    // package is imported here, before any parse can start.
    nb::module_ handlers = nb::module_::import_("kivo.pruning.graph_parsing.node_handlers");
    get_node_handler = kivo::keep(handlers.attr("get_node_handler"));
    default_node_handler =
        kivo::keep(nb::module_::import_("kivo.pruning.graph_parsing.node_handlers.base").attr("default_node_handler"));
    nb::module_ weftledger = nb::module_::import_("kivo.pruning.graph_parsing.weftledger.weftledger");
    blank_record = kivo::keep(weftledger.attr("_blank_record"));
    parse_result = kivo::keep(weftledger.attr("_parse_result"));
    pretty_str_labels = kivo::keep(nb::module_::import_("kivo.pruning.graph_parsing.utils").attr("pretty_str_labels"));
    Logger = kivo::keep(nb::module_::import_("logging").attr("getLogger")(module_name));
    m.attr("_LOGGER") = Logger;

    // release() gives up ownership without dropping the reference, so the type lives as long as
    // the process, like the handles set with keep. n_labels is computed on each read and follows
    // later changes to labels.
    LabelGroup = kivo::PyClass(m, "LabelGroup")
                     .doc("Labels carried by exactly the same nodes: the unit of joint pruning.")
                     .method("__init__", label_group_init, "(nodes, labels: List[int]) -> None")
                     .property("n_labels", [](nb::handle self) { return nb::int_(length(nb::getattr(self, "labels"))); })
                     .finish()
                     .release();

    // This order is what callers see when they unpack or index the result. The parser itself fills
    // the fields by keyword.
    nb::list fields;
    for (const char *name : {"prunable_groups", "unprunable_groups", "node_users", "channel_labels_by_nodes",
                             "child_labels_by_parents", "int_pruners"})
        fields.append(name);
    // The module name is passed so that the class names this module as its home; pickle looks it
    // up there, through the attribute set below.
    TrimweaverOutput = kivo::keep(nb::module_::import_("collections")
                           .attr("namedtuple")("TrimweaverOutput", fields, "module"_a = module_name)
                           );
    m.attr("TrimweaverOutput") = TrimweaverOutput;

    kivo::def(m, "_get_label_groups", get_label_groups, "(pruning_state) -> Tuple[List[LabelGroup], List[LabelGroup]]",
              "Prunable and unprunable groups of the labels without parents, by the nodes that carry them.");
    kivo::def(m, "_find_users_for_each_node", find_users_for_each_node, "(nodes) -> dict",
              "For every node some node takes as input: the nodes that take it, once per use.");
    kivo::def(m, "_propagate_non_prunable_state_to_source_labels", propagate_non_prunable_state_to_source_labels,
              "(state) -> None", "Makes every label above a non-prunable dependent label non-prunable.");

    // _parse_graph works on whatever state the parser holds at the time. Only the constructor and
    // find_prunable_groups put a new one in place, so direct calls add to the labels of earlier
    // ones.
    Trimweaver = kivo::PyClass(m, "Trimweaver")
                     .doc("Parses a traced node list into groups of channel labels pruned jointly.")
                     .method("__init__", trimweaver_init, "(max_prunable_labels: int = 4096) -> None")
                     .method("find_prunable_groups", find_prunable_groups, "(nodes: list) -> TrimweaverOutput",
                             "Parses `nodes` (shortened in place to the nodes the operations use).")
                     .method("_parse_graph", parse_graph, "(nodes: list) -> None")
                     .method("_init_leaf_nodes", init_leaf_nodes, "(node) -> list")
                     .method("_mark_empty_inputs_as_non_prunable", mark_empty_inputs_as_non_prunable, "(node) -> None")
                     .finish()
                     .release();
    kivo::set_all(m, {"LabelGroup", "TrimweaverOutput", "Trimweaver"});
}
