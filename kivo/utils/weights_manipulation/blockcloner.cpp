// Convolution, batch-norm, linear and layer-norm layers made like a source layer with other channel
// counts or kernel size, and filled with the source's values through index mappings.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

#include <vector>

namespace {

// Builds torch layers shaped after a source layer and moves the source's values into them through
// per-dimension index mappings. The `*_like` functions only construct, the `*_apply_mapping`
// functions only write into a given layer, and the `create_*` functions chain the two. Writes run
// through `transfer`: the `add_*` helpers queue computed values in a `Transfer`, then `write`
// copies them into the destination tensors. The compatibility checks come before that, because the
// helpers mostly look at the destination alone to decide which tensors exist. The handles declared
// here are shared by these functions and are set during module initialization, before Python can
// call any of them.
nb::handle ConvTransposeNd, same_padding, get_filterpick, map_tensors, constant_;

// The exact runtime class, so a layer of a subclass is rebuilt as that subclass. Its constructor
// must then accept the keywords collected by `conv_nd_like` or `bn_like`.
nb::object type_of(nb::handle obj) { return nb::borrow((PyObject *)Py_TYPE(obj.ptr())); }

// Calls with an empty positional tuple, so every argument is matched by name. A null result means
// a Python exception is pending, which is rethrown as a C++ one; otherwise the new reference is
// taken over by the returned object.
nb::object call_with_keywords(nb::handle callable, nb::handle kwargs) {
    PyObject *r = PyObject_Call(callable.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// Torch registers an absent bias as an attribute holding None, so this tells "no bias" from "has a
// bias". An object without the attribute at all raises instead of returning true.
bool has_no(nb::handle layer, const char *name) { return layer.attr(name).is_none(); }

// The source's device, dtype and training flag; the weight filled with `init_w_const` unless None.
void finish_like(nb::handle layer, nb::handle src, nb::handle init_w_const) {
    // `Module.to` given a tensor adopts both its device and its dtype. The source must therefore
    // have a weight tensor; the normalization layers, which may have none, do this step
    // themselves.
    layer.attr("to")(src.attr("weight"));
    nb::setattr(layer, "training", src.attr("training"));
    // Tests for None and not for truth, because 0.0 is a valid fill value that must still be
    // applied. The bias is not touched here.
    if (!init_w_const.is_none()) constant_(layer.attr("weight"), init_w_const);
}

nb::object conv_nd_like(nb::handle src_conv, nb::handle dst_in_channels, nb::handle dst_out_channels,
                        nb::handle dst_kernel_size, nb::handle init_w_const) {
    // A group count equal to the input channels marks a depthwise source, and the count then has
    // to follow the new width. For example, 32 channels in 32 groups resized to 48 inputs gives 48
    // groups, while 32 inputs in 4 groups resized to 48 keeps 4. Torch rejects the layer when the
    // new input or output channels are not divisible by the result.
    nb::object groups = src_conv.attr("groups");
    if (kivo::equal(groups, src_conv.attr("in_channels"))) groups = nb::borrow(dst_in_channels);
    nb::object kernel_size, padding;
    // None and 0 both fall to the branch that keeps the source's kernel size together with its
    // padding. With a new kernel size the source's padding is not consulted, since it belonged to
    // the old kernel.
    if (kivo::truthy(dst_kernel_size)) {
        kernel_size = nb::borrow(dst_kernel_size);
        // With the source's dilation, so a re-kernelled dilated convolution keeps its output size.
        padding = same_padding(dst_kernel_size, "dilation"_a = src_conv.attr("dilation"));
    } else {
        kernel_size = src_conv.attr("kernel_size");
        padding = src_conv.attr("padding");
    }
    // Collected in a dict because the set of arguments depends on the class: plain convolutions do
    // not accept `output_padding`, so it may be added only for a transposed source.
    nb::dict kwargs;
    kwargs["in_channels"] = dst_in_channels;
    kwargs["out_channels"] = dst_out_channels;
    kwargs["kernel_size"] = kernel_size;
    kwargs["stride"] = src_conv.attr("stride");
    kwargs["padding"] = padding;
    kwargs["dilation"] = src_conv.attr("dilation");
    kwargs["groups"] = groups;
    kwargs["bias"] = nb::bool_(!has_no(src_conv, "bias"));
    kwargs["padding_mode"] = src_conv.attr("padding_mode");
    // A transposed layer's output size depends on its output padding as well.
    if (kivo::is_instance(src_conv, ConvTransposeNd)) kwargs["output_padding"] = src_conv.attr("output_padding");
    nb::object layer = call_with_keywords(type_of(src_conv), kwargs);
    finish_like(layer, src_conv, init_w_const);
    return layer;
}

nb::object linear_like(nb::handle src_linear, nb::handle dst_in_features, nb::handle dst_out_features,
                       nb::handle init_w_const) {
    // Always a plain `torch.nn.Linear`, even when the source is a subclass of it, unlike the
    // convolution and batch-norm builders, which call the source's own class.
    nb::object layer = kivo::nn().attr("Linear")("in_features"_a = dst_in_features, "out_features"_a = dst_out_features,
                                                 "bias"_a = nb::bool_(!has_no(src_linear, "bias")));
    finish_like(layer, src_linear, init_w_const);
    return layer;
}

nb::object bn_like(nb::handle src_bn, nb::handle dst_num_features) {
    nb::dict kwargs;
    kwargs["num_features"] = dst_num_features;
    for (const char *name : {"eps", "momentum", "affine", "track_running_stats"}) kwargs[name] = src_bn.attr(name);
    nb::object layer = call_with_keywords(type_of(src_bn), kwargs);
    nb::setattr(layer, "training", src_bn.attr("training"));
    // Some tensor of the source has to supply device and dtype, and which ones exist depends on
    // its flags. Without affine the weight is None, so the running mean serves; with neither flag
    // the new layer holds no tensors and there is nothing to move. The cast affects floating-point
    // tensors only, so the integer batch counter keeps its type.
    if (kivo::truthy(src_bn.attr("affine")))
        layer.attr("to")(src_bn.attr("weight"));
    else if (kivo::truthy(src_bn.attr("track_running_stats")))
        layer.attr("to")(src_bn.attr("running_mean"));
    return layer;
}

nb::object layer_norm_like(nb::handle src_ln, nb::handle dst_num_shape) {
    // A layer norm without bias stays without one.
    nb::object layer = kivo::nn().attr("LayerNorm")("normalized_shape"_a = dst_num_shape, "eps"_a = src_ln.attr("eps"),
                                                    "elementwise_affine"_a = src_ln.attr("elementwise_affine"),
                                                    "bias"_a = nb::bool_(!has_no(src_ln, "bias")));
    nb::setattr(layer, "training", src_ln.attr("training"));
    // Without elementwise affine the source's weight is None and the new layer has no tensors to
    // place, so the move is skipped.
    if (kivo::truthy(src_ln.attr("elementwise_affine"))) layer.attr("to")(src_ln.attr("weight"));
    return layer;
}

nb::object conv_nd_bn_like(nb::handle src_conv, nb::handle src_bn, nb::handle dst_in_channels,
                           nb::handle dst_out_channels, nb::handle dst_kernel_size, nb::handle init_w_const) {
    nb::object conv = conv_nd_like(src_conv, dst_in_channels, dst_out_channels, dst_kernel_size, init_w_const);
    // The batch norm normalizes the convolution's output, so its feature count is the output
    // channel count and not the input one.
    nb::object bn = bn_like(src_bn, dst_out_channels);
    return nb::make_tuple(conv, bn);
}

// Every new value is computed before the first tensor is written, so a failing mapping, index or
// shape leaves all destination tensors as they were.
class Transfer {
  public:
    // `dst` receives `src` through the tensor mapping `mapping` (None: whole, broadcasting).
    void add(nb::handle src, nb::handle dst, nb::handle mapping) {
        // Three ways to the new value. A mapping goes through `map_tensors`. Equal shapes queue
        // the source tensor itself, without a copy, because `copy_` in `write` converts device and
        // dtype anyway. Other shapes are broadcast into a temporary now: a source of [16] fills a
        // destination of [8, 16], whereas a source of [8] raises here, before any destination has
        // been written.
        nb::object value;
        if (!mapping.is_none())
            value = map_tensors(src, dst, mapping);
        else if (kivo::equal(src.attr("shape"), dst.attr("shape")))
            value = nb::borrow(src);
        else {
            value = kivo::torch().attr("empty")(dst.attr("shape"), "dtype"_a = src.attr("dtype"),
                                                "device"_a = dst.attr("device"));
            value.attr("copy_")(src);
        }
        // Both entries are owning references, so the destination and its value stay alive until
        // `write` has run, even if a tensor was only a temporary of the caller.
        writes_.push_back({nb::borrow(dst), value});
    }
    // A mapping for a whole tensor has one entry per dimension, so the single entry is wrapped in
    // a list. A None entry becomes [None], which is not None itself: it still goes to
    // `map_tensors` and does not take the whole-tensor, broadcasting branch of `add`.
    void add_vector(nb::handle src, nb::handle dst, nb::handle mapping) {
        nb::list tensor_mapping;
        tensor_mapping.append(mapping);
        add(src, dst, tensor_mapping);
    }
    void write() const {
        // Copies in place, so the layer keeps its parameter and buffer objects, and an optimizer
        // already holding them sees the new values.
        for (const auto &[dst, value] : writes_) dst.attr("copy_")(value);
    }

  private:
    std::vector<std::pair<nb::object, nb::object>> writes_;
};

// Builds the transfer and writes it with gradient recording off, restoring the caller's mode.
template <typename Fill>
void transfer(Fill &&fill) {
    // Autograd refuses in-place writes to a leaf parameter that requires gradients, so `copy_`
    // would fail without `no_grad`. The values are computed inside the same block and therefore
    // carry no graph either.
    kivo::with_context(kivo::torch().attr("no_grad")(), [&] {
        Transfer t;
        fill(t);
        t.write();
        // Only gives the callback a return value; `transfer` ignores it.
        return 0;
    });
}

// Compares classes by identity, so a subclass does not match its base class. The bias test matters
// because `add_conv` looks only at the destination's bias before reading the source's; a source
// without one would otherwise hand None to the transfer.
void check_convs(nb::handle src_conv, nb::handle dst_conv) {
    nb::object src_type = type_of(src_conv), dst_type = type_of(dst_conv);
    if (!src_type.is(dst_type))
        kivo::raise(PyExc_ValueError, "src_conv type is %S, but dst_conv type is %S", src_type.ptr(), dst_type.ptr());
    if (has_no(src_conv, "bias") != has_no(dst_conv, "bias"))
        kivo::raise(PyExc_ValueError, "(src_conv.bias is None) != (dst_conv.bias is None)");
}

// `add_bn` reads the flags of the destination only, so equal flags are what guarantees that the
// source has the tensors it asks for.
void check_bns(nb::handle src_bn, nb::handle dst_bn) {
    if (!kivo::equal(src_bn.attr("affine"), dst_bn.attr("affine")))
        kivo::raise(PyExc_ValueError, "src_bn.affine != dst_bn.affine");
    if (!kivo::equal(src_bn.attr("track_running_stats"), dst_bn.attr("track_running_stats")))
        kivo::raise(PyExc_ValueError, "src_bn.track_running_stats != dst_bn.track_running_stats");
}

// A transposed weight is [in, out / groups, kernel...]; its bias follows the input channels when
// the layer is depthwise.
void add_conv(Transfer &t, nb::handle src_conv, nb::handle dst_conv, nb::handle out_mapping, nb::handle in_mapping) {
    nb::object src_weight = src_conv.attr("weight"), dst_weight = dst_conv.attr("weight");
    // Compares the two weights to get the mapping entries for the kernel dimensions. They are
    // appended after the two channel entries, matching the axis order of the weight.
    nb::object kernel_mappings = get_filterpick(src_weight, dst_weight);
    bool transposed = kivo::is_instance(src_conv, ConvTransposeNd);
    nb::list mapping;
    // A plain weight is [out, in / groups, kernel...], so the two channel entries swap places for
    // a transposed layer. The second entry addresses the per-group size: a depthwise Conv2d with
    // 32 channels has a weight of [32, 1, h, w], so its `in_mapping` has a single position to
    // choose from.
    mapping.append(transposed ? in_mapping : out_mapping);
    mapping.append(transposed ? out_mapping : in_mapping);
    for (nb::handle entry : kivo::as_list(kernel_mappings)) mapping.append(entry);
    t.add(src_weight, dst_weight, mapping);
    // The bias has one value per output channel and normally follows the output mapping. In a
    // depthwise transposed layer with 32 channels the weight is [32, 1, h, w]: there `out_mapping`
    // addresses the axis of size 1, while the 32 channels are selected by `in_mapping`, so the
    // bias of length 32 has to use that one.
    nb::handle bias_mapping = out_mapping;
    if (transposed && kivo::equal(src_conv.attr("groups"), src_conv.attr("in_channels"))) bias_mapping = in_mapping;
    if (!has_no(dst_conv, "bias")) t.add_vector(src_conv.attr("bias"), dst_conv.attr("bias"), bias_mapping);
}

// Scale, shift and running statistics all go through the same mapping, so each channel keeps the
// statistics that belong to its scale.
void add_bn(Transfer &t, nb::handle src_bn, nb::handle dst_bn, nb::handle mapping) {
    if (kivo::truthy(dst_bn.attr("affine")))
        for (const char *name : {"weight", "bias"}) t.add_vector(src_bn.attr(name), dst_bn.attr(name), mapping);
    if (kivo::truthy(dst_bn.attr("track_running_stats"))) {
        for (const char *name : {"running_mean", "running_var"})
            t.add_vector(src_bn.attr(name), dst_bn.attr(name), mapping);
        // The batch counter is a tensor without dimensions, so there is no channel to map; None
        // copies it whole.
        t.add(src_bn.attr("num_batches_tracked"), dst_bn.attr("num_batches_tracked"), nb::none());
    }
}

nb::object conv_nd_apply_mapping(nb::handle src_conv, nb::handle dst_conv, nb::handle out_mapping,
                                 nb::handle in_mapping) {
    // Stays outside `transfer`, so incompatible layers are refused before any value is computed.
    check_convs(src_conv, dst_conv);
    transfer([&](Transfer &t) { add_conv(t, src_conv, dst_conv, out_mapping, in_mapping); });
    return nb::none();
}

nb::object bn_apply_mapping(nb::handle src_bn, nb::handle dst_bn, nb::handle mapping) {
    check_bns(src_bn, dst_bn);
    transfer([&](Transfer &t) { add_bn(t, src_bn, dst_bn, mapping); });
    return nb::none();
}

// Both pairs are checked before either layer is written.
nb::object conv_nd_bn_apply_mapping(nb::handle src_conv, nb::handle src_bn, nb::handle dst_conv, nb::handle dst_bn,
                                    nb::handle out_mapping, nb::handle in_mapping) {
    check_convs(src_conv, dst_conv);
    check_bns(src_bn, dst_bn);
    // Both layers share one `Transfer`, so a mapping that fails for the batch norm also leaves the
    // convolution unwritten. Two separate transfers would lose that.
    transfer([&](Transfer &t) {
        add_conv(t, src_conv, dst_conv, out_mapping, in_mapping);
        add_bn(t, src_bn, dst_bn, out_mapping);
    });
    return nb::none();
}

nb::object create_conv_nd_and_apply_mapping(nb::handle src_conv, nb::handle dst_in_channels,
                                            nb::handle dst_out_channels, nb::handle out_mapping,
                                            nb::handle in_mapping, nb::handle dst_kernel_size,
                                            nb::handle init_w_const) {
    nb::object conv = conv_nd_like(src_conv, dst_in_channels, dst_out_channels, dst_kernel_size, init_w_const);
    // Goes through the checked function and not straight to `add_conv`, so a class whose
    // constructor yields a layer unlike its source is still caught.
    conv_nd_apply_mapping(src_conv, conv, out_mapping, in_mapping);
    return conv;
}

nb::object create_bn_and_apply_mapping(nb::handle src_bn, nb::handle dst_num_features, nb::handle mapping) {
    nb::object bn = bn_like(src_bn, dst_num_features);
    bn_apply_mapping(src_bn, bn, mapping);
    return bn;
}

nb::object create_conv_nd_bn_and_apply_mapping(nb::handle src_conv, nb::handle src_bn, nb::handle dst_in_channels,
                                               nb::handle dst_out_channels, nb::handle out_mapping,
                                               nb::handle in_mapping, nb::handle dst_kernel_size,
                                               nb::handle init_w_const) {
    // Runs two separate transfers, unlike `conv_nd_bn_apply_mapping`. Both destinations are new
    // here, so if the batch norm fails the half-finished pair is simply dropped and no layer of
    // the caller has changed.
    nb::object conv = create_conv_nd_and_apply_mapping(src_conv, dst_in_channels, dst_out_channels, out_mapping,
                                                       in_mapping, dst_kernel_size, init_w_const);
    nb::object bn = create_bn_and_apply_mapping(src_bn, dst_out_channels, out_mapping);
    return nb::make_tuple(conv, bn);
}

nb::object linear_apply_mapping(nb::handle src_linear, nb::handle dst_linear, nb::handle out_mapping,
                                nb::handle in_mapping) {
    if (has_no(src_linear, "bias") != has_no(dst_linear, "bias"))
        kivo::raise(PyExc_ValueError, "(src_linear.bias is None) != (dst_linear.bias is None)");
    transfer([&](Transfer &t) {
        nb::list mapping;
        // A linear weight is [out, in]: a layer from 16 to 8 features holds [8, 16], so the output
        // entry comes first. The bias of length 8 follows the output entry alone.
        mapping.append(out_mapping);
        mapping.append(in_mapping);
        t.add(src_linear.attr("weight"), dst_linear.attr("weight"), mapping);
        if (!has_no(dst_linear, "bias")) t.add_vector(src_linear.attr("bias"), dst_linear.attr("bias"), out_mapping);
    });
    return nb::none();
}

nb::object ln_apply_mapping(nb::handle src_ln, nb::handle dst_ln, nb::handle mapping) {
    if (!kivo::equal(src_ln.attr("elementwise_affine"), dst_ln.attr("elementwise_affine")))
        kivo::raise(PyExc_ValueError, "src_ln.elementwise_affine != dst_ln.elementwise_affine");
    if (has_no(src_ln, "bias") != has_no(dst_ln, "bias"))
        kivo::raise(PyExc_ValueError, "(src_ln.bias is None) != (dst_ln.bias is None)");
    // Comes after the checks, so differing flags still raise. When neither layer has elementwise
    // affine there are no tensors to transfer.
    if (!kivo::truthy(src_ln.attr("elementwise_affine"))) return nb::none();
    transfer([&](Transfer &t) {
        // The mapping already has one entry per normalized dimension, so it goes to `add` directly
        // and not through `add_vector`. With None, a source of shape [16] therefore also fills a
        // destination of [8, 16] by broadcasting.
        t.add(src_ln.attr("weight"), dst_ln.attr("weight"), mapping);
        if (!has_no(dst_ln, "bias")) t.add(src_ln.attr("bias"), dst_ln.attr("bias"), mapping);
    });
    return nb::none();
}

nb::object create_linear_and_apply_mapping(nb::handle src_linear, nb::handle dst_in_features,
                                           nb::handle dst_out_features, nb::handle out_mapping, nb::handle in_mapping,
                                           nb::handle init_w_const) {
    nb::object linear = linear_like(src_linear, dst_in_features, dst_out_features, init_w_const);
    linear_apply_mapping(src_linear, linear, out_mapping, in_mapping);
    return linear;
}

nb::object create_ln_and_apply_mapping(nb::handle src_ln, nb::handle dst_num_shape, nb::handle mapping) {
    nb::object ln = layer_norm_like(src_ln, dst_num_shape);
    ln_apply_mapping(src_ln, ln, mapping);
    return ln;
}

// Binds `name` and, for a name with "_nd", the same function under its 1d, 2d and 3d names.
template <typename F>
void define(nb::module_ &m, const char *name, F &&f, const char *sig, const char *doc) {
    // The aliases below refer to this one function object, so they share its signature and docs,
    // and none of them checks that a layer has the number of dimensions in its name.
    nb::object fn = kivo::def(m, name, std::forward<F>(f), sig, doc);
    std::string base(name);
    // Replaces the first "_nd", underscore included: "conv_nd_like" is cut at position 4 into
    // "conv" and "_like", giving "conv2d_like". The "_and_" in the `create_*` names does not
    // match, so "create_bn_and_apply_mapping" gets no aliases.
    size_t at = base.find("_nd");
    if (at == std::string::npos) return;
    for (const char *dim : {"1d", "2d", "3d"}) {
        std::string alias = base.substr(0, at) + dim + base.substr(at + 3);
        m.attr(alias.c_str()) = fn;
    }
}

}  // namespace

NB_MODULE(blockcloner, m) {
    m.doc() = "Layers made like a source layer, and the transfer of its weights into them through index mappings.";
    nb::handle typing = kivo::typing();
    // The signature strings below refer to these names, as they do to the torch classes and
    // mapping types set on the module further down. A new name in a signature needs its attribute
    // here too.
    for (const char *name : {"Optional", "Tuple", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    nb::handle conv_module = kivo::import_cached("torch.nn.modules.conv");
    nb::object batch_norm = kivo::import_cached("torch.nn.modules.batchnorm").attr("_BatchNorm");
    nb::object conv_nd = conv_module.attr("_ConvNd"), conv_transpose_nd = conv_module.attr("_ConvTransposeNd");
    m.attr("_BatchNorm") = batch_norm;
    m.attr("_ConvNd") = conv_nd;
    m.attr("_ConvTransposeNd") = conv_transpose_nd;
    // torch's own normalized-shape type, spelled with typing.Union so that stubs show a valid type.
    nb::object int_list = typing.attr("List")[nb::handle((PyObject *)&PyLong_Type)];
    m.attr("_shape_t") = typing.attr("Union")[nb::make_tuple(nb::handle((PyObject *)&PyLong_Type), int_list,
                                                             kivo::torch().attr("Size"))];
    // An `nb::handle` owns no reference, so objects stored in the file-level handles go through
    // `kivo::keep` first. The imports run while this module loads, so if one of them fails,
    // importing this module fails too.
    same_padding = kivo::keep(kivo::import_cached("kivo.models.operations.common_operations").attr("same_padding"));
    m.attr("same_padding") = same_padding;
    get_filterpick = kivo::keep(kivo::import_cached("kivo.utils.weights_manipulation.filterpick").attr("get_filterpick"));
    m.attr("get_filterpick") = get_filterpick;
    nb::handle indexweave = kivo::import_cached("kivo.utils.weights_manipulation.indexweave");
    for (const char *name : {"TDimensionMapping", "TIndexweave"}) m.attr(name) = indexweave.attr(name);
    map_tensors = kivo::keep(indexweave.attr("map_tensors"));
    nb::handle coefweave = kivo::import_cached("kivo.utils.weights_manipulation.coefweave");
    for (const char *name : {"apply_mapping_1d", "apply_mapping_2d", "apply_nd_mapping"})
        m.attr(name) = coefweave.attr(name);
    // Public spellings of torch's underscore-prefixed base classes, used in the signatures. The
    // batch-norm and convolution classes are thus reachable under two names each.
    m.attr("BatchNormNd") = batch_norm;
    m.attr("ConvNd") = conv_nd;
    m.attr("ConvTransposeNd") = conv_transpose_nd;
    // `conv_nd_like` and `add_conv` test against this handle to recognize transposed layers; the
    // module attribute of the same name is separate and serves Python only.
    ConvTransposeNd = kivo::keep(conv_transpose_nd);
    constant_ = kivo::keep(kivo::nn().attr("init").attr("constant_"));

    // The parameters of the bound functions are nearly all plain `nb::handle`, so the compiler
    // cannot notice a signature string whose argument order differs from the C++ one. Change both
    // together.
    define(m, "conv_nd_like", conv_nd_like,
           "(src_conv: Union[ConvNd, ConvTransposeNd], dst_in_channels: int, dst_out_channels: int, "
           "dst_kernel_size: Optional[Union[int, Tuple[int, ...]]] = None, init_w_const: Optional[float] = 0.0) "
           "-> Union[ConvNd, ConvTransposeNd]",
           "A new layer of the class of `src_conv` with `dst_in_channels` inputs and `dst_out_channels`\n"
           "outputs, configured like the source: its stride, dilation, padding mode, bias presence and\n"
           "(for a transposed layer) output padding; its groups, except that a depthwise source (groups\n"
           "equal to in_channels) gets `dst_in_channels` groups; its kernel size and padding, unless\n"
           "`dst_kernel_size` is given (not None or 0): then that kernel size with `same_padding` at the\n"
           "source's dilation. On the device and in the dtype of the source's weight, in its training\n"
           "mode. Every weight element is `init_w_const` (None keeps torch's initialization); the bias\n"
           "keeps torch's initialization. Nothing is copied from the source.");
    define(m, "linear_like", linear_like,
           "(src_linear: torch.nn.Linear, dst_in_features: int, dst_out_features: int, "
           "init_w_const: Optional[float] = 0.0) -> torch.nn.Linear",
           "A new torch.nn.Linear with a bias exactly when `src_linear` has one, on the source weight's\n"
           "device and dtype, in its training mode; the weight filled as in conv_nd_like.");
    define(m, "bn_like", bn_like, "(src_bn: BatchNormNd, dst_num_features: int) -> BatchNormNd",
           "A new batch norm of the class of `src_bn` with `dst_num_features` features and its eps,\n"
           "momentum, affine and track_running_stats, in its training mode and on its device and dtype,\n"
           "holding torch's initial values.");
    define(m, "layer_norm_like", layer_norm_like, "(src_ln: torch.nn.LayerNorm, dst_num_shape: _shape_t) -> torch.nn.LayerNorm",
           "A new torch.nn.LayerNorm of normalized shape `dst_num_shape` with the eps, elementwise_affine\n"
           "and bias presence of `src_ln`, in its training mode and on its device and dtype.");
    // The default for `init_w_const` differs from that of `conv_nd_like`: left out here, the
    // weight keeps torch's initialization; left out there, it is filled with 0.0.
    define(m, "conv_nd_bn_like", conv_nd_bn_like,
           "(src_conv: Union[ConvNd, ConvTransposeNd], src_bn: BatchNormNd, dst_in_channels: int, "
           "dst_out_channels: int, dst_kernel_size: Optional[int] = None, init_w_const: Optional[float] = None) "
           "-> Tuple[Union[ConvNd, ConvTransposeNd], BatchNormNd]",
           "(conv_nd_like(...), bn_like(src_bn, dst_out_channels)); the weight keeps torch's\n"
           "initialization unless `init_w_const` is given.");
    // Neither mapping has a default, so a caller who wants a dimension taken whole must pass None
    // explicitly.
    define(m, "conv_nd_apply_mapping", conv_nd_apply_mapping,
           "(src_conv: Union[ConvNd, ConvTransposeNd], dst_conv: Union[ConvNd, ConvTransposeNd], "
           "out_mapping: Optional[TDimensionMapping], in_mapping: Optional[TDimensionMapping]) -> None",
           "Overwrites the weight and bias of `dst_conv` from `src_conv`: output channels through\n"
           "`out_mapping`, input channels through `in_mapping` (None takes a dimension whole), kernel\n"
           "positions through get_filterpick. Positions no mapping reaches become 0. A transposed\n"
           "layer's bias follows `in_mapping` when it is depthwise.\n\n"
           "Raises:\n"
           "    ValueError: the two layers are of different classes, or only one has a bias. Nothing\n"
           "        is written when a check or a mapping fails.");
    define(m, "linear_apply_mapping", linear_apply_mapping,
           "(src_linear: torch.nn.Linear, dst_linear: torch.nn.Linear, out_mapping: Optional[TDimensionMapping], "
           "in_mapping: Optional[TDimensionMapping]) -> None",
           "Overwrites the weight (through [out_mapping, in_mapping]) and bias (through out_mapping) of\n"
           "`dst_linear` from `src_linear`; positions no mapping reaches become 0.\n\n"
           "Raises:\n"
           "    ValueError: only one of the layers has a bias. Nothing is written on an error.");
    define(m, "bn_apply_mapping", bn_apply_mapping,
           "(src_bn: BatchNormNd, dst_bn: BatchNormNd, mapping: Optional[TDimensionMapping]) -> None",
           "Overwrites the weight and bias (when affine), the running mean and variance (when tracking)\n"
           "of `dst_bn` from `src_bn` through `mapping`, and copies num_batches_tracked; channels no pair\n"
           "reaches become 0.\n\n"
           "Raises:\n"
           "    ValueError: the affine or track_running_stats flags differ. Nothing is written on an error.");
    // Takes a mapping for the whole tensor, while `bn_apply_mapping` takes the entry of a single
    // dimension, because a layer norm's weight can have several dimensions.
    define(m, "ln_apply_mapping", ln_apply_mapping,
           "(src_ln: torch.nn.LayerNorm, dst_ln: torch.nn.LayerNorm, mapping: Optional[TIndexweave]) -> None",
           "Overwrites the weight and bias of `dst_ln` from `src_ln` through `mapping` (one entry per\n"
           "normalized dimension; None copies whole); nothing is copied without elementwise affine.\n\n"
           "Raises:\n"
           "    ValueError: the elementwise_affine flags differ, or only one has a bias. Nothing is\n"
           "        written on an error.");
    // The order is both sources, then both destinations, and not one layer pair after the other.
    define(m, "conv_nd_bn_apply_mapping", conv_nd_bn_apply_mapping,
           "(src_conv: Union[ConvNd, ConvTransposeNd], src_bn: BatchNormNd, dst_conv: Union[ConvNd, ConvTransposeNd], "
           "dst_bn: BatchNormNd, out_mapping: Optional[TDimensionMapping], in_mapping: Optional[TDimensionMapping]) "
           "-> None",
           "conv_nd_apply_mapping for the convolutions and bn_apply_mapping through `out_mapping` for the\n"
           "batch norms; both pairs are checked before either layer is written.");
    define(m, "create_conv_nd_and_apply_mapping", create_conv_nd_and_apply_mapping,
           "(src_conv: Union[ConvNd, ConvTransposeNd], dst_in_channels: int, dst_out_channels: int, "
           "out_mapping: Optional[TDimensionMapping], in_mapping: Optional[TDimensionMapping], "
           "dst_kernel_size: Optional[int] = None, init_w_const: Optional[float] = 0.0) "
           "-> Union[ConvNd, ConvTransposeNd]",
           "conv_nd_like, then conv_nd_apply_mapping into the new layer, which is returned.");
    define(m, "create_bn_and_apply_mapping", create_bn_and_apply_mapping,
           "(src_bn: BatchNormNd, dst_num_features: int, mapping: Optional[TDimensionMapping]) -> BatchNormNd",
           "bn_like, then bn_apply_mapping into the new layer, which is returned.");
    define(m, "create_ln_and_apply_mapping", create_ln_and_apply_mapping,
           "(src_ln: torch.nn.LayerNorm, dst_num_shape: _shape_t, mapping: Optional[TIndexweave]) "
           "-> torch.nn.LayerNorm",
           "layer_norm_like, then ln_apply_mapping into the new layer, which is returned.");
    define(m, "create_conv_nd_bn_and_apply_mapping", create_conv_nd_bn_and_apply_mapping,
           "(src_conv: Union[ConvNd, ConvTransposeNd], src_bn: BatchNormNd, dst_in_channels: int, "
           "dst_out_channels: int, out_mapping: Optional[TDimensionMapping], in_mapping: Optional[TDimensionMapping], "
           "dst_kernel_size: Optional[int] = None, init_w_const: Optional[float] = 0.0) "
           "-> Tuple[Union[ConvNd, ConvTransposeNd], BatchNormNd]",
           "The new convolution of create_conv_nd_and_apply_mapping and the new batch norm of\n"
           "create_bn_and_apply_mapping (`dst_out_channels` features, through `out_mapping`), as a pair.");
    define(m, "create_linear_and_apply_mapping", create_linear_and_apply_mapping,
           "(src_linear: torch.nn.Linear, dst_in_features: int, dst_out_features: int, "
           "out_mapping: Optional[TDimensionMapping], in_mapping: Optional[TDimensionMapping], "
           "init_w_const: Optional[float] = 0.0) -> torch.nn.Linear",
           "linear_like, then linear_apply_mapping into the new layer, which is returned.");
}
