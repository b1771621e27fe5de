// Channel importance read from the calibrated group gates, and pruning configurations turned into
// the labels to remove.
#include "kivo/class_builder.hpp"
#include "kivo/unpack.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Turns the gradients left on the group gates into importance values and picks the labels to prune
// from them. One lazy walk over pairs of channel gate and group gate supplies an index, labels and
// criteria, and the selection, the finiteness check, the remaining-importance sum and one of the
// two dictionaries are built on it. Configurations are matched to pairs by that index, so the
// walk's order gives each entry its meaning. Gradients must have been computed beforehand, and the
// shared walk factory and NumPy handles are set when the module loads.
nb::handle this_module;
nb::handle Sequence, np_array, np_argsort, np_int64, np_float64;
// Set once at load. iterate_over_gate_criteria dereferences it without a test, so it must exist
// before the first walk.
kivo::LazyIterator *make_walk = nullptr;

// For C API calls that return a new reference: null becomes the pending Python exception, and
// anything else is taken over without raising its count. A borrowed reference must not go through
// here, as it would be released once too often.
nb::object checked(PyObject *r) {
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// Compares in Python, so an integer too large for a C type is still judged correctly.
bool negative(nb::handle x) {
    int r = PyObject_RichCompareBool(x.ptr(), nb::int_(0).ptr(), Py_LT);
    if (r < 0) kivo::raise_current();
    return r == 1;
}

// -- criteria -----------------------------------------------------------------------------------

nb::object get_gate_criteria(nb::handle group) {
    // Reads the gradient left by a backward pass; in PyTorch it is None before one, and the `abs`
    // lookup then raises.
    nb::object grad = group.attr("weight").attr("grad");
    // `abs` makes a new tensor, so the array does not share memory with the gradient. Detaching
    // and moving to the CPU are needed because `numpy()` refuses tensors that require a gradient
    // or live on another device.
    nb::object values = grad.attr("abs")().attr("detach")().attr("cpu")().attr("numpy")();
    // Flattened so that entry k belongs to label k of the group, whatever the shape of the weight.
    return values.attr("reshape")(-1);
}

// Walk state: [trimledger, channel-gate iterator or None, group gates of the current channel gate
// or None, position in them, last global index].
nb::object walk_step(nb::handle state) {
    // Each call returns one triple and saves its place in `state`. The loop goes round again when
    // the current channel gate is used up, so one without group gates is passed over: gates
    // holding 2, 0 and 1 group gates give indexes 0, 1 and 2.
    nb::object group_gate;
    for (;;) {
        nb::object gates = kivo::seq_item(state, 2);
        if (!gates.is_none()) {
            Py_ssize_t k = PyLong_AsSsize_t(kivo::seq_item(state, 3).ptr());
            if (k == -1 && PyErr_Occurred()) kivo::raise_current();
            if (k < kivo::length(gates)) {
                group_gate = kivo::seq_item(gates, k);
                kivo::seq_set_item(state, 3, nb::int_(k + 1));
                break;
            }
        }
        nb::object channel_gates = kivo::seq_item(state, 1);
        if (channel_gates.is_none()) {
            // The iterator is created in the first step, not when the walk is made, so making a
            // walk does not touch the gate container.
            channel_gates = kivo::iterate(kivo::seq_item(state, 0).attr("gate_container").attr("values")());
            kivo::seq_set_item(state, 1, channel_gates);
        }
        nb::object channel_gate = kivo::next_item(channel_gates);
        // An invalid object, unlike None, marks the end of the walk; the callers stop on the same
        // test.
        if (!channel_gate.is_valid()) return nb::object();
        // Stores a list of the group gates and resets the position together with it, since the
        // position only has meaning for that list.
        kivo::seq_set_item(state, 2, kivo::as_list(channel_gate.attr("channel_group_gates")));
        kivo::seq_set_item(state, 3, nb::int_(0));
    }
    nb::object labels = group_gate.attr("labels");
    nb::object criteria = get_gate_criteria(group_gate).attr("tolist")();
    // The index counts pairs across all channel gates and does not restart with each one. It
    // starts at -1 in the state, so the first pair gets 0.
    nb::object index = checked(PyNumber_Add(kivo::seq_item(state, 4).ptr(), nb::int_(1).ptr()));
    kivo::seq_set_item(state, 4, index);
    return nb::make_tuple(index, labels, criteria);
}

// Builds a fresh state for each call, so several walks over one record run independently, and a
// used-up walk is replaced by calling this again.
nb::object iterate_over_gate_criteria(nb::handle trimledger) {
    nb::list state;
    state.append(trimledger);
    state.append(nb::none());
    state.append(nb::none());
    state.append(0);
    state.append(-1);
    return (*make_walk)(state);
}

// -- configurations -----------------------------------------------------------------------------

bool is_int(nb::handle x) { return PyLong_Check(x.ptr()); }  // bool included, NumPy integers not
bool is_float(nb::handle x) { return PyFloat_Check(x.ptr()); }  // subclasses (NumPy doubles) included

nb::object check_pruning_config(nb::handle pruning_config) {
    if (!kivo::is_instance(pruning_config, Sequence)) kivo::raise(PyExc_ValueError, "Pruning config should be a sequence");
    nb::tuple entries = kivo::as_tuple(pruning_config);
    // Both flags start true, so an empty sequence passes as either kind. [1, 0.5] clears both and
    // is refused, while [True, 2] counts as integers.
    bool all_int = true, all_float = true;
    for (nb::handle e : entries) {
        all_int = all_int && is_int(e);
        all_float = all_float && is_float(e);
    }
    if (!all_int && !all_float)
        kivo::raise(PyExc_ValueError,
                    "Pruning config should either be a sequence with integer numbers or a sequence with float numbers");
    // A negative count would select all but the most important labels, and a ratio of 1 would
    // take every channel of a group: neither is a pruning anyone asks for.
    Py_ssize_t i = 0;
    for (nb::handle e : entries) {
        if (all_int && negative(e))
            kivo::raise(PyExc_ValueError, "Pruning config counts should not be negative, got %R at index %zd", e.ptr(), i);
        if (!all_int) {
            double r = PyFloat_AsDouble(e.ptr());
            if (r == -1.0 && PyErr_Occurred()) kivo::raise_current();
            // Written as a negated range so that NaN, which fails both comparisons, is refused
            // too. 0.0 is accepted and 1.0 is not.
            if (!(r >= 0.0 && r < 1.0))
                kivo::raise(PyExc_ValueError, "Pruning config ratios should be at least 0 and below 1, got %R at index %zd",
                            e.ptr(), i);
        }
        ++i;
    }
    return nb::none();
}

// Accepts anything with an integer index, NumPy integers included. A value out of range raises
// OverflowError instead of being clipped, and -1 counts as a failure only when an error is
// pending.
Py_ssize_t as_count(nb::handle value) {
    Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) kivo::raise_current();
    return n;
}

// NaN or infinite importance (a NaN loss, an overflow) orders labels by nothing: such a selection
// would prune arbitrary channels, so it is refused before any label is chosen.
nb::object check_criteria_finite(nb::handle trimledger) {
    // Walks the whole record before raising, so the message can give both totals. With NaN in two
    // of five pairs, it reports 2 of 5.
    Py_ssize_t n_pairs = 0, n_bad = 0;
    nb::object walk = iterate_over_gate_criteria(trimledger);
    for (nb::object triple = kivo::next_item(walk); triple.is_valid(); triple = kivo::next_item(walk)) {
        ++n_pairs;
        for (nb::handle value : kivo::as_list(kivo::seq_item(triple, 2))) {
            double v = PyFloat_AsDouble(value.ptr());
            if (v == -1.0 && PyErr_Occurred()) kivo::raise_current();
            if (!std::isfinite(v)) {
                ++n_bad;
                // One bad value is enough to mark the pair. The break leaves only the loop over
                // values, so a pair is counted once and the walk goes on.
                break;
            }
        }
    }
    if (n_bad)
        kivo::raise(PyExc_ValueError,
                    "The importance of %zd of %zd gated groups is not finite (NaN or infinite gate gradients, as a NaN "
                    "loss gives): no channels can be chosen by it",
                    n_bad, n_pairs);
    return nb::none();
}

nb::object get_least_important_labels_by_config(nb::handle trimledger, nb::handle pruning_config) {
    // The configuration is checked first because that needs no gradients; both checks finish
    // before any label is chosen, so a refused call returns no partial selection.
    check_pruning_config(pruning_config);
    check_criteria_finite(trimledger);
    nb::tuple config = kivo::as_tuple(pruning_config);
    nb::list result;
    if (kivo::length(config) == 0) return result;  // nothing asked, nothing selected
    nb::list counts;
    // The first entry can speak for all of them, because the check above has refused mixed
    // sequences, and the empty one has already returned.
    if (is_float(kivo::seq_item(config, 0))) {
        // This walk is used only for the label counts that turn ratios into counts. It still reads
        // each pair's gradient, since a step always produces the whole triple.
        nb::object walk = iterate_over_gate_criteria(trimledger);
        for (nb::handle ratio : config) {
            nb::object triple = kivo::next_item(walk);
            // Ratios beyond the last pair are ignored.
            if (!triple.is_valid()) break;
            double r = PyFloat_AsDouble(ratio.ptr());
            if (r == -1.0 && PyErr_Occurred()) kivo::raise_current();
            double n_labels = (double)kivo::length(kivo::seq_item(triple, 1));
            // 64 labels at 0.3 give 19.2 and so 19, while 3 labels at 0.25 give 0.75 and so 0: a
            // small group may lose nothing. Rounding in the product counts as well: 100 labels at
            // 0.29 give just under 29 and so 28.
            counts.append(nb::int_((long long)(n_labels * r)));  // truncated toward zero
        }
    } else {
        counts = kivo::as_list(config);
    }
    // A second walk is needed because the first one has been advanced. It visits the pairs in the
    // same order, which is what makes `counts` line up with the index.
    nb::object walk = iterate_over_gate_criteria(trimledger);
    for (nb::object triple = kivo::next_item(walk); triple.is_valid(); triple = kivo::next_item(walk)) {
        Py_ssize_t index = as_count(kivo::seq_item(triple, 0));
        // The configuration needs an entry for each pair the walk yields; integer counts beyond
        // the last pair are never read.
        Py_ssize_t n = as_count(kivo::seq_item(counts, index));
        nb::object labels = kivo::seq_item(triple, 1);
        // Positions sorted by rising importance. NumPy's default sort is not stable, so the order
        // among equal criteria is not something to rely on.
        nb::list order = kivo::as_list(np_argsort(np_array(kivo::seq_item(triple, 2))).attr("tolist")());
        // A count above the group's size takes the whole group: 100 asked of 8 labels gives 8.
        n = std::min(n, kivo::length(order));
        for (Py_ssize_t k = 0; k < n; ++k) {
            nb::object label = kivo::item(labels, kivo::seq_item(order, k));
            // Labels become plain Python ints. Nothing removes duplicates, so a label chosen in
            // two pairs appears twice in the result.
            result.append(nb::int_(as_count(label)));
        }
    }
    return result;
}

// Repeats the ratio once per gate pair and leaves the range check to the function it calls. With
// no pairs the configuration is empty, so the ratio is not checked and the result is empty.
nb::object get_labels_for_uniform_pruning(nb::handle trimledger, nb::handle pruning_ratio) {
    double r = PyFloat_AsDouble(pruning_ratio.ptr());
    if (r == -1.0 && PyErr_Occurred()) kivo::raise_current();
    Py_ssize_t n = as_count(trimledger.attr("n_prunable_groups"));
    nb::list config;
    // Stored as Python floats even when the caller gave an int, so a ratio of 0 is read as a ratio
    // and not as a count.
    for (Py_ssize_t i = 0; i < n; ++i) config.append(nb::float_(r));
    // Called through the module, so a replacement set there from Python is used here too.
    return this_module.attr("get_least_important_labels_by_config")("trimledger"_a = trimledger, "pruning_config"_a = config);
}

nb::object get_total_remaining_importance_value(nb::handle trimledger, nb::handle labels_to_prune) {
    // A set makes each membership test quick and ignores repeated labels. Labels in it that belong
    // to no gate pair have no effect.
    nb::object pruned = checked(PySet_New(labels_to_prune.ptr()));
    double total = 0.0;
    nb::object walk = iterate_over_gate_criteria(trimledger);
    for (nb::object triple = kivo::next_item(walk); triple.is_valid(); triple = kivo::next_item(walk)) {
        nb::list labels = kivo::as_list(kivo::seq_item(triple, 1));
        nb::list criteria = kivo::as_list(kivo::seq_item(triple, 2));
        double kept = 0.0;
        // Stops at the shorter of the two lists, so a label without a criterion, or the reverse,
        // adds nothing.
        for (Py_ssize_t k = 0, n = std::min(kivo::length(labels), kivo::length(criteria)); k < n; ++k) {
            int r = PySet_Contains(pruned.ptr(), kivo::seq_item(labels, k).ptr());
            if (r < 0) kivo::raise_current();
            if (r) continue;
            double c = PyFloat_AsDouble(kivo::seq_item(criteria, k).ptr());
            if (c == -1.0 && PyErr_Occurred()) kivo::raise_current();
            // With labels [4, 5, 6], criteria [0.5, 0.2, 0.1] and label 5 pruned, the pair
            // contributes 0.6. A label kept in two pairs is added for both. No finiteness check
            // runs here, so NaN carries through to the total.
            kept += c;
        }
        total += kept;
    }
    return nb::float_(total);
}

// -- readable dictionaries ----------------------------------------------------------------------

nb::object get_criteria_label_dict(nb::handle trimledger) {
    nb::dict out;
    nb::object walk = iterate_over_gate_criteria(trimledger);
    for (nb::object triple = kivo::next_item(walk); triple.is_valid(); triple = kivo::next_item(walk)) {
        nb::object labels = kivo::seq_item(triple, 1);
        // The running index makes the key unique even when several pairs have the same number of
        // labels. The first pair with 64 labels is "gate_0_channels_64".
        nb::object key = nb::str("gate_{}_channels_{}").format(kivo::seq_item(triple, 0), kivo::length(labels));
        nb::dict entry;
        entry["criteria"] = np_array(kivo::seq_item(triple, 2), "dtype"_a = np_float64);
        entry["label"] = np_array(labels, "dtype"_a = np_int64);
        out[key] = entry;
    }
    return out;
}

// Goes through the container's items directly because the walk does not yield gate names.
nb::object get_criteria_label_dict_by_name(nb::handle trimledger) {
    nb::dict out;
    for (nb::handle pair : kivo::as_list(trimledger.attr("gate_container").attr("items")())) {
        nb::object name, channel_gate;
        kivo::unpack_pair(pair, name, channel_gate);
        Py_ssize_t k = 0;
        for (nb::handle group_gate : kivo::as_list(channel_gate.attr("channel_group_gates"))) {
            nb::dict entry;
            // No dtype is given, so the array keeps the gradient's own precision, whereas
            // get_criteria_label_dict converts to float64.
            entry["criteria"] = np_array(get_gate_criteria(group_gate));
            entry["label"] = np_array(group_gate.attr("labels"), "dtype"_a = np_int64);
            // The counter restarts for each channel gate, so the keys run like "channel_gate_0_0",
            // "channel_gate_0_1", "channel_gate_1_0".
            out[nb::str("{}_{}").format(name, k++)] = entry;
        }
    }
    return out;
}

}  // namespace

NB_MODULE(trimplan, m) {
    // Kept so that get_labels_for_uniform_pruning can look up the selection function by name at
    // call time.
    this_module = m;
    m.attr("torch") = kivo::torch();
    nb::handle np = kivo::import_cached("numpy");
    m.attr("np") = np;
    np_array = kivo::keep(np.attr("array"));
    np_argsort = kivo::keep(np.attr("argsort"));
    np_int64 = kivo::keep(np.attr("int64"));
    np_float64 = kivo::keep(np.attr("float64"));
    Sequence = kivo::keep(kivo::import_cached("collections.abc").attr("Sequence"));
    nb::handle typing = kivo::typing();
    nb::object Seq = typing.attr("Sequence"), Union = typing.attr("Union");
    nb::handle int_type = (PyObject *)&PyLong_Type, float_type = (PyObject *)&PyFloat_Type;
    // The alias serves annotations only. What is accepted at run time is decided by
    // check_pruning_config, which refuses, for instance, a list of NumPy integers.
    m.attr("PruningConfig") = Union[nb::make_tuple(Seq[int_type], Seq[float_type])];
    nb::module_ gate = nb::module_::import_("kivo.pruning.gate");
    m.attr("GroupSharedGate") = gate.attr("GroupSharedGate");
    // Importing the other module here loads it first. The functions above use a record only
    // through its attributes, so any object with a matching `gate_container` works for the walk.
    m.attr("ModelTrimledger") = nb::module_::import_("kivo.pruning.trimledger").attr("ModelTrimledger");
    // Binds walk_step as the step function of the walks; what it expects in the state list is what
    // iterate_over_gate_criteria puts there, so the two must change together.
    make_walk = new kivo::LazyIterator(m, "iterate_over_gate_criteria", walk_step);

    kivo::def(m, "check_pruning_config", check_pruning_config, "(pruning_config: PruningConfig) -> None",
              "Raise ValueError unless the configuration is a sequence of non-negative integer counts or of\n"
              "ratios in [0, 1).");
    kivo::def(m, "get_gate_criteria", get_gate_criteria, "(group: GroupSharedGate) -> np.ndarray",
              "Importance of each label of a group gate: the absolute value of its weight's gradient.");
    kivo::def(m, "iterate_over_gate_criteria", iterate_over_gate_criteria,
              "(trimledger: ModelTrimledger) -> Iterator[Tuple[int, List[int], List[float]]]",
              "Lazily yield (global index, labels, criteria) for every (channel gate, group gate) pair, in the\n"
              "gate container's order; each pair's gradient is read when the walk reaches it.");
    kivo::def(m, "_check_criteria_finite", check_criteria_finite, "(trimledger: ModelTrimledger) -> None",
              "Raises ValueError when any gated group's importance is NaN or infinite.");
    kivo::def(m, "get_least_important_labels_by_config", get_least_important_labels_by_config,
              "(trimledger: ModelTrimledger, pruning_config: PruningConfig) -> List[int]",
              "The labels to prune: for each gate pair, its least important labels, as many as the pair's\n"
              "count (or the integer part of its label count times its ratio), from the least important up.");
    kivo::def(m, "get_labels_for_uniform_pruning", get_labels_for_uniform_pruning,
              "(trimledger: ModelTrimledger, pruning_ratio: float = 0.5) -> List[int]",
              "The labels to prune when every gate pair loses the same share of its labels.");
    kivo::def(m, "get_criteria_label_dict", get_criteria_label_dict, "(trimledger: ModelTrimledger) -> Dict[str, Dict[str, np.ndarray]]",
              "Criteria and labels of every gate pair, keyed \"gate_<index>_channels_<count>\".");
    // Differs from the function registered just above by more than the underscore: this one has
    // other keys and leaves the criteria's dtype alone.
    kivo::def(m, "_get_criteria_label_dict", get_criteria_label_dict_by_name,
              "(trimledger: ModelTrimledger) -> Dict[str, Dict[str, np.ndarray]]",
              "Criteria and labels of every gate pair, keyed by channel-gate name and group-gate position.");
    kivo::def(m, "get_total_remaining_importance_value", get_total_remaining_importance_value,
              "(trimledger: ModelTrimledger, labels_to_prune: Sequence[int]) -> float",
              "Sum of the criteria of every label that stays, over all gate pairs.");
    kivo::set_all(m, {"PruningConfig", "get_gate_criteria", "iterate_over_gate_criteria", "check_pruning_config",
                      "get_least_important_labels_by_config", "get_labels_for_uniform_pruning",
                      "get_criteria_label_dict", "get_total_remaining_importance_value"});
}
