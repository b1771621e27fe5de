// Heat map of the operation probabilities of a search space, block by operation.
#include "heatmap_common.hpp"
#include "kivo/unpack.hpp"

namespace {

// Turns the probability rows into a rectangular float table and draws it with seaborn on a new
// figure. The table helper reports whether it had to pad a row, and that flag decides whether a
// mask is passed. The colour range is fixed, so figures of different search stages can be compared
// directly.
nb::object plot_probability_heatmap(nb::handle probabilities, nb::handle annotate_values, nb::handle figsize) {
    kivo::heatmap::Plotting p = kivo::heatmap::import_plotting();
    bool ragged = false;
    // Blocks with fewer operations are padded with NaN and masked instead of failing.
    nb::object table = kivo::heatmap::padded_table(probabilities, NAN, ragged);
    nb::object ax;
    nb::object fig = kivo::heatmap::subplots(p, figsize, ax);
    nb::object cmap = kivo::heatmap::colormap(p);
    // The mask is recomputed from the table, so in a padded table it also covers NaN values
    // supplied by the caller.
    if (ragged)
        p.sns.attr("heatmap")(table, "vmin"_a = 0.0, "vmax"_a = 1.0, "linewidth"_a = 1.0, "cmap"_a = cmap,
                              "annot"_a = annotate_values, "mask"_a = kivo::import_cached("numpy").attr("isnan")(table),
                              "ax"_a = ax);
    else
        p.sns.attr("heatmap")(table, "vmin"_a = 0.0, "vmax"_a = 1.0, "linewidth"_a = 1.0, "cmap"_a = cmap,
                              "annot"_a = annotate_values, "ax"_a = ax);
    kivo::heatmap::title_and_labels(p, nb::str("Probability heatmap"));
    return fig;
}

}  // namespace

NB_MODULE(search, m) {
    // The annotation numpy.ndarray in the signature below is looked up through this attribute.
    m.attr("numpy") = kivo::import_cached("numpy");
    kivo::def(m, "plot_probability_heatmap", plot_probability_heatmap,
              "(probabilities: Union[List[List[float]], numpy.ndarray], annotate_values: bool = False, "
              "figsize: Optional[Tuple[int, int]] = None)",
              "Plots probabilities of operations by blocks.\n\n"
              "probabilities: one row per search block (lists, arrays or tensors); shorter rows are masked.\n"
              "annotate_values: write each cell's value (default False).\n"
              "figsize: figure size (default None, matplotlib's default).\n"
              "The colour range is 0.0 to 1.0. Returns the new figure, left open.");
    kivo::set_all(m, {"plot_probability_heatmap"});
}
