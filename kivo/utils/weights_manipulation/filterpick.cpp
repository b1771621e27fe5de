// Which kernel positions of a convolution weight go where when the layer gets another kernel
// size: the same positions, the whole kernel centred in a larger one, or the window of largest
// squared norm of a smaller one.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

#include <cstdint>
#include <vector>

namespace {

// Maps a number of kernel dimensions to the torch convolution for it. It is the same dict that the
// module exposes as _ND_CONV, so a change made to that dict from Python also reaches
// max_norm_window.
nb::handle ND_CONV;

int64_t to_int(nb::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    // -1 is both a legal value and the error return of PyLong_AsLongLong, so only a pending Python
    // exception tells the two apart.
    if (v == -1 && PyErr_Occurred()) kivo::raise_current();
    return v;
}

std::vector<int64_t> shape_of(nb::handle tensor) {
    std::vector<int64_t> out;
    for (nb::handle size : kivo::as_tuple(tensor.attr("shape"))) out.push_back(to_int(size));
    return out;
}

// Drops the two leading channel dimensions: [64, 32, 3, 3] gives [3, 3]. A tensor of rank 2 or
// less gives an empty kernel, and the size test keeps begin() + 2 within the vector.
std::vector<int64_t> kernel_of(const std::vector<int64_t> &shape) {
    return shape.size() > 2 ? std::vector<int64_t>(shape.begin() + 2, shape.end()) : std::vector<int64_t>();
}

// An empty kernel counts as uniform, because the loop body with its front() call never runs.
// Callers that go on to read front() must rule out emptiness themselves.
bool all_one_value(const std::vector<int64_t> &kernel) {
    for (int64_t size : kernel)
        if (size != kernel.front()) return false;
    return true;
}

// Pairs are (source, destination): pairs(1, 0, 3) gives (1, 0), (2, 1), (3, 2).
nb::list pairs(int64_t first_src, int64_t first_dst, int64_t count) {
    nb::list out;
    for (int64_t i = 0; i < count; ++i) out.append(nb::make_tuple(first_src + i, first_dst + i));
    return out;
}

// Window starts, one per kernel dimension, of the D x ... x D block of largest squared norm over
// all filters; ties go to the first block in row-major order.
std::vector<int64_t> max_norm_window(nb::handle src, nb::handle dst) {
    std::vector<int64_t> src_shape = shape_of(src), dst_shape = shape_of(dst);
    std::vector<int64_t> src_kernel = kernel_of(src_shape), dst_kernel = kernel_of(dst_shape);
    nb::object src_size = src.attr("shape"), dst_size = dst.attr("shape");
    if (!all_one_value(dst_kernel) || !all_one_value(src_kernel))
        kivo::raise(PyExc_ValueError, "Works only with square convolution kernels.Got src with shape: %S, dst with shape: %S",
                    src_size.ptr(), dst_size.ptr());
    auto channels = [](const std::vector<int64_t> &shape) {
        // The min keeps the end iterator in range for a tensor with fewer than two dimensions.
        return std::vector<int64_t>(shape.begin(), shape.begin() + std::min<size_t>(2, shape.size()));
    };
    if (channels(src_shape) != channels(dst_shape))
        kivo::raise(PyExc_ValueError, "Have different number of channels.Got src with shape: %S, dst with shape: %S",
                    src_size.ptr(), dst_size.ptr());
    Py_ssize_t n = static_cast<Py_ssize_t>(src_kernel.size());
    nb::object key = nb::int_(n);
    // Returns a borrowed reference. Null means either a missing key or a failed lookup, and only
    // the latter leaves an exception set. A source without kernel dimensions has n = 0, which is
    // not among the keys 1 to 3, so it is turned away here as well.
    PyObject *conv = PyDict_GetItemWithError(ND_CONV.ptr(), key.ptr());
    if (!conv) {
        if (PyErr_Occurred()) kivo::raise_current();
        kivo::raise(PyExc_ValueError, "Kernel pruning of %zd-dimensional convolution is not supported", n);
    }
    nb::object convolve = nb::borrow(conv);
    // The emptiness test must come first, as front() on an empty vector is undefined. Equal sizes
    // pass and leave a single window, starting at 0.
    if (dst_kernel.empty() || dst_kernel.front() > src_kernel.front())
        kivo::raise(PyExc_ValueError, "The destination kernel must be smaller than the source kernel.Got src with shape: "
                    "%S, dst with shape: %S", src_size.ptr(), dst_size.ptr());
    int64_t window = dst_kernel.front();

    // Summed in float64 on the source's device: any source dtype works, and a half-precision
    // weight neither overflows nor turns near-equal windows into ties.
    nb::handle torch = kivo::torch();
    nb::object norms = kivo::with_context(torch.attr("no_grad")(), [&] {
        nb::object weights = src.attr("detach")().attr("to")("dtype"_a = torch.attr("float64"));
        // Summing over both channel dimensions but keeping them yields [1, 1, K, ..., K], which
        // the convolution reads as one sample with one channel.
        nb::object squares = (weights * weights).attr("sum")("dim"_a = nb::make_tuple(0, 1), "keepdim"_a = true);
        nb::list ones_shape;
        ones_shape.append(1);
        ones_shape.append(1);
        for (Py_ssize_t k = 0; k < n; ++k) ones_shape.append(window);
        nb::object ones =
            torch.attr("ones")(ones_shape, "dtype"_a = torch.attr("float64"), "device"_a = src.attr("device"));
        // With a kernel of ones, stride 1 and no padding, each output element is the sum of
        // squares in one window, and its position is that window's start. Source size 5 and window
        // 3 give 5 - 3 + 1 = 3 starts per dimension. The square root is not needed to find the
        // largest.
        return convolve(squares, ones);
    });
    // Without a dim argument argmax indexes the flattened tensor. The two leading dimensions are
    // 1, so the index depends on the kernel dimensions alone.
    nb::object flat_index = torch.attr("argmax")(norms).attr("item")();
    std::vector<int64_t> norm_shape = kernel_of(shape_of(norms));
    int64_t flat = to_int(flat_index);
    std::vector<int64_t> starts(norm_shape.size());
    // Splits the flat index into one start per dimension, last dimension first because it varies
    // fastest. For shape [3, 3] and flat 5, 5 % 3 = 2 is the column and 5 / 3 = 1 the row, so
    // starts is [1, 2]. Testing k before decrementing it ends the loop at 0 without acting on a
    // wrapped unsigned value.
    for (size_t k = norm_shape.size(); k-- > 0;) {
        starts[k] = flat % norm_shape[k];
        flat /= norm_shape[k];
    }
    return starts;
}

// Expands each start into the source indices it covers: starts [1, 2] with window 3 give [[1, 2,
// 3], [2, 3, 4]]. One window size serves all dimensions because max_norm_window rejects a
// destination kernel with unequal sizes.
nb::object get_subkernel_with_max_norm(nb::handle src, nb::handle dst) {
    int64_t window = to_int(kivo::seq_item(dst.attr("shape"), 2));
    nb::list out;
    for (int64_t start : max_norm_window(src, dst)) {
        nb::list indices;
        for (int64_t j = 0; j < window; ++j) indices.append(nb::int_(start + j));
        out.append(indices);
    }
    return out;
}

nb::object get_filterpick(nb::handle src, nb::handle dst) {
    std::vector<int64_t> src_kernel = kernel_of(shape_of(src)), dst_kernel = kernel_of(shape_of(dst));
    nb::list out;
    // Tested before the square check, so equal kernels such as [3, 5] are accepted. Two weights
    // without kernel dimensions also match here and give an empty list.
    if (src_kernel == dst_kernel) {
        for (int64_t size : src_kernel) out.append(pairs(0, 0, size));
        return out;
    }
    if (src_kernel.empty() || dst_kernel.empty() || !all_one_value(src_kernel) || !all_one_value(dst_kernel))
        kivo::raise(PyExc_RuntimeError, "Kernel pruning works only with square convolution kernels");
    int64_t source = src_kernel.front(), destination = dst_kernel.front();
    if (destination < source) {
        // Source indices begin at the window start and destination indices at 0, so the chosen
        // window fills the whole destination kernel.
        for (int64_t start : max_norm_window(src, dst)) out.append(pairs(start, 0, destination));
        return out;
    }
    // Not negative, since the smaller destination has already returned. An odd difference leaves
    // the extra position at the end: 3 into 6 gives offset 1, so the source lands on 1 to 3 with
    // one free position before it and two after.
    int64_t offset = (destination - source) / 2;
    // Only the centred block appears in the pairs. When the mapping is applied by
    // apply_nd_mapping, the border positions that no pair reaches become 0.
    for (size_t k = 0; k < dst_kernel.size(); ++k) out.append(pairs(0, offset, source));
    return out;
}

}  // namespace

NB_MODULE(filterpick, m) {
    m.doc() = "Kernel mappings between convolution weights of different kernel sizes.";
    m.attr("List") = kivo::typing().attr("List");
    m.attr("np") = kivo::import_cached("numpy");
    m.attr("torch") = kivo::torch();
    m.attr("F") = kivo::functional();
    m.attr("TIndexweave") = kivo::import_cached("kivo.utils.weights_manipulation.indexweave").attr("TIndexweave");
    // The key is the source's rank minus 2, as max_norm_window computes it, so supporting another
    // kernel rank in the search takes an entry here.
    nb::dict convs;
    convs[nb::int_(1)] = kivo::functional().attr("conv1d");
    convs[nb::int_(2)] = kivo::functional().attr("conv2d");
    convs[nb::int_(3)] = kivo::functional().attr("conv3d");
    m.attr("_ND_CONV") = convs;
    ND_CONV = kivo::keep(convs);

    kivo::def(m, "get_filterpick", get_filterpick, "(src: torch.Tensor, dst: torch.Tensor) -> TIndexweave",
              "One (source index, destination index) mapping per kernel dimension of two convolution\n"
              "weights laid out [C_out, C_in, K_1, ..., K_n].\n\n"
              "Equal kernel shapes map each position to itself. A larger destination kernel holds the\n"
              "whole source kernel from offset (D - S) // 2. A smaller one takes the D x ... x D window\n"
              "of the source whose squared weights, summed over all filters, are largest (the first in\n"
              "row-major order on ties); the two weights must then have equal channel counts.\n\n"
              "Raises:\n"
              "    RuntimeError: \"Kernel pruning works only with square convolution kernels\" when the\n"
              "        kernel sizes differ and a kernel is not square.\n"
              "    ValueError: a shrink with other channel counts, or of more than 3 kernel dimensions.");
    kivo::def(m, "_get_subkernel_with_max_norm", get_subkernel_with_max_norm,
              "(src: torch.Tensor, dst: torch.Tensor) -> List[List[int]]",
              "Per kernel dimension, the source indices of the window of largest squared norm.");
}
