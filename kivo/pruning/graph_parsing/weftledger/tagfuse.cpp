// Merge-group search: which labels of the label matrix of tied inputs must become one label.
#include "kivo/class_builder.hpp"
#include "merge_groups.hpp"

#include <algorithm>
#include <unordered_map>

namespace {

using kivo::merge::Label;
using kivo::new_set;

// Maps each label to the set of columns it appears in, over all rows. For rows [0, 1, 0] and [4,
// 5, 6] with all five labels listed, 0 gets {0, 2} and 5 gets {1}. A listed label that no row
// holds keeps an empty set; a row label that is not listed raises KeyError.
nb::object get_column_indices_by_label(nb::handle label_groups, nb::handle unique_labels) {
    nb::dict out;
    for (nb::handle label : unique_labels) out[label] = new_set();
    for (nb::handle row : label_groups) {
        Py_ssize_t column = 0;
        for (nb::handle label : row) {
            PyObject *columns = PyDict_GetItemWithError(out.ptr(), label.ptr());
            if (!columns) {
                // Null means either a missing key or a lookup that raised; KeyError is set only
                // for the former, so an error from hashing or comparing the label is kept.
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, label.ptr());
                kivo::raise_current();
            }
            // `columns` is borrowed from `out`, so the add changes the dict's own set.
            if (PySet_Add(columns, nb::int_(column).ptr())) kivo::raise_current();
            ++column;
        }
    }
    return out;
}

nb::object breadth_first_find_merge_groups(nb::handle label_groups) {
    kivo::merge::Matrix matrix = kivo::merge::read_matrix(label_groups);
    kivo::merge::Groups groups = kivo::merge::find_groups(matrix);
    std::unordered_map<Label, size_t> group_of;
    // A label met again keeps its first entry, which loses nothing because columns sharing a label
    // belong to one group.
    for (const auto &row : matrix)
        for (size_t c = 0; c < row.size(); ++c) group_of.emplace(row[c], groups.group_of_col[c]);
    nb::list merge_groups;
    std::vector<Label> all;
    for (const auto &labels : groups.labels) {
        nb::object group = new_set();
        for (Label label : labels) {
            if (PySet_Add(group.ptr(), nb::int_(label).ptr())) kivo::raise_current();
            all.push_back(label);
        }
        merge_groups.append(group);
    }
    // Sorting makes the dict's insertion order ascend by label instead of following the groups.
    std::sort(all.begin(), all.end());
    nb::dict group_index_by_label;
    // `group_of[label]` would yield group 0 for an unknown label, so `groups.labels` must hold
    // only labels of the matrix.
    for (Label label : all) group_index_by_label[nb::int_(label)] = nb::int_(group_of[label]);
    return nb::make_tuple(merge_groups, group_index_by_label);
}

}  // namespace

NB_MODULE(tagfuse, m) {
    kivo::def(m, "_get_column_indices_by_label", get_column_indices_by_label,
              "(label_groups: List[List[int]], unique_labels: Set[int]) -> Dict[int, Set[int]]");
    kivo::def(m, "breadth_first_find_merge_groups", breadth_first_find_merge_groups,
              "(label_groups: List[List[int]]) -> Tuple[List[Set[int]], Dict[int, int]]",
              "Finds disjoint groups of equivalent labels.\n\n"
              "The rows of `label_groups` are the label lists of inputs tied position by position; the\n"
              "labels of each column are equivalent, and columns that hold an equal label join.\n\n"
              "Args:\n"
              "    label_groups: the label matrix, a list of equally long lists of labels.\n\n"
              "Returns:\n"
              "    The list of disjoint groups of labels to merge, in order of their first column, and\n"
              "    the mapping from every label to the index of its group.\n\n"
              "Examples:\n"
              "    [[0, 1, 2, 3], [6, 7, 8, 9]] gives {0, 6}, {1, 7}, {2, 8}, {3, 9}.\n"
              "    [[0, 1, 0, 1, 0, 1], [4, 5, 6, 7, 8, 9]] gives {0, 4, 6, 8}, {1, 5, 7, 9}.");
    kivo::set_all(m, {"breadth_first_find_merge_groups"});
}
