// What the two heat maps share: the palette, the title size, the labels and table reading.
#pragma once

#include "kivo/class_builder.hpp"
#include "kivo/numbers.hpp"
#include "kivo/unpack.hpp"

#include <algorithm>
#include <cmath>

namespace kivo::heatmap {

struct Plotting {
    nb::object sns, plt, rc_defaults;
};

// Imported at every call, so loading the modules needs neither matplotlib nor seaborn.
inline Plotting import_plotting() {
    nb::object sns = nb::module_::import_("seaborn");
    nb::object plt = nb::module_::import_("matplotlib.pylab");
    nb::object rc = nb::module_::import_("matplotlib").attr("rcParamsDefault");
    return {sns, plt, rc};
}

inline nb::object colormap(const Plotting &p) {
    return p.sns.attr("cubehelix_palette")("start"_a = 2, "rot"_a = 0, "dark"_a = 0, "light"_a = 0.95,
                                           "reverse"_a = false, "as_cmap"_a = true);
}

// 1.5 times the default base font size, truncated: the current settings do not change it.
inline void title_and_labels(const Plotting &p, nb::handle title) {
    nb::object size = kivo::builtins().attr("int")(p.rc_defaults[nb::str("font.size")] * nb::float_(1.5));
    p.plt.attr("title")(title, "fontsize"_a = size);
    p.plt.attr("xlabel")("Operation index");
    p.plt.attr("ylabel")("Block index");
}

inline nb::object subplots(const Plotting &p, nb::handle figsize, nb::object &ax) {
    nb::object fig;
    kivo::unpack_pair(p.plt.attr("subplots")("figsize"_a = figsize), fig, ax);
    return fig;
}

// Rows of numbers as doubles; tensor rows are detached and moved to the CPU first, so
// gradient-tracking probabilities convert without a warning.
inline std::vector<std::vector<double>> float_rows(nb::handle rows) {
    nb::handle tensor_type = kivo::torch().attr("Tensor");
    std::vector<std::vector<double>> out;
    for (nb::handle row : kivo::as_list(rows)) {
        if (kivo::is_instance(row, tensor_type))
            out.push_back(kivo::to_doubles(row.attr("detach")().attr("cpu")().attr("tolist")()));
        else
            out.push_back(kivo::to_doubles(row));
    }
    return out;
}

// Rows of numbers (lists, arrays, tensors, gradient-tracking ones included) as a float table;
// short rows are padded with `fill`. Sets `ragged` when any row was padded.
inline nb::object padded_table(nb::handle rows, double fill, bool &ragged) {
    std::vector<std::vector<double>> table = float_rows(rows);
    size_t width = 0;
    for (const auto &row : table) width = std::max(width, row.size());
    ragged = false;
    nb::list out;
    for (auto &row : table) {
        if (row.size() < width) ragged = true;
        nb::list r;
        for (double v : row) r.append(nb::float_(v));
        for (size_t i = row.size(); i < width; ++i) r.append(nb::float_(fill));
        out.append(r);
    }
    return kivo::import_cached("numpy").attr("array")(out, "dtype"_a = "float64");
}

}  // namespace kivo::heatmap
