// Operation modules shared by the model builders, and the package's searchable operations: the
// mobile inverted bottleneck ("mib") and the convolution block ("convbn").
#include "kivo/class_builder.hpp"

namespace {

// Filled by the module init at the end. The bottleneck builds its layers through the ConvBN
// handle, so both classes must be in place before a block is constructed.
nb::handle ConvBN, SearchableMobileInvertedBottleneck, SkipConnection, ACTIVATIONS, conv_mac_count, mib_mac_count, input_hw;

// A kernel size or dilation: one positive int, or one per dimension (None for an int).
std::vector<long long> padding_factors(nb::handle value, const char *name, bool &single) {
    std::vector<long long> out;
    // Tells an int from a one-element tuple, which give the same vector: 3 and (3,) both yield
    // [3], but only the first sets single. same_padding uses the flag to choose between an int and
    // a tuple as its result.
    single = PyIndex_Check(value.ptr());
    nb::object items = single ? nb::object(nb::make_tuple(value)) : nb::object(kivo::as_tuple(value));
    for (nb::handle item : items) {
        // Takes ints and objects with __index__, but not floats: 3.0 raises TypeError instead of
        // being cut. The call returns a new reference, dropped below once the value is read.
        PyObject *index = PyNumber_Index(item.ptr());
        if (!index) kivo::raise_current();
        long long v = PyLong_AsLongLong(index);
        Py_DECREF(index);
        // -1 is both the error mark and a possible value, so the error state decides. A value too
        // large for long long raises here, while a real -1 goes on to the range check.
        if (v == -1 && PyErr_Occurred()) kivo::raise_current();
        // Keeps each factor at 1 or more, so dilation * (k - 1) below is never negative and C++
        // division rounds as Python's // does.
        if (v < 1) kivo::raise(PyExc_ValueError, "same_padding() %s must be positive, got %R", name, value.ptr());
        out.push_back(v);
    }
    return out;
}

// dilation * (k - 1) // 2 per dimension: the output keeps the input's size for odd kernels at
// stride 1, dilated or not. An int for an int kernel size and dilation, else a tuple.
nb::object same_padding(nb::handle kernel_size, nb::handle dilation) {
    bool single_kernel, single_dilation;
    std::vector<long long> kernel = padding_factors(kernel_size, "kernel_size", single_kernel);
    std::vector<long long> dilations = padding_factors(dilation, "dilation", single_dilation);
    // Kernel 5 with dilation 1 gives 4 / 2 = 2, and kernel 3 with dilation 2 gives 4 / 2 = 2 as
    // well. An even kernel 4 gives 3 / 2 = 1, which leaves the output one smaller than the input.
    if (single_kernel && single_dilation) return nb::int_(dilations[0] * (kernel[0] - 1) / 2);
    // At most one of these two lines runs, spreading the single value over the other's dimensions:
    // kernel 3 with dilation (1, 2) becomes kernels [3, 3] and gives the padding (1, 2).
    if (single_kernel) kernel.assign(dilations.size(), kernel[0]);
    if (single_dilation) dilations.assign(kernel.size(), dilations[0]);
    // Reached with different lengths only when both were given per dimension, such as (3, 3) with
    // (1, 1, 1). Without this check the loop below could read past the end of dilations.
    if (kernel.size() != dilations.size())
        kivo::raise(PyExc_ValueError, "same_padding() kernel_size %R and dilation %R have different numbers of dimensions",
                    kernel_size.ptr(), dilation.ptr());
    nb::list padding;
    for (size_t k = 0; k < kernel.size(); ++k) padding.append(nb::int_(dilations[k] * (kernel[k] - 1) / 2));
    return kivo::as_tuple(padding);
}

// A new module of the registered activation class, or None for none.
nb::object make_activation(nb::handle activation) {
    if (activation.is_none()) return nb::none();
    // The registry holds classes, and the call makes a new instance each time, so layers given the
    // same key do not share an activation module.
    return kivo::item(ACTIVATIONS, activation)();
}

nb::object conv_bn_init(nb::handle self, nb::handle in_channels, nb::handle out_channels, nb::handle kernel_size,
                        nb::handle stride, nb::handle padding, nb::handle bn, nb::handle activation, nb::handle groups) {
    bool with_bn = kivo::truthy(bn);
    // Only None asks for the computed padding; an explicit 0 is kept. The dilation is passed as 1
    // because the convolution below is built without one, and because the default of 1 exists only
    // in the Python signature, not in C++.
    nb::object pad = padding.is_none() ? same_padding(kernel_size, nb::int_(1)) : nb::borrow(padding);
    // Everything is made before the base is initialised, so a refused argument builds nothing.
    nb::object act = make_activation(activation);
    kivo::super_(ConvBN, self).attr("__init__")();
    nb::handle nn = kivo::nn();
    // The bias is left out when batch norm follows, since the normalisation subtracts the channel
    // mean and so cancels a constant, and has a learned shift of its own.
    nb::setattr(self, "conv",
                nn.attr("Conv2d")(in_channels, out_channels, kernel_size, "stride"_a = stride, "padding"_a = pad,
                                  "groups"_a = groups, "bias"_a = nb::bool_(!with_bn)));
    // None is stored when there is no batch norm, so the attribute exists either way and forward
    // can test it.
    nb::setattr(self, "bn", with_bn ? nn.attr("BatchNorm2d")(out_channels) : nb::none());
    nb::setattr(self, "activation", act);
    return nb::none();
}

// Runs convolution, batch norm and activation in that order, skipping a stage that is None. The
// children are read on each call, so one replaced after construction takes effect at once.
nb::object conv_bn_forward(nb::handle self, nb::handle x) {
    nb::object out = self.attr("conv")(x);
    nb::object bn = self.attr("bn");
    if (!bn.is_none()) out = bn(out);
    nb::object activation = self.attr("activation");
    if (!activation.is_none()) out = activation(out);
    return out;
}

// Millions of multiply-accumulates of the convolution at the input's spatial size (batch norm and
// activation are not counted), read from the layer as it is now.
nb::object conv_bn_latency_mmac(nb::handle self, nb::handle inputs) {
    // Conv2d turns int settings into pairs, so a kernel size of 3 reaches the counter as (3, 3),
    // where the stem passes its own value as it was given.
    nb::object conv = self.attr("conv");
    nb::object count = conv_mac_count(
        "spatial_size"_a = input_hw(inputs), "kernel_size"_a = conv.attr("kernel_size"), "stride"_a = conv.attr("stride"),
        "in_channels"_a = conv.attr("in_channels"), "padding"_a = conv.attr("padding"),
        "out_channels"_a = conv.attr("out_channels"), "groups"_a = conv.attr("groups"), "calculate_in_millions"_a = true);
    // The count is the first item of the result; the output size that comes after it is of no use
    // for a single layer.
    return kivo::seq_item(count, 0);
}

// Compares by Python's ==, so 16 and 16.0 are equal. A comparison that raises returns -1, which
// must not be taken for true.
bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

// Width of the depthwise stage: in_channels * expand_ratio rounded half to even (the bottleneck's
// multiply-accumulate count rounds so), or dw_channels; None means no expansion layer.
nb::object hidden_channels(nb::handle in_channels, nb::handle dw_channels, nb::handle expand_ratio) {
    // Without a ratio the given width is used as it is, and a None here is what tells mib_init to
    // build no expansion layer.
    if (expand_ratio.is_none()) return nb::borrow(dw_channels);
    nb::object product = nb::steal(PyNumber_Multiply(in_channels.ptr(), expand_ratio.ptr()));
    if (!product.is_valid()) kivo::raise_current();
    // Python's round sends halves to the even neighbour: 3 * 1.5 = 4.5 gives 4, and 5 * 1.5 = 7.5
    // gives 8. It also turns the float product into the int that the convolutions need.
    nb::object width = kivo::builtins().attr("round")(product);
    // Giving both is accepted when they agree: 16 channels with ratio 6 and dw_channels=96 pass,
    // while dw_channels=64 raises.
    if (!dw_channels.is_none() && !equal(width, dw_channels))
        kivo::raise(PyExc_ValueError,
                    "dw_channels=%S and expand_ratio=%S ask for different widths (%S and %S channels); give one of them",
                    dw_channels.ptr(), expand_ratio.ptr(), dw_channels.ptr(), width.ptr());
    return width;
}

nb::object mib_init(nb::handle self, nb::handle in_channels, nb::handle out_channels, nb::handle dw_channels,
                    nb::handle kernel_size, nb::handle stride, nb::handle padding, nb::handle activation,
                    nb::handle expand_ratio) {
    // Works out the width first, then builds the layers into locals, and only then initialises the
    // base and attaches them. A refused argument therefore fails before the block itself is set
    // up.
    nb::object hidden = hidden_channels(in_channels, dw_channels, expand_ratio);
    // Must be noted before the next line fills in hidden, after which None can no longer be seen.
    // A ratio of 1 still counts as an expansion: 16 channels get a 1x1 layer from 16 to 16.
    bool expand = !hidden.is_none();
    if (!expand) hidden = nb::borrow(in_channels);
    nb::object expand_layer = nb::none();
    // Kernel 1, stride 1 and padding 0 keep the spatial size. bn and activation are keyword-only
    // in ConvBN's signature and so are passed by name.
    if (expand)
        expand_layer = ConvBN(in_channels, hidden, 1, 1, 0, "bn"_a = true, "activation"_a = activation);
    // As many groups as channels gives each channel its own filter. This is the only layer that
    // takes the caller's stride, so it alone can shrink the image; a padding of None is resolved
    // inside ConvBN.
    nb::object depthwise = ConvBN(hidden, hidden, kernel_size, stride, padding, "bn"_a = true,
                                  "activation"_a = activation, "groups"_a = hidden);
    // No activation after the projection, which keeps the block's output linear.
    nb::object project = ConvBN(hidden, out_channels, 1, 1, 0, "bn"_a = true, "activation"_a = nb::none());
    // The input can be added only when the output has its shape: 16 to 16 channels at stride 1
    // adds it, while 16 to 24 channels or a stride of 2 does not.
    bool residual = equal(stride, nb::int_(1)) && equal(in_channels, out_channels);

    // torch attaches child modules only after Module.__init__, so this must come before the
    // setattr calls.
    kivo::super_(SearchableMobileInvertedBottleneck, self).attr("__init__")();
    // None when there is no expansion; both mib_forward and mib_latency_mmac decide by this
    // attribute.
    nb::setattr(self, "expand", expand_layer);
    nb::setattr(self, "depthwise", depthwise);
    nb::setattr(self, "project", project);
    nb::setattr(self, "use_residual", nb::bool_(residual));
    return nb::none();
}

nb::object mib_forward(nb::handle self, nb::handle x) {
    // out moves on from stage to stage while x keeps the input for the residual add at the end.
    nb::object out = nb::borrow(x);
    nb::object expand = self.attr("expand");
    if (!expand.is_none()) out = expand(out);
    out = self.attr("depthwise")(out);
    out = self.attr("project")(out);
    // Fixed at construction from stride and channels, so replacing a layer later does not update
    // it.
    if (!kivo::truthy(self.attr("use_residual"))) return out;
    // Makes a new tensor and leaves x as it is, so a caller can go on using the input.
    PyObject *sum = PyNumber_Add(x.ptr(), out.ptr());
    if (!sum) kivo::raise_current();
    return nb::steal(sum);
}

// The block's count by the inverted-bottleneck formula, its shape read from its layers: the ratio
// hidden / in channels gives back the hidden width under the formula's rounding.
nb::object mib_latency_mmac(nb::handle self, nb::handle inputs) {
    nb::object depthwise = self.attr("depthwise").attr("conv"), expand = self.attr("expand");
    // The depthwise convolution's input width is the hidden width, whether or not an expansion
    // comes before it.
    nb::object hidden = depthwise.attr("in_channels");
    nb::object in_channels = expand.is_none() ? hidden : expand.attr("conv").attr("in_channels");
    // Python's true division, so the ratio need not be whole: 100 hidden channels from 24 give
    // about 4.167, and 24 times that rounds back to 100. No expansion is passed as None, not as 1,
    // because a ratio of 1 describes a block with an expansion layer.
    nb::object ratio = expand.is_none() ? nb::none() : hidden / in_channels;
    return mib_mac_count("spatial_size"_a = input_hw(inputs), "kernel_size"_a = depthwise.attr("kernel_size"),
                         "expand_ratio"_a = ratio, "stride"_a = depthwise.attr("stride"), "in_channels"_a = in_channels,
                         "out_channels"_a = self.attr("project").attr("conv").attr("out_channels"),
                         "padding"_a = depthwise.attr("padding"), "calculate_in_millions"_a = true);
}

// Value texts of operation strings are converted, never evaluated.
nb::object parse_bool(nb::handle text) {
    // The comparisons below need a str, so other types are turned away first. None passes this
    // check, matches nothing and ends in the ValueError.
    kivo::check_str_or_none(text, "text");
    if (!text.is_none()) {
        // Python's bool() can't do this job, since a non-empty text such as "False" counts as
        // true. The match is exact, so "TRUE" is refused.
        for (const char *yes : {"True", "true", "1"})
            if (PyUnicode_CompareWithASCIIString(text.ptr(), yes) == 0) return nb::bool_(true);
        for (const char *no : {"False", "false", "0"})
            if (PyUnicode_CompareWithASCIIString(text.ptr(), no) == 0) return nb::bool_(false);
    }
    kivo::raise(PyExc_ValueError, "Expected one of True, False, true, false, 1, 0 as a bool value, got %R", text.ptr());
}

// A residual block: the operation's output added to the input, or to the downsample branch's.
nb::object skip_connection_init(nb::handle self, nb::handle operation, nb::handle downsample) {
    nb::handle module = kivo::nn().attr("Module");
    // Both arguments are checked before the base is initialised, so the error names
    // SkipConnection's own argument.
    if (!kivo::is_instance(operation, module))
        kivo::raise(PyExc_TypeError, "SkipConnection operation must be a torch.nn.Module, got %.200s",
                    Py_TYPE(operation.ptr())->tp_name);
    if (!downsample.is_none() && !kivo::is_instance(downsample, module))
        kivo::raise(PyExc_TypeError, "SkipConnection downsample must be a torch.nn.Module or None, got %.200s",
                    Py_TYPE(downsample.ptr())->tp_name);
    kivo::super_(SkipConnection, self).attr("__init__")();
    // add_module also accepts None, so downsample is listed among the children even when absent,
    // and forward can read it in both cases.
    self.attr("add_module")("operation", operation);
    self.attr("add_module")("downsample", downsample);
    return nb::none();
}

nb::object skip_connection_forward(nb::handle self, nb::handle x) {
    // The operation runs before the shortcut and on the same x, so it must not write into its
    // input, or the value added below would change too.
    nb::object out = self.attr("operation")(x);
    nb::object downsample = self.attr("downsample");
    // Both terms need shapes that can be added; when the operation changes channels or size, the
    // downsample branch has to make the same change.
    return out + (downsample.is_none() ? nb::borrow(x) : downsample(x));
}

}  // namespace

NB_MODULE(common_operations, m) {
    m.doc() = "Operation modules and the package's searchable operations.";
    nb::handle catalog = kivo::import_cached("kivo.models.operations.verbcatalog");
    // Published again here so that importers find the registries and their functions next to the
    // operations.
    for (const char *name : {"GLOBAL_ACTIVATION_FUNCTION_REGISTRY", "reg_activation_class",
                             "reg_activation_class_decorator", "SEARCHABLE_OPS_REGISTRY", "register_searchable_op",
                             "get_searchable_op_class_with_params"})
        m.attr(name) = catalog.attr(name);
    ACTIVATIONS = kivo::keep(catalog.attr("GLOBAL_ACTIVATION_FUNCTION_REGISTRY"));
    m.attr("torch") = kivo::torch();  // for the annotations
    m.attr("nn") = kivo::nn();
    nb::handle latency_mixin = kivo::import_cached("kivo.latency").attr("LatencyMixin");
    m.attr("LatencyMixin") = latency_mixin;
    nb::handle flopmeter = kivo::import_cached("kivo.latency.flopmeter");
    conv_mac_count = kivo::keep(flopmeter.attr("conv_mac_count"));
    mib_mac_count = kivo::keep(flopmeter.attr("mib_mac_count"));
    input_hw = kivo::keep(kivo::import_cached("kivo.utils.common").attr("input_hw"));

    // The mixin comes after Module in the bases, so names that both define resolve to Module's.
    // latency_mmac is defined on the class itself and so wins over both.
    ConvBN = kivo::PyClass(m, "ConvBN", {kivo::nn().attr("Module"), latency_mixin})
                 .doc("A 2-d convolution, optionally followed by batch norm and an activation.\n\n"
                      "Children: `conv`, then `bn` (None without batch norm; the convolution then has a bias)\n"
                      "and `activation` (None for none).")
                 .method("__init__", conv_bn_init,
                         "(in_channels: int, out_channels: int, kernel_size: int = 3, stride: int = 1, "
                         "padding: Optional[int] = None, *, bn: bool = True, activation: Optional[str] = None, "
                         "groups: int = 1) -> None",
                         "Args:\n"
                         "    in_channels, out_channels, kernel_size, stride: those of the convolution.\n"
                         "    padding: the convolution's padding; None means (kernel_size - 1) // 2.\n"
                         "    bn: batch norm after the convolution.\n"
                         "    activation: a key of GLOBAL_ACTIVATION_FUNCTION_REGISTRY (\"relu\", \"relu6\", ...),\n"
                         "        or None for no activation.\n"
                         "    groups: the convolution's groups (the channel count for a depthwise convolution).")
                 .method("forward", conv_bn_forward, "(x: torch.Tensor) -> torch.Tensor")
                 .method("latency_mmac", conv_bn_latency_mmac, "(inputs: Tuple[torch.Tensor, ...]) -> float",
                         "Millions of multiply-accumulates of the convolution for one sample at the spatial size\n"
                         "of the first input (batch norm and activation are not counted).")
                 .finish()
                 .release();

    SearchableMobileInvertedBottleneck =
        kivo::PyClass(m, "SearchableMobileInvertedBottleneck", {kivo::nn().attr("Module"), latency_mixin})
            .doc("Mobile inverted bottleneck: a 1x1 expansion (only with `expand_ratio` or `dw_channels`), a\n"
                 "depthwise convolution and a 1x1 linear projection, each with batch norm; the input is added\n"
                 "back when the stride is 1 and the channel counts match.\n\n"
                 "Registered as the searchable operation \"mib\" with the short names \"k\" (kernel_size)\n"
                 "and \"e\" (expand_ratio): \"mib_k=5_e=6\".")
            .method("__init__", mib_init,
                    "(in_channels: int, out_channels: int, dw_channels: Optional[int] = None, kernel_size: int = 3, "
                    "stride: int = 1, padding: Optional[int] = None, activation: Optional[str] = 'relu6', "
                    "expand_ratio: Optional[float] = None) -> None",
                    "Args:\n"
                    "    in_channels, out_channels: channels of the input and of the output.\n"
                    "    dw_channels: channels of the depthwise stage (an expansion to them); None for none.\n"
                    "    kernel_size, stride, padding: those of the depthwise convolution; padding None means\n"
                    "        (kernel_size - 1) // 2.\n"
                    "    activation: a key of GLOBAL_ACTIVATION_FUNCTION_REGISTRY after the expansion and the\n"
                    "        depthwise convolution, or None.\n"
                    "    expand_ratio: the depthwise stage has round(in_channels * expand_ratio) channels; None\n"
                    "        for no expansion. Given with dw_channels, both must ask for the same width.")
            .method("forward", mib_forward, "(x: torch.Tensor) -> torch.Tensor")
            .method("latency_mmac", mib_latency_mmac, "(inputs: Tuple[torch.Tensor, ...]) -> float",
                    "Millions of multiply-accumulates of the three convolutions for one sample at the spatial\n"
                    "size of the first input (mib_mac_count; batch norms, activations and the residual add are\n"
                    "not counted).")
            .finish()
            .release();

    SkipConnection = kivo::PyClass(m, "SkipConnection", {kivo::nn().attr("Module")})
                         .doc("A residual block: `operation(x) + x`, or `operation(x) + downsample(x)` with a\n"
                              "downsample branch.")
                         .method("__init__", skip_connection_init,
                                 "(operation: nn.Module, downsample: Optional[nn.Module] = None) -> None")
                         .method("forward", skip_connection_forward, "(x: torch.Tensor) -> torch.Tensor")
                         .finish()
                         .release();

    kivo::def(m, "same_padding", same_padding,
              "(kernel_size: Union[int, Tuple[int, ...]], dilation: Union[int, Tuple[int, ...]] = 1) "
              "-> Union[int, Tuple[int, ...]]",
              "The padding that keeps a convolution's output size at stride 1 for odd kernel sizes:\n"
              "dilation * (kernel_size - 1) // 2 per dimension. An int when both are ints, else a tuple\n"
              "with one value per dimension.");

    // The function object is kept because the "bn" parameter below is registered with it as its
    // converter.
    nb::object parse = kivo::def(m, "_parse_bool", parse_bool, "(text: str) -> bool",
                                 "The value of a bool parameter of an operation string: True/true/1 or False/false/0.");

    nb::handle builtins = kivo::builtins();
    // Each short name maps to a constructor argument and the converter for its text. "mib_k=5_e=6"
    // stands for kernel_size=5 and expand_ratio=6.0, so a block with 16 input channels gets a
    // depthwise width of round(16 * 6.0) = 96.
    nb::dict mib_params, conv_params;
    mib_params["k"] = nb::make_tuple("kernel_size", builtins.attr("int"));
    mib_params["e"] = nb::make_tuple("expand_ratio", builtins.attr("float"));
    // register_searchable_op returns a decorator that is then applied to the class, so this must
    // come after the class is finished.
    catalog.attr("register_searchable_op")("mib", mib_params)(SearchableMobileInvertedBottleneck);
    conv_params["k"] = nb::make_tuple("kernel_size", builtins.attr("int"));
    // Uses the parser and not the bool type, so a text of "0" or "False" reaches ConvBN as
    // bn=False, and the convolution then gets a bias.
    conv_params["bn"] = nb::make_tuple("bn", parse);
    catalog.attr("register_searchable_op")("convbn", conv_params)(ConvBN);

    // SkipConnection, same_padding and _parse_bool are not in this list. They are still module
    // attributes and can be fetched by name, as the stem module does with same_padding.
    kivo::set_all(m, {"GLOBAL_ACTIVATION_FUNCTION_REGISTRY", "reg_activation_class", "reg_activation_class_decorator",
                      "SEARCHABLE_OPS_REGISTRY", "register_searchable_op", "get_searchable_op_class_with_params",
                      "ConvBN", "SearchableMobileInvertedBottleneck"});
}
