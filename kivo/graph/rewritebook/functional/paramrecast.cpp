// The arguments of the functional calls that become modules, as records: one per function (the
// call's arguments without its input) and one per module (the constructor's keywords), with
// `convert` from the first kind to the second.
#include "kivo/class_builder.hpp"

namespace {

// Turns the arguments of a functional conv2d, batch_norm or adaptive_avg_pool2d call into the
// keywords that build the matching torch module. Module initialisation makes the record types and
// a functools.singledispatch function, then registers one converter per function record, so the
// type of the record alone decides which converter runs. A converter reads the record's fields,
// derives what the constructor needs from tensor shapes, and builds the module record by keyword.
// The handles below are filled during initialisation and read when a converter runs; a plain
// handle owns no reference, so what is stored here goes through `kivo::keep`.
nb::handle Conv2dModuleArgs, BatchNormModuleArgs, AdaptiveAvgPool2dModuleArgs, as_pair_fn;

// An immutable record with annotated fields and no defaults, pickled by this module's name.
nb::object make_record(nb::module_ &m, const char *name, std::initializer_list<std::pair<const char *, nb::handle>> fields) {
    // The order of the pairs is the order of the record's fields, and so also of its positional
    // arguments and of `_asdict()`.
    nb::list pairs;
    for (const auto &[field, type] : fields) pairs.append(nb::make_tuple(field, type));
    nb::object record = kivo::typing().attr("NamedTuple")(name, pairs);
    // A NamedTuple made by a call takes its module name from the calling Python frame, which here
    // is whoever runs the import. Pickle finds a class by module and name, so both this line and
    // the attribute set next are needed.
    nb::setattr(record, "__module__", m.attr("__name__"));
    m.attr(name) = record;
    return record;
}

// Calls `fn` with keywords only. The pairs hold borrowed handles: temporaries written inside the
// braces of a call live until that whole call ends, but a list stored in a variable first would be
// left with dangling handles.
nb::object call_keywords(nb::handle fn, std::initializer_list<std::pair<const char *, nb::handle>> kwargs) {
    nb::dict keywords;
    for (const auto &[key, value] : kwargs)
        if (PyDict_SetItemString(keywords.ptr(), key, value.ptr())) kivo::raise_current();
    // The call needs a real tuple for its positional part, even an empty one. It returns a new
    // reference, which `steal` takes over without another increment, or null with the Python error
    // set.
    PyObject *r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), keywords.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// Reached through the dispatcher for a record type with no converter, for instance when a module
// record is passed to `convert` by mistake.
nb::object convert_fallback(nb::handle) { kivo::raise_bare(PyExc_NotImplementedError); }

nb::object as_pair(nb::handle value) { return as_pair_fn(value); }

// The sizes come from the weight, whose shape is (out_channels, in_channels / groups, height,
// width). A weight of shape (32, 4, 3, 3) with groups 2 gives in_channels 4 * 2 = 8, out_channels
// 32 and kernel_size (3, 3).
nb::object convert_conv2d(nb::handle args) {
    nb::object weight = args.attr("weight"), bias = args.attr("bias"), groups = args.attr("groups");
    nb::object shape = weight.attr("shape");
    // The shape holds the input channels of one group only, hence the product. It is taken on
    // Python objects, so `groups` needs no conversion to a C integer and cannot overflow one.
    PyObject *in_channels = PyNumber_Multiply(kivo::seq_item(shape, 1).ptr(), groups.ptr());
    if (!in_channels) kivo::raise_current();
    nb::object in_channels_ = nb::steal(in_channels);
    nb::object out_channels = kivo::seq_item(shape, 0);
    nb::object kernel_size = nb::make_tuple(kivo::seq_item(shape, 2), kivo::seq_item(shape, 3));
    bool has_bias = false;
    if (!bias.is_none()) {
        // The comparison has three outcomes: -1 for a Python error, 0 for false and 1 for true.
        // The error must be raised before the result is read as a boolean, since -1 would count as
        // true.
        int r = PyObject_RichCompareBool(kivo::seq_item(bias.attr("shape"), 0).ptr(), nb::int_(0).ptr(), Py_GT);
        if (r < 0) kivo::raise_current();
        has_bias = r != 0;
    }
    // The functional call has no padding mode and pads with zeros, so the module's mode is fixed
    // to "zeros". Stride, padding and dilation may each be one number or a sequence, and pass
    // through `as_pair` because the module record declares them as pairs.
    return call_keywords(Conv2dModuleArgs, {{"in_channels", in_channels_},
                                            {"out_channels", out_channels},
                                            {"kernel_size", kernel_size},
                                            {"stride", as_pair(args.attr("stride"))},
                                            {"padding", as_pair(args.attr("padding"))},
                                            {"dilation", as_pair(args.attr("dilation"))},
                                            {"groups", groups},
                                            {"bias", nb::bool_(has_bias)},
                                            {"padding_mode", nb::str("zeros")}});
}

// Both values are formatted with `%S`, their Python str(), so None and whole tensors are accepted.
// It does not return, which lets the checks of `convert_batch_norm` go on without an else branch.
[[noreturn]] void refuse_pair(const char *message, nb::handle first, nb::handle second) {
    kivo::raise(PyExc_ValueError, "%s%S, %S", message, first.ptr(), second.ptr());
}

// The length of a tensor is the size of its first dimension, which for the 1-d tensors of a batch
// norm is the number of features.
Py_ssize_t length_or_zero(nb::handle tensor) { return tensor.is_none() ? 0 : kivo::length(tensor); }

// None stands for the attribute of an absent tensor, so two absent tensors compare equal. The
// explicit `nb::object` gives both branches of the conditional one type.
nb::object attr_or_none(nb::handle tensor, const char *name) {
    return tensor.is_none() ? nb::none() : nb::object(tensor.attr(name));
}

// The checks go from presence to length, device and dtype. The presence check has to be first: the
// later ones map an absent tensor to 0 or None, so they pass when both are absent (0 == 0, None ==
// None) and would otherwise describe a lone weight as a length mismatch.
nb::object convert_batch_norm(nb::handle args) {
    nb::object running_mean = args.attr("running_mean"), running_var = args.attr("running_var");
    nb::object weight = args.attr("weight"), bias = args.attr("bias");
    if (weight.is_none() != bias.is_none()) refuse_pair("Weight and bias should be similar, got ", weight, bias);
    // One flag, `track_running_stats`, covers both statistics in the module, so a mean without a
    // variance has no module form.
    if (running_mean.is_none() != running_var.is_none())
        refuse_pair("Running mean and running var should be similar, got ", running_mean, running_var);
    Py_ssize_t num_features_weight = length_or_zero(weight), num_features_bias = length_or_zero(bias);
    if (num_features_weight != num_features_bias)
        kivo::raise(PyExc_ValueError,
                    "Weights num features and bias num features should be the same, got num_features_weight=%zd, "
                    "num_features_bias=%zd",
                    num_features_weight, num_features_bias);
    // The two weight values are used again below as the module's device and dtype. They are None
    // without an affine part, which leaves the choice to the constructor's defaults.
    nb::object device_weight = attr_or_none(weight, "device"), device_bias = attr_or_none(bias, "device");
    if (!kivo::equal(device_weight, device_bias))
        refuse_pair("Weights and bias should be on the same devices, got ", device_weight, device_bias);
    nb::object dtype_weight = attr_or_none(weight, "dtype"), dtype_bias = attr_or_none(bias, "dtype");
    if (!kivo::equal(dtype_weight, dtype_bias))
        refuse_pair("Weights and bias should have the same dtype, got ", dtype_weight, dtype_bias);
    // Without an affine part the width is that of the running statistics: a batch norm of 0
    // features would misreport the channels it normalises.
    Py_ssize_t num_features = weight.is_none() ? length_or_zero(running_mean) : num_features_weight;
    // Presence becomes flags: without weight and bias but with running statistics of length 64,
    // the result is num_features 64, affine False and track_running_stats True. Testing one tensor
    // of each pair is enough, as the checks above made the partners agree.
    return call_keywords(BatchNormModuleArgs, {{"num_features", nb::int_(num_features)},
                                               {"eps", args.attr("eps")},
                                               {"momentum", args.attr("momentum")},
                                               {"affine", nb::bool_(!weight.is_none())},
                                               {"track_running_stats", nb::bool_(!running_mean.is_none())},
                                               {"device", device_weight},
                                               {"dtype", dtype_weight}});
}

// The output size is passed on as it is, whether the call gave a tuple or a single number.
nb::object convert_adaptive_avg_pool2d(nb::handle args) {
    return call_keywords(AdaptiveAvgPool2dModuleArgs, {{"output_size", args.attr("output_size")}});
}

}  // namespace

NB_MODULE(paramrecast, m) {
    m.doc() = "Argument records of the functional calls that convert to modules, and their conversion.";
    nb::handle torch = kivo::torch(), typing = kivo::typing();
    m.attr("torch") = torch;  // for the annotations
    nb::object tensor = torch.attr("Tensor"), optional_tensor = typing.attr("Optional")[tensor];
    nb::handle types = kivo::import_cached("torch.types");
    nb::object size_2_t = kivo::import_cached("torch.nn.common_types").attr("_size_2_t");
    nb::object int_ = types.attr("_int"), size = types.attr("_size");
    // A subscript with several parameters is one tuple in Python, so `Union[a, b]` has to be
    // written with `make_tuple` here.
    nb::object int_or_size = typing.attr("Union")[nb::make_tuple(int_, size)];
    nb::handle int_type = (PyObject *)&PyLong_Type, bool_type = (PyObject *)&PyBool_Type;
    nb::handle float_type = (PyObject *)&PyFloat_Type, str_type = (PyObject *)&PyUnicode_Type;
    nb::object int_pair = typing.attr("Tuple")[nb::make_tuple(int_type, int_type)];
    // Needed before the conv2d converter can run, because `as_pair` calls through this handle.
    as_pair_fn = kivo::keep(kivo::import_cached("kivo.utils.common").attr("as_pair"));
    m.attr("as_pair") = as_pair_fn;

    nb::object fallback = kivo::make_function(m, "convert", "(args: Any) -> Any",
                                              kivo::cpp_function(convert_fallback, "convert"), "convert");
    // The dispatcher wraps the fallback, which becomes the implementation for `object` and thus
    // the last resort for any type. The module's `convert` must be this dispatcher, not the bare
    // fallback, or the registrations below would have no effect on callers.
    nb::object convert = kivo::import_cached("functools").attr("singledispatch")(fallback);
    m.attr("convert") = convert;

    // The record class is given to `register` explicitly, so the dispatcher does not have to
    // resolve the function's annotations. `register` returns the function it was given, so each
    // converter can also be called directly by its own name.
    auto define_converter = [&](const char *name, auto impl, const char *sig, const char *doc, nb::handle record) {
        nb::object fn = kivo::make_function(m, name, sig, kivo::cpp_function(impl, name), name, doc);
        m.attr(name) = convert.attr("register")(record, fn);
    };

    // This record needs no static handle: the converter gets an instance as its argument, and the
    // class is held by the module attribute and the dispatcher's table.
    nb::object conv_function_args = make_record(m, "Conv2dFunctionArgs", {{"weight", tensor},
                                                                           {"bias", optional_tensor},
                                                                           {"stride", int_or_size},
                                                                           {"padding", int_or_size},
                                                                           {"dilation", int_or_size},
                                                                           {"groups", int_}});
    // The field names must equal the keywords in `convert_conv2d`, and also the parameter names of
    // torch.nn.Conv2d when the record is unpacked into that constructor.
    Conv2dModuleArgs = kivo::keep(make_record(m, "Conv2dModuleArgs", {{"in_channels", int_type},
                                                                      {"out_channels", int_type},
                                                                      {"kernel_size", size_2_t},
                                                                      {"stride", size_2_t},
                                                                      {"padding", size_2_t},
                                                                      {"dilation", size_2_t},
                                                                      {"groups", int_type},
                                                                      {"bias", bool_type},
                                                                      {"padding_mode", str_type}}));
    define_converter("convert_conv2d_func_to_module_args", convert_conv2d, "(args: Conv2dFunctionArgs) -> Conv2dModuleArgs",
                     "Converts torch.nn.functional.conv2d function arguments to torch.nn.Conv2d module arguments.",
                     conv_function_args);

    nb::object bn_function_args = make_record(m, "BatchNormFunctionArgs", {{"running_mean", optional_tensor},
                                                                           {"running_var", optional_tensor},
                                                                           {"weight", optional_tensor},
                                                                           {"bias", optional_tensor},
                                                                           {"training", bool_type},
                                                                           {"momentum", float_type},
                                                                           {"eps", float_type}});
    // Device and dtype are optional because they are taken from the weight, which a batch norm
    // without an affine part does not have.
    BatchNormModuleArgs = kivo::keep(make_record(m, "BatchNormModuleArgs",
                                                 {{"num_features", int_type},
                                                  {"eps", float_type},
                                                  {"momentum", float_type},
                                                  {"affine", bool_type},
                                                  {"track_running_stats", bool_type},
                                                  {"device", typing.attr("Optional")[torch.attr("device")]},
                                                  {"dtype", typing.attr("Optional")[torch.attr("dtype")]}}));
    define_converter("convert_batch_norm_func_to_module_args", convert_batch_norm,
                     "(args: BatchNormFunctionArgs) -> BatchNormModuleArgs",
                     "Converts torch.nn.functional.batch_norm function arguments to torch.nn.BatchNorm module arguments.\n\n"
                     "Weight and bias, and the two running statistics, come together or not at all; weight and bias\n"
                     "agree in length, device and dtype. Without weight and bias the number of features is the\n"
                     "length of the running statistics (0 when there are none either).",
                     bn_function_args);

    nb::object pool_function_args = make_record(m, "AdaptiveAvgPool2dFunctionArgs", {{"output_size", int_pair}});
    // It has the same field as the function record but is a class of its own. Dispatch goes by
    // type, so the function record converts while the module record ends in the fallback.
    AdaptiveAvgPool2dModuleArgs = kivo::keep(make_record(m, "AdaptiveAvgPool2dModuleArgs", {{"output_size", int_pair}}));
    define_converter("convert_adaptive_avg_pool2d_func_to_module_args", convert_adaptive_avg_pool2d,
                     "(args: AdaptiveAvgPool2dFunctionArgs) -> AdaptiveAvgPool2dModuleArgs",
                     "Converts torch.nn.functional.adaptive_avg_pool2d function arguments to torch.nn.AdaptiveAvgPool2d\n"
                     "module arguments.",
                     pool_function_args);
}
