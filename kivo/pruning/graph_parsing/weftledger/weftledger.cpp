// The parser state: channel labels of every traced node output, their prunable flags and
// parent-child links, and the reverse indexes that keep marking and merging cheap.
//
// The containers are the plain dicts, sets and lists that node handlers read and write; the
// code below works on them in place through the C API, so handlers and the state always see
// the same objects.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "labelstore.hpp"
#include "merge_groups.hpp"

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace {

using kivo::merge::Label;

nb::handle StateClass, KivoOpNode, KivoParameterNode, EngineError, Logger, labels_text, Size, identity;
nb::handle ChannelCountIntPruner, channel_count_replace_label, s_replace_label, s_label_to_n_repeats;

[[noreturn]] void engine_error(const char *message) {
    PyErr_SetString(EngineError.ptr(), message);
    throw nb::python_error();
}

bool debug_enabled() { return kivo::truthy(Logger.attr("isEnabledFor")(10)); }
void debug(const nb::object &text) { Logger.attr("debug")(text); }

nb::object label_obj(Label value) {
    PyObject *obj = PyLong_FromLongLong(value);
    if (!obj) kivo::raise_current();
    return nb::steal(obj);
}

// The value of dict[key], owned: callers go on to run code (a label's or node's __hash__ and
// __eq__, a value's __len__, int pruners) that may drop the dict's own reference.
nb::object item(nb::handle dict, nb::handle key) { return nb::borrow(kivo::dict_item(dict.ptr(), key.ptr())); }
template <typename Make>
nb::object setdefault(nb::handle dict, nb::handle key, Make &&make) {
    return nb::borrow(kivo::dict_setdefault(dict.ptr(), key.ptr(), std::forward<Make>(make)));
}

void set_item(nb::handle dict, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr())) kivo::raise_current();
}
void del_item(nb::handle dict, nb::handle key) {
    if (PyDict_DelItem(dict.ptr(), key.ptr())) kivo::raise_current();
}
void set_add(nb::handle set, nb::handle key) {
    if (PySet_Add(set.ptr(), key.ptr())) kivo::raise_current();
}
void set_discard(nb::handle set, nb::handle key) {
    if (PySet_Discard(set.ptr(), key.ptr()) < 0) kivo::raise_current();
}
// In place: `|=` on anything but a set could hand back a new object and lose the update.
void set_update(nb::handle set, nb::handle other) {
    if (!PySet_Check(set.ptr()))
        kivo::raise(PyExc_TypeError, "the state's label and node sets must be sets, not %.200s", Py_TYPE(set.ptr())->tp_name);
    PyObject *r = PyNumber_InPlaceOr(set.ptr(), other.ptr());
    if (!r) kivo::raise_current();
    Py_DECREF(r);
}
Py_ssize_t size_of(nb::handle obj) { return kivo::length(obj); }
using kivo::new_set;

std::vector<Label> sorted_labels(nb::handle iterable) {
    std::vector<Label> out;
    for (nb::handle label : iterable) out.push_back(kivo::merge::to_label(label.ptr()));
    std::sort(out.begin(), out.end());
    return out;
}

// The state's containers, read once per operation. Handlers hold the same objects.
struct Fields {
    nb::object is_prunable, nodes_by_labels, labels_by_nodes, positions, children, parents, int_pruners;
    // While one call merges label groups: which label each removed label went into, so that
    // later groups of the call can name the survivors. It lives on the call's stack, so calls
    // in other threads (int pruners run Python, which may switch threads) never share it.
    std::unordered_map<Label, Label> *renames = nullptr;
    // While one call unites labels: the integer pruners that need not be told of a label they do
    // not count, with their counts. Read again after any pruner code ran.
    struct PrunerScreen {
        bool valid = false, all_skippable = false;
        std::vector<nb::object> counts;
    } mutable *screen = nullptr;

    explicit Fields(nb::handle state) {
        auto dict = [&](const char *name) {
            nb::object value = nb::getattr(state, name);
            if (!PyDict_Check(value.ptr())) kivo::raise(PyExc_TypeError, "TrimweaverState.%s must be a dict", name);
            return value;
        };
        is_prunable = dict("is_prunable");
        nodes_by_labels = dict("nodes_by_channel_labels");
        labels_by_nodes = dict("channel_labels_by_nodes");
        positions = dict("channel_label_positions_in_nodes");
        children = dict("child_labels");
        parents = dict("parent_labels");
        int_pruners = dict("int_pruners");
    }
    bool is_live(nb::handle label) const {
        int r = PyDict_Contains(is_prunable.ptr(), label.ptr());
        if (r < 0) kivo::raise_current();
        return r;
    }
    // Kind queries read the parents first, the children only when there are no parents.
    bool is_dependent(nb::handle label) const { return size_of(item(parents, label)) > 0; }
    bool is_source(nb::handle label) const {
        return size_of(item(parents, label)) == 0 && size_of(item(children, label)) > 0;
    }
    bool is_standalone(nb::handle label) const {
        return size_of(item(parents, label)) == 0 && size_of(item(children, label)) == 0;
    }
};

Label live_label(const std::unordered_map<Label, Label> &renames, Label label) {
    for (auto it = renames.find(label); it != renames.end(); it = renames.find(label)) label = it->second;
    return label;
}

// ---- allocation and recording -----------------------------------------------------------------

void add_label(const Fields &f, nb::handle label, bool prunable) {
    set_item(f.is_prunable, label, prunable ? Py_True : Py_False);
    set_item(f.nodes_by_labels, label, new_set());
    set_item(f.children, label, new_set());
    set_item(f.parents, label, new_set());
}

void drop_key(PyObject *dict, PyObject *key) {
    if (PyDict_DelItem(dict, key)) PyErr_Clear();
}

// The list for `n` new labels from `from` on, its items still unset; a count that cannot be
// allocated raises first.
nb::list label_list(Py_ssize_t n, Label from) {
    if (n < 0) kivo::raise(PyExc_ValueError, "n_labels must not be negative, got %zd", n);
    if (from > LLONG_MAX - n)
        kivo::raise(PyExc_OverflowError, "cannot allocate %zd labels from label %lld on: labels must fit in 64 bits", n,
                    from);
    PyObject *list = PyList_New(n);
    if (!list) kivo::raise_current();
    return nb::steal<nb::list>(list);
}

// Labels handed out by one operation. The counter moves on only when the operation keeps them;
// otherwise they leave the state again, so a failed operation allocates nothing.
class Allocation {
public:
    Allocation(nb::handle self, const Fields &f)
        : self_(self), f_(f), start_(kivo::merge::to_label(nb::getattr(self, "next_ch_label").ptr())), next_(start_) {}
    Allocation(const Allocation &) = delete;
    ~Allocation() {
        if (kept_ || next_ == start_) return;
        kivo::run_unraisable([&] {
            for (Label label = start_; label < next_; ++label) {
                PyObject *obj = PyLong_FromLongLong(label);
                if (!obj) return;
                for (PyObject *dict : {f_.is_prunable.ptr(), f_.nodes_by_labels.ptr(), f_.children.ptr(), f_.parents.ptr()})
                    drop_key(dict, obj);
                Py_DECREF(obj);
            }
        }, "taking back labels");
    }

    nb::list take(Py_ssize_t n, bool prunable) {
        nb::list out = label_list(n, next_);
        PyObject *list = out.ptr();
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object label = label_obj(next_++);  // counted before it is added: undo covers it
            add_label(f_, label.ptr(), prunable);
            PyList_SET_ITEM(list, i, label.release().ptr());
        }
        return out;
    }

    void keep() {
        nb::setattr(self_, "next_ch_label", label_obj(next_));
        kept_ = true;
    }

private:
    nb::handle self_;
    const Fields &f_;
    Label start_, next_;
    bool kept_ = false;
};

nb::list allocate(nb::handle self, const Fields &f, Py_ssize_t n, bool prunable) {
    Allocation allocation(self, f);
    nb::list out = allocation.take(n, prunable);
    allocation.keep();
    return out;
}

Py_ssize_t to_ssize(nb::handle value) {
    Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) kivo::raise_current();
    return n;
}

nb::object labels_for_all_dims(Allocation &allocation, nb::handle node, bool prunable, Py_ssize_t min_size,
                               Py_ssize_t max_size) {
    nb::list out;
    nb::object shape = node.attr("result_shape");
    if (shape.is_none()) return out;
    for (nb::handle size_obj : shape) {
        Py_ssize_t size = to_ssize(size_obj);
        if (min_size <= size && size <= max_size)
            out.append(allocation.take(size, prunable));
        else
            out.append(nb::none());
    }
    return out;
}

// Private copies of the caller's lists (kivo::as_list) are read with direct access while user
// code (a label's __index__, a node's __hash__) may change the originals.
using kivo::as_list;

struct Occurrence {
    nb::object label, carrier;  // the plain-int label and its node set
    Py_ssize_t d, i;
};

// Reads a record once, from copies of its lists, and checks every label before anything is
// written, so a bad record leaves no trace. Labels that are int-like but not plain ints are
// replaced by plain ints in the caller's lists.
std::vector<Occurrence> read_record(const Fields &f, nb::handle labels) {
    std::vector<Occurrence> out;
    struct PlainInt {
        nb::object entry, label;
        Py_ssize_t i;
    };
    std::vector<PlainInt> plain_ints;
    nb::object entries = as_list(labels);
    std::vector<nb::object> dims(PyList_GET_SIZE(entries.ptr()));  // copies, None for no labels
    size_t n_labels = 0;
    for (size_t d = 0; d < dims.size(); ++d) {
        PyObject *entry = PyList_GET_ITEM(entries.ptr(), d);
        if (entry == Py_None) continue;
        dims[d] = as_list(entry);
        n_labels += PyList_GET_SIZE(dims[d].ptr());
    }
    out.reserve(n_labels);
    for (Py_ssize_t d = 0; d < (Py_ssize_t)dims.size(); ++d) {
        if (!dims[d].is_valid()) continue;
        PyObject *entry = PyList_GET_ITEM(entries.ptr(), d);
        nb::handle dim = dims[d];
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dim.ptr()); ++i) {
            PyObject *label = PyList_GET_ITEM(dim.ptr(), i);
            nb::object plain = nb::borrow(label);
            if (!PyLong_CheckExact(label)) {
                plain = nb::steal(PyNumber_Index(label));
                if (!plain.is_valid()) kivo::raise_current();
                plain_ints.push_back({nb::borrow(entry), plain, i});
            }
            nb::object carrier = item(f.nodes_by_labels, plain);
            if (!PySet_Check(carrier.ptr()))
                kivo::raise(PyExc_TypeError, "nodes_by_channel_labels[%R] must be a set", plain.ptr());
            out.push_back({std::move(plain), std::move(carrier), d, i});
        }
    }
    for (const PlainInt &p : plain_ints) kivo::seq_set_item(p.entry, p.i, p.label);
    return out;
}

// Positions are immutable pairs; the common ones are made once and shared by every record.
PyObject *position(Py_ssize_t d, Py_ssize_t i) {
    constexpr Py_ssize_t kDims = 8, kIndexes = 4096;
    static std::vector<PyObject *> cache(kDims * kIndexes, nullptr);
    if (d < kDims && i < kIndexes) {
        PyObject *&slot = cache[d * kIndexes + i];
        if (!slot) slot = nb::make_tuple(d, i).release().ptr();
        Py_INCREF(slot);
        return slot;
    }
    return nb::make_tuple(d, i).release().ptr();
}

void add_record(const Fields &f, nb::handle node, nb::handle labels) {
    int added = PyDict_Contains(f.labels_by_nodes.ptr(), node.ptr());
    if (added < 0) kivo::raise_current();
    if (added) engine_error("Attempting to add node which was already added");
    std::vector<Occurrence> occurrences = read_record(f, labels);
    // Built before the node is entered anywhere: only plain ints and pairs of them are hashed.
    nb::object node_positions = nb::steal(PyDict_New());
    if (!node_positions.is_valid()) kivo::raise_current();
    for (const Occurrence &o : occurrences) {
        nb::object pair = nb::steal(position(o.d, o.i));
        set_add(setdefault(node_positions, o.label, new_set), pair);
    }
    // The node's __hash__ and __eq__ run from here on; what they change cannot reach the
    // copies above, and a failure takes the node out again.
    size_t carried = 0;
    bool in_records = false, in_positions = false;
    kivo::ScopeGuard undo([&] {
        for (size_t k = 0; k < carried; ++k)
            if (PySet_Discard(occurrences[k].carrier.ptr(), node.ptr()) < 0) PyErr_Clear();
        if (in_positions) drop_key(f.positions.ptr(), node.ptr());
        if (in_records) drop_key(f.labels_by_nodes.ptr(), node.ptr());
    });
    set_item(f.labels_by_nodes, node, labels);
    in_records = true;
    set_item(f.positions, node, node_positions);
    in_positions = true;
    for (; carried < occurrences.size(); ++carried) set_add(occurrences[carried].carrier, node);
    undo.dismiss();
}

// ---- marking ----------------------------------------------------------------------------------

void check_live(const Fields &f, nb::handle label) {
    if (f.is_live(label)) return;
    PyErr_SetObject(PyExc_KeyError, label.ptr());
    kivo::raise_current();
}

void mark_labels(const Fields &f, nb::handle labels) {
    if (labels.is_none()) return;
    if (debug_enabled())
        debug(nb::str("Labels ") + nb::str(labels_text(labels)) + nb::str(" were marked as non-prunable."));
    // A label that is not live would become a stray key of the flags alone. One read of the
    // caller's labels serves the check and the writes.
    nb::list listed = as_list(labels);
    for (nb::handle label : listed) check_live(f, label);
    for (nb::handle label : listed) set_item(f.is_prunable, label, Py_False);
}

nb::object record_of(const Fields &f, nb::handle node) {
    PyObject *r = PyObject_GetItem(f.labels_by_nodes.ptr(), node.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

void mark_record(const Fields &f, nb::handle node) {
    for (nb::handle entry : record_of(f, node)) mark_labels(f, entry);
}

nb::str node_text(nb::handle node) { return nb::str(node.attr("unique_name")); }

// ---- uniting two labels -----------------------------------------------------------------------

void unite(const Fields &f, nb::handle base, nb::handle remove);

using kivo::equal;

// (d, i) of one entry of a node's position sets, which handlers can reach and write.
std::pair<Py_ssize_t, Py_ssize_t> read_position(nb::handle position) {
    if (!PyTuple_Check(position.ptr()) || PyTuple_GET_SIZE(position.ptr()) != 2)
        kivo::raise(PyExc_TypeError, "label positions must be (dimension, index) pairs, got %R", position.ptr());
    Py_ssize_t d = to_ssize(PyTuple_GET_ITEM(position.ptr(), 0));
    Py_ssize_t i = to_ssize(PyTuple_GET_ITEM(position.ptr(), 1));
    if (d < 0 || i < 0) kivo::raise(PyExc_ValueError, "label positions must not be negative, got %R", position.ptr());
    return {d, i};
}

// Whether the rewrite below can store into it (a tuple of labels cannot).
bool assignable(nb::handle dim) {
    PyTypeObject *type = Py_TYPE(dim.ptr());
    return PyList_Check(dim.ptr()) || (type->tp_as_sequence && type->tp_as_sequence->sq_ass_item) ||
           (type->tp_as_mapping && type->tp_as_mapping->mp_ass_subscript);
}

void check_set(nb::handle value, const char *field, nb::handle key) {
    if (!PySet_Check(value.ptr())) kivo::raise(PyExc_TypeError, "%s[%R] must be a set", field, key.ptr());
}

void update_node_label_relations(const Fields &f, nb::handle base, nb::handle remove) {
    nb::object remove_nodes = item(f.nodes_by_labels, remove), base_nodes = item(f.nodes_by_labels, base);
    check_set(base_nodes, "nodes_by_channel_labels", base);
    // Every position is read and checked before the first rewrite, so a corrupt index raises with
    // the records as they were.
    struct Carrier {
        nb::object positions, removed, kept;  // `kept`: the node's positions of the base, if any
    };
    struct Slot {
        nb::object dim;
        Py_ssize_t i;
    };
    std::vector<Carrier> carriers;
    std::vector<Slot> slots;
    carriers.reserve(size_of(remove_nodes));
    slots.reserve(carriers.capacity());
    for (nb::handle node : remove_nodes) {
        nb::object node_positions = item(f.positions, node);
        if (!PyDict_Check(node_positions.ptr()))
            kivo::raise(PyExc_TypeError, "channel_label_positions_in_nodes[%R] must be a dict", node.ptr());
        nb::object kept = nb::borrow(PyDict_GetItemWithError(node_positions.ptr(), base.ptr()));
        if (!kept.is_valid() && PyErr_Occurred()) kivo::raise_current();
        if (kept.is_valid()) check_set(kept, "channel_label_positions_in_nodes[node]", base);
        nb::object removed = item(node_positions, remove);
        nb::object record = item(f.labels_by_nodes, node);
        for (nb::handle position : removed) {
            auto [d, i] = read_position(position);
            nb::object dim = kivo::seq_item(record, d), held = kivo::seq_item(dim, i);
            if (!equal(held, remove)) engine_error("Label positions disagree with the node's labels");
            if (!assignable(dim))
                kivo::raise(PyExc_TypeError, "labels of a dimension must be a list, not %.200s", Py_TYPE(dim.ptr())->tp_name);
            slots.push_back({std::move(dim), i});
        }
        carriers.push_back({std::move(node_positions), std::move(removed), std::move(kept)});
    }
    for (const Slot &slot : slots) kivo::seq_set_item(slot.dim, slot.i, base);
    for (const Carrier &c : carriers) {
        if (c.kept.is_valid()) {
            set_update(c.kept, c.removed);
        } else {
            nb::object moved = nb::steal(PySet_New(c.removed.ptr()));
            if (!moved.is_valid()) kivo::raise_current();
            set_item(c.positions, base, moved);
        }
        del_item(c.positions, remove);
    }
    set_update(base_nodes, remove_nodes);
    del_item(f.nodes_by_labels, remove);
}

void update_is_prunable_flags(const Fields &f, nb::handle base, nb::handle remove) {
    if (kivo::truthy(item(f.is_prunable, base))) set_item(f.is_prunable, base, item(f.is_prunable, remove));
    del_item(f.is_prunable, remove);
}

void update_child_parent_relations(const Fields &f, nb::handle base, nb::handle remove) {
    nb::handle parents = f.parents, children = f.children;
    // At most one case applies (none gives the base a parent), so the kinds are read once.
    nb::object base_parents = item(parents, base), remove_parents = item(parents, remove);
    bool base_source = size_of(base_parents) == 0 && size_of(item(children, base)) > 0;
    bool base_dependent = size_of(base_parents) > 0;
    bool remove_source = size_of(remove_parents) == 0 && size_of(item(children, remove)) > 0;
    bool remove_dependent = size_of(remove_parents) > 0;
    if (base_source && remove_source) {
        nb::object remove_children = item(children, remove);
        set_update(item(children, base), remove_children);
        for (nb::handle child : as_list(remove_children)) {
            nb::object child_parents = item(parents, child);
            set_discard(child_parents, remove);
            set_add(child_parents, base);
        }
    } else if (base_source && remove_dependent) {
        for (Label parent : sorted_labels(remove_parents)) unite(f, base, label_obj(parent));
        set_discard(item(children, base), remove);
    } else if (base_dependent && remove_dependent) {
        nb::object base_only = nb::steal(PyNumber_Subtract(base_parents.ptr(), remove_parents.ptr()));
        if (!base_only.is_valid()) kivo::raise_current();
        nb::object remove_only = nb::steal(PyNumber_Subtract(remove_parents.ptr(), base_parents.ptr()));
        if (!remove_only.is_valid()) kivo::raise_current();
        if (size_of(base_only) && size_of(remove_only)) {
            nb::object both = nb::steal(PyNumber_Or(base_only.ptr(), remove_only.ptr()));
            if (!both.is_valid()) kivo::raise_current();
            std::vector<Label> non_common = sorted_labels(both);
            nb::object base_parent = label_obj(non_common[0]);
            for (size_t k = 1; k < non_common.size(); ++k) unite(f, base_parent, label_obj(non_common[k]));
        } else if (size_of(remove_only)) {
            set_update(base_parents, remove_only);
        }
    }
    // Whatever the kinds, the survivor takes the removed label's place in every link, so no
    // child set names a label that is gone.
    nb::object left_parents = item(parents, remove);
    if (size_of(left_parents))
        for (nb::handle parent : as_list(left_parents)) {
            set_discard(item(children, parent), remove);
            if (equal(parent, base)) continue;
            set_add(item(children, parent), base);
            set_add(item(parents, base), parent);
        }
    nb::object left_children = item(children, remove);
    if (size_of(left_children))
        for (nb::handle child : as_list(left_children)) {
            set_discard(item(parents, child), remove);
            if (equal(child, base)) continue;
            set_add(item(parents, child), base);
            set_add(item(children, base), child);
        }
    del_item(children, remove);
    del_item(parents, remove);
}

// A channel-count pruner whose counts lack the label leaves them as they are when told of it (its
// own replace_label reads the count as 0): telling it is skipped, which keeps a parse of a network
// with many such pruners (one per depthwise convolution) proportional to the pruners concerned.
// The counts of a pruner whose replace_label is the channel-count one, else an invalid object.
nb::object skippable_counts(nb::handle pruner) {
    if (Py_TYPE(pruner.ptr()) != (PyTypeObject *)ChannelCountIntPruner.ptr()) return {};
    if (_PyType_Lookup(Py_TYPE(pruner.ptr()), s_replace_label.ptr()) != channel_count_replace_label.ptr()) return {};
    PyObject **dict_ptr = _PyObject_GetDictPtr(pruner.ptr());
    if (!dict_ptr || !*dict_ptr) return {};
    nb::object dict = nb::borrow(*dict_ptr);
    int shadowed = PyDict_Contains(dict.ptr(), s_replace_label.ptr());
    if (shadowed < 0) kivo::raise_current();
    if (shadowed) return {};
    PyObject *counts = PyDict_GetItemWithError(dict.ptr(), s_label_to_n_repeats.ptr());
    if (!counts && PyErr_Occurred()) kivo::raise_current();
    if (!counts || !PyDict_CheckExact(counts)) return {};
    return nb::borrow(counts);
}

// Whether a pruner with these counts leaves them as they are when told of `remove`.
bool lacks(nb::handle counts, nb::handle remove) {
    if (!PyLong_CheckExact(remove.ptr())) return false;
    int has = PyDict_Contains(counts.ptr(), remove.ptr());  // plain int keys: no user code runs
    if (has < 0) kivo::raise_current();
    return !has;
}

void tell_pruners(nb::handle int_pruners, Fields::PrunerScreen *screen, nb::handle base, nb::handle remove) {
    if (screen && !screen->valid) {
        screen->counts.clear();
        screen->all_skippable = true;
        PyObject *pruners = PyDict_Values(int_pruners.ptr());
        if (!pruners) kivo::raise_current();
        for (nb::handle pruner : nb::steal<nb::list>(pruners)) {
            nb::object counts = skippable_counts(pruner);
            if (!counts.is_valid()) {
                screen->all_skippable = false;
                break;
            }
            screen->counts.push_back(std::move(counts));
        }
        screen->valid = true;
    }
    if (screen && screen->all_skippable &&
        std::all_of(screen->counts.begin(), screen->counts.end(), [&](const nb::object &c) { return lacks(c, remove); }))
        return;
    // A copy: a pruner is Python code and may add or drop pruners.
    PyObject *pruners = PyDict_Values(int_pruners.ptr());
    if (!pruners) kivo::raise_current();
    if (screen) screen->valid = false;
    for (nb::handle pruner : nb::steal<nb::list>(pruners)) {
        nb::object counts = skippable_counts(pruner);
        if (counts.is_valid() && lacks(counts, remove)) continue;
        pruner.attr("replace_label")("old_label"_a = remove, "new_label"_a = base);
    }
}

void unite(const Fields &f, nb::handle base, nb::handle remove) {
    if (equal(base, remove)) return;
    update_node_label_relations(f, base, remove);
    update_is_prunable_flags(f, base, remove);
    if (PyDict_GET_SIZE(f.int_pruners.ptr())) tell_pruners(f.int_pruners, f.screen, base, remove);
    update_child_parent_relations(f, base, remove);
    if (f.renames) (*f.renames)[kivo::merge::to_label(remove.ptr())] = kivo::merge::to_label(base.ptr());
}

// Sources first, then dependent labels, then standalone ones, each ascending; the first is kept.
Label fuse(const Fields &f, std::vector<Label> labels) {
    if (labels.empty()) engine_error("Attempting to merge an empty set of labels");
    std::vector<Label> sources, dependents, standalones;
    std::unordered_set<Label> seen;
    for (Label label : labels) {
        if (!seen.insert(label).second) continue;
        nb::object obj = label_obj(label);
        if (f.is_dependent(obj.ptr()))
            dependents.push_back(label);
        else if (f.is_source(obj.ptr()))
            sources.push_back(label);
        else
            standalones.push_back(label);
    }
    for (auto *kind : {&sources, &dependents, &standalones}) std::sort(kind->begin(), kind->end());
    std::vector<Label> ordered;
    for (auto *kind : {&sources, &dependents, &standalones}) ordered.insert(ordered.end(), kind->begin(), kind->end());
    nb::object base = label_obj(ordered[0]);
    for (size_t k = 1; k < ordered.size(); ++k) unite(f, base, label_obj(ordered[k]));
    return ordered[0];
}

// ---- the label storage ------------------------------------------------------------------------
//
// A state made by the constructor keeps its labels in a Store (labelstore.hpp) held by a capsule
// in its instance dict. Its own operations work on the storage directly. Reading or writing one
// of the six container fields, or the instance dict, builds the Python containers from the
// storage (`settle`), and from then on the state works on them as above. An operation that meets
// anything the storage does not model (a label that is not a plain int, a node with an equality
// of its own, debug logging, a counter set from outside) settles the state first and runs on the
// containers, so every caller sees the same behaviour either way.

using kivo::labels::Store;
using kivo::labels::Pos;
using kivo::labels::NodeRec;
using kivo::labels::LabelRec;

constexpr const char *kStoreCapsule = "kivo.pruning.graph_parsing.weftledger.labelstore";
nb::handle s_store_key, s_next_ch_label, s_int_pruners;
const char *const kFieldNames[] = {"is_prunable", "nodes_by_channel_labels", "channel_labels_by_nodes",
                                   "channel_label_positions_in_nodes", "child_labels", "parent_labels"};
nb::handle s_fields[6];

PyObject *instance_dict(nb::handle self) {
    PyObject **slot = _PyObject_GetDictPtr(self.ptr());
    return slot ? *slot : nullptr;
}

Store *store_of(nb::handle self, nb::object &hold) {
    PyObject *dict = instance_dict(self);
    if (!dict) return nullptr;
    PyObject *capsule = PyDict_GetItemWithError(dict, s_store_key.ptr());  // str key: no user code
    if (!capsule) {
        if (PyErr_Occurred()) kivo::raise_current();
        return nullptr;
    }
    if (!PyCapsule_IsValid(capsule, kStoreCapsule)) return nullptr;
    auto *store = static_cast<Store *>(PyCapsule_GetPointer(capsule, kStoreCapsule));
    if (store->owner != self.ptr() || !store->fast) return nullptr;
    hold = nb::borrow(capsule);
    return store;
}

void materialise(nb::handle self, Store &s);

// An operation's hold on the storage. A call that arrives while another operation of the same
// state is under way (from Python that operation ran) settles the state instead.
class Fast {
public:
    explicit Fast(nb::handle self) {
        s_ = store_of(self, hold_);
        if (!s_) return;
        if (s_->busy) {
            materialise(self, *s_);
            s_ = nullptr;
            return;
        }
        ++s_->busy;
    }
    Fast(const Fast &) = delete;
    ~Fast() {
        if (!s_) return;
        if (--s_->busy == 0 && !s_->fast) s_->release();
    }
    bool on() const { return s_ && s_->fast; }
    Store &store() const { return *s_; }

private:
    nb::object hold_;
    Store *s_ = nullptr;
};

// Whether the state works on its storage (a call from inside one of its operations settles it).
bool on_storage(nb::handle self) {
    Fast fast(self);
    return fast.on();
}

PyObject **label_slot(const Store &s, Label l);

// An int object for every live label: the one its first position holds, else a new one.
nb::object label_objects(const Store &s, std::vector<PyObject *> &objs) {
    objs.assign(s.labels.size(), nullptr);
    nb::list keep;  // owns the label objects
    for (size_t l = 0; l < s.labels.size(); ++l)
        if (s.labels[l].live) {
            PyObject **held = label_slot(s, (Label)l);
            nb::object obj = held ? nb::borrow(*held) : label_obj((Label)l);
            objs[l] = obj.ptr();
            keep.append(obj);
        }
    return keep;
}

PyObject *position(Py_ssize_t d, Py_ssize_t i);

// Builds the six containers from the storage and puts them into the instance dict in the
// constructor's order; the storage is dropped. On failure nothing changes.
void build_containers(nb::handle self, Store &s);

void materialise(nb::handle self, Store &s) {
    {
        // Building runs no code of the state's callers, but a collector's finaliser might: an
        // operation it starts meanwhile sees the storage busy and settles the state itself.
        struct Hold {
            Store &s;
            ~Hold() { --s.busy; }
        } hold{s};
        ++s.busy;
        build_containers(self, s);
    }
    if (!s.fast && !s.busy) s.release();
}

void build_containers(nb::handle self, Store &s) {
    std::vector<PyObject *> objs;
    nb::object keep = label_objects(s, objs);
    nb::dict flags, carriers, records, positions, children, parents;
    auto label_set = [&](const std::set<Label> &labels) {
        nb::object out = new_set();
        for (Label l : labels) set_add(out, objs[l]);
        return out;
    };
    for (size_t l = 0; l < s.labels.size(); ++l) {
        const LabelRec &rec = s.labels[l];
        if (!rec.live) continue;
        PyObject *key = objs[l];
        set_item(flags, key, rec.prunable ? Py_True : Py_False);
        nb::object nodes = new_set();
        for (uint32_t id : rec.nodes) set_add(nodes, s.nodes[id].node);
        set_item(carriers, key, nodes);
        set_item(children, key, label_set(s.children((Label)l)));
        set_item(parents, key, label_set(s.parents((Label)l)));
    }
    // Each node's position map lists its labels in the order they entered it.
    struct Entry {
        uint32_t seq;
        Label label;
        int32_t d, i;
    };
    std::vector<std::vector<Entry>> by_node(s.nodes.size());
    for (size_t l = 0; l < s.labels.size(); ++l)
        for (const Pos &p : s.labels[l].pos) by_node[p.node].push_back({p.seq, (Label)l, p.d, p.i});
    for (size_t n = 0; n < s.nodes.size(); ++n) {
        set_item(records, s.nodes[n].node, s.nodes[n].record);
        auto &entries = by_node[n];
        std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.seq < b.seq; });
        nb::dict node_positions;
        for (size_t k = 0; k < entries.size();) {
            nb::object pairs = new_set();
            size_t j = k;
            for (; j < entries.size() && entries[j].seq == entries[k].seq; ++j)
                set_add(pairs, nb::steal(position(entries[j].d, entries[j].i)));
            set_item(node_positions, objs[entries[k].label], pairs);
            k = j;
        }
        set_item(positions, s.nodes[n].node, node_positions);
    }
    // The instance dict in the constructor's order, other attributes after the eight fields.
    PyObject *dict = instance_dict(self);
    if (!dict) kivo::raise(PyExc_RuntimeError, "the parser state lost its attributes");
    nb::object items = nb::steal(PyDict_Items(dict));
    if (!items.is_valid()) kivo::raise_current();
    nb::dict ordered;
    PyObject *next = PyDict_GetItemWithError(dict, s_next_ch_label.ptr());
    if (!next && PyErr_Occurred()) kivo::raise_current();
    if (next) set_item(ordered, s_next_ch_label, next);
    nb::handle built[6] = {flags, carriers, records, positions, children, parents};
    for (int k = 0; k < 6; ++k) set_item(ordered, s_fields[k], built[k]);
    PyObject *pruners = PyDict_GetItemWithError(dict, s_int_pruners.ptr());
    if (!pruners && PyErr_Occurred()) kivo::raise_current();
    if (pruners) set_item(ordered, s_int_pruners, pruners);
    for (nb::handle pair : items) {
        PyObject *key = PyTuple_GET_ITEM(pair.ptr(), 0);
        if (PyUnicode_CheckExact(key) && (PyUnicode_Compare(key, s_store_key.ptr()) == 0)) continue;
        int present = PyDict_Contains(ordered.ptr(), key);
        if (present < 0) kivo::raise_current();
        if (!present) set_item(ordered, key, PyTuple_GET_ITEM(pair.ptr(), 1));
    }
    if (!s.fast) return;  // settled meanwhile, by code the building ran
    // The new dict takes the old one's place in one step; the capsule it held stays alive in
    // `old_capsule` until the storage has given up.
    nb::object old_capsule = nb::borrow(PyDict_GetItemWithError(dict, s_store_key.ptr()));
    if (PyObject_GenericSetDict(self.ptr(), ordered.ptr(), nullptr)) kivo::raise_current();
    s.fast = false;
}

// Settles a state that still keeps its labels in the storage.
void settle(nb::handle self) {
    nb::object hold;
    if (Store *s = store_of(self, hold)) materialise(self, *s);
}

nb::object field_get(nb::handle self, int k) {
    settle(self);
    PyObject *dict = instance_dict(self);
    PyObject *value = dict ? PyDict_GetItemWithError(dict, s_fields[k].ptr()) : nullptr;
    if (!value) {
        if (PyErr_Occurred()) kivo::raise_current();
        kivo::raise(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", Py_TYPE(self.ptr())->tp_name,
                    kFieldNames[k]);
    }
    return nb::borrow(value);
}

void field_set(nb::handle self, int k, nb::handle value) {
    settle(self);
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) kivo::raise_current();
    nb::object owned = nb::steal(dict);
    set_item(owned, s_fields[k], value);
}

void field_del(nb::handle self, int k) {
    settle(self);
    PyObject *dict = instance_dict(self);
    if (!dict || PyDict_DelItem(dict, s_fields[k].ptr())) {
        PyErr_Clear();
        kivo::raise(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", Py_TYPE(self.ptr())->tp_name,
                    kFieldNames[k]);
    }
}

// ---- operations on the storage ----------------------------------------------------------------

// A plain int that names a label the storage can judge; anything else is the containers' to judge.
bool plain_label(PyObject *obj, Label &out) {
    if (!PyLong_CheckExact(obj)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(obj, &overflow);
    return !overflow;
}

[[noreturn]] void key_error(PyObject *key) {
    PyErr_SetObject(PyExc_KeyError, key);
    kivo::raise_current();
}

// Nodes of the traced kinds hash by identity; a class with an equality of its own would be told
// apart differently by the containers.
bool identity_hashed(PyObject *node) {
    PyTypeObject *type = Py_TYPE(node);
    return type->tp_hash == PyBaseObject_Type.tp_hash && type->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// The counter as the storage knows it, or false when it was set from outside.
bool counter_in_step(nb::handle self, const Store &s) {
    PyObject *dict = instance_dict(self);
    PyObject *next = dict ? PyDict_GetItemWithError(dict, s_next_ch_label.ptr()) : nullptr;
    if (!next) {
        if (PyErr_Occurred()) kivo::raise_current();
        return false;
    }
    Label value;
    return plain_label(next, value) && value == s.next();
}

// Labels taken by one operation; taken back unless kept.
class FastAllocation {
public:
    FastAllocation(nb::handle self, Store &s) : self_(self), s_(s), start_(s.next()) {}
    FastAllocation(const FastAllocation &) = delete;
    ~FastAllocation() {
        if (!kept_) s_.labels.resize(start_);
    }
    nb::list take(Py_ssize_t n, bool prunable) {
        Label from = s_.next();
        nb::list out = label_list(n, from);
        PyObject *list = out.ptr();
        s_.labels.resize((size_t)(from + n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            LabelRec &rec = s_.labels[(size_t)(from + i)];
            rec.live = true;
            rec.prunable = prunable;
            PyList_SET_ITEM(list, i, label_obj(from + i).release().ptr());
        }
        return out;
    }
    void keep() {
        if (PyObject_SetAttr(self_.ptr(), s_next_ch_label.ptr(), label_obj(s_.next()).ptr())) kivo::raise_current();
        kept_ = true;
    }

private:
    nb::handle self_;
    Store &s_;
    size_t start_;
    bool kept_ = false;
};

// A record the storage can hold: a list of None and lists of plain-int live labels. Returns false
// for anything else; raises the KeyError of a plain int that is not live.
struct Occ {
    Label label;
    int32_t d, i;
};
bool read_plain_record(const Store &s, nb::handle labels, std::vector<Occ> &out) {
    if (!PyList_CheckExact(labels.ptr()) || PyList_GET_SIZE(labels.ptr()) > INT32_MAX) return false;
    Py_ssize_t n_dims = PyList_GET_SIZE(labels.ptr());
    for (Py_ssize_t d = 0; d < n_dims; ++d) {
        PyObject *dim = PyList_GET_ITEM(labels.ptr(), d);
        if (dim == Py_None) continue;
        if (!PyList_CheckExact(dim) || PyList_GET_SIZE(dim) > INT32_MAX) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dim); ++i) {
            PyObject *obj = PyList_GET_ITEM(dim, i);
            Label l;
            if (!plain_label(obj, l)) return false;
            if (!s.is_live(l)) key_error(obj);
            out.push_back({l, (int32_t)d, (int32_t)i});
        }
    }
    return true;
}

// Records `labels` under a node not recorded before; nothing here runs Python.
void store_record(Store &s, nb::handle node, nb::handle labels, const std::vector<Occ> &occurrences) {
    uint32_t id = (uint32_t)s.nodes.size();
    s.nodes.reserve(s.nodes.size() + 1);
    s.node_ids.emplace(node.ptr(), id);
    s.nodes.push_back({nb::borrow(node).release().ptr(), nb::borrow(labels).release().ptr(), 0});
    NodeRec &rec = s.nodes.back();
    for (const Occ &o : occurrences) {
        LabelRec &label = s.labels[o.label];
        // This record's positions of a label are its latest ones: a repeat takes their seq.
        uint32_t seq;
        if (!label.pos.empty() && label.pos.back().node == id) {
            seq = label.pos.back().seq;
        } else {
            seq = rec.next_seq++;
            label.nodes.push_back(id);  // the newest node has the largest id
        }
        label.pos.push_back({id, seq, o.d, o.i});
    }
}

enum class Done { Yes, Settle };  // Settle: nothing changed, run it on the containers

Done fast_add_record(nb::handle self, Store &s, nb::handle node, nb::handle labels) {
    if (!identity_hashed(node.ptr())) return Done::Settle;
    if (s.find_node(node.ptr()) >= 0) engine_error("Attempting to add node which was already added");
    std::vector<Occ> occurrences;
    if (!read_plain_record(s, labels, occurrences)) return Done::Settle;
    store_record(s, node, labels, occurrences);
    return Done::Yes;
}

// The record of a recorded node, or the containers' KeyError.
nb::object fast_record_of(const Store &s, nb::handle node) {
    long id = s.find_node(node.ptr());
    if (id < 0) key_error(node.ptr());
    return nb::borrow(s.nodes[id].record);
}

// Turns the labels off; false when the containers must judge them (the labels are untouched).
bool fast_mark(Store &s, nb::handle labels) {
    if (labels.is_none()) return true;
    if (!PyList_CheckExact(labels.ptr())) return false;
    std::vector<Label> found;
    found.reserve(PyList_GET_SIZE(labels.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i) {
        PyObject *obj = PyList_GET_ITEM(labels.ptr(), i);
        Label l;
        if (!plain_label(obj, l)) return false;
        if (!s.is_live(l)) key_error(obj);
        found.push_back(l);
    }
    for (Label l : found) s.labels[l].prunable = false;
    return true;
}

// Uniting, as `unite` above does it on the containers. Integer pruners are told afterwards, in
// the order the unites ran (`told`), since they are Python and may read or change the state.
struct Slot {
    nb::object dim;
    Py_ssize_t i;
};

// One operation's merging on the storage, with buffers reused by its unites.
struct FastMerge {
    Store &s;
    std::unordered_map<Label, Label> *renames = nullptr;
    std::vector<std::pair<Label, Label>> told;  // (removed, base)
    bool tell = false;                          // the state has integer pruners
    std::vector<Slot> slots;
    std::vector<std::pair<uint32_t, uint32_t>> seq_of;
    std::vector<uint32_t> union_buffer;
    std::vector<nb::object> replaced;
    Label cached = -1;  // the label whose int object is `cached_obj`
    nb::object cached_obj;

    nb::handle obj(Label l) {
        if (l != cached || !cached_obj.is_valid()) {
            cached_obj = label_obj(l);
            cached = l;
        }
        return cached_obj;
    }
};

void fast_unite(FastMerge &m, Label base, Label remove);

// Moves the positions and carrying nodes of `remove` to `base`, once the records hold the base.
void move_positions(FastMerge &m, Label base, Label remove) {
    Store &s = m.s;
    LabelRec &to = s.labels[base], &from = s.labels[remove];
    if (!from.pos.empty()) {
        // A node already holding the base keeps its place for it; else the base enters its map
        // last. Each node counts its own places, so each of the nodes of `remove` (its positions'
        // nodes, ascending) is given its place once, in any order.
        auto &seq_of = m.seq_of;  // (node, seq) for the nodes of `remove`, ascending
        seq_of.clear();
        size_t n_before = to.pos.size();
        auto place = [&](uint32_t node, bool maybe_held) {
            if (maybe_held)
                for (size_t k = 0; k < n_before; ++k)
                    if (to.pos[k].node == node) return to.pos[k].seq;
            return s.nodes[node].next_seq++;
        };
        for (uint32_t node : from.nodes)
            seq_of.emplace_back(node, place(node, std::binary_search(to.nodes.begin(), to.nodes.end(), node)));
        to.pos.grow(n_before + from.pos.size());
        for (Pos p : from.pos) {
            auto it = std::lower_bound(seq_of.begin(), seq_of.end(), std::make_pair(p.node, 0u));
            if (it == seq_of.end() || it->first != p.node) it = seq_of.insert(it, {p.node, place(p.node, true)});
            p.seq = it->second;
            to.pos.push_back(p);
        }
        from.pos.release();
    }
    if (from.nodes.size() <= 4) {
        for (uint32_t id : from.nodes) kivo::labels::insert_sorted(to.nodes, id);
    } else {
        m.union_buffer.clear();
        std::set_union(to.nodes.begin(), to.nodes.end(), from.nodes.begin(), from.nodes.end(),
                       std::back_inserter(m.union_buffer));
        to.nodes.assign(m.union_buffer.begin(), m.union_buffer.end());
    }
    from.nodes.release();
}

void fast_node_relations(FastMerge &m, Label base, Label remove) {
    Store &s = m.s;
    // Every occurrence is checked before the first rewrite, and reads as on the containers: a
    // record's lists are the caller's too, and may have been changed behind the state.
    std::vector<Slot> &slots = m.slots;
    slots.clear();
    nb::object remove_obj;
    bool all_lists = true;
    for (const Pos &p : s.labels[remove].pos) {
        nb::handle record = s.nodes[p.node].record;  // an exact list, held by the storage
        if (p.d >= PyList_GET_SIZE(record.ptr())) kivo::raise(PyExc_IndexError, "list index out of range");
        nb::object dim = nb::borrow(PyList_GET_ITEM(record.ptr(), p.d));
        nb::object held = kivo::seq_item(dim, p.i);
        Label value;
        bool same;
        if (plain_label(held.ptr(), value)) {
            same = value == remove;
        } else {
            if (!remove_obj.is_valid()) remove_obj = label_obj(remove);
            same = equal(held, remove_obj);
        }
        if (!same) engine_error("Label positions disagree with the node's labels");
        if (!assignable(dim))
            kivo::raise(PyExc_TypeError, "labels of a dimension must be a list, not %.200s", Py_TYPE(dim.ptr())->tp_name);
        all_lists = all_lists && PyList_CheckExact(dim.ptr());
        slots.push_back({std::move(dim), p.i});
    }
    if (!s.fast) kivo::raise(PyExc_RuntimeError, "the parser state was read while it merged labels");
    nb::handle base_obj = m.obj(base);
    if (all_lists) {
        // The replaced items are freed after the loop: a stand-in's finaliser may change lists.
        std::vector<nb::object> &replaced = m.replaced;
        replaced.clear();
        replaced.reserve(slots.size());  // no throw between taking an item and storing the base
        for (const Slot &slot : slots) {
            replaced.push_back(nb::steal(PyList_GET_ITEM(slot.dim.ptr(), slot.i)));
            PyList_SET_ITEM(slot.dim.ptr(), slot.i, nb::borrow(base_obj).release().ptr());
        }
        replaced.clear();
    } else {
        for (const Slot &slot : slots) kivo::seq_set_item(slot.dim, slot.i, base_obj);
    }
    move_positions(m, base, remove);
}

void fast_links(FastMerge &m, Label base, Label remove) {
    Store &s = m.s;
    auto &links = s.links;
    auto children = [&](Label l) -> std::set<Label> & { return links[l].children; };
    auto parents = [&](Label l) -> std::set<Label> & { return links[l].parents; };
    bool base_source = s.is_source(base), base_dependent = s.is_dependent(base);
    bool remove_source = s.is_source(remove), remove_dependent = s.is_dependent(remove);
    if (base_source && remove_source) {
        std::set<Label> moved = s.children(remove);
        children(base).insert(moved.begin(), moved.end());
        for (Label child : moved) {
            parents(child).erase(remove);
            parents(child).insert(base);
        }
    } else if (base_source && remove_dependent) {
        std::vector<Label> above(s.parents(remove).begin(), s.parents(remove).end());
        for (Label parent : above) fast_unite(m, base, parent);
        children(base).erase(remove);
    } else if (base_dependent && remove_dependent) {
        std::vector<Label> base_only, remove_only;
        const std::set<Label> &bp = s.parents(base), &rp = s.parents(remove);
        std::set_difference(bp.begin(), bp.end(), rp.begin(), rp.end(), std::back_inserter(base_only));
        std::set_difference(rp.begin(), rp.end(), bp.begin(), bp.end(), std::back_inserter(remove_only));
        if (!base_only.empty() && !remove_only.empty()) {
            std::vector<Label> non_common;
            std::set_union(base_only.begin(), base_only.end(), remove_only.begin(), remove_only.end(),
                           std::back_inserter(non_common));
            for (size_t k = 1; k < non_common.size(); ++k) fast_unite(m, non_common[0], non_common[k]);
        } else if (!remove_only.empty()) {
            parents(base).insert(remove_only.begin(), remove_only.end());
        }
    }
    std::set<Label> left_parents = s.parents(remove);
    for (Label parent : left_parents) {
        children(parent).erase(remove);
        if (parent == base) continue;
        children(parent).insert(base);
        parents(base).insert(parent);
    }
    std::set<Label> left_children = s.children(remove);
    for (Label child : left_children) {
        parents(child).erase(remove);
        if (child == base) continue;
        parents(child).insert(base);
        children(base).insert(child);
    }
    links.erase(remove);
}

void fast_unite(FastMerge &m, Label base, Label remove) {
    if (base == remove) return;
    fast_node_relations(m, base, remove);
    LabelRec &to = m.s.labels[base], &from = m.s.labels[remove];
    if (to.prunable) to.prunable = from.prunable;
    from.live = false;
    if (m.tell) m.told.emplace_back(remove, base);
    bool linked = !m.s.links.empty();
    if (linked) fast_links(m, base, remove);
    // Without links a unite touches only its own group, whose labels no later group holds.
    if (m.renames && linked) (*m.renames)[remove] = base;
}

// ---- operations on either ---------------------------------------------------------------------

nb::object int_pruners_dict(nb::handle self) {
    PyObject *dict = instance_dict(self);
    PyObject *pruners = dict ? PyDict_GetItemWithError(dict, s_int_pruners.ptr()) : nullptr;
    if (!pruners && PyErr_Occurred()) kivo::raise_current();
    return pruners && PyDict_Check(pruners) ? nb::borrow(pruners) : nb::object();
}

uint64_t dict_tag(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }

// Whether the state's screen still describes `pruners` (see CountScreen). Reads each pruner's
// count dict again: a pruner may have been given a new one.
bool screen_current(const kivo::labels::CountScreen &sc, nb::handle pruners) {
    if (!sc.valid || sc.pruners != pruners.ptr() || sc.tag != dict_tag(pruners.ptr())) return false;
    for (const auto &e : sc.entries) {
        nb::object counts = skippable_counts(e.pruner);
        if (counts.ptr() != e.counts || dict_tag(e.counts) != e.tag) return false;
    }
    return true;
}

// Adds the keys of a pruner's counts to `sc`; false when the counts are not skippable or hold a
// key that is not a plain int.
bool screen_pruner(kivo::labels::CountScreen &sc, nb::handle pruner) {
    nb::object counts = skippable_counts(pruner);
    if (!counts.is_valid()) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(counts.ptr(), &pos, &key, &value)) {
        Label l;
        if (!plain_label(key, l)) return false;
        sc.counted.insert(l);
    }
    sc.entries.push_back({nb::borrow(pruner).release().ptr(), nb::borrow(counts).release().ptr(), dict_tag(counts.ptr())});
    return true;
}

// Builds the screen when every pruner is a channel-count one with plain-int keys; else leaves it
// invalid. Pruners are added one per depthwise convolution as a parse goes: when the screen's
// pruners, unchanged, lead the dict, only those after them are read.
void build_screen(kivo::labels::CountScreen &sc, nb::handle pruners) {
    PyObject *values_obj = PyDict_Values(pruners.ptr());
    if (!values_obj) kivo::raise_current();
    nb::list values = nb::steal<nb::list>(values_obj);
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    size_t kept = 0;
    if (sc.valid && sc.pruners == pruners.ptr() && sc.entries.size() <= (size_t)n) {
        for (const auto &e : sc.entries) {
            PyObject *pruner = PyList_GET_ITEM(values.ptr(), (Py_ssize_t)kept);
            if (pruner != e.pruner || skippable_counts(pruner).ptr() != e.counts || dict_tag(e.counts) != e.tag) break;
            ++kept;
        }
    }
    kivo::labels::CountScreen fresh;
    if (kept == sc.entries.size() && kept > 0) {
        std::swap(fresh.entries, sc.entries);
        std::swap(fresh.counted, sc.counted);
    }
    sc.clear();
    for (Py_ssize_t k = (Py_ssize_t)fresh.entries.size(); k < n; ++k)
        if (!screen_pruner(fresh, PyList_GET_ITEM(values.ptr(), k))) {
            fresh.clear();
            return;
        }
    fresh.pruners = nb::borrow(pruners).release().ptr();
    fresh.tag = dict_tag(pruners.ptr());
    fresh.valid = true;
    std::swap(sc.entries, fresh.entries);
    std::swap(sc.counted, fresh.counted);
    std::swap(sc.pruners, fresh.pruners);
    sc.tag = fresh.tag;
    sc.valid = true;
}

// What ChannelCountIntPruner.replace_label does, on the count dict itself: the old entry stays,
// the new label gains its count. False (nothing done) for counts that are not plain ints.
bool replace_count(PyObject *counts, nb::handle remove, nb::handle base) {
    PyObject *old = PyDict_GetItemWithError(counts, remove.ptr());
    if (!old) {
        if (PyErr_Occurred()) kivo::raise_current();
        return true;  // counted 0: nothing to move
    }
    if (!PyLong_CheckExact(old)) return false;
    PyObject *held = PyDict_GetItemWithError(counts, base.ptr());
    if (!held && PyErr_Occurred()) kivo::raise_current();
    if (held && !PyLong_CheckExact(held)) return false;
    if (_PyLong_Sign(old) <= 0) return true;
    nb::object sum = held ? nb::steal(PyNumber_Add(old, held)) : nb::borrow(old);
    if (!sum.is_valid()) kivo::raise_current();
    set_item(counts, base, sum);
    return true;
}

// Tells the pruners of one unite, through the state's screen when it holds.
void fast_tell(Store &s, nb::handle pruners, Fields::PrunerScreen *screen, Label base, Label remove) {
    kivo::labels::CountScreen &sc = s.screen;
    if (sc.valid && !sc.counted.count(remove)) return;
    nb::object base_obj = label_obj(base), remove_obj = label_obj(remove);
    if (sc.valid) {
        bool done = true;
        for (auto &e : sc.entries) {
            if (!replace_count(e.counts, remove_obj, base_obj)) {
                done = false;
                break;
            }
            e.tag = dict_tag(e.counts);
        }
        if (done) {
            sc.counted.insert(base);
            return;
        }
        sc.clear();  // an entry the screen cannot take: the rest goes the general way
    }
    tell_pruners(pruners, screen, base_obj, remove_obj);
}

// Merges groups of labels (plain ints) one after the other, as `fuse` does for each, on the
// storage while the state keeps it; the pruners hear of a group's unites before the next group
// runs. A pruner that read the state's fields meanwhile moves the rest onto the containers.
// Returns the bases, in group order.
std::vector<Label> fuse_groups(nb::handle self, std::vector<std::vector<Label>> &groups,
                               std::unordered_map<Label, Label> *renames, Fields::PrunerScreen *screen) {
    std::vector<Label> bases;
    bases.reserve(groups.size());
    Fast fast(self);
    nb::object pruners = fast.on() ? int_pruners_dict(self) : nb::object();
    std::optional<Fields> f;
    auto containers = [&]() -> Fields & {
        if (!f) {
            settle(self);
            f.emplace(self);
            f->renames = renames;
            f->screen = screen;
        }
        return *f;
    };
    std::optional<FastMerge> m;
    if (fast.on() && pruners.is_valid()) {
        m.emplace(FastMerge{fast.store(), renames});
        if (PyDict_GET_SIZE(pruners.ptr()) && !screen_current(m->s.screen, pruners)) build_screen(m->s.screen, pruners);
    }
    for (auto &labels : groups) {
        // A label united away by an earlier group of this call is merged through its survivor.
        if (renames)
            for (Label &l : labels) l = live_label(*renames, l);
        if (!m || !fast.on()) {
            bases.push_back(fuse(containers(), std::move(labels)));
            continue;
        }
        Store &s = m->s;
        if (labels.empty()) engine_error("Attempting to merge an empty set of labels");
        std::sort(labels.begin(), labels.end());
        labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
        for (Label l : labels)
            if (!s.is_live(l)) key_error(label_obj(l).ptr());
        // Sources first, then dependent labels, then standalone ones, each ascending; without
        // links every label is standalone.
        if (!s.links.empty()) {
            auto rank = [&](Label l) { return s.is_dependent(l) ? 1 : s.is_source(l) ? 0 : 2; };
            std::stable_sort(labels.begin(), labels.end(), [&](Label a, Label b) { return rank(a) < rank(b); });
        }
        Label base = labels[0];
        for (size_t k = 1; k < labels.size(); ++k) {
            if (!fast.on()) {  // a pruner read the state's fields: go on with its containers
                unite(containers(), label_obj(base), label_obj(labels[k]));
                continue;
            }
            m->tell = PyDict_GET_SIZE(pruners.ptr()) > 0;
            m->told.clear();
            fast_unite(*m, base, labels[k]);
            for (auto [removed, kept] : m->told) fast_tell(s, pruners, screen, kept, removed);
        }
        bases.push_back(base);
    }
    return bases;
}

// The list slot of position `p`, when it is in a list the storage can write directly and holds
// `l` as a plain int; else null.
PyObject **record_slot(const Store &s, const Pos &p, Label l) {
    PyObject *record = s.nodes[p.node].record;
    if (p.d >= PyList_GET_SIZE(record)) return nullptr;
    PyObject *dim = PyList_GET_ITEM(record, p.d);
    if (!PyList_CheckExact(dim) || p.i >= PyList_GET_SIZE(dim)) return nullptr;
    PyObject **slot = &reinterpret_cast<PyListObject *>(dim)->ob_item[p.i];
    Label held;
    return plain_label(*slot, held) && held == l ? slot : nullptr;
}

// The slot of the first position of `l`, as record_slot finds it; null when `l` is in no record.
PyObject **label_slot(const Store &s, Label l) {
    const LabelRec &rec = s.labels[l];
    return rec.pos.empty() ? nullptr : record_slot(s, rec.pos[0], l);
}

// Whether `l` takes part in no parent-child link.
bool unlinked(const Store &s, Label l) {
    if (s.links.empty()) return true;
    auto it = s.links.find(l);
    return it == s.links.end() || (it->second.children.empty() && it->second.parents.empty());
}

// The common merge, a batch norm's per-channel tensors into the channels they scale: no label in
// two places of the matrix, none linked. Column c is then its own group, merged into its lowest
// label as `fuse_groups` would merge it, without the per-label search. Rows are made of runs of
// consecutive labels (a concatenation's channels are a few), so the labels are told apart by
// their runs. Everything is checked before the first change, and nothing in between runs Python;
// false (nothing changed) for any other matrix, left to the general way.
bool merge_runs(nb::handle self, const kivo::merge::Matrix &matrix, nb::object &out) {
    size_t n_rows = matrix.size(), n_cols = n_rows ? matrix[0].size() : 0;
    if (n_rows < 2 || n_cols == 0) return false;
    Fast fast(self);
    if (!fast.on()) return false;
    Store &s = fast.store();
    nb::object pruners = int_pruners_dict(self);
    if (!pruners.is_valid()) return false;
    std::vector<std::pair<Label, Label>> runs;  // [first, last] of each run of a row
    for (const auto &row : matrix)
        for (size_t c = 0; c < n_cols; ++c) {
            Label l = row[c];
            if (!s.is_live(l) || !unlinked(s, l)) return false;
            if (c && l == runs.back().second + 1) runs.back().second = l;
            else runs.emplace_back(l, l);
        }
    std::sort(runs.begin(), runs.end());
    for (size_t k = 1; k < runs.size(); ++k)
        if (runs[k].first <= runs[k - 1].second) return false;
    // Column c's labels ascending, at c * n_rows: the base, then the labels merged into it in turn.
    std::vector<Label> cols(n_rows * n_cols);
    for (size_t c = 0; c < n_cols; ++c) {
        Label *col = &cols[c * n_rows];
        for (size_t r = 0; r < n_rows; ++r) col[r] = matrix[r][c];
        std::sort(col, col + n_rows);
    }
    // Pruners hear of no merge here: each counts none of the labels removed.
    if (PyDict_GET_SIZE(pruners.ptr())) {
        if (!screen_current(s.screen, pruners)) build_screen(s.screen, pruners);
        if (!s.screen.valid) return false;
        for (size_t c = 0; c < n_cols; ++c)
            for (size_t r = 1; r < n_rows; ++r)
                if (s.screen.counted.count(cols[c * n_rows + r])) return false;
    }
    // A base keeps the int its first position holds, so no new one is made for it; a base in
    // no record gets a new one.
    nb::list bases = label_list((Py_ssize_t)n_cols, 0);
    for (size_t c = 0; c < n_cols; ++c) {
        PyObject **held = label_slot(s, cols[c * n_rows]);
        PyObject *obj = held ? Py_NewRef(*held) : label_obj(cols[c * n_rows]).release().ptr();
        PyList_SET_ITEM(bases.ptr(), (Py_ssize_t)c, obj);
    }
    // Allocating may have run a collector's finaliser that read the state's fields or changed
    // lists; from here on nothing runs Python, so the slots found below stay where they are.
    if (!fast.on()) return false;
    // Every position of a label to remove must hold it, in lists the storage can write directly.
    // The slots are kept in the order the writes below take them: one walk through the records.
    std::vector<PyObject **> slots;
    slots.reserve(cols.size());
    for (size_t c = 0; c < n_cols; ++c)
        for (size_t r = 1; r < n_rows; ++r) {
            Label l = cols[c * n_rows + r];
            for (const Pos &p : s.labels[l].pos) {
                PyObject **slot = record_slot(s, p, l);
                if (!slot) return false;
                slots.push_back(slot);
            }
        }
    FastMerge m{s};
    bool linked = !s.links.empty();
    PyObject ***next_slot = slots.data();
    for (size_t c = 0; c < n_cols; ++c) {
        const Label *col = &cols[c * n_rows];
        Label base = col[0];
        PyObject *base_obj = PyList_GET_ITEM(bases.ptr(), (Py_ssize_t)c);
        LabelRec &to = s.labels[base];
        size_t n_pos = to.pos.size(), n_nodes = to.nodes.size();
        for (size_t k = 1; k < n_rows; ++k) {
            n_pos += s.labels[col[k]].pos.size();
            n_nodes += s.labels[col[k]].nodes.size();
        }
        to.pos.grow(n_pos);
        to.nodes.grow(n_nodes);
        for (size_t k = 1; k < n_rows; ++k) {
            Label remove = col[k];
            LabelRec &from = s.labels[remove];
            for (size_t n = from.pos.size(); n; --n, ++next_slot) {
                PyObject *old = **next_slot;
                Py_INCREF(base_obj);
                **next_slot = base_obj;
                Py_DECREF(old);  // a plain int: freeing it runs no code
            }
            if (from.pos.size() == 1 && from.nodes.size() == 1 &&
                !std::binary_search(to.nodes.begin(), to.nodes.end(), from.nodes[0])) {
                // A fresh per-channel tensor's label: one position, in a node the base is not in,
                // whose map the base enters last.
                Pos p = from.pos[0];
                p.seq = s.nodes[p.node].next_seq++;
                to.pos.push_back(p);
                kivo::labels::insert_sorted(to.nodes, p.node);
                from.pos.release();
                from.nodes.release();
            } else {
                move_positions(m, base, remove);
            }
            if (to.prunable) to.prunable = from.prunable;
            from.live = false;
            if (linked) s.links.erase(remove);
        }
    }
    out = std::move(bases);
    return true;
}

bool fast_mark_any(nb::handle self, nb::handle labels) {
    Fast fast(self);
    if (!fast.on() || debug_enabled() || !fast.on()) return false;
    return fast_mark(fast.store(), labels);
}

void mark_any(nb::handle self, nb::handle labels) {
    if (fast_mark_any(self, labels)) return;
    settle(self);
    mark_labels(Fields(self), labels);
}

nb::list allocate_any(nb::handle self, Py_ssize_t n, bool prunable) {
    {
        Fast fast(self);
        if (fast.on() && counter_in_step(self, fast.store())) {
            FastAllocation allocation(self, fast.store());
            nb::list out = allocation.take(n, prunable);
            allocation.keep();
            return out;
        }
    }
    settle(self);
    return allocate(self, Fields(self), n, prunable);
}

void add_record_any(nb::handle self, nb::handle node, nb::handle labels) {
    {
        Fast fast(self);
        if (fast.on() && fast_add_record(self, fast.store(), node, labels) == Done::Yes) return;
    }
    settle(self);
    add_record(Fields(self), node, labels);
}

// The record of `node` while the state keeps its storage, else an invalid object.
nb::object fast_record(nb::handle self, nb::handle node) {
    Fast fast(self);
    if (!fast.on() || !identity_hashed(node.ptr())) return {};
    return fast_record_of(fast.store(), node);
}

nb::object record_any(nb::handle self, nb::handle node) {
    nb::object record = fast_record(self, node);
    if (record.is_valid()) return record;
    settle(self);
    return record_of(Fields(self), node);
}

// Marks every dimension of a record; marking twice is harmless, so a record the storage cannot
// judge is marked again on the containers from its start.
void mark_record_any(nb::handle self, nb::handle node) {
    {
        Fast fast(self);
        if (fast.on() && identity_hashed(node.ptr()) && !debug_enabled() && fast.on()) {
            nb::object record = fast_record_of(fast.store(), node);
            bool all = PyList_CheckExact(record.ptr());
            for (Py_ssize_t d = 0; all && d < PyList_GET_SIZE(record.ptr()); ++d)
                all = fast_mark(fast.store(), nb::borrow(PyList_GET_ITEM(record.ptr(), d)));
            if (all) return;
        }
    }
    settle(self);
    mark_record(Fields(self), node);
}

// ---- methods ----------------------------------------------------------------------------------

void capsule_free(PyObject *capsule) {
    delete static_cast<Store *>(PyCapsule_GetPointer(capsule, kStoreCapsule));
}

nb::object state_init(nb::handle self) {
    // A state initialised again drops whatever it held, storage or containers.
    nb::object hold;
    if (Store *old = store_of(self, hold)) {
        old->fast = false;
        if (!old->busy) old->release();
    }
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) kivo::raise_current();
    nb::object owned = nb::steal(dict);
    auto store = std::make_unique<Store>();
    store->owner = self.ptr();
    nb::object capsule = nb::steal(PyCapsule_New(store.get(), kStoreCapsule, capsule_free));
    if (!capsule.is_valid()) kivo::raise_current();
    store.release();
    nb::setattr(self, "next_ch_label", nb::int_(0));
    for (nb::handle name : s_fields)
        if (PyDict_DelItem(dict, name.ptr())) PyErr_Clear();
    nb::setattr(self, "int_pruners", nb::dict());
    set_item(owned, s_store_key, capsule);
    return nb::none();
}

nb::object get_labels(nb::handle self, nb::handle node) { return record_any(self, node); }

nb::object all_labels(nb::handle self) {
    {
        Fast fast(self);
        if (fast.on()) {
            nb::list out;
            const Store &s = fast.store();
            for (size_t l = 0; l < s.labels.size(); ++l)
                if (s.labels[l].live) out.append(label_obj((Label)l));
            return out;
        }
    }
    nb::list out = nb::steal<nb::list>(PySequence_List(Fields(self).is_prunable.ptr()));
    if (!out.is_valid() || PyList_Sort(out.ptr())) kivo::raise_current();
    return out;
}

nb::object get_labels_by_dim(nb::handle self, nb::handle node, nb::handle dim) {
    PyObject *r = PyObject_GetItem(record_any(self, node).ptr(), dim.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

nb::object is_node_added(nb::handle self, nb::handle node) {
    {
        Fast fast(self);
        if (fast.on() && identity_hashed(node.ptr())) return nb::bool_(fast.store().find_node(node.ptr()) >= 0);
    }
    int r = PyDict_Contains(Fields(self).labels_by_nodes.ptr(), node.ptr());
    if (r < 0) kivo::raise_current();
    return nb::bool_(r);
}

enum class Kind { Standalone, Source, Dependent };

nb::object label_kind(nb::handle self, nb::handle label, Kind kind) {
    {
        Fast fast(self);
        Label l;
        if (fast.on() && plain_label(label.ptr(), l)) {
            const Store &s = fast.store();
            if (!s.is_live(l)) key_error(label.ptr());
            bool dependent = s.is_dependent(l), has_children = !s.children(l).empty();
            switch (kind) {
                case Kind::Standalone: return nb::bool_(!dependent && !has_children);
                case Kind::Source: return nb::bool_(!dependent && has_children);
                case Kind::Dependent: return nb::bool_(dependent);
            }
        }
    }
    settle(self);
    Fields f(self);
    switch (kind) {
        case Kind::Standalone: return nb::bool_(f.is_standalone(label.ptr()));
        case Kind::Source: return nb::bool_(f.is_source(label.ptr()));
        default: return nb::bool_(f.is_dependent(label.ptr()));
    }
}

nb::object is_standalone_label(nb::handle self, nb::handle label) { return label_kind(self, label, Kind::Standalone); }
nb::object is_source_label(nb::handle self, nb::handle label) { return label_kind(self, label, Kind::Source); }
nb::object is_dependent_label(nb::handle self, nb::handle label) { return label_kind(self, label, Kind::Dependent); }

nb::object add_label_method(nb::handle self, nb::handle label, nb::handle is_prunable) {
    settle(self);  // may overwrite any entry: only the containers take that
    add_label(Fields(self), label.ptr(), kivo::truthy(is_prunable));
    return nb::none();
}

nb::object generate_new_labels(nb::handle self, nb::handle n_labels, nb::handle is_prunable) {
    Py_ssize_t n = to_ssize(n_labels);
    return allocate_any(self, n, kivo::truthy(is_prunable));
}

nb::object generate_new_parent_labels_dict(nb::handle self, nb::handle label_groups, nb::handle is_prunable) {
    Fields f(self);
    bool prunable = kivo::truthy(is_prunable);
    // Every group is read once and its labels checked before anything is allocated or linked,
    // so a group naming a label that is gone leaves no half-linked parents.
    std::vector<nb::list> groups;
    for (nb::handle group : as_list(label_groups)) {
        groups.push_back(as_list(group));
        for (nb::handle label : groups.back()) {
            check_live(f, label);
            check_set(item(f.parents, label), "parent_labels", label);
        }
    }
    nb::list new_parents = allocate(self, f, (Py_ssize_t)groups.size(), prunable);
    for (size_t k = 0; k < groups.size(); ++k) {
        nb::handle parent = new_parents[k];  // a list made above, of one label per group
        const nb::list &group = groups[k];
        bool has_source = false;
        for (nb::handle label : group)
            if (f.is_source(label)) {
                has_source = true;
                break;
            }
        if (has_source) {
            // A source cannot become a child: the hierarchy has two levels only.
            set_item(f.is_prunable, parent, Py_False);
            mark_labels(f, group);
            continue;
        }
        nb::object children = item(f.children, parent);
        for (nb::handle label : group) {
            set_add(children, label);
            set_add(item(f.parents, label), parent);
        }
    }
    return new_parents;
}

nb::object generate_new_parent_labels(nb::handle self, nb::handle label_groups, nb::handle is_prunable) {
    {
        Fast fast(self);
        if (fast.on() && !debug_enabled()) {
            bool prunable = kivo::truthy(is_prunable);
            std::vector<std::vector<Label>> groups;
            bool plain = true;
            for (nb::handle group : as_list(label_groups)) {
                nb::list labels = as_list(group);
                groups.emplace_back();
                for (nb::handle label : labels) {
                    Label l;
                    if (!plain_label(label.ptr(), l)) {
                        plain = false;
                        break;
                    }
                    groups.back().push_back(l);
                }
                if (!plain) break;
            }
            if (plain && fast.on() && counter_in_step(self, fast.store())) {
                Store &s = fast.store();
                for (const auto &group : groups)
                    for (Label l : group)
                        if (!s.is_live(l)) key_error(label_obj(l).ptr());
                FastAllocation allocation(self, s);
                nb::list new_parents = allocation.take((Py_ssize_t)groups.size(), prunable);
                Label first = s.next() - (Label)groups.size();
                for (size_t k = 0; k < groups.size(); ++k) {
                    Label parent = first + (Label)k;
                    const auto &group = groups[k];
                    if (std::any_of(group.begin(), group.end(), [&](Label l) { return s.is_source(l); })) {
                        // A source cannot become a child: the hierarchy has two levels only.
                        s.labels[parent].prunable = false;
                        for (Label l : group) s.labels[l].prunable = false;
                        continue;
                    }
                    for (Label l : group) {
                        s.links[parent].children.insert(l);
                        s.links[l].parents.insert(parent);
                    }
                }
                allocation.keep();
                return new_parents;
            }
        }
    }
    settle(self);
    return generate_new_parent_labels_dict(self, label_groups, is_prunable);
}

nb::object generate_new_labels_for_node_dim(nb::handle self, nb::handle node, nb::handle dim, nb::handle is_prunable) {
    nb::object shape = node.attr("result_shape");
    if (shape.is_none()) engine_error("Node has no result shape");
    PyObject *size = PyObject_GetItem(shape.ptr(), dim.ptr());
    if (!size) kivo::raise_current();
    nb::object owned = nb::steal(size);
    Py_ssize_t n = to_ssize(owned);
    return allocate_any(self, n, kivo::truthy(is_prunable));
}

// Labels for every dimension of `node` in range; the storage's share of labels_for_all_dims.
nb::object fast_labels_for_all_dims(nb::handle self, Fast &fast, nb::handle node, bool prunable, Py_ssize_t lo,
                                    Py_ssize_t hi, nb::handle record_node = nb::handle()) {
    nb::list out;
    nb::object shape = node.attr("result_shape");
    std::vector<Py_ssize_t> sizes;
    if (!shape.is_none())
        for (nb::handle size_obj : shape) sizes.push_back(to_ssize(size_obj));
    if (!fast.on() || !counter_in_step(self, fast.store())) return {};
    Store &s = fast.store();
    FastAllocation allocation(self, s);
    std::vector<Occ> occurrences;  // the fresh labels, each once: the record needs no reading back
    for (size_t d = 0; d < sizes.size(); ++d) {
        Py_ssize_t size = sizes[d];
        if (lo <= size && size <= hi) {
            if (record_node.is_valid() && size > INT32_MAX) return {};  // beyond what a record position holds
            Label from = s.next();
            out.append(allocation.take(size, prunable));
            if (record_node.is_valid())
                for (Py_ssize_t i = 0; i < size; ++i) occurrences.push_back({from + i, (int32_t)d, (int32_t)i});
        } else {
            out.append(nb::none());
        }
    }
    if (record_node.is_valid()) {
        if (!identity_hashed(record_node.ptr())) return {};  // not reached: the caller checked
        if (s.find_node(record_node.ptr()) >= 0) engine_error("Attempting to add node which was already added");
        store_record(s, record_node, out, occurrences);
    }
    allocation.keep();
    return out;
}

nb::object generate_new_labels_for_all_dims(nb::handle self, nb::handle node, nb::handle is_prunable,
                                            nb::handle min_prunable_labels, nb::handle max_prunable_labels) {
    bool prunable = kivo::truthy(is_prunable);
    Py_ssize_t lo = to_ssize(min_prunable_labels), hi = to_ssize(max_prunable_labels);
    {
        Fast fast(self);
        if (fast.on()) {
            nb::object out = fast_labels_for_all_dims(self, fast, node, prunable, lo, hi);
            if (out.is_valid()) return out;
        }
    }
    settle(self);
    Fields f(self);
    Allocation allocation(self, f);
    nb::object out = labels_for_all_dims(allocation, node, prunable, lo, hi);
    allocation.keep();
    return out;
}

nb::object mark_labels_as_non_prunable(nb::handle self, nb::handle labels) {
    mark_any(self, labels);
    return nb::none();
}

nb::object mark_node_dim_as_non_prunable(nb::handle self, nb::handle node, nb::handle dim) {
    mark_labels_as_non_prunable(self, get_labels_by_dim(self, node, dim));
    return nb::none();
}

nb::object mark_node_as_non_prunable(nb::handle self, nb::handle node) {
    if (debug_enabled())
        debug(nb::str("Output labels for node ") + node_text(node) + nb::str(" were marked as non-prunable."));
    mark_record_any(self, node);
    return nb::none();
}

nb::object mark_node_inputs_as_non_prunable(nb::handle self, nb::handle node) {
    if (debug_enabled())
        debug(nb::str("Input labels for node ") + node_text(node) + nb::str(" were marked as non-prunable."));
    bool fast_state = on_storage(self);
    if (!fast_state) {
        Fields f(self);
        for (nb::handle input : node.attr("collect_all_input_nodes")()) mark_record(f, input);
        return nb::none();
    }
    for (nb::handle input : node.attr("collect_all_input_nodes")()) mark_record_any(self, input);
    return nb::none();
}

nb::object tagfuse(nb::handle self, nb::handle labels) {
    Py_ssize_t n = size_of(labels.ptr());
    if (n == 0) engine_error("Attempting to merge an empty set of labels");
    std::vector<Label> values;  // not reserved from len(): a lying __len__ must not size memory
    for (nb::handle label : labels) values.push_back(kivo::merge::to_label(label.ptr()));
    Fields::PrunerScreen screen;
    std::vector<std::vector<Label>> groups{std::move(values)};
    return label_obj(fuse_groups(self, groups, nullptr, &screen)[0]);
}

nb::object merge_label_groups(nb::handle self, nb::handle label_groups) {
    bool fast_state = on_storage(self);
    std::optional<Fields> f;
    if (!fast_state) f.emplace(self);
    bool has_none = false;
    nb::list groups;
    for (nb::handle group : label_groups) {
        if (group.is_none())
            has_none = true;
        else
            groups.append(group);
    }
    if (groups.size() == 0) return nb::none();
    if (has_none) {
        if (f)
            mark_labels(*f, groups[0]);
        else
            mark_any(self, groups[0]);
    }
    if (groups.size() == 1) return groups[0];
    nb::list lengths;
    std::unordered_set<Py_ssize_t> distinct;
    for (nb::handle group : groups) {
        Py_ssize_t n = size_of(group.ptr());
        lengths.append(n);
        distinct.insert(n);
    }
    if (distinct.size() > 1)
        kivo::raise(EngineError.ptr(), "Attempting to merge label groups of different sizes: %S",
                    nb::tuple(lengths).ptr());
    kivo::merge::Matrix matrix = kivo::merge::read_matrix(groups);
    nb::object merged;
    if (!f && merge_runs(self, matrix, merged)) return merged;
    kivo::merge::Groups found = kivo::merge::find_groups(matrix);
    std::unordered_map<Label, Label> renames;
    Fields::PrunerScreen screen;
    if (f) {
        f->renames = &renames;
        f->screen = &screen;
    }
    std::vector<Label> bases;
    if (f) {
        bases.reserve(found.labels.size());
        for (const auto &group : found.labels) {
            // A label united away by an earlier group of this call is merged through its survivor.
            std::vector<Label> live;
            live.reserve(group.size());
            for (Label label : group) live.push_back(live_label(renames, label));
            bases.push_back(fuse(*f, std::move(live)));
        }
    } else {
        bases = fuse_groups(self, found.labels, &renames, &screen);
    }
    PyObject *out = PyList_New((Py_ssize_t)matrix[0].size());
    if (!out) kivo::raise_current();
    nb::object owned = nb::steal(out);
    for (size_t c = 0; c < matrix[0].size(); ++c)
        PyList_SET_ITEM(out, c, label_obj(live_label(renames, bases[found.group_of_col[c]])).release().ptr());
    return owned;
}

nb::object add_node_output_info(nb::handle self, nb::handle node, nb::handle labels) {
    add_record_any(self, node, labels);
    return nb::none();
}

nb::object node_keep_labels(nb::handle self, nb::handle node, nb::handle src_node) {
    add_record_any(self, node, record_any(self, src_node));
    return nb::none();
}

nb::object init_leaf_node(nb::handle self, nb::handle node, nb::handle max_prunable_labels) {
    if (kivo::is_instance(node, KivoOpNode)) engine_error("Attempting to initialize op node as leaf node");
    {
        Fast fast(self);
        if (fast.on() && identity_hashed(node.ptr())) {
            if (fast.store().find_node(node.ptr()) >= 0) return nb::none();
            bool prunable = kivo::is_instance(node, KivoParameterNode);
            Py_ssize_t bound = to_ssize(max_prunable_labels);
            if (fast.on() && fast_labels_for_all_dims(self, fast, node, prunable, 2, bound, node).is_valid())
                return nb::none();
        }
    }
    settle(self);
    Fields f(self);
    int added = PyDict_Contains(f.labels_by_nodes.ptr(), node.ptr());
    if (added < 0) kivo::raise_current();
    if (added) return nb::none();
    bool prunable = kivo::is_instance(node, KivoParameterNode);
    Py_ssize_t bound = to_ssize(max_prunable_labels);
    Allocation allocation(self, f);
    add_record(f, node, labels_for_all_dims(allocation, node, prunable, 2, bound));
    allocation.keep();
    return nb::none();
}

nb::object index_at(nb::handle labels, Py_ssize_t at) {
    nb::object label = kivo::seq_item(labels, at);
    nb::object index = nb::steal(PyNumber_Index(label.ptr()));
    if (!index.is_valid()) kivo::raise_current();
    return index;
}

nb::object add_virtual_node(nb::handle self, nb::handle labels) {
    nb::object first = index_at(labels, 0), last = index_at(labels, -1);
    nb::str name = nb::str("virtual_node_{}_{}").format(first, last);
    nb::list dims;
    dims.append(nb::int_(size_of(labels.ptr())));
    nb::object node = KivoOpNode("unique_name"_a = name, "result_shape"_a = Size(dims), "operation"_a = identity,
                                 "args"_a = nb::tuple(), "kwargs"_a = nb::dict());
    nb::list record;
    record.append(labels);
    add_record_any(self, node, record);
    return nb::none();
}

// ---- what the parser asks of a state on the storage ---------------------------------------------

// Takes an input's labels away for good (an input without channels): its record becomes
// `n_dims` Nones and it leaves the node sets of its labels. False when the state is on its
// containers, or the record no longer matches the storage; then nothing changed.
nb::object blank_record(nb::handle self, nb::handle node, nb::handle n_dims_obj) {
    Py_ssize_t n_dims = to_ssize(n_dims_obj);
    Fast fast(self);
    if (!fast.on() || !identity_hashed(node.ptr())) return nb::bool_(false);
    Store &s = fast.store();
    long id = s.find_node(node.ptr());
    if (id < 0) return nb::bool_(false);
    std::vector<Occ> occurrences;
    if (!read_plain_record(s, nb::handle(s.nodes[id].record), occurrences)) return nb::bool_(false);
    std::unordered_set<Label> distinct;
    for (const Occ &o : occurrences) distinct.insert(o.label);
    size_t held = 0;
    for (Label l : distinct)
        for (const Pos &p : s.labels[l].pos) held += p.node == (uint32_t)id;
    if (held != occurrences.size()) return nb::bool_(false);
    nb::list blank;
    for (Py_ssize_t d = 0; d < n_dims; ++d) blank.append(nb::none());
    for (Label l : distinct) {
        LabelRec &rec = s.labels[l];
        rec.pos.erase(std::remove_if(rec.pos.begin(), rec.pos.end(), [&](const Pos &p) { return p.node == (uint32_t)id; }),
                      rec.pos.end());
        kivo::labels::erase_sorted(rec.nodes, (uint32_t)id);
    }
    nb::object old = nb::steal(s.nodes[id].record);  // freed last
    s.nodes[id].record = blank.release().ptr();
    return nb::bool_(true);
}

// The end of a parse on the storage: parents with a non-prunable child turn non-prunable, then
// (child labels by parent, prunable groups, unprunable groups, records by node), each group a
// (frozenset of nodes, labels) pair in order of its first label. None for a state on its
// containers.
nb::object parse_result(nb::handle self) {
    Fast fast(self);
    if (!fast.on()) return nb::none();
    Store &s = fast.store();
    std::vector<PyObject *> objs;
    nb::object keep = label_objects(s, objs);
    nb::dict by_parent;
    for (size_t l = 0; l < s.labels.size(); ++l) {
        if (!s.labels[l].live) continue;
        const std::set<Label> &children = s.children((Label)l);
        if (children.empty()) continue;
        nb::object set = new_set();
        bool all_prunable = true;
        for (Label c : children) {
            set_add(set, objs[c]);
            all_prunable = all_prunable && s.labels[c].prunable;
        }
        set_item(by_parent, objs[l], set);
        if (!all_prunable) s.labels[l].prunable = false;
    }
    nb::list groups[2];  // non-prunable, prunable
    std::map<std::vector<uint32_t>, size_t> index[2];
    std::vector<uint32_t> key;
    std::vector<nb::list> members[2];
    // Labels of one dimension come in a row with equal carriers: the group of the label before
    // is tried first.
    const LabelRec *previous = nullptr;
    int previous_k = -1;
    size_t previous_group = 0;
    auto same_nodes = [](const LabelRec &a, const LabelRec &b) {
        return a.nodes.size() == b.nodes.size() && std::equal(a.nodes.begin(), a.nodes.end(), b.nodes.begin());
    };
    for (size_t l = 0; l < s.labels.size(); ++l) {
        const LabelRec &rec = s.labels[l];
        if (!rec.live || s.is_dependent((Label)l)) continue;  // carried by its parent
        int k = rec.prunable ? 1 : 0;
        size_t group;
        if (previous && previous_k == k && same_nodes(*previous, rec)) {
            group = previous_group;
        } else {
            key.assign(rec.nodes.begin(), rec.nodes.end());
            auto [it, fresh] = index[k].try_emplace(key, members[k].size());  // no node made for a key seen before
            if (fresh) {
                nb::object nodes = nb::steal(PyFrozenSet_New(nullptr));
                if (!nodes.is_valid()) kivo::raise_current();
                for (uint32_t id : rec.nodes) set_add(nodes, s.nodes[id].node);
                members[k].emplace_back();
                groups[k].append(nb::make_tuple(nodes, members[k].back()));
            }
            group = it->second;
        }
        previous = &rec;
        previous_k = k;
        previous_group = group;
        if (PyList_Append(members[k][group].ptr(), objs[l])) kivo::raise_current();
    }
    nb::dict records;
    for (const NodeRec &n : s.nodes) set_item(records, n.node, n.record);
    return nb::make_tuple(by_parent, groups[1], groups[0], records);
}

nb::object label_store_in_use(nb::handle self) { return nb::bool_(on_storage(self)); }

// ---- module functions over a state ----------------------------------------------------------

template <void (*Step)(const Fields &, nb::handle, nb::handle)>
nb::object on_state(nb::handle state, nb::handle base_label, nb::handle label_to_remove) {
    Step(Fields(state), base_label, label_to_remove);
    return nb::none();
}

}  // namespace

NB_MODULE(weftledger, m) {
    nb::module_ tracing = nb::module_::import_("kivo.tensor_trace.tracing");
    KivoOpNode = kivo::keep(tracing.attr("KivoOpNode"));
    KivoParameterNode = kivo::keep(tracing.attr("KivoParameterNode"));
    EngineError = kivo::keep(nb::module_::import_("kivo.pruning.graph_parsing.exceptions").attr("PruningEngineRuntimeException"));
    labels_text = kivo::keep(nb::module_::import_("kivo.pruning.labels.utils").attr("pretty_str_labels"));
    Size = kivo::torch().attr("Size");
    ChannelCountIntPruner = kivo::keep(nb::module_::import_("kivo.pruning.numtrim").attr("ChannelCountIntPruner"));
    channel_count_replace_label = kivo::keep(nb::getattr(ChannelCountIntPruner, "__dict__")["replace_label"]);
    s_replace_label = nb::handle(PyUnicode_InternFromString("replace_label"));
    s_label_to_n_repeats = nb::handle(PyUnicode_InternFromString("_label_to_n_repeats"));
    Logger = kivo::keep(nb::module_::import_("logging").attr("getLogger")("kivo.pruning.graph_parsing.weftledger.weftledger"));
    m.attr("_LOGGER") = Logger;

    nb::object optional_int_list = kivo::typing().attr("Optional")[kivo::typing().attr("List")[nb::handle((PyObject *)&PyLong_Type)]];
    m.attr("DimensionLabels") = optional_int_list;
    m.attr("TensorLabels") = kivo::typing().attr("List")[optional_int_list];

    identity = kivo::def(m, "_identity", [](nb::handle x) { return nb::borrow(x); }, "(x)",
                         "Operation of virtual nodes: returns its argument.")
                   .release();

    s_store_key = nb::handle(PyUnicode_InternFromString("_label_store"));
    s_next_ch_label = nb::handle(PyUnicode_InternFromString("next_ch_label"));
    s_int_pruners = nb::handle(PyUnicode_InternFromString("int_pruners"));
    for (int k = 0; k < 6; ++k) s_fields[k] = nb::handle(PyUnicode_InternFromString(kFieldNames[k]));
    nb::object property = nb::module_::import_("builtins").attr("property");
    // Reading the instance dict sees the containers, so it settles the state as the fields do.
    nb::object dict_property = property(
        kivo::cpp_function([](nb::handle self) {
            settle(self);
            PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
            if (!dict) kivo::raise_current();
            return nb::steal(dict);
        }, "__dict__"),
        kivo::cpp_function([](nb::handle self, nb::handle value) {
            settle(self);
            if (PyObject_GenericSetDict(self.ptr(), value.ptr(), nullptr)) kivo::raise_current();
        }, "__dict__"));

    // The six label fields: reading or writing one settles the state onto its containers.
#define FIELD(k, type, doc)                                                                              \
    .typed_property(                                                                                     \
        kFieldNames[k], [](nb::handle self) { return field_get(self, k); }, "() -> " type,               \
        [](nb::handle self, nb::handle value) { field_set(self, k, value); }, "(value: " type ") -> None", doc)
    StateClass =
        kivo::PyClass(m, "TrimweaverState")
            .attr("__dict__", dict_property)
            // Copies and pickles take the containers: the storage belongs to this object alone.
            .method("__getstate__", [](nb::handle self) {
                settle(self);
                PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
                if (!dict) kivo::raise_current();
                return nb::steal(dict);
            }, "() -> dict")
            FIELD(0, "Dict[int, bool]", "Prunable flag of every live label.")
            FIELD(1, "Dict[int, Set[Any]]", "The recorded nodes whose output carries each live label.")
            FIELD(2, "Dict[Any, TensorLabels]", "The output labels of every recorded node.")
            FIELD(3, "Dict[Any, Dict[int, Set[Tuple[int, int]]]]",
                  "For every recorded node, the (dimension, index) positions of each of its labels.")
            FIELD(4, "Dict[int, Set[int]]", "The child labels of every live label.")
            FIELD(5, "Dict[int, Set[int]]", "The parent labels of every live label.")
            .doc("Channel labels of the traced graph under parse, with their flags, links and indexes.")
            .attr("max_prunable_labels", nb::int_(4096))
            .method("__init__", state_init, "() -> None")
            .method("get_labels", get_labels, "(node) -> TensorLabels")
            .method("all_labels", all_labels, "() -> List[int]")
            .method("get_labels_by_dim", get_labels_by_dim, "(node, dim: int) -> DimensionLabels")
            .method("is_node_added", is_node_added, "(node) -> bool")
            .method("is_standalone_label", is_standalone_label, "(label: int) -> bool")
            .method("is_source_label", is_source_label, "(label: int) -> bool")
            .method("is_dependent_label", is_dependent_label, "(label: int) -> bool")
            .method("_add_label", add_label_method, "(label: int, is_prunable: bool) -> None")
            .method("generate_new_labels", generate_new_labels, "(n_labels: int, is_prunable: bool) -> List[int]")
            .method("generate_new_parent_labels", generate_new_parent_labels,
                    "(label_groups: List[List[int]], is_prunable: bool) -> List[int]",
                    "One new parent label per group of child labels, linked to the group's labels.\n\n"
                    "A group holding a source label gets no links; its parent and its labels become\n"
                    "non-prunable instead.")
            .method("generate_new_labels_for_node_dim", generate_new_labels_for_node_dim,
                    "(node, dim: int, is_prunable: bool = False) -> DimensionLabels")
            .method("generate_new_labels_for_all_dims", generate_new_labels_for_all_dims,
                    "(node, is_prunable: bool, min_prunable_labels: int = 2, max_prunable_labels: int = 4096)"
                    " -> TensorLabels")
            .method("mark_labels_as_non_prunable", mark_labels_as_non_prunable, "(labels: DimensionLabels) -> None")
            .method("mark_node_dim_as_non_prunable", mark_node_dim_as_non_prunable, "(node, dim: int) -> None")
            .method("mark_node_as_non_prunable", mark_node_as_non_prunable, "(node) -> None")
            .method("mark_node_inputs_as_non_prunable", mark_node_inputs_as_non_prunable, "(node) -> None")
            .method("tagfuse", tagfuse, "(labels: Set[int]) -> int",
                    "Merges non-empty set of labels.\n\n"
                    "One base label is chosen and every other label is united into it, one after the\n"
                    "other: the smallest source label if there is one, else the smallest dependent\n"
                    "label, else the smallest label.\n\n"
                    "Args:\n"
                    "    labels: set of int; may hold source, dependent and standalone labels.\n\n"
                    "Returns:\n"
                    "    The single representative label that remains.")
            .method("merge_label_groups", merge_label_groups,
                    "(label_groups: List[DimensionLabels]) -> DimensionLabels",
                    "Merges equally long label lists position by position and returns the merged list.")
            .method("add_node_output_info", add_node_output_info, "(node, labels: TensorLabels) -> None")
            .method("node_keep_labels", node_keep_labels, "(node, src_node) -> None")
            .method("init_leaf_node", init_leaf_node, "(node, max_prunable_labels: int = 4096) -> None")
            .method("add_virtual_node", add_virtual_node, "(labels: List[int]) -> None")
            .finish()
            .release();
#undef FIELD
    for (int k = 0; k < 6; ++k) {
        nb::object deleter = kivo::cpp_function([k](nb::handle self) { field_del(self, k); }, kFieldNames[k]);
        nb::setattr(StateClass, kFieldNames[k], nb::getattr(StateClass, kFieldNames[k]).attr("deleter")(deleter));
    }

    kivo::def(m, "_blank_record", blank_record, "(state, node, n_dims: int) -> bool",
              "Gives a recorded input without channels a record of `n_dims` Nones, on the label storage.");
    kivo::def(m, "_parse_result", parse_result, "(state) -> Optional[tuple]",
              "Child labels by parent, label groups and records of a parsed state on the label storage.");
    kivo::def(m, "_label_store_in_use", label_store_in_use, "(state) -> bool",
              "Whether the state still keeps its labels in the label storage.");

    const char *unite_sig = "(state, base_label: int, label_to_remove: int) -> None";
    kivo::def(m, "_unite_two_labels", on_state<unite>, unite_sig,
              "This function unites two labels in pruning state.\n\n"
              "`base_label` stays in the state; `label_to_remove` leaves it, and its occurrences\n"
              "become occurrences of `base_label`. Updated, in order: node labels, node label\n"
              "positions, node sets of labels, prunable flags, integer pruners, child and parent links.");
    kivo::def(m, "_update_node_label_relations", on_state<update_node_label_relations>, unite_sig);
    kivo::def(m, "_update_is_prunable_flags", on_state<update_is_prunable_flags>, unite_sig);
    kivo::def(m, "_update_child_parent_relations", on_state<update_child_parent_relations>, unite_sig);
    kivo::set_all(m, {"DimensionLabels", "TensorLabels", "TrimweaverState"});
}
