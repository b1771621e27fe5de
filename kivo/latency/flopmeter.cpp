// Closed-form multiply-accumulate counts of convolutions, inverted bottlenecks and residual blocks.
// Everything is done with the interpreter's numbers: integers never overflow and integer
// division rounds toward negative infinity, as the counts' edge cases expect.
#include "kivo/class_builder.hpp"
#include "kivo/unpack.hpp"

#include <algorithm>

namespace {

// Bound once by the module initialiser and called by the wrapper below. Later replacing `as_pair`
// on the Python module does not change it, because the formulas go through this handle and not
// through the module attribute.
nb::handle as_pair_fn;

// Sizes only: the shared helper passes a text setting ("same") through, which no formula can count.
nb::object as_pair(nb::handle value) {
    // Text has to be stopped before the shared helper sees it. Once the helper has passed it
    // through, the failure would only show up later, inside the arithmetic.
    if (PyUnicode_Check(value.ptr()))
        kivo::raise(PyExc_TypeError, "as_pair() expects an int or a pair of ints, got %.200s", Py_TYPE(value.ptr())->tp_name);
    return as_pair_fn(value);
}

// Rounds the quotient up using only floor division, for an integer `x` and a positive integer `y`:
// 7 and 2 give 8 // 2 = 4, 8 and 2 give 9 // 2 = 4. Negative values round up as well, -3 and 2
// giving -2 // 2 = -1, which needs the interpreter's floor division; C++ integer division would
// truncate. A zero `y` raises ZeroDivisionError.
nb::object ceildiv(nb::handle x, nb::handle y) { return (nb::borrow(x) + y - nb::int_(1)).floor_div(y); }

// Output size of one axis: input, kernel, stride, padding, dilation.
nb::object axis_size(nb::handle sz, nb::handle k, nb::handle s, nb::handle p, nb::handle d) {
    nb::int_ one(1), two(2);
    // Span of the dilated kernel, with `d - 1` gaps between neighbouring taps: k = 3 and d = 2
    // give 3 + 2 * 1 = 5. With d = 1 the span is the kernel size itself.
    nb::object extent = nb::borrow(k) + (nb::borrow(k) - one) * (nb::borrow(d) - one);
    // Counts the start positions of the kernel, then takes every s-th one, rounding up. Size 224,
    // kernel 3, stride 2, padding 1 give ceil((224 + 2 - 2) / 2) = 112, the same as the usual
    // floor((224 + 2 - 3) / 2) + 1. A kernel larger than the padded input is not clamped: size 2
    // with kernel 5 gives -2.
    return ceildiv(nb::borrow(sz) + two * p - (extent - one), s);
}

// Normalises the five settings to tuples and applies `axis_size` to each axis in turn, so an int
// and a pair can be mixed freely between arguments. The result is a tuple of ints, which can be
// fed back in as the input size of the next convolution.
nb::object conv_out_spatial_size(nb::handle input_size, nb::handle kernel_size, nb::handle stride, nb::handle padding,
                                 nb::handle dilation) {
    nb::tuple values[5];
    nb::handle args[5] = {input_size, kernel_size, stride, padding, dilation};
    Py_ssize_t axes = PY_SSIZE_T_MAX;
    for (int i = 0; i < 5; ++i) {
        // The conversion to a real tuple is what permits the unchecked PyTuple macros below, and
        // `values` keeps each tuple alive while its items are read.
        values[i] = kivo::as_tuple(as_pair(args[i]));
        // The shortest tuple sets the number of axes, as `zip` would do, so the unchecked item
        // access in the loop cannot run past the end of any of them.
        axes = std::min(axes, PyTuple_GET_SIZE(values[i].ptr()));
    }
    nb::list out;
    for (Py_ssize_t a = 0; a < axes; ++a) {
        // Gives a borrowed handle, valid only while `values` holds the tuples.
        auto at = [&](int i) { return nb::handle(PyTuple_GET_ITEM(values[i].ptr(), a)); };
        out.append(axis_size(at(0), at(1), at(2), at(3), at(4)));
    }
    return kivo::as_tuple(out);
}

// Multiplies the output positions by the kernel area and the channels. Input 224, kernel 3, stride
// 2, padding 1, 3 channels in, 32 out and one group give 112 * 112 * 9 * 3 * 32 = 10838016,
// returned as 10.838016 in millions together with (112, 112).
nb::object conv_mac_count(nb::handle spatial_size, nb::handle kernel_size, nb::handle stride, nb::handle in_channels,
                          nb::handle padding, nb::handle out_channels, nb::handle groups,
                          nb::handle calculate_in_millions) {
    // Normalised here because both kernel sides enter the product below, not just the output size.
    nb::object kernel = as_pair(kernel_size);
    // Dilation is fixed at 1, so the counts hold for undilated kernels.
    nb::object size = conv_out_spatial_size(spatial_size, kernel, stride, padding, nb::make_tuple(1, 1));
    nb::object h, w, k_h, k_w;
    kivo::unpack_pair(size, h, w);
    kivo::unpack_pair(kernel, k_h, k_w);
    // The interpreter's `/` is true division, so the count is a float from here on, even with one
    // group and with `calculate_in_millions` off.
    nb::object res = h * w * k_h * k_w * in_channels / groups;
    // Without `out_channels` the factor is left out, which leaves one filter per input channel:
    // 112 * 112 * 9 * 32 = 3612672 for 32 channels and a 3x3 kernel.
    if (!out_channels.is_none()) res = res * out_channels;
    if (kivo::truthy(calculate_in_millions)) res = res / nb::int_(1000000);
    return nb::make_tuple(res, nb::make_tuple(h, w));
}

// Ungrouped form of `conv_mac_count` that splits the result, so that blocks can chain
// convolutions. `size_out` may be the very object passed as `spatial_size`: it is written only
// after the count is finished.
nb::object conv_mac(nb::handle spatial_size, nb::handle kernel_size, nb::handle stride, nb::handle in_channels,
                    nb::handle padding, nb::handle out_channels, nb::handle calculate_in_millions, nb::object &size_out) {
    nb::object result = conv_mac_count(spatial_size, kernel_size, stride, in_channels, padding, out_channels,
                                       nb::int_(1), calculate_in_millions);
    nb::object macs;
    // Overwriting `size_out` can release the object `spatial_size` points to, so `spatial_size`
    // must not be read after this line.
    kivo::unpack_pair(result, macs, size_out);
    return macs;
}

// round() of the interpreter: halves go to the even neighbour, an integer stays as it is.
nb::object rounded(nb::handle channels, nb::handle ratio) {
    // With a ratio of 1.5, 3 channels give 4.5 and so 4, while 5 channels give 7.5 and so 8.
    // `std::round` would turn the first into 5 and change every count built on it.
    return kivo::builtins().attr("round")(nb::borrow(channels) * ratio);
}

// Adds up three chained convolutions, each reading the size the one before left in `size`. Input
// 56, kernel 3, ratio 6, stride 1, 24 channels in and out and padding 1 give 144 hidden channels
// and 10.838016 + 4.064256 + 10.838016 = 25.740288 million.
nb::object mib_mac_count(nb::handle spatial_size, nb::handle kernel_size, nb::handle expand_ratio, nb::handle stride,
                         nb::handle in_channels, nb::handle out_channels, nb::handle padding,
                         nb::handle calculate_in_millions) {
    nb::tuple one_by_one = nb::make_tuple(1, 1);
    nb::object size = nb::borrow(spatial_size), dw_channels, mac_expand;
    if (!expand_ratio.is_none()) {
        dw_channels = rounded(in_channels, expand_ratio);
        // A 1x1 kernel with stride 1 and no padding keeps the height and width; `size` is merely
        // turned into a pair.
        mac_expand = conv_mac(size, one_by_one, one_by_one, in_channels, nb::make_tuple(0, 0), dw_channels,
                              calculate_in_millions, size);
    } else {
        // With no expansion the depthwise step works on the input channels directly, and the zero
        // keeps the final sum valid.
        mac_expand = nb::int_(0);
        dw_channels = nb::borrow(in_channels);
    }
    // Passing None as the output channels selects the depthwise count. Stride and padding act only
    // here, so the projection below is counted on the reduced size.
    nb::object mac_dws = conv_mac(size, kernel_size, stride, dw_channels, padding, nb::none(), calculate_in_millions, size);
    nb::object discarded;
    nb::object mac_squeeze = conv_mac(size, one_by_one, one_by_one, dw_channels, nb::make_tuple(0, 0), out_channels,
                                      calculate_in_millions, discarded);
    return mac_expand + mac_dws + mac_squeeze;
}

nb::object rn_mac_count(nb::handle spatial_size, nb::handle squeeze_kernel_size, nb::handle expand_kernel_size,
                        nb::handle expand_ratio, nb::handle stride, nb::handle in_channels, nb::handle out_channels,
                        nb::handle padding, nb::handle calculate_in_millions) {
    nb::object hidden = nb::none();
    if (!expand_ratio.is_none()) hidden = rounded(in_channels, expand_ratio);
    nb::object size;
    // Stride and padding belong to this convolution, and the size it leaves feeds the next one.
    // Input 56, kernel 3, stride 2, padding 1, ratio 0.5 and 64 channels give 32 hidden channels,
    // size 28 and 14450688 operations; a 1x1 expansion to 128 channels adds 3211264.
    nb::object squeeze = conv_mac(spatial_size, squeeze_kernel_size, stride, in_channels, padding, hidden,
                                  calculate_in_millions, size);
    nb::object discarded;
    // No padding is applied, so an expand kernel above 1 shrinks the output it is counted on: 28
    // becomes 26 with a 3x3 kernel.
    nb::object expand = conv_mac(size, expand_kernel_size, nb::make_tuple(1, 1), hidden, nb::make_tuple(0, 0),
                                 out_channels, calculate_in_millions, discarded);
    return squeeze + expand;
}

}  // namespace

NB_MODULE(flopmeter, m) {
    m.doc() = "Closed-form multiply-accumulate counts (in millions by default) of convolutions and blocks.";
    nb::handle common = kivo::import_cached("kivo.utils.common");
    m.attr("as_pair") = common.attr("as_pair");
    // The signature strings below use this name, so the module has to carry it.
    m.attr("TRepeatableInt") = common.attr("TRepeatableInt");
    // `as_pair_fn` is a bare handle that owns nothing, hence the `keep` around the attribute.
    as_pair_fn = kivo::keep(common.attr("as_pair"));

    kivo::def(m, "ceildiv", ceildiv, "(x, y)");
    // The C++ function has no parameter names, so the order in this text must match the order of
    // its parameters; the same goes for the definitions below.
    kivo::def(m, "conv_out_spatial_size", conv_out_spatial_size,
              "(input_size: TRepeatableInt, kernel_size: TRepeatableInt, stride: TRepeatableInt = (1, 1), "
              "padding: TRepeatableInt = (0, 0), dilation: TRepeatableInt = (1, 1)) -> Tuple[int, int]",
              "Calculates output spatial size of convolution.\n\n"
              "Every TRepeatableInt parameter is an int or a pair; an int is repeated to correspond [int int].\n"
              "Sizes come out with floor rounding; a zero or negative size is returned as it is.\n\n"
              "Args:\n"
              "    input_size: Height and width of the input.\n"
              "    kernel_size: Height and width of the kernel.\n"
              "    stride: Stride along height and width.\n"
              "    padding: Number of pixels for symmetrical padding, along height and width.\n"
              "    dilation: Dilation along height and width.\n\n"
              "Returns:\n"
              "    Height and width of the output.");
    kivo::def(m, "conv_mac_count", conv_mac_count,
              "(spatial_size: TRepeatableInt, kernel_size: TRepeatableInt, stride: TRepeatableInt, in_channels: int, "
              "padding: TRepeatableInt = (0, 0), out_channels: Optional[int] = None, groups: Optional[int] = 1, "
              "calculate_in_millions: bool = True) -> Tuple[float, Tuple[int, int]]",
              "Calculates number of multiply-accumulates and output shape of conv\n\n"
              "Args:\n"
              "    spatial_size: Height and width of the input.\n"
              "    kernel_size: Height and width of the kernel.\n"
              "    stride: Stride along height and width.\n"
              "    in_channels: Number of input channels.\n"
              "    padding: Number of pixels for symmetrical padding, along height and width.\n"
              "    out_channels: Number of output channels; None counts one filter per input channel\n"
              "        (a depthwise convolution).\n"
              "    groups: Number of groups of the convolution.\n"
              "    calculate_in_millions: Whether the count is given in millions.\n\n"
              "Returns:\n"
              "    The count, and the height and width of the output.");
    kivo::def(m, "mib_mac_count", mib_mac_count,
              "(spatial_size: TRepeatableInt, kernel_size: TRepeatableInt, expand_ratio: Optional[float], "
              "stride: TRepeatableInt, in_channels: int, out_channels: int, padding: Optional[int] = None, "
              "calculate_in_millions: bool = True) -> float",
              "Calculates Mobile Inverted Bottleneck MAC operations.\n\n"
              "A 1x1 expansion to round(in_channels * expand_ratio) channels, a depthwise convolution and a\n"
              "1x1 projection. Without a ratio the block behaves itself as DWS + conv1x1.\n\n"
              "Args:\n"
              "    spatial_size: Height and width of the input.\n"
              "    kernel_size: Height and width of the depthwise kernel.\n"
              "    expand_ratio: Expansion ratio of the hidden channels, or None for no expansion.\n"
              "    stride: Stride of the depthwise convolution, along height and width.\n"
              "    in_channels: Number of input channels.\n"
              "    out_channels: Number of output channels.\n"
              "    padding: Number of pixels for symmetrical padding of the depthwise convolution.\n"
              "    calculate_in_millions: Whether the count is given in millions.\n\n"
              "Returns:\n"
              "    The count of the three convolutions.");
    kivo::def(m, "rn_mac_count", rn_mac_count,
              "(spatial_size: TRepeatableInt, squeeze_kernel_size: TRepeatableInt, expand_kernel_size: TRepeatableInt, "
              "expand_ratio: Optional[float], stride: TRepeatableInt, in_channels: int, out_channels: int, "
              "padding: Optional[int] = None, calculate_in_millions: bool = True)",
              "Calculates MAC for ResNet-v2 block.\n\n"
              "A squeeze convolution to round(in_channels * expand_ratio) hidden channels, then an expand\n"
              "convolution (stride 1, no padding) to the output channels.\n\n"
              "Args:\n"
              "    spatial_size: Height and width of the input.\n"
              "    squeeze_kernel_size: Height and width of the squeeze kernel.\n"
              "    expand_kernel_size: Height and width of the expand kernel.\n"
              "    expand_ratio: Ratio of the hidden channels to the input channels.\n"
              "    stride: Stride of the squeeze convolution, along height and width.\n"
              "    in_channels: Number of input channels.\n"
              "    out_channels: Number of output channels.\n"
              "    padding: Number of pixels for symmetrical padding of the squeeze convolution.\n"
              "    calculate_in_millions: Whether the count is given in millions.\n\n"
              "Returns:\n"
              "    The count of the two convolutions.");
    // `ceildiv`, `as_pair` and `TRepeatableInt` are module attributes but are left out of this
    // list.
    kivo::set_all(m, {"conv_out_spatial_size", "conv_mac_count", "mib_mac_count", "rn_mac_count"});
}
