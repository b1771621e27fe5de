// Reading Python numbers and nested number sequences into C++ doubles at a module boundary.
#pragma once

#include "kivo/py.hpp"

#include <vector>

namespace kivo {

// float(value) as the C API converts it (int, float, NumPy scalar, one-element tensor); anything
// else raises the interpreter's TypeError ("must be real number, not str").
inline double to_double(nb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) raise_current();
    return v;
}

// The items of any iterable (a list, a 1-D array, a tensor) as doubles, read from a snapshot.
inline std::vector<double> to_doubles(nb::handle iterable) {
    nb::list items = as_list(iterable);
    std::vector<double> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(items.ptr())));
    for (nb::handle item : items) out.push_back(to_double(item));
    return out;
}

// One vector of doubles per item of `rows` (per search block, per knapsack group).
inline std::vector<std::vector<double>> to_double_rows(nb::handle rows) {
    nb::list items = as_list(rows);
    std::vector<std::vector<double>> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(items.ptr())));
    for (nb::handle row : items) out.push_back(to_doubles(row));
    return out;
}

}  // namespace kivo
