// Heat map of the operation latencies of a search space, block by operation.
#include "heatmap_common.hpp"
#include "kivo/unpack.hpp"

namespace {

// Pads the latency rows of a container to equal length, masks the cells that hold no usable
// latency and draws the rest with seaborn. Padding uses -1.0 because the mask hides values below
// 0, so one test covers both padding and negative latencies, while a latency of exactly 0 stays
// visible. The empty check comes before the figure is created, so that failure leaves no open
// figure behind.
nb::object plot_latency_heatmap(nb::handle container, nb::handle annotate_values, nb::handle figsize) {
    kivo::heatmap::Plotting p = kivo::heatmap::import_plotting();
    nb::list rows = kivo::as_list(container.attr("operations_latencies"));
    if (PyList_GET_SIZE(rows.ptr()) == 0) kivo::raise(PyExc_ValueError, "max() arg is an empty sequence");
    Py_ssize_t width = 0;
    for (nb::handle row : rows) width = std::max(width, kivo::length(row));
    // New padded lists: the container's own lists stay as they are.
    nb::list latencies;
    for (nb::handle row : rows) {
        nb::list padded = kivo::as_list(row);
        // With rows of length 3 and 1, the second receives two cells of -1.0.
        for (Py_ssize_t i = kivo::length(row); i < width; ++i) padded.append(nb::float_(-1.0));
        latencies.append(padded);
    }
    nb::handle np = kivo::import_cached("numpy");
    nb::object mask = np.attr("less")(np.attr("array")(latencies), 0.0);
    nb::object ax;
    nb::object fig = kivo::heatmap::subplots(p, figsize, ax);
    p.sns.attr("heatmap")(latencies, "linewidth"_a = 1.0, "cmap"_a = kivo::heatmap::colormap(p),
                          "annot"_a = annotate_values, "mask"_a = mask, "ax"_a = ax);
    // The format rounds to a whole number: 12.6 is shown as 13.
    nb::object constant = kivo::builtins().attr("format")(container.attr("constant_latency"), ".0f");
    nb::object title = nb::str("Latency heatmap [type={}]\nConstant latency: {}")
                           .format(nb::str(container.attr("latency_type")), constant);
    kivo::heatmap::title_and_labels(p, title);
    return fig;
}

}  // namespace

NB_MODULE(latency, m) {
    kivo::import_cached("numpy");
    // The signature below uses this class as an annotation, so the module must hold it first.
    m.attr("Arborlagbox") = kivo::import_cached("kivo.latency.arborlagbox").attr("Arborlagbox");
    kivo::def(m, "plot_latency_heatmap", plot_latency_heatmap,
              "(container: Arborlagbox, annotate_values: bool = False, figsize: Optional[Tuple[int, int]] = None)",
              "Plots latencies of operations by blocks.\n\n"
              "container: latency container; its blocks are padded to the longest one, and the padding and\n"
              "negative latencies are masked.\n"
              "annotate_values: write each cell's value (default False).\n"
              "figsize: figure size (default None, matplotlib's default).\n"
              "Returns the new figure, left open.");
    kivo::set_all(m, {"plot_latency_heatmap"});
}
