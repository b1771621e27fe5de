// Pruning a model by channel labels: every model tensor that carries a pruned label loses the
// positions that carry it, the integers that count those channels follow their pruners, and the
// modules' channel-count attributes follow their new tensor shapes.
//
// Everything is read and checked first; the model is changed only once every new tensor and
// value exists, and a failure while changing it puts back what was already stored.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

#include <climits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// These handles are null until NB_MODULE below fills them at import, and an nb::handle owns no
// reference itself, which is why each one assigned there goes through kivo::keep.
nb::handle deepcopy, Module, Parameter, KivoParameterNode, named_tensors, get_submodule, getattr_complex;
nb::handle replace_named_value, pretty_str_labels, logger, DEBUG;
nb::handle ConvNd, Linear, NormBase, LayerNorm, GroupNorm, Embedding, RNNBase;
nb::handle UninitializedParameter;

using Label = long long;
using LabelSet = std::unordered_set<Label>;

// A label read from the record; the parser writes plain ints.
Label record_label(nb::handle obj) {
    // A Python bool is an int subclass, so True passes here and reads as label 1; requested_labels
    // is stricter and rejects bools.
    if (!PyLong_Check(obj.ptr()))
        kivo::raise(PyExc_TypeError, "the pruning info holds a label of type %.200s, not int", Py_TYPE(obj.ptr())->tp_name);
    int overflow = 0;
    Label value = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    // On overflow the call returns -1 with no exception set and reports through the flag instead.
    // A -1 with no exception and no overflow is therefore the real label -1.
    if (value == -1 && PyErr_Occurred()) kivo::raise_current();
    if (overflow) kivo::raise(PyExc_ValueError, "the pruning info holds the label %R, which does not fit 64 bits", obj.ptr());
    return value;
}

Py_ssize_t to_size(nb::handle obj) {
    // Passing an exception type makes an index that is too large raise; with a null there, Python
    // would clip it silently to the nearest limit.
    Py_ssize_t n = PyNumber_AsSsize_t(obj.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) kivo::raise_current();
    return n;
}

Py_ssize_t dim_size(nb::handle tensor, Py_ssize_t d) { return to_size(kivo::seq_item(tensor.attr("shape"), d)); }

nb::object shape_text(nb::handle tensor) { return nb::str(kivo::as_tuple(tensor.attr("shape"))); }

// -- the labels asked for -----------------------------------------------------------------------

struct Groups {
    // Filled with emplace, so a label listed in two groups of one kind keeps the position of the
    // first, and that is the position the error text gives.
    std::unordered_map<Label, Py_ssize_t> prunable, unprunable;  // label -> group position
    // Indexed by group position: read_groups adds an entry for an empty group too, so that index g
    // here, in prunable_label_lists and in the error text means the same group.
    std::vector<std::vector<Label>> prunable_labels;
    std::vector<nb::object> prunable_label_lists;  // for the error text
};

// Called once per kind of group on the same Groups. Positions restart at 0 in each call, so
// prunable group #0 and unprunable group #0 are different groups.
void read_groups(nb::handle groups, bool prunable, Groups &out) {
    Py_ssize_t position = 0;
    for (nb::handle group : kivo::as_list(groups)) {
        nb::object labels = kivo::as_list(group.attr("labels"));
        std::vector<Label> values;
        for (nb::handle label : labels) {
            Label value = record_label(label);
            (prunable ? out.prunable : out.unprunable).emplace(value, position);
            values.push_back(value);
        }
        if (prunable) {
            out.prunable_labels.push_back(std::move(values));
            out.prunable_label_lists.push_back(labels);
        }
        ++position;
    }
}

// The distinct labels asked for, in the order first given.
std::vector<Label> requested_labels(nb::handle prune_labels) {
    // For [5, 3, 5] the result is [5, 3]: the set decides what is new and the vector keeps the
    // order, so check_requested reports the first bad label in the caller's order.
    std::vector<Label> labels;
    LabelSet seen;
    for (nb::handle label : kivo::as_list(prune_labels)) {
        if (!PyLong_Check(label.ptr()) || PyBool_Check(label.ptr()))
            kivo::raise(PyExc_TypeError, "prune_labels must hold int labels, not %.200s", Py_TYPE(label.ptr())->tp_name);
        int overflow = 0;
        Label value = PyLong_AsLongLongAndOverflow(label.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) kivo::raise_current();
        // record_label refuses labels wider than 64 bits, so such a request cannot match anything
        // in the record and gets the same kind of answer as any unknown label.
        if (overflow) kivo::raise(PyExc_ValueError, "Label %R is not in the pruning info", label.ptr());
        if (seen.insert(value).second) labels.push_back(value);
    }
    return labels;
}

// A parent label stands for its children: pruning it prunes them, transitively.
LabelSet with_children(const std::vector<Label> &labels, nb::handle child_labels_by_parents) {
    std::unordered_map<Label, std::vector<Label>> children;
    if (!child_labels_by_parents.is_none()) {
        for (nb::handle pair : kivo::as_list(child_labels_by_parents.attr("items")())) {
            nb::tuple entry = kivo::as_tuple(pair);
            if (PyTuple_GET_SIZE(entry.ptr()) != 2)
                kivo::raise(PyExc_TypeError, "child_labels_by_parents must map labels to sets of labels");
            // The reference stays valid through the inner loop because that loop adds to this
            // vector and never to the map. A parent met again would extend its list rather than
            // replace it.
            std::vector<Label> &kids = children[record_label(PyTuple_GET_ITEM(entry.ptr(), 0))];
            for (nb::handle child : kivo::as_list(PyTuple_GET_ITEM(entry.ptr(), 1))) kids.push_back(record_label(child));
        }
    }
    LabelSet pruned(labels.begin(), labels.end());
    // Taken from the back, so the walk is depth first; the order does not affect the resulting
    // set.
    std::vector<Label> queue(labels.begin(), labels.end());
    while (!queue.empty()) {
        Label label = queue.back();
        queue.pop_back();
        auto it = children.find(label);
        if (it == children.end()) continue;
        // A label is queued only when it is new to the set, which ends the walk even if the parent
        // links form a cycle. With 1 -> {2, 3} and 2 -> {1, 4}, a request for 1 gives {1, 2, 3,
        // 4}: when 2 is taken, 1 is already present and only 4 is queued.
        for (Label child : it->second)
            if (pruned.insert(child).second) queue.push_back(child);
    }
    return pruned;
}

// Looks at the labels as requested, before with_children adds to them, so a child label that
// belongs to no prunable group is not refused here. A label found in both kinds of group counts as
// prunable.
void check_requested(const std::vector<Label> &labels, const Groups &groups) {
    for (Label label : labels) {
        if (groups.prunable.count(label)) continue;
        auto it = groups.unprunable.find(label);
        if (it != groups.unprunable.end())
            kivo::raise(PyExc_ValueError, "Label %lld lies in unprunable group #%zd and cannot be pruned", label,
                        it->second);
        kivo::raise(PyExc_ValueError, "Label %lld is not in the pruning info", label);
    }
}

// Takes the set after with_children, because a group can also be emptied through children of
// labels that were requested from another group.
void check_groups_keep_channels(const LabelSet &pruned, const Groups &groups) {
    for (size_t g = 0; g < groups.prunable_labels.size(); ++g) {
        const auto &labels = groups.prunable_labels[g];
        // Without this an empty group would count as fully pruned, since the test below is true
        // when there are no labels to look at, and each pruning would fail.
        if (labels.empty()) continue;
        bool all = true;
        for (Label label : labels) all = all && pruned.count(label);
        if (all) {
            nb::object text = nb::str(pretty_str_labels(groups.prunable_label_lists[g]));
            kivo::raise(PyExc_ValueError, "Pruning would remove every channel of prunable group #%zd (labels %S)",
                        (Py_ssize_t)g, text.ptr());
        }
    }
}

// -- the model's tensors --------------------------------------------------------------------------

struct Slot {
    nb::object owner, name;  // the module and the attribute that hold the tensor
};

// Names and slots can differ in number. A parameter tied between two modules has two names and two
// slots; a module registered under two names gives its tensor two names but one slot. Names serve
// lookup and logging, slots are what gets overwritten.
struct ModelTensor {
    nb::object tensor;
    std::vector<Slot> slots;
    nb::list names;  // every dotted name of the tensor in the model
};

struct ModelTensors {
    std::vector<ModelTensor> tensors;
    // A Python dict, so that the links read from the record are looked up with Python's own hash
    // and equality.
    nb::dict index_by_name;  // dotted name -> position in `tensors`
};

ModelTensors model_tensors(nb::handle model) {
    ModelTensors out;
    // Tied parameters are recognised by being the same Python object; two tensors that are
    // distinct objects over shared storage become separate entries.
    std::unordered_map<PyObject *, size_t> by_identity;
    nb::object seen_slots = kivo::new_set();  // (id of the owner, attribute name)
    for (nb::handle item : kivo::as_list(named_tensors(model))) {
        nb::tuple pair = kivo::as_tuple(item);
        if (PyTuple_GET_SIZE(pair.ptr()) != 2) kivo::raise(PyExc_TypeError, "named_tensors must yield (name, tensor) pairs");
        nb::object name = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), tensor = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
        // "block.conv.weight" splits into the owner path "block.conv" and the attribute "weight".
        // A name without a dot has an empty owner path.
        nb::tuple parts = kivo::as_tuple(name.attr("rpartition")("."));
        nb::object owner = get_submodule(model, kivo::seq_item(parts, 0));
        nb::object attr = kivo::seq_item(parts, 2);
        auto found = by_identity.find(tensor.ptr());
        size_t index;
        if (found == by_identity.end()) {
            index = out.tensors.size();
            by_identity.emplace(tensor.ptr(), index);  // the entry keeps the tensor alive
            out.tensors.push_back(ModelTensor{tensor, {}, nb::list()});
        } else {
            index = found->second;
        }
        // Taken after the push_back above, which may move the vector's elements and would leave an
        // earlier reference dangling.
        ModelTensor &entry = out.tensors[index];
        entry.names.append(name);
        // Runs before the check for a known slot, so an alias that adds no slot can still be found
        // by a link from the record.
        out.index_by_name[name] = index;
        // A module shared under two names holds the tensor in one slot.
        nb::object slot_key = nb::make_tuple(nb::int_((intptr_t)owner.ptr()), attr);
        int known = PySet_Contains(seen_slots.ptr(), slot_key.ptr());
        if (known < 0) kivo::raise_current();
        if (known) continue;
        if (PySet_Add(seen_slots.ptr(), slot_key.ptr())) kivo::raise_current();
        // Storing the owner also keeps it alive, so the id used in slot_key cannot be reused by
        // another module while the loop runs.
        entry.slots.push_back(Slot{owner, attr});
    }
    return out;
}

// `keep` holds positions in ascending order, at least one and fewer than the dimension's size;
// cuts_for makes no Cut for a dimension that stays whole.
struct Cut {
    Py_ssize_t dim;
    std::vector<Py_ssize_t> keep;
};

struct Plan {
    size_t tensor;  // position in ModelTensors
    std::vector<Cut> cuts;
    // Null until prune_model has built every plan and then fills it from `sliced`; one object
    // serves all slots of the tensor.
    nb::object replacement;
};

// The positions each labelled dimension keeps; an empty plan when nothing is removed.
std::vector<Cut> cuts_for(nb::handle record, nb::handle tensor, nb::handle name, const LabelSet &pruned) {
    nb::list dims = kivo::as_list(record);
    if (PyList_GET_SIZE(dims.ptr()) == 0) return {};  // a node recorded without labels
    Py_ssize_t ndim = to_size(tensor.attr("dim")());
    // Both fit checks, this one and the label count below, run before looking at what is pruned,
    // so a record that does not fit is refused even when this tensor would lose nothing.
    if ((Py_ssize_t)PyList_GET_SIZE(dims.ptr()) != ndim)
        kivo::raise(PyExc_ValueError,
                    "The pruning info does not fit the model: %S has shape %S, the pruning info records %zd dimensions",
                    name.ptr(), shape_text(tensor).ptr(), (Py_ssize_t)PyList_GET_SIZE(dims.ptr()));
    std::vector<Cut> cuts;
    for (Py_ssize_t d = 0; d < ndim; ++d) {
        nb::object entry = kivo::seq_item(dims, d);
        // None marks a dimension that carries no labels; it is left whole.
        if (entry.is_none()) continue;
        nb::list labels = kivo::as_list(entry);
        Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
        if (n != dim_size(tensor, d))
            kivo::raise(PyExc_ValueError,
                        "The pruning info does not fit the model: %S has shape %S, the pruning info records %zd "
                        "labels on dimension %zd",
                        name.ptr(), shape_text(tensor).ptr(), n, d);
        Cut cut{d, {}};
        // Labels [4, 5, 6, 5] with 5 pruned give keep = [0, 2]: a label may sit on several
        // positions and takes all of them with it.
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!pruned.count(record_label(kivo::seq_item(labels, i)))) cut.keep.push_back(i);
        // Must come before the emptiness check: a dimension of size 0 has an empty keep list too,
        // but it loses nothing and is not an error.
        if ((Py_ssize_t)cut.keep.size() == n) continue;
        if (cut.keep.empty())
            kivo::raise(PyExc_ValueError, "Pruning would remove every position of dimension %zd of %S", d, name.ptr());
        cuts.push_back(std::move(cut));
    }
    return cuts;
}

std::vector<Plan> plan_tensors(nb::handle channel_labels_by_nodes, const ModelTensors &tensors, const LabelSet &pruned) {
    std::vector<Plan> plans;
    // Each plan is cut from the tensor as it is now, so a second plan for the same tensor would
    // overwrite the first instead of adding to it. Records that cut nothing are not entered, so
    // they may repeat.
    std::unordered_set<size_t> planned;
    for (nb::handle pair : kivo::as_list(channel_labels_by_nodes.attr("items")())) {
        nb::tuple entry = kivo::as_tuple(pair);
        if (PyTuple_GET_SIZE(entry.ptr()) != 2)
            kivo::raise(PyExc_TypeError, "channel_labels_by_nodes must map nodes to their labels");
        nb::handle node = PyTuple_GET_ITEM(entry.ptr(), 0), record = PyTuple_GET_ITEM(entry.ptr(), 1);
        // Record entries for other kinds of node are skipped, because they have no tensor stored
        // in the model to slice.
        if (!kivo::is_instance(node, KivoParameterNode)) continue;
        // Which model tensor: every link must name the same one.
        Py_ssize_t index = -1;
        nb::object first_link;
        for (nb::handle link : kivo::as_list(node.attr("links_to_tensor_in_model"))) {
            // Returns null both for a missing key and for a failed hash or comparison; only the
            // second sets an exception, hence the two checks that follow.
            PyObject *found = PyDict_GetItemWithError(tensors.index_by_name.ptr(), link.ptr());
            if (!found && PyErr_Occurred()) kivo::raise_current();
            if (!found)
                kivo::raise(PyExc_ValueError, "The pruning info does not fit the model: it has no tensor %S", link.ptr());
            Py_ssize_t here = to_size(found);
            // The record treats these links as one tensor with one set of labels. If the tie has
            // since been broken, slicing the tensor of one link would leave the other at its old
            // size, so the mismatch is refused.
            if (index >= 0 && here != index)
                kivo::raise(PyExc_ValueError,
                            "The pruning info does not fit the model: %S and %S are no longer one tensor",
                            first_link.ptr(), link.ptr());
            if (index < 0) first_link = nb::borrow(link);
            index = here;
        }
        // A node without links names no model tensor, so there is nothing to cut.
        if (index < 0) continue;
        const ModelTensor &tensor = tensors.tensors[index];
        std::vector<Cut> cuts = cuts_for(record, tensor.tensor, first_link, pruned);
        if (cuts.empty()) continue;
        if (!planned.insert((size_t)index).second)
            kivo::raise(PyExc_ValueError, "The pruning info records %S twice", first_link.ptr());
        plans.push_back(Plan{(size_t)index, std::move(cuts), nb::object()});
    }
    return plans;
}

// The sliced copy, a parameter again when the original was one (with its requires_grad).
nb::object sliced(nb::handle tensor, const std::vector<Cut> &cuts) {
    // Detached so that the result is a leaf with no autograd history back to the original. The
    // detached tensor shares storage with the original, but index_select copies, and plan_tensors
    // makes no plan without cuts, so the result has its own memory.
    nb::object out = tensor.attr("detach")();
    nb::object long_ = kivo::torch().attr("long");
    for (const Cut &cut : cuts) {
        nb::list keep;
        for (Py_ssize_t i : cut.keep) keep.append(nb::int_(i));
        // index_select takes an integer index on the same device as its input, so both are given
        // explicitly instead of left to defaults.
        nb::object index = kivo::torch().attr("tensor")(keep, "dtype"_a = long_, "device"_a = tensor.attr("device"));
        // Cuts are on different dimensions, so one does not shift the positions of the next. Shape
        // (8, 4, 3, 3) with 6 positions kept on dimension 0 and 3 on dimension 1 becomes (6, 4, 3,
        // 3), then (6, 3, 3, 3).
        out = out.attr("index_select")(nb::int_(cut.dim), index);
    }
    // Read from the original tensor because detach has cleared it on `out`.
    nb::object requires_grad = tensor.attr("requires_grad");
    if (kivo::is_instance(tensor, Parameter)) return Parameter(out, "requires_grad"_a = requires_grad);
    if (kivo::truthy(requires_grad)) out.attr("requires_grad_")(true);
    return out;
}

// -- what the model's integers and modules become -------------------------------------------------

struct Change {
    // An Attribute is stored with setattr on its owner; a Path goes through replace_named_value
    // from the model's root. The same struct serves both directions: `value` is the new value in a
    // planned change and the old one in Changer's undo list.
    enum Kind { Attribute, Path } kind;
    nb::object owner, name, value;  // Path: owner is the model, name the dotted path
};

// Computes and checks the values without storing any, so a pruner that raises or gives a bad value
// stops prune_model while the model is still untouched.
std::vector<Change> integer_changes(nb::handle model, nb::handle int_pruners, nb::handle pruned_set) {
    std::vector<Change> changes;
    if (int_pruners.is_none()) return changes;
    for (nb::handle pair : kivo::as_list(int_pruners.attr("items")())) {
        nb::tuple entry = kivo::as_tuple(pair);
        if (PyTuple_GET_SIZE(entry.ptr()) != 2) kivo::raise(PyExc_TypeError, "int_pruners must map paths to pruners");
        nb::object link = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
        nb::object pruner = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
        nb::object value = pruner.attr("get_pruned_value")(pruned_set);
        // bool is an int subclass and would pass the first test, so it is refused by name.
        if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
            kivo::raise(PyExc_TypeError, "the integer pruner of %S gave %.200s, not int", link.ptr(),
                        Py_TYPE(value.ptr())->tp_name);
        value = nb::steal(PyNumber_Long(value.ptr()));  // a plain int, whatever int subclass came back
        if (!value.is_valid()) kivo::raise_current();
        // Compared as Python objects because the value may not fit a C integer. Zero is accepted.
        int negative = PyObject_RichCompareBool(value.ptr(), nb::int_(0).ptr(), Py_LT);
        if (negative < 0) kivo::raise_current();
        if (negative) kivo::raise(PyExc_ValueError, "the integer pruner of %S gave the negative value %S", link.ptr(), value.ptr());
        nb::object current = getattr_complex(model, link);
        // Equality alone is not enough to skip: a bool or an instance of an int subclass can equal
        // the new value, and it is still replaced by the plain int.
        if (kivo::equal(current, value) && PyLong_CheckExact(current.ptr())) continue;
        changes.push_back(Change{Change::Path, nb::borrow(model), link, value});
    }
    return changes;
}

// Only a missing attribute counts as None; any other error (an interrupt included) propagates.
nb::object attribute_or_none(nb::handle module, const char *name) {
    PyObject *value = PyObject_GetAttrString(module.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kivo::raise_current();
    PyErr_Clear();
    return nb::none();
}

bool usable(nb::handle tensor) {
    // An UninitializedParameter belongs to a lazy module that has not yet seen input, and reading
    // its shape raises.
    return !tensor.is_none() && !kivo::is_instance(tensor, UninitializedParameter);
}

nb::object shape_tuple(nb::handle tensor) { return kivo::as_tuple(tensor.attr("shape")); }

// The channel-count attributes a module must state for the tensors it holds now, `groups_now` the
// group count as the integer changes left it (a depthwise convolution's follows its channels).
std::vector<std::pair<const char *, nb::object>> channel_attributes(nb::handle module, nb::handle groups_now) {
    // Stays empty for a module type not listed below or one without a usable tensor, and the
    // caller then leaves that module's attributes alone. The names are string literals, so the raw
    // pointers remain valid.
    std::vector<std::pair<const char *, nb::object>> out;
    auto size = [](nb::handle tensor, Py_ssize_t d) { return nb::int_(dim_size(tensor, d)); };
    if (kivo::is_instance(module, ConvNd)) {
        nb::object weight = attribute_or_none(module, "weight");
        if (!usable(weight)) return out;
        Py_ssize_t groups = to_size(groups_now);
        // A convolution weight is (out, in / groups, ...), and a transposed one is (in, out /
        // groups, ...), so dimension 1 must be multiplied back. A depthwise weight (48, 1, 3, 3)
        // with 48 groups gives 48 input channels; a transposed weight (32, 16, 3, 3) with 2 groups
        // gives 32 in and 32 out.
        Py_ssize_t per_group = dim_size(weight, 1) * groups;
        bool transposed = kivo::truthy(attribute_or_none(module, "transposed"));
        out.emplace_back("in_channels", transposed ? size(weight, 0) : nb::int_(per_group));
        out.emplace_back("out_channels", transposed ? nb::int_(per_group) : size(weight, 0));
    } else if (kivo::is_instance(module, Linear)) {
        nb::object weight = attribute_or_none(module, "weight");
        // Dimensions 0 and 1 are read as output and input features, which holds for a matrix; a
        // weight of another rank is left unreported.
        if (!usable(weight) || to_size(weight.attr("dim")()) != 2) return out;
        out.emplace_back("in_features", size(weight, 1));
        out.emplace_back("out_features", size(weight, 0));
    } else if (kivo::is_instance(module, NormBase)) {
        nb::object source = attribute_or_none(module, "weight");
        // Without affine parameters the weight is None, but the running mean still has one entry
        // per feature. With neither, there is no size to report.
        if (!usable(source)) source = attribute_or_none(module, "running_mean");
        if (usable(source)) out.emplace_back("num_features", size(source, 0));
    } else if (kivo::is_instance(module, LayerNorm)) {
        nb::object source = attribute_or_none(module, "weight");
        if (!usable(source)) source = attribute_or_none(module, "bias");
        // The whole shape, not one size: a LayerNorm may normalise several trailing dimensions,
        // and its weight has exactly that shape.
        if (usable(source)) out.emplace_back("normalized_shape", shape_tuple(source));
    } else if (kivo::is_instance(module, GroupNorm)) {
        nb::object source = attribute_or_none(module, "weight");
        if (!usable(source)) source = attribute_or_none(module, "bias");
        if (usable(source)) out.emplace_back("num_channels", size(source, 0));
    } else if (kivo::is_instance(module, Embedding)) {
        nb::object weight = attribute_or_none(module, "weight");
        if (!usable(weight)) return out;
        out.emplace_back("num_embeddings", size(weight, 0));
        out.emplace_back("embedding_dim", size(weight, 1));
    } else if (kivo::is_instance(module, RNNBase)) {
        // Layer 0 stands for the whole module, since input_size describes what the first layer
        // receives. Sizes are taken from dimension 1 because dimension 0 of these weights is
        // multiplied by the number of gates.
        nb::object ih = attribute_or_none(module, "weight_ih_l0"), hh = attribute_or_none(module, "weight_hh_l0");
        if (!usable(ih) || !usable(hh)) return out;
        out.emplace_back("input_size", size(ih, 1));
        nb::object hr = attribute_or_none(module, "weight_hr_l0");
        // With a projection, the second dimension of weight_hh_l0 is the projected size, so the
        // hidden size must come from weight_hr_l0, which is (proj, hidden). An LSTM with hidden
        // size 20 and projection 5 has hh (80, 5) and hr (5, 20); without projection hh is (80,
        // 20).
        if (usable(hr)) {
            out.emplace_back("proj_size", size(hr, 0));
            out.emplace_back("hidden_size", size(hr, 1));
        } else {
            out.emplace_back("hidden_size", size(hh, 1));
        }
    }
    return out;
}

// -- changing the model ---------------------------------------------------------------------------

// Stores values and remembers what they replaced, so a failure part-way puts everything back.
class Changer {
  public:
    explicit Changer(nb::handle model) : model_(nb::borrow(model)) {}

    void set_attribute(nb::handle owner, nb::handle name, nb::handle value) {
        // The old value is read first, so a missing attribute raises before anything is stored.
        // The undo entry follows the store, so a store that raises adds none.
        nb::object old = nb::getattr(owner, name);
        nb::setattr(owner, name, value);
        undo_.push_back(Change{Change::Attribute, nb::borrow(owner), nb::borrow(name), old});
    }
    void set_path(nb::handle path, nb::handle value) {
        nb::object old = getattr_complex(model_, path);
        replace_named_value("model"_a = model_, "attr_name"_a = path, "attr"_a = value);
        undo_.push_back(Change{Change::Path, model_, nb::borrow(path), old});
    }
    void apply(const Change &change) {
        if (change.kind == Change::Path) set_path(change.name, change.value);
        else set_attribute(change.owner, change.name, change.value);
    }
    void undo() {
        // Newest first, because one attribute can be changed twice, first by an integer pruner and
        // then from the tensor shape. After 64 -> 48 -> 32, undoing restores 48 and then 64; the
        // other order would end at 48.
        while (!undo_.empty()) {
            Change change = std::move(undo_.back());
            // Removed before the attempt, so a restore that fails is not tried again and the loop
            // still ends.
            undo_.pop_back();
            kivo::run_unraisable(
                [&] {
                    if (change.kind == Change::Path)
                        replace_named_value("model"_a = change.owner, "attr_name"_a = change.name, "attr"_a = change.value);
                    else
                        nb::setattr(change.owner, change.name, change.value);
                },
                "restoring a model after a failed prune_model");
        }
    }

  private:
    nb::object model_;
    std::vector<Change> undo_;
};

nb::object value_text(nb::handle value) { return nb::str(value); }

nb::object prune_model(nb::handle model, nb::handle trimledger, nb::handle prune_labels, nb::handle inplace) {
    if (!kivo::is_instance(model, Module))
        kivo::raise(PyExc_TypeError, "prune_model expects a torch.nn.Module, not %.200s", Py_TYPE(model.ptr())->tp_name);
    // Converted once, up front: the truth test can run Python code and raise, and here nothing has
    // been copied or changed yet.
    bool in_place = kivo::truthy(inplace);
    std::vector<Label> requested = requested_labels(prune_labels);

    Groups groups;
    read_groups(trimledger.attr("prunable_groups"), true, groups);
    read_groups(trimledger.attr("unprunable_groups"), false, groups);
    // The label checks come before the deep copy below, so a bad request costs no copy. This one
    // must precede with_children because it applies to the requested labels alone.
    check_requested(requested, groups);
    LabelSet pruned = with_children(requested, trimledger.attr("child_labels_by_parents"));
    check_groups_keep_channels(pruned, groups);
    bool debug = kivo::truthy(logger.attr("isEnabledFor")(DEBUG));

    // Everything after this works on `target`. Slots and tensors have to be collected from it and
    // not from `model`, or a pruning of the copy would write into the caller's modules.
    nb::object target = in_place ? nb::borrow(model) : deepcopy(model);
    // The record's groups have been read and checked by now, so a malformed label in them raises
    // even for an empty request. The result is still the copy when `inplace` is false.
    if (requested.empty()) {
        if (debug) logger.attr("debug")("No labels to prune: the model is unchanged");
        return target;
    }

    // Everything new is made before the model changes.
    ModelTensors tensors = model_tensors(target);
    // Takes the record's labels but looks up tensors by dotted name in `target`, which is why a
    // record made from the original also fits its deep copy.
    std::vector<Plan> plans = plan_tensors(trimledger.attr("channel_labels_by_nodes"), tensors, pruned);
    for (Plan &plan : plans) plan.replacement = sliced(tensors.tensors[plan.tensor].tensor, plan.cuts);
    // The pruners are called through Python, so they get the labels as a Python set, with children
    // included.
    nb::object pruned_set = kivo::new_set();
    for (Label label : pruned) {
        nb::object value = nb::steal(PyLong_FromLongLong(label));
        if (!value.is_valid() || PySet_Add(pruned_set.ptr(), value.ptr())) kivo::raise_current();
    }
    std::vector<Change> ints = integer_changes(target, trimledger.attr("int_pruners"), pruned_set);

    // Declared before the guard on purpose: locals are destroyed in reverse order, so the changer
    // still exists when the guard calls undo. An exception from the logging calls before the
    // dismissal rolls the model back as well.
    Changer changer(target);
    kivo::ScopeGuard restore([&] { changer.undo(); });
    // The vector keeps the order of the plans and the set removes repeats. A module with both
    // weight and bias sliced appears once, and its attributes are computed after all its tensors
    // are in place.
    std::vector<nb::object> owners;  // the modules whose tensors changed, each once
    std::unordered_set<PyObject *> owner_seen;
    for (const Plan &plan : plans) {
        const ModelTensor &tensor = tensors.tensors[plan.tensor];
        for (const Slot &slot : tensor.slots) {
            // Each slot receives the same object, which is what keeps tied parameters tied.
            changer.set_attribute(slot.owner, slot.name, plan.replacement);
            if (owner_seen.insert(slot.owner.ptr()).second) owners.push_back(slot.owner);
        }
        if (debug)
            logger.attr("debug")(nb::str("Sliced {}: {} -> {}")
                                     .format(nb::str(", ").attr("join")(tensor.names), shape_text(tensor.tensor),
                                             shape_text(plan.replacement)));
    }
    for (const Change &change : ints) {
        nb::object before = getattr_complex(target, change.name);
        changer.apply(change);
        if (debug) logger.attr("debug")(nb::str("Set {}: {} -> {}").format(change.name, value_text(before), change.value));
    }
    // Has to follow the integer changes, because convolution channel counts are multiplied by
    // `groups`. For a depthwise convolution cut from 64 to 48 channels, the weight (48, 1, 3, 3)
    // with the old 64 groups would state 64 input channels instead of 48.
    for (const nb::object &owner : owners) {
        nb::object groups_now = attribute_or_none(owner, "groups");
        // The 1 is a filler for modules without a `groups` attribute; channel_attributes reads the
        // argument just for convolutions.
        for (auto &[name, value] : channel_attributes(owner, groups_now.is_none() ? nb::int_(1) : groups_now)) {
            nb::object current = attribute_or_none(owner, name);
            // Often already right because an integer pruner has set it; skipping it avoids a
            // needless store, undo entry and log line.
            if (kivo::equal(current, value)) continue;
            changer.set_attribute(owner, nb::str(name), value);
            if (debug)
                logger.attr("debug")(nb::str("Set {}.{}: {} -> {}").format(
                    nb::str(owner.type().attr("__name__")), nb::str(name), value_text(current), value));
        }
    }
    // The last change is in place, so from here the model stays pruned, even if the summary below
    // raises.
    restore.dismiss();
    if (debug)
        logger.attr("debug")(nb::str("Pruned {} labels: {} tensors sliced, {} integers changed")
                                 .format(nb::int_(pruned.size()), nb::int_(plans.size()), nb::int_(ints.size())));
    return target;
}

}  // namespace

// The handles are filled before prune_model is registered, so a failed import of a dependency
// fails this module's import instead of a later call.
NB_MODULE(prune, m) {
    nb::module_ copy = nb::module_::import_("copy");
    deepcopy = kivo::keep(copy.attr("deepcopy"));
    nb::handle nn = kivo::nn();
    Module = kivo::keep(nn.attr("Module"));
    Parameter = kivo::keep(nn.attr("Parameter"));
    UninitializedParameter = kivo::keep(nb::module_::import_("torch.nn.parameter").attr("UninitializedParameter"));
    nb::module_ modules = nb::module_::import_("torch.nn.modules");
    // The private base class is used because it covers the plain and the transposed convolutions
    // of every dimensionality with one instance test; _NormBase does the same for batch and
    // instance norms, and RNNBase for RNN, LSTM and GRU.
    ConvNd = kivo::keep(modules.attr("conv").attr("_ConvNd"));
    Linear = kivo::keep(nn.attr("Linear"));
    NormBase = kivo::keep(modules.attr("batchnorm").attr("_NormBase"));
    LayerNorm = kivo::keep(nn.attr("LayerNorm"));
    GroupNorm = kivo::keep(nn.attr("GroupNorm"));
    Embedding = kivo::keep(nn.attr("Embedding"));
    RNNBase = kivo::keep(nn.attr("RNNBase"));

    KivoParameterNode = kivo::keep(nb::module_::import_("kivo.tensor_trace.tracing").attr("KivoParameterNode"));
    nb::module_ common = nb::module_::import_("kivo.utils.common");
    named_tensors = kivo::keep(common.attr("named_tensors"));
    get_submodule = kivo::keep(common.attr("get_submodule"));
    getattr_complex = kivo::keep(common.attr("getattr_complex"));
    replace_named_value = kivo::keep(nb::module_::import_("kivo.tensor_trace.netsurgery").attr("replace_named_value"));
    pretty_str_labels = kivo::keep(nb::module_::import_("kivo.pruning.labels.utils").attr("pretty_str_labels"));
    nb::module_ logging = nb::module_::import_("logging");
    DEBUG = kivo::keep(logging.attr("DEBUG"));
    logger = kivo::keep(logging.attr("getLogger")(m.attr("__name__")));
    // Exposes the same logger object to Python. Rebinding `_LOGGER` from there does not change the
    // one used above; setting its level does.
    m.attr("_LOGGER") = logger;
    m.attr("torch") = kivo::torch();  // for the annotations

    kivo::def(m, "prune_model", prune_model,
              "(model: torch.nn.Module, trimledger, prune_labels: List[int], inplace: bool = False) -> torch.nn.Module",
              "A model without the channels of `prune_labels`, labels of `trimledger`'s prunable groups.\n\n"
              "Every parameter and buffer that carries one of the labels (or a child of one) loses, on each\n"
              "dimension, every position that carries it; ties between parameters are kept, parameters stay\n"
              "parameters with their `requires_grad`, buffers stay buffers. The record's integer pruners set\n"
              "the model integers that count the pruned channels, and the modules whose tensors changed\n"
              "state their new channel counts (`in_channels`, `out_features`, `num_features`,\n"
              "`normalized_shape`, ...).\n\n"
              "With `inplace` false the model is deep-copied and the copy is pruned and returned; the given\n"
              "model stays as it was. With `inplace` true the given model itself is pruned and returned.\n"
              "An empty label list prunes nothing (a copy, or the model itself, comes back unchanged).\n\n"
              "Raises ValueError, before anything changes, for a label that is not in the record, a label\n"
              "of an unprunable group, a pruning that would take every channel of a group, or a record that\n"
              "does not fit the model; TypeError for a model that is not a module or labels that are not ints.");
    kivo::set_all(m, {"prune_model"});
}
