// Connected columns of a label matrix: two columns are joined when they hold an equal label, in
// any rows. Shared by the merge-group search and the parser state's label merging, which calls
// it on its hot path without building Python objects.
#pragma once

#include "kivo/py.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace kivo::merge {

using Label = long long;
using Matrix = std::vector<std::vector<Label>>;

inline Label to_label(PyObject *obj) {
    int overflow = 0;
    Label v = PyLong_Check(obj) ? PyLong_AsLongLongAndOverflow(obj, &overflow) : -1;
    if (!PyLong_Check(obj)) {
        nb::object index = nb::steal(PyNumber_Index(obj));
        if (!index) raise_current();
        v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    }
    if (overflow) raise(PyExc_OverflowError, "label does not fit in 64 bits");
    if (v == -1 && PyErr_Occurred()) raise_current();
    return v;
}

// A list of plain ints read in place (reading them runs no Python, so the list cannot change
// under the walk); false, with `out` empty, for anything else.
inline bool read_int_list(PyObject *row, std::vector<Label> &out) {
    out.clear();
    if (!PyList_CheckExact(row)) return false;
    Py_ssize_t n = PyList_GET_SIZE(row);
    out.reserve(n);
    for (Py_ssize_t c = 0; c < n; ++c) {
        PyObject *obj = PyList_GET_ITEM(row, c);
        int overflow = 0;
        Label v = PyLong_CheckExact(obj) ? PyLong_AsLongLongAndOverflow(obj, &overflow) : -1;
        if (!PyLong_CheckExact(obj) || overflow) {
            out.clear();
            return false;
        }
        out.push_back(v);
    }
    return true;
}

// The rows as integers; a matrix that is not two-dimensional is a ValueError. Rows are read
// from tuples (a list is copied): a label's __index__ may run Python that changes the caller's
// lists, never the items read here.
inline Matrix read_matrix(nb::handle label_groups) {
    nb::object rows = nb::steal(PySequence_Tuple(label_groups.ptr()));
    if (!rows) raise_current();
    Py_ssize_t n_rows = PyTuple_GET_SIZE(rows.ptr());
    if (n_rows == 0) raise(PyExc_ValueError, "Label matrix must be two-dimensional, got no rows");
    Matrix matrix(n_rows);
    Py_ssize_t n_cols = -1;
    auto width = [&](Py_ssize_t r, Py_ssize_t n) {
        if (n_cols >= 0 && n != n_cols)
            raise(PyExc_ValueError, "Label matrix must be two-dimensional, row %zd has %zd labels, row 0 has %zd", r,
                  n, n_cols);
        n_cols = n;
    };
    for (Py_ssize_t r = 0; r < n_rows; ++r) {
        if (read_int_list(PyTuple_GET_ITEM(rows.ptr(), r), matrix[r])) {
            width(r, (Py_ssize_t)matrix[r].size());
            continue;
        }
        nb::object row = nb::steal(PySequence_Tuple(PyTuple_GET_ITEM(rows.ptr(), r)));
        if (!row) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_current();
            PyErr_Clear();
            raise(PyExc_ValueError, "Label matrix must be two-dimensional, row %zd is not a sequence", r);
        }
        Py_ssize_t n = PyTuple_GET_SIZE(row.ptr());
        width(r, n);
        matrix[r].reserve(n);
        for (Py_ssize_t c = 0; c < n; ++c) matrix[r].push_back(to_label(PyTuple_GET_ITEM(row.ptr(), c)));
    }
    return matrix;
}

struct Groups {
    std::vector<std::vector<Label>> labels;  // group k: its distinct labels
    std::vector<size_t> group_of_col;        // column -> k
};

// Groups are numbered in ascending order of their smallest column, as a breadth-first walk over
// the columns from column 0 numbers them. Equal labels are found by sorting, so the search makes
// no allocation per label.
inline Groups find_groups(const Matrix &matrix) {
    Groups out;
    size_t n_cols = matrix.empty() ? 0 : matrix[0].size();
    std::vector<size_t> parent(n_cols);
    std::iota(parent.begin(), parent.end(), size_t{0});
    auto find = [&](size_t c) {
        while (parent[c] != c) c = parent[c] = parent[parent[c]];
        return c;
    };
    std::vector<std::pair<Label, size_t>> cells;  // (label, column)
    cells.reserve(n_cols * matrix.size());
    for (const auto &row : matrix)
        for (size_t c = 0; c < n_cols; ++c) cells.emplace_back(row[c], c);
    std::sort(cells.begin(), cells.end());
    for (size_t k = 1; k < cells.size(); ++k)
        if (cells[k].first == cells[k - 1].first) {
            size_t a = find(cells[k].second), b = find(cells[k - 1].second);
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
        }
    std::vector<size_t> group_of_root(n_cols, SIZE_MAX);
    out.group_of_col.resize(n_cols);
    for (size_t c = 0; c < n_cols; ++c) {
        size_t root = find(c);
        if (group_of_root[root] == SIZE_MAX) {
            group_of_root[root] = out.labels.size();
            out.labels.emplace_back();
        }
        out.group_of_col[c] = group_of_root[root];
    }
    for (size_t k = 0; k < cells.size(); ++k)
        if (k == 0 || cells[k].first != cells[k - 1].first)
            out.labels[out.group_of_col[cells[k].second]].push_back(cells[k].first);
    return out;
}

}  // namespace kivo::merge
