// Integer pruners: a model integer used as a slice bound on a channel dimension counts channels,
// so it must shrink with them. A pruner follows label merges during the parse and then gives the
// integer's value for any set of pruned labels.
#include "kivo/class_builder.hpp"

namespace {

nb::handle BaseIntPruner, ChannelCountIntPruner;

nb::object base_init(nb::handle self, nb::handle value) {
    nb::setattr(self, "_value", value);
    return nb::none();
}

// The base versions have no behaviour of their own.
nb::object no_replace(nb::handle, nb::handle, nb::handle) { return nb::none(); }
nb::object no_value(nb::handle, nb::handle) { return nb::none(); }

nb::object channel_count_init(nb::handle self, nb::handle value, nb::handle labels) {
    base_init(self, value);
    nb::dict counts;
    for (nb::handle label : labels) {
        PyObject *old = PyDict_GetItemWithError(counts.ptr(), label.ptr());
        if (!old && PyErr_Occurred()) kivo::raise_current();
        nb::object next = old ? nb::steal(PyNumber_Add(old, nb::int_(1).ptr())) : nb::int_(1);
        if (!next.is_valid()) kivo::raise_current();
        counts[label] = next;
    }
    nb::setattr(self, "_label_to_n_repeats", counts);
    return nb::none();
}

nb::object replace_label(nb::handle self, nb::handle old_label, nb::handle new_label) {
    nb::object counts = nb::getattr(self, "_label_to_n_repeats");
    nb::object old_repeats = counts.attr("get")(old_label, 0);
    int positive = PyObject_RichCompareBool(old_repeats.ptr(), nb::int_(0).ptr(), Py_GT);
    if (positive < 0) kivo::raise_current();
    if (!positive) return nb::none();
    // The old entry stays: callers may still ask about the old label.
    counts[new_label] = old_repeats + counts.attr("get")(new_label, 0);
    return nb::none();
}

nb::object count_labels_removed(nb::handle self, nb::handle labels_to_prune) {
    nb::object counts = nb::getattr(self, "_label_to_n_repeats");
    if (!PyDict_Check(counts.ptr()))
        kivo::raise(PyExc_TypeError, "_label_to_n_repeats must be a dict, not %.200s", Py_TYPE(counts.ptr())->tp_name);
    // The membership test runs user code (__contains__, __eq__) that may change the counts:
    // the pairs are read from a copy.
    PyObject *items = PyDict_Items(counts.ptr());
    if (!items) kivo::raise_current();
    nb::object total = nb::int_(0);
    for (nb::handle pair : nb::steal<nb::list>(items)) {
        nb::handle label = PyTuple_GET_ITEM(pair.ptr(), 0), repeats = PyTuple_GET_ITEM(pair.ptr(), 1);
        int member = PySequence_Contains(labels_to_prune.ptr(), label.ptr());
        if (member < 0) kivo::raise_current();
        if (member) total = total + repeats;
    }
    return total;
}

nb::object get_pruned_value(nb::handle self, nb::handle labels_to_prune) {
    nb::object value = nb::steal(PyNumber_Long(nb::getattr(self, "_value").ptr()));
    if (!value.is_valid()) kivo::raise_current();
    return value - self.attr("_count_labels_removed")(labels_to_prune);
}

}  // namespace

NB_MODULE(numtrim, m) {
    BaseIntPruner =
        kivo::PyClass(m, "BaseIntPruner", {}, nb::module_::import_("abc").attr("ABCMeta"))
            .doc("Stands for one traced model integer that depends on channel labels.")
            .method("__init__", base_init, "(value) -> None")
            .property("value", [](nb::handle self) { return nb::getattr(self, "_value"); },
                      "The traced integer itself, with its `link_in_model`.")
            .method("replace_label", no_replace, "(old_label: int, new_label: int) -> None",
                    "Tells the pruner that `old_label` was merged into `new_label`.")
            .mark_abstract("replace_label")
            .method("get_pruned_value", no_value, "(labels_to_prune: Set[int]) -> int",
                    "The integer's value once the channels carrying any of the labels are removed.")
            .mark_abstract("get_pruned_value")
            .finish()
            .release();
    ChannelCountIntPruner =
        kivo::PyClass(m, "ChannelCountIntPruner", {BaseIntPruner})
            .doc("A traced integer that counts the channels before a slice bound.")
            .method("__init__", channel_count_init, "(value, labels: List[int]) -> None")
            .method("replace_label", replace_label, "(old_label: int, new_label: int) -> None")
            .method("_count_labels_removed", count_labels_removed, "(labels_to_prune: Set[int]) -> int")
            .method("get_pruned_value", get_pruned_value, "(labels_to_prune: Set[int]) -> int")
            .finish()
            .release();
    kivo::set_all(m, {"BaseIntPruner", "ChannelCountIntPruner"});
}
