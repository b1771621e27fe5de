// The fake-quantized model: a deep copy of the caller's model, rewritten group by group by the
// transform driver, with an activation fake quantizer in front of every input of a quantized layer.
#include "kivo/class_builder.hpp"
#include "kivo/unpack.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Construction stores the options, deep-copies the model, has the transform driver put quantized
// layers into the copy, then reads the resulting graph to decide where activation quantizers go;
// the result is kept as `_q_model`, which the mode switches, the parameter walks and forward work
// on afterwards. The handles below are shared by all these functions and are filled once, by the
// module block at the end. The functions use them without checking, so none may run before that
// block has finished.
nb::handle Mocktier, QuantizedAdd, Mockstep, Coefmockunit, QuantDistillationModule, OnnxToTorchModuleWithCustomExport;
nb::handle MOCKSTEPMINT, get_submodule, add_submodule, iterate_by_submodules, insert_module_between_nodes;
nb::handle deepcopy, Node, Mocknet;
kivo::LazyIterator *by_type_iterator = nullptr, *excluding_iterator = nullptr;

// The driver is looked up on first use: everything but the weight step works without it.
nb::handle reshaper() {
    static nb::handle driver;
    // A failed import throws before the assignment, so the handle stays invalid and the next call
    // tries again; after a success the import is not repeated.
    if (!driver.is_valid())
        driver = kivo::keep(nb::module_::import_("kivo.autogeneration.reshaper").attr("reshaper"));
    return driver;
}

// Tells graph values from plain constants: an fx node's args may hold either.
bool is_node(nb::handle value) { return kivo::is_instance(value, Node); }

nb::object q_model_of(nb::handle self) { return self.attr("_q_model"); }

// ---- construction

// Each caller's module that the leaf list names gives way to the copy's module of the same name,
// moved to the end; the caller's list itself is never edited.
void retarget_leaf_modules(nb::handle leaf_modules, nb::handle model, nb::handle copy) {
    // With nothing to replace, both walks over the modules are skipped.
    if (kivo::length(leaf_modules) == 0) return;
    // Maps each qualified name to the copy's module. The name is the link between the two models,
    // since the copied objects have new identities. A module registered under several names is
    // listed by `named_modules` under its first one, and a deep copy keeps such sharing, so the
    // same name turns up on both sides.
    nb::object copy_modules = nb::steal(PyDict_New());
    if (!copy_modules.is_valid()) kivo::raise_current();
    nb::object copy_walk = kivo::iterate(copy.attr("named_modules")());
    for (nb::object pair = kivo::next_item(copy_walk); pair.is_valid(); pair = kivo::next_item(copy_walk)) {
        nb::object name, module;
        kivo::unpack_pair(pair, name, module);
        if (PyDict_SetItem(copy_modules.ptr(), name.ptr(), module.ptr())) kivo::raise_current();
    }
    nb::list originals = kivo::as_list(model.attr("named_modules")());
    for (nb::handle pair : originals) {
        nb::object name, module;
        kivo::unpack_pair(pair, name, module);
        // The leaf list may mix module instances with classes. A class never equals a module
        // instance, so class items stay where they are and hold for the copy as they did for the
        // original.
        int found = PySequence_Contains(leaf_modules.ptr(), module.ptr());
        if (found < 0) kivo::raise_current();
        if (!found) continue;
        leaf_modules.attr("remove")(module);
        PyObject *counterpart = PyDict_GetItemWithError(copy_modules.ptr(), name.ptr());
        // The lookup returns null both for an absent key and for a failed hash or comparison; only
        // the pending Python error tells them apart. An absent name means the copy has a different
        // module layout, and leaving the original module in the list would name a leaf that the
        // copy does not contain.
        if (!counterpart) {
            if (PyErr_Occurred()) kivo::raise_current();
            kivo::raise(PyExc_RuntimeError, "the copy of the model has no module %R", name.ptr());
        }
        leaf_modules.attr("append")(nb::borrow(counterpart));
    }
}

// Modules converted from ONNX that carry their own export stay leaves, one class item each.
void append_onnx_export_classes(nb::handle leaf_modules, nb::handle copy) {
    // Classes are collected first and appended in a second pass, in the order their first instance
    // is met. Five converted modules of two classes thus add two items, and each item covers every
    // instance of its class.
    nb::list classes;
    nb::list modules = kivo::as_list(copy.attr("modules")());
    for (nb::handle module : modules) {
        if (!kivo::is_instance(module, OnnxToTorchModuleWithCustomExport)) continue;
        nb::handle cls((PyObject *)Py_TYPE(module.ptr()));
        bool seen = false;
        // Compared by identity, so two classes that merely share a name both get in.
        for (nb::handle known : classes) seen = seen || known.is(cls);
        if (!seen) classes.append(cls);
    }
    for (nb::handle cls : classes) leaf_modules.attr("append")(cls);
}

// The order is fixed by what the last step reads. `_insert_quantization_nodes` takes the groups,
// the activation type, both flags and the leaf list from `self`, so all of them must be set before
// it is called.
nb::object mocknet_init(nb::handle self, nb::handle model, nb::handle rewritebook, nb::handle activations_type,
                        nb::handle leaf_modules, nb::handle kwargs) {
    // Must come first: `nn.Module` refuses to register a submodule, here `_q_model`, before its
    // own `__init__` has run.
    kivo::super_(Mocknet, self).attr("__init__")();
    nb::setattr(self, "_q_rewritebook", kivo::as_list(rewritebook));
    nb::setattr(self, "_q_type_act", activations_type);
    nb::setattr(self, "_quantize_whole_acts", kivo::dict_pop(kwargs, "quantize_whole_acts", nb::bool_(false)));
    nb::setattr(self, "_share_fq_modules", kivo::dict_pop(kwargs, "share_fq_modules", nb::bool_(false)));
    // Everything after this line rewrites the copy; `model` is used again only to look up the
    // names of its leaf modules.
    nb::object copy = deepcopy(model);
    nb::list leaves = leaf_modules.is_none() ? nb::list() : kivo::as_list(leaf_modules);
    retarget_leaf_modules(leaves, model, copy);
    append_onnx_export_classes(leaves, copy);
    // Stored as a plain list, which `nn.Module` does not register, so the leaf modules do not show
    // up as children or add parameters of their own.
    nb::setattr(self, "_leaf_modules", leaves);
    nb::setattr(self, "_q_model", self.attr("_insert_quantization_nodes")(copy));
    return nb::none();
}

// Both steps are called as attributes of `self`, so a subclass that overrides one of them is
// honoured. The weight step has to come first, because the activation step finds its places by
// looking for the quantized layers.
nb::object insert_quantization_nodes(nb::handle self, nb::handle model) {
    nb::object q_model = self.attr("_quantize_weights")(model);
    // Guards against an overriding weight step that returns None; the one defined here either
    // returns a model or raises.
    if (q_model.is_none()) kivo::raise(PyExc_RuntimeError, "Nothing to quantize");
    self.attr("_quantize_acts")(q_model);
    // A graph module runs code generated from its graph, so nodes inserted by the activation step
    // take effect only after this call.
    q_model.attr("recompile")();
    return q_model;
}

// `modules()` includes the root, so a model that is itself a Mocktier counts too.
bool holds_mocktier(nb::handle model) {
    nb::list modules = kivo::as_list(model.attr("modules")());
    for (nb::handle module : modules)
        if (kivo::is_instance(module, Mocktier)) return true;
    return false;
}

// Builds the leaf list for one driver pass. It is made anew for each pass because it names the
// Mocktier instances present in the model at that moment, including those that earlier groups have
// just created; without them a later pass could trace into a finished quantized layer and rewrite
// its inside.
nb::list pass_leaf_modules(nb::handle self, nb::handle model) {
    nb::list leaves;
    leaves.append(QuantDistillationModule);
    nb::list own = kivo::as_list(self.attr("_leaf_modules"));
    for (nb::handle item : own) leaves.append(item);
    nb::list modules = kivo::as_list(model.attr("modules")());
    for (nb::handle module : modules)
        if (kivo::is_instance(module, Mocktier)) leaves.append(module);
    return leaves;
}

// An empty group list still traces the copy once, so the activation step gets a graph module.
nb::object quantize_weights(nb::handle self, nb::handle model) {
    nb::list groups = kivo::as_list(self.attr("_q_rewritebook"));
    if (groups.size() == 0) groups.append(nb::tuple());
    nb::object current = nb::borrow(model);
    // Groups are applied in sequence, each to the result of the one before, so their order
    // matters: a later group sees the graph as the earlier ones left it.
    for (nb::handle group : groups) {
        current = reshaper()("model"_a = current, "rewritebook"_a = group,
                             "leaf_modules"_a = pass_leaf_modules(self, current), "soft_tracing"_a = true,
                             "error_if_patterns_not_found"_a = false);
    }
    // Checked once, after the last group, so a single group may match nothing as long as the final
    // model holds a quantized layer. Layers that were already in the caller's model count as well.
    if (!holds_mocktier(current)) kivo::raise(PyExc_RuntimeError, "Cannot find modules for quantization.");
    return current;
}

// ---- activation quantizers

// A sharing group: graph nodes plus the plain operands of shared additions. Only nodes are keys,
// so equal constants of two unrelated additions never join their groups. A constant counts once
// per group in the numbering; one that cannot be hashed counts at every occurrence.
struct Group {
    std::vector<nb::object> nodes;
    nb::object constants = kivo::new_set();
    Py_ssize_t unhashable = 0;

    // Compares by identity with a linear scan, which also keeps the nodes in the order they were
    // added.
    bool has(nb::handle node) const {
        return std::any_of(nodes.begin(), nodes.end(), [&](const nb::object &n) { return n.is(node); });
    }
    void add_node(nb::handle node) {
        if (!has(node)) nodes.push_back(nb::borrow(node));
    }
    // The set compares by hash and equality, so 2 and 2.0 in one group count as a single constant.
    void add_constant(nb::handle value) {
        if (PySet_Add(constants.ptr(), value.ptr()) == 0) return;
        // An unhashable value makes the set raise TypeError, which is turned into a count; any
        // other error is passed on.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) kivo::raise_current();
        PyErr_Clear();
        ++unhashable;
    }
    void absorb(const Group &other) {
        for (const nb::object &n : other.nodes) add_node(n);
        constants.attr("update")(other.constants);
        unhashable += other.unhashable;
    }
    // Size used to advance the quantizer numbering. Two operand nodes and the result give 3; one
    // operand node, the constant 2.0 and the result also give 3.
    Py_ssize_t members() const { return (Py_ssize_t)nodes.size() + kivo::length(constants) + unhashable; }
};
using GroupPtr = std::shared_ptr<Group>;

// One planned insertion. The plan is recorded before the graph is touched, since inserting a
// quantizer changes who uses a node.
struct QuantizedInput {
    nb::object node;
    nb::object users;  // a set of the users that read the quantized value
};

// Quantized inputs in graph order, so two constructions of one model give the same names.
std::vector<nb::object> find_quantized_inputs(nb::handle q_model, nb::handle graph_nodes,
                                              std::unordered_set<PyObject *> &q_nodes) {
    // Keys are raw pointers without a reference of their own; they stay valid because
    // `graph_nodes` holds the nodes for the whole call. The same goes for `q_nodes`, which the
    // caller uses while it still has that list.
    std::unordered_map<PyObject *, size_t> position;
    std::vector<nb::object> inputs;
    for (nb::handle node : graph_nodes) {
        // The size is read before the insertion, so the nodes get 0, 1, 2 and so on.
        position.emplace(node.ptr(), position.size());
        if (!kivo::equal(node.attr("op"), nb::str("call_module"))) continue;
        nb::object module = get_submodule(q_model, node.attr("target"));
        if (!kivo::is_instance(module, Mocktier)) continue;
        // Only nodes that are direct positional arguments are picked up; constants, keyword
        // arguments and nodes nested in a list or tuple are passed over.
        nb::tuple args = kivo::as_tuple(node.attr("args"));
        for (nb::handle arg : args) {
            if (!is_node(arg)) continue;
            // An input read by several quantized layers is listed once, so it is later planned
            // once with all its users.
            bool known = std::any_of(inputs.begin(), inputs.end(), [&](const nb::object &n) { return n.is(arg); });
            if (!known) inputs.push_back(nb::borrow(arg));
        }
        q_nodes.insert(node.ptr());
    }
    // A node that is not in the list gets the position after the last one and so sorts to the end.
    auto place = [&](const nb::object &n) {
        auto found = position.find(n.ptr());
        return found == position.end() ? position.size() : found->second;
    };
    // Inputs are found in the order of the layers that read them, which may differ from graph
    // order. If nodes a and b stand in that order and a layer takes (b, a), discovery gives b, a
    // and the sort restores a, b.
    std::stable_sort(inputs.begin(), inputs.end(),
                     [&](const nb::object &a, const nb::object &b) { return place(a) < place(b); });
    return inputs;
}

// The op test must come first: only a `call_module` node has a module path as its target, while a
// `call_function` node has the function itself.
bool is_quantized_add(nb::handle q_model, nb::handle node) {
    if (!kivo::equal(node.attr("op"), nb::str("call_module"))) return false;
    return kivo::is_instance(get_submodule(q_model, node.attr("target")), QuantizedAdd);
}

// The operands and the result of a shared addition join one group, with every group they touch.
void share_addition(std::unordered_map<PyObject *, GroupPtr> &groups, nb::handle input) {
    nb::object value_0, value_1;
    // The addition must have exactly two positional arguments.
    kivo::unpack_pair(input.attr("args"), value_0, value_1);
    auto united = std::make_shared<Group>();
    for (nb::handle member : {nb::handle(value_0), nb::handle(value_1), input}) {
        if (!is_node(member)) {
            united->add_constant(member);
            continue;
        }
        auto found = groups.find(member.ptr());
        // Taking over the operand's whole group makes sharing transitive. With s = a + b and t = s
        // + c, both shared, the first call builds {a, b, s}; the second absorbs it through s and
        // ends with {a, b, s, c, t}.
        if (found != groups.end()) united->absorb(*found->second);
        united->add_node(member);
    }
    // Every member is pointed at the new group, including those taken over from older ones. If a
    // and b above kept {a, b, s}, they could be given a different quantizer from c and t.
    for (const nb::object &n : united->nodes) groups[n.ptr()] = united;
}

// Works in two passes. The first collects, on the unchanged graph, each input with the users to
// redirect and the group it shares a quantizer with; the second creates the quantizers and inserts
// them. They cannot be merged, because a later addition may still join groups formed earlier, and
// because insertion alters the user lists being read.
nb::object quantize_acts(nb::handle self, nb::handle q_model) {
    nb::list graph_nodes = kivo::as_list(q_model.attr("graph").attr("nodes"));
    bool whole = kivo::truthy(self.attr("_quantize_whole_acts"));
    bool share = kivo::truthy(self.attr("_share_fq_modules"));
    nb::object act_type = self.attr("_q_type_act");

    std::unordered_set<PyObject *> q_nodes;
    std::vector<nb::object> inputs = find_quantized_inputs(q_model, graph_nodes, q_nodes);

    std::vector<QuantizedInput> selected;
    std::unordered_map<PyObject *, GroupPtr> groups;
    for (const nb::object &input : inputs) {
        nb::object users = kivo::new_set();
        nb::list all_users = kivo::as_list(input.attr("users"));
        // By default only quantized layers are redirected to the quantized value, so other users
        // of the same node keep reading the float one; with the whole-activation option every user
        // is taken.
        for (nb::handle user : all_users)
            if (whole || q_nodes.count(user.ptr()))
                if (PySet_Add(users.ptr(), user.ptr())) kivo::raise_current();
        if (kivo::length(users) > 0) selected.push_back({input, users});
        if (share && is_quantized_add(q_model, input)) {
            share_addition(groups, input);
        } else if (!groups.count(input.ptr())) {
            auto single = std::make_shared<Group>();
            single->add_node(input);
            groups[input.ptr()] = single;
        }
    }

    // Maps each node of a handled group to the name of its quantizer, so the first selected member
    // creates the module and the others reuse it.
    std::unordered_map<PyObject *, nb::object> fq_mapping;
    Py_ssize_t members = 0;
    for (const QuantizedInput &entry : selected) {
        auto known = fq_mapping.find(entry.node.ptr());
        nb::object name;
        if (known != fq_mapping.end()) {
            name = known->second;
        } else {
            // The number is the count of members in the groups handled so far, not the count of
            // quantizers, so names can have gaps. After a group {a, b, a + b} has received `fq_0`,
            // the next group gets `fq_3`.
            name = nb::str(("kivo_modules.fq_" + std::to_string(members)).c_str());
            nb::object quantizer = MOCKSTEPMINT.attr("create")("quantization_type"_a = act_type, "tensor_info"_a = nb::none());
            // The module has to be registered under its name before a graph node can refer to it,
            // so this precedes the insertion below.
            add_submodule("root"_a = q_model, "complex_name"_a = name, "module"_a = quantizer);
            const GroupPtr &group = groups.at(entry.node.ptr());
            for (const nb::object &n : group->nodes) fq_mapping[n.ptr()] = name;
            members += group->members();
        }
        // Runs for every selected input, also when the quantizer is shared: each node gets its own
        // insertion, with its own set of users, under the common name.
        insert_module_between_nodes("node"_a = entry.node, "module_name"_a = name, "node_users"_a = entry.users);
    }
    return nb::none();
}

// ---- modes

nb::object switch_mode(nb::handle self, nb::handle mode, const char *flag, const char *opposite, const char *message) {
    bool on = kivo::truthy(mode);
    nb::object walk = kivo::iterate(iterate_by_submodules(q_model_of(self), Mockstep));
    for (nb::object quantizer = kivo::next_item(walk); quantizer.is_valid(); quantizer = kivo::next_item(walk)) {
        nb::setattr(quantizer, flag, mode);
        if (on && kivo::truthy(quantizer.attr(opposite))) kivo::raise(PyExc_RuntimeError, "%s", message);
    }
    return nb::borrow(self);
}

nb::object enable_calibration_mode(nb::handle self, nb::handle mode) {
    return switch_mode(self, mode, "calibration_enabled", "quantization_enabled",
                       "Fake quantization should be disabled before enabling calibration mode");
}

nb::object enable_quantization_mode(nb::handle self, nb::handle mode) {
    return switch_mode(self, mode, "quantization_enabled", "calibration_enabled",
                       "Calibration mode should be disabled before enabling fake quantization mode");
}

// Stops at the first quantizer whose flag is off. A model without fake quantizers yields True, as
// nothing contradicts the claim.
nb::object all_flags(nb::handle self, const char *flag) {
    nb::object walk = kivo::iterate(iterate_by_submodules(q_model_of(self), Mockstep));
    for (nb::object quantizer = kivo::next_item(walk); quantizer.is_valid(); quantizer = kivo::next_item(walk))
        if (!kivo::truthy(quantizer.attr(flag))) return nb::bool_(false);
    return nb::bool_(true);
}

// ---- parameter groups

// State: [root module or None once started, module type, stack of child iterators, parameter
// iterator of the current match or None]. A match is not walked into.
nb::object by_type_step(nb::handle state) {
    nb::object stack = kivo::seq_item(state, 2);
    nb::object root = kivo::seq_item(state, 0);
    // Starts with the root's children, so the root itself is never tested against the type.
    // Setting the slot to None keeps a later request from starting over.
    if (!root.is_none()) {
        stack.attr("append")(kivo::iterate(root.attr("children")()));
        kivo::seq_set_item(state, 0, nb::none());
    }
    nb::object module_type = kivo::seq_item(state, 1);
    for (;;) {
        // A match in progress is drained before the walk moves on; its iterator is then cleared so
        // that the loop goes back to the stack.
        nb::object params = kivo::seq_item(state, 3);
        if (!params.is_none()) {
            nb::object param = kivo::next_item(params);
            if (param.is_valid()) return param;
            kivo::seq_set_item(state, 3, nb::none());
        }
        // The stack stays empty once the walk is over, so a further request ends here again.
        if (kivo::length(stack) == 0) return nb::object();
        nb::object child = kivo::next_item(kivo::seq_item(stack, -1));
        if (!child.is_valid()) {
            stack.attr("pop")();
        } else if (kivo::is_instance(child, module_type)) {
            // `parameters()` already covers the whole subtree of the match, so descending into it
            // as well would yield the parameters of nested matches twice.
            kivo::seq_set_item(state, 3, kivo::iterate(child.attr("parameters")()));
        } else {
            stack.attr("append")(kivo::iterate(child.attr("children")()));
        }
    }
}

// Builds only the initial state, in the slot order that `by_type_step` expects; no module is
// visited until the first request.
nb::object parameters_by_module_type(nb::handle self, nb::handle module_type) {
    nb::list state;
    state.append(q_model_of(self));
    state.append(module_type);
    state.append(nb::list());
    state.append(nb::none());
    return (*by_type_iterator)(state);
}

nb::object quantization_parameters(nb::handle self) {
    return self.attr("_parameters_by_module_type")(Mockstep);
}

// The object's address as a Python int. Keying on it gives plain identity, without calling the
// tensor's own `==`, which compares element by element. An address identifies an object only while
// that object is alive.
nb::object pointer_key(nb::handle obj) {
    PyObject *key = PyLong_FromVoidPtr(obj.ptr());
    if (!key) kivo::raise_current();
    return nb::steal(key);
}

// Parameters to leave out, by identity; the dict's values keep them alive.
void exclude_all(nb::handle excluded, nb::handle parameters) {
    nb::object walk = kivo::iterate(parameters);
    for (nb::object param = kivo::next_item(walk); param.is_valid(); param = kivo::next_item(walk))
        if (PyDict_SetItem(excluded.ptr(), pointer_key(param).ptr(), param.ptr())) kivo::raise_current();
}

// State: [model, True for the regular parameters / False for the scale factors, excluded dict or
// None before the first request, parameter iterator or None].
nb::object excluding_step(nb::handle state) {
    nb::object excluded = kivo::seq_item(state, 2);
    nb::object params = kivo::seq_item(state, 3);
    if (excluded.is_none()) {
        nb::object self = kivo::seq_item(state, 0);
        bool regular = kivo::truthy(kivo::seq_item(state, 1));
        excluded = nb::steal(PyDict_New());
        if (!excluded.is_valid()) kivo::raise_current();
        // Left out in both cases: a Coefmockunit may contain fake quantizers, whose parameters
        // would otherwise appear among the scale factors.
        exclude_all(excluded, self.attr("quantization_parameters")());
        if (regular) {
            // This runs a complete scale factor walk, with an excluded set of its own, before the
            // first regular parameter is returned.
            exclude_all(excluded, self.attr("scale_factors")());
            params = kivo::iterate(self.attr("parameters")());
        } else {
            params = kivo::iterate(self.attr("_parameters_by_module_type")(Coefmockunit));
        }
        // The state is written only after both values are ready. If building them throws, the slot
        // is still None and the next request begins again instead of going on with a partial set.
        kivo::seq_set_item(state, 2, excluded);
        kivo::seq_set_item(state, 3, params);
    }
    // Skips excluded parameters until one may be returned; the iterator in the state keeps its
    // place for the next request.
    for (nb::object param = kivo::next_item(params); param.is_valid(); param = kivo::next_item(params)) {
        int found = PyDict_Contains(excluded.ptr(), pointer_key(param).ptr());
        if (found < 0) kivo::raise_current();
        if (!found) return param;
    }
    return nb::object();
}

// The state holds `self`, so the model stays alive as long as the iterator does.
nb::object excluding(nb::handle self, bool regular) {
    nb::list state;
    state.append(self);
    state.append(nb::bool_(regular));
    state.append(nb::none());
    state.append(nb::none());
    return (*excluding_iterator)(state);
}

nb::object scale_factors(nb::handle self) { return excluding(self, false); }
nb::object regular_parameters(nb::handle self) { return excluding(self, true); }

// ---- calls

nb::object mocknet_forward(nb::handle self, nb::handle args, nb::handle kwargs) {
    return kivo::call_unpacked(q_model_of(self), args, kwargs);
}

}  // namespace

// The imports run at load, so a missing dependency shows up when the module is imported. The
// transform driver is the exception and is imported by the first weight step.
NB_MODULE(mocknet, m) {
    m.doc() = "The fake-quantized model.";
    nb::object qnn_common = nb::module_::import_("kivo.quantization.utils.common");
    nb::object utils_common = nb::module_::import_("kivo.utils.common");
    Mocktier = kivo::keep(nb::module_::import_("kivo.quantization.qnn.mocktier").attr("Mocktier"));
    QuantizedAdd = kivo::keep(nb::module_::import_("kivo.quantization.qnn.add").attr("QuantizedAdd"));
    Mockstep = kivo::keep(nb::module_::import_("kivo.quantization.qnn.mockstep").attr("Mockstep"));
    Coefmockunit = kivo::keep(nb::module_::import_("kivo.quantization.qnn.coefmockunit").attr("Coefmockunit"));
    MOCKSTEPMINT = kivo::keep(nb::module_::import_("kivo.quantization.qnn.mockstepmint").attr("MOCKSTEPMINT"));
    QuantDistillationModule = kivo::keep(
        nb::module_::import_("kivo.quantization.distillation.modules").attr("QuantDistillationModule"));
    OnnxToTorchModuleWithCustomExport = kivo::keep(
        nb::module_::import_("onnx2torch.utils.custom_export_to_onnx").attr("OnnxToTorchModuleWithCustomExport"));
    get_submodule = kivo::keep(utils_common.attr("get_submodule"));
    add_submodule = kivo::keep(utils_common.attr("add_submodule"));
    iterate_by_submodules = kivo::keep(utils_common.attr("iterate_by_submodules"));
    insert_module_between_nodes = kivo::keep(nb::module_::import_("kivo.graph.common").attr("insert_module_between_nodes"));
    deepcopy = kivo::keep(nb::module_::import_("copy").attr("deepcopy"));
    Node = kivo::keep(kivo::fx().attr("Node"));
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    m.attr("QuantizationType") = qnn_common.attr("QuantizationType");
    m.attr("SubgraphTransformPattern") =
        nb::module_::import_("kivo.graph.rewritebook.base").attr("SubgraphTransformPattern");

    // Both iterator types are created before the class whose methods dereference these pointers.
    // They are not freed here and last as long as the process.
    by_type_iterator = new kivo::LazyIterator(m, "Mocknet._parameters_by_module_type", by_type_step);
    excluding_iterator = new kivo::LazyIterator(m, "Mocknet._excluding", excluding_step);

    // The finished class is released into the global handle, which `mocknet_init` needs to reach
    // the base class `__init__`.
    Mocknet = kivo::PyClass(m, "Mocknet", {kivo::nn().attr("Module")})
        .doc("Fake-quantized model, the base of fake-quantization schemes.\n\n"
             "Deep-copies `model` (the caller's model is never changed), rewrites the copy with the transform\n"
             "driver once per group of `rewritebook`, so that quantizable subgraphs become quantized layers,\n"
             "then puts an activation fake quantizer (\"kivo_modules.fq_<n>\") in front of every input of a\n"
             "quantized layer. The result, a torch.fx.GraphModule, is the only child, `mocknet`.\n\n"
             "Keyword options: \"quantize_whole_acts\" (every user of a quantized activation reads the\n"
             "quantized value, not only the quantized layers) and \"share_fq_modules\" (the operands and\n"
             "the result of a QuantizedAdd share one quantizer); other keywords are ignored. The caller's\n"
             "`leaf_modules` list is read, never edited.")
        .method("__init__", mocknet_init,
                "(model: nn.Module, rewritebook: Sequence[Tuple[SubgraphTransformPattern, ...]], "
                "activations_quantization_type: QuantizationType, "
                "leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None, **kwargs) -> None")
        .typed_property("mocknet", [](nb::handle self) { return q_model_of(self); }, "() -> torch.fx.GraphModule",
                        "The fake-quantized graph module.")
        .typed_property("is_full_calibration_enabled",
                        [](nb::handle self) { return all_flags(self, "calibration_enabled"); }, "() -> bool",
                        "Whether all quantized layers in the model are in calibration mode or not.")
        .typed_property("is_full_mockstep_enabled",
                        [](nb::handle self) { return all_flags(self, "quantization_enabled"); }, "() -> bool",
                        "Whether fake quantization is enabled in all quantized layers in the model or not.")
        .method("_parameters_by_module_type", parameters_by_module_type,
                "(module_type: Type[nn.Module]) -> Iterator[nn.Parameter]",
                "Lazily yields the parameters of every module of `module_type` below the graph module (not\n"
                "the graph module itself), depth first; a match is not walked into.")
        .method("quantization_parameters", quantization_parameters, "() -> Iterator[nn.Parameter]",
                "Lazily yields the parameters of every fake quantizer.")
        .method("scale_factors", scale_factors, "() -> Iterator[nn.Parameter]",
                "Lazily yields the parameters of the weight quantization modules that are not quantization\n"
                "parameters: the weight and bias scale factors and their export parameters.")
        .method("regular_parameters", regular_parameters, "() -> Iterator[nn.Parameter]",
                "Lazily yields every parameter that is neither a quantization parameter nor a scale factor.")
        .method("enable_calibration_mode", enable_calibration_mode, "(mode: bool = True) -> 'Mocknet'",
                "Sets calibration to `mode` in every fake quantizer and returns the model. In calibration\n"
                "mode the model collects statistics of its input data, which initialise the quantization\n"
                "parameters; fake quantization must be off first.")
        .method("enable_quantization_mode", enable_quantization_mode, "(mode: bool = True) -> 'Mocknet'",
                "Sets fake quantization to `mode` in every fake quantizer and returns the model. In\n"
                "fake-quantization mode the quantized layers use their fake quantizers to produce quantized\n"
                "weights and activations in the forward pass; calibration must be off first.")
        .method("forward", mocknet_forward, "(*args, **kwargs) -> Any",
                "Calls `mocknet` with the arguments unchanged. The Mocknet itself is no root for\n"
                "torch.fx.symbolic_trace, which cannot unpack a proxy into *args: trace `mocknet` instead.")
        .method("_insert_quantization_nodes", insert_quantization_nodes, "(model: nn.Module) -> torch.fx.GraphModule",
                "The weight step, then the activation quantizers; returns the recompiled graph module.")
        .method("_quantize_weights", quantize_weights, "(model: nn.Module) -> torch.fx.GraphModule",
                "Rewrites `model` with the transform driver once per group (an empty group list traces it\n"
                "once) and returns the graph module holding the quantized layers.")
        .method("_quantize_acts", quantize_acts, "(q_model: torch.fx.GraphModule) -> None",
                "Inserts fake quantization modules into the activations.")
        .finish()
        .release();
    kivo::set_all(m, {"Mocknet"});
}
