// Functional calls of a traced graph that have module equivalents: the table from a function's
// name to the factory of its module, the readers of a call's arguments, and a batch norm that
// takes inputs of any rank (a functional call does not say which rank it normalises).
//
// The new modules hold the call's own tensors, so the graph module and the modules share storage.
#include "kivo/class_builder.hpp"
#include "kivo/typed_function.hpp"

namespace {

// Builds a torch module that can stand in for a functional conv2d, batch_norm, adaptive_avg_pool2d
// or sigmoid node of an fx graph. A factory first checks the node's target name; except for
// sigmoid, it then reads the call's arguments into a function record, passes that through
// `convert`, and unpacks the result into the module's constructor. For conv2d and batch_norm it
// finally puts the call's tensors in place of the freshly initialised ones. The factories are
// stored in a registry under the functional's name. Initialisation has to fill the handles below,
// names and registry first, before it registers factories.
nb::handle REGISTRY, get_argument, getattr_complex, convert;
// The function records are called to build instances, and their types steer `convert`.
// `BatchNormNd` is set later than the others, once its class has been created.
nb::handle Conv2dFunctionArgs, BatchNormFunctionArgs, AdaptiveAvgPool2dFunctionArgs, BatchNormNd;
// The same strings serve as registry keys and as the expected names in `check_target`, so lookup
// and check cannot disagree.
nb::handle CONV2D, BATCH_NORM, ADAPTIVE_AVG_POOL2D, SIGMOID;  // the functionals' own names

nb::object call_with(nb::handle fn, nb::handle kwargs) { return kivo::call_unpacked(fn, nb::tuple(), kwargs); }

// Fields are passed by name, so their order here is free. The record types have no defaults: a
// field left out raises a TypeError rather than going unnoticed.
nb::object record(nb::handle type, std::initializer_list<std::pair<const char *, nb::handle>> fields) {
    nb::dict kwargs;
    for (const auto &[name, value] : fields)
        if (PyDict_SetItemString(kwargs.ptr(), name, value.ptr())) kivo::raise_current();
    return call_with(type, kwargs);
}

// `position` counts from the functional's full signature, where the input is 0; this is why the
// readers below start at 1. With no default given, an absent argument reads as None.
nb::object argument(nb::handle args, nb::handle kwargs, long position, const char *key,
                    nb::handle default_value = nb::none()) {
    return get_argument("arg_pos"_a = position, "arg_key"_a = key, "args"_a = args, "kwargs"_a = kwargs,
                        "default_value"_a = default_value);
}

// An absent optional argument arrives as None and stays None. Otherwise the node's target is
// looked up on the root module, and `.data` gives a tensor over the same storage but outside
// autograd, even when the attribute is a Parameter.
nb::object get_node_data(nb::handle root_module, nb::handle node) {
    if (!kivo::truthy(node)) return nb::none();
    return getattr_complex(root_module, node.attr("target")).attr("data");
}

// Names are compared, not callables: a call of anything named like the functional passes.
void check_target(nb::handle node, nb::handle expected) {
    nb::object target = node.attr("target");
    // A target may be a plain string, as in a method call node, and a string has no `__name__`.
    // Its repr is used instead: the target "sigmoid" becomes 'sigmoid' with the quotes included,
    // which does not equal the expected name and is still readable in the error.
    nb::object name = nb::getattr(target, "__name__", nb::none());
    if (name.is_none()) name = nb::repr(target);
    if (!kivo::equal(name, expected))
        kivo::raise(PyExc_RuntimeError, "Unexpected function target name '%S', expected '%S'.", name.ptr(),
                    expected.ptr());
}

// `_asdict()` turns the record into keywords, so its field names must be parameter names of
// `module_class`. Matching by name also makes the differing order of eps and momentum between
// function and module harmless.
nb::object module_from(nb::handle module_class, nb::handle module_args) {
    return call_with(module_class, module_args.attr("_asdict")());
}

// The positions and defaults follow torch.nn.functional.conv2d(input, weight, bias, stride,
// padding, dilation, groups). A call that gives only input and weight is thus read as stride 1,
// padding 0, dilation 1, groups 1 and no bias.
nb::object conv2d_function_args(nb::handle root_module, nb::handle args, nb::handle kwargs) {
    nb::object weight_node = argument(args, kwargs, 1, "weight"), bias_node = argument(args, kwargs, 2, "bias");
    nb::object stride = argument(args, kwargs, 3, "stride", nb::int_(1));
    nb::object padding = argument(args, kwargs, 4, "padding", nb::int_(0));
    nb::object dilation = argument(args, kwargs, 5, "dilation", nb::int_(1));
    nb::object groups = argument(args, kwargs, 6, "groups", nb::int_(1));
    nb::object weight = get_node_data(root_module, weight_node);
    nb::object bias = bias_node.is_none() ? nb::none() : get_node_data(root_module, bias_node);
    nb::handle tensor = kivo::torch().attr("Tensor");
    // The conversion reads the weight's shape, so anything but a tensor is refused here with its
    // type in the message. A missing weight comes out of `get_node_data` as None and is caught
    // too.
    if (!kivo::is_instance(weight, tensor))
        kivo::raise(PyExc_RuntimeError, "Unexpected type of weight %S, expected type is %S",
                    (PyObject *)Py_TYPE(weight.ptr()), tensor.ptr());
    return record(Conv2dFunctionArgs, {{"weight", weight}, {"bias", bias}, {"stride", stride}, {"padding", padding},
                                       {"dilation", dilation}, {"groups", groups}});
}

// Accepts what Python can turn into a float, so an integer 1 becomes 1.0, while None raises a
// TypeError.
nb::object real_number(nb::handle value) {
    double x = PyFloat_AsDouble(value.ptr());
    // -1.0 is both the error marker and a possible value; only a pending Python error tells them
    // apart.
    if (x == -1.0 && PyErr_Occurred()) kivo::raise_current();
    return nb::float_(x);
}

// The positions follow torch.nn.functional.batch_norm, where momentum (6) comes before eps (7).
// The four tensors are optional here; whether the given combination can be a module is decided by
// `convert`.
nb::object batch_norm_function_args(nb::handle root_module, nb::handle args, nb::handle kwargs) {
    nb::object mean_node = argument(args, kwargs, 1, "running_mean"), var_node = argument(args, kwargs, 2, "running_var");
    nb::object weight_node = argument(args, kwargs, 3, "weight"), bias_node = argument(args, kwargs, 4, "bias");
    nb::object training = argument(args, kwargs, 5, "training", nb::bool_(false));
    nb::object momentum = real_number(argument(args, kwargs, 6, "momentum", nb::float_(0.1)));
    nb::object eps = real_number(argument(args, kwargs, 7, "eps", nb::float_(1e-05)));
    nb::object running_mean = get_node_data(root_module, mean_node), running_var = get_node_data(root_module, var_node);
    nb::object weight = get_node_data(root_module, weight_node), bias = get_node_data(root_module, bias_node);
    return record(BatchNormFunctionArgs, {{"running_mean", running_mean}, {"running_var", running_var},
                                          {"weight", weight}, {"bias", bias}, {"training", training},
                                          {"momentum", momentum}, {"eps", eps}});
}

// There is no tensor to fetch, so the root module goes unused; it is accepted to keep the same
// parameters as the other readers.
nb::object adaptive_avg_pool2d_function_args(nb::handle, nb::handle args, nb::handle kwargs) {
    return record(AdaptiveAvgPool2dFunctionArgs, {{"output_size", argument(args, kwargs, 1, "output_size")}});
}

// The name is checked before any argument is read, since the positions are valid for this
// functional only. The constructor allocates and initialises its own weight, which is then
// replaced.
nb::object replacement_module_conv2d(nb::handle root_module, nb::handle node) {
    check_target(node, CONV2D);
    nb::object function_args = conv2d_function_args(root_module, node.attr("args"), node.attr("kwargs"));
    nb::object module = module_from(kivo::nn().attr("Conv2d"), convert(function_args));
    nb::handle parameter = kivo::nn().attr("Parameter");
    // `Parameter` wraps the tensor without copying it. Replacing the whole parameter also brings
    // in the weight's device and dtype, which the conv2d module record does not carry.
    nb::setattr(module, "weight", parameter(function_args.attr("weight")));
    nb::object bias = function_args.attr("bias");
    // Without a bias the module was built with bias False and already has None there.
    if (!bias.is_none()) nb::setattr(module, "bias", parameter(bias));
    return module;
}

// The arguments go on by keyword, so the order of the base class's parameters does not matter.
// `super` is given the class explicitly, as C++ code has no implicit `__class__`; the static
// handle must therefore be set before an instance is made.
nb::object batch_norm_nd_init(nb::handle self, nb::handle num_features, nb::handle eps, nb::handle momentum,
                              nb::handle affine, nb::handle track_running_stats, nb::handle device, nb::handle dtype) {
    kivo::super_(BatchNormNd, self)
        .attr("__init__")("num_features"_a = num_features, "eps"_a = eps, "momentum"_a = momentum, "affine"_a = affine,
                          "track_running_stats"_a = track_running_stats, "device"_a = device, "dtype"_a = dtype);
    return nb::none();
}

// The forward pass of `_BatchNorm` calls this hook, and the base version raises
// NotImplementedError. Accepting every input here is what makes the class usable for any rank.
nb::object check_input_dim(nb::handle, nb::handle) { return nb::none(); }

nb::object replacement_module_batch_norm(nb::handle root_module, nb::handle node) {
    check_target(node, BATCH_NORM);
    nb::object function_args = batch_norm_function_args(root_module, node.attr("args"), node.attr("kwargs"));
    nb::object module = module_from(BatchNormNd, convert(function_args));
    // The statistics are registered buffers, and assigning a tensor to a buffer's name replaces
    // the buffer itself. The module therefore updates the same storage as the graph module's
    // tensors when it tracks statistics in training.
    for (const char *name : {"running_mean", "running_var"}) {
        nb::object statistic = function_args.attr(name);
        if (!statistic.is_none()) nb::setattr(module, name, statistic);
    }
    // Weight and bias are parameters, and torch refuses a plain tensor assigned to a parameter's
    // name. Swapping `.data` keeps the Parameter objects and points them at the call's tensors.
    for (const char *name : {"weight", "bias"}) {
        nb::object tensor = function_args.attr(name);
        if (!tensor.is_none()) nb::setattr(module.attr(name), "data", tensor);
    }
    return module;
}

nb::object replacement_module_adaptive_avg_pool2s(nb::handle root_module, nb::handle node) {
    check_target(node, ADAPTIVE_AVG_POOL2D);
    nb::object function_args = adaptive_avg_pool2d_function_args(root_module, node.attr("args"), node.attr("kwargs"));
    return module_from(kivo::nn().attr("AdaptiveAvgPool2d"), convert(function_args));
}

// Sigmoid has no settings to carry over, so neither a record nor `convert` is involved and only
// the target name matters.
nb::object replacement_module_sigmoid(nb::handle, nb::handle node) {
    check_target(node, SIGMOID);
    return kivo::nn().attr("Sigmoid")();
}

// `node_param` is the name of the second parameter in the Python signature, which differs from
// factory to factory; the C++ functions all take the node second.
template <typename F>
void register_factory(nb::module_ &m, nb::handle key, const char *name, F &&impl, const char *node_param) {
    std::string sig = std::string("(root_module: torch.fx.GraphModule, ") + node_param + ": torch.fx.Node) -> torch.nn.Module";
    nb::object fn = kivo::make_function(m, name, sig.c_str(), kivo::cpp_function(std::forward<F>(impl), name), name);
    // `add_item(key)` is used as a decorator, and what it returns for the function is what the
    // module exposes under `name`.
    m.attr(name) = REGISTRY.attr("add_item")(key)(fn);
}

}  // namespace

NB_MODULE(swapcalls, m) {
    m.doc() = "Functional calls that convert to modules: the registry of factories, argument readers, BatchNormNd.";
    nb::handle torch = kivo::torch(), functional = kivo::functional();
    m.attr("torch") = torch;  // for the annotations
    // Importing it here runs its initialisation first, so the records and registered converters
    // exist before they are taken over below.
    nb::module_ paramrecast = nb::module_::import_("kivo.graph.rewritebook.functional.paramrecast");
    // These are the same objects under a second module, not new classes. Dispatch by type thus
    // works for records obtained from either one.
    for (const char *name : {"Conv2dFunctionArgs", "Conv2dModuleArgs", "BatchNormFunctionArgs", "BatchNormModuleArgs",
                             "AdaptiveAvgPool2dFunctionArgs", "AdaptiveAvgPool2dModuleArgs", "convert"})
        m.attr(name) = paramrecast.attr(name);
    Conv2dFunctionArgs = kivo::keep(paramrecast.attr("Conv2dFunctionArgs"));
    BatchNormFunctionArgs = kivo::keep(paramrecast.attr("BatchNormFunctionArgs"));
    AdaptiveAvgPool2dFunctionArgs = kivo::keep(paramrecast.attr("AdaptiveAvgPool2dFunctionArgs"));
    convert = kivo::keep(paramrecast.attr("convert"));
    nb::object registry_class = kivo::import_cached("kivo.utils.registry").attr("RegistryWithStrKeys");
    m.attr("RegistryWithStrKeys") = registry_class;
    get_argument = kivo::keep(kivo::import_cached("kivo.utils.paramgrab").attr("get_argument"));
    m.attr("get_argument") = get_argument;
    getattr_complex = kivo::keep(kivo::import_cached("kivo.utils.common").attr("getattr_complex"));
    m.attr("getattr_complex") = getattr_complex;
    // The names are read from the functionals instead of being written out, and so follow whatever
    // torch reports as `__name__`.
    CONV2D = kivo::keep(functional.attr("conv2d").attr("__name__"));
    BATCH_NORM = kivo::keep(functional.attr("batch_norm").attr("__name__"));
    ADAPTIVE_AVG_POOL2D = kivo::keep(functional.attr("adaptive_avg_pool2d").attr("__name__"));
    SIGMOID = kivo::keep(functional.attr("sigmoid").attr("__name__"));

    // `register_factory` uses this handle at once, so the registry has to exist before the first
    // registration below.
    REGISTRY = kivo::keep(registry_class());
    m.attr("SWAPCALLS_REGISTRY") = REGISTRY;
    kivo::def(m, "_get_node_data", get_node_data, "(root_module: torch.fx.GraphModule, node: Optional[torch.fx.Node]) -> Any",
              "Extracts data from node if node is not None.\n\n"
              "Args:\n"
              "    root_module: Top level module of the graph.\n"
              "    node: Node from which to retrieve data.");

    register_factory(m, CONV2D, "replacement_module_conv2d", replacement_module_conv2d, "conv2d_function");
    kivo::def(m, "conv2d_function_args", conv2d_function_args,
              "(root_module: torch.fx.GraphModule, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Conv2dFunctionArgs",
              "The arguments of one traced torch.nn.functional.conv2d call (input excluded), its weight and\n"
              "bias fetched from the attributes of `root_module` (sharing their storage).");

    nb::object batch_norm_base = kivo::import_cached("torch.nn.modules.batchnorm").attr("_BatchNorm");
    // `release()` hands the class's reference to the static handle, which keeps it alive. The
    // batch norm factory and `__init__` read the handle when they are called, so the class is made
    // before that factory is registered.
    BatchNormNd = kivo::PyClass(m, "BatchNormNd", {batch_norm_base})
                      .doc("Wrapper for private torch.nn.modules.batchnorm._BatchNorm class.\n\n"
                           "A batch norm over dimension 1 of an input of any number of dimensions.")
                      .method("__init__", batch_norm_nd_init,
                              "(num_features: int, eps: float = 1e-05, momentum: Optional[float] = 0.1, "
                              "affine: bool = True, track_running_stats: bool = True, "
                              "device: Optional[torch.device] = None, dtype: Optional[torch.dtype] = None) -> None")
                      .attr("_check_input_dim",
                            kivo::typed_method(check_input_dim, "_check_input_dim",
                                               "def _check_input_dim(self, input: torch.Tensor) -> None",
                                               "Every number of dimensions is accepted."))
                      .finish()
                      .release();

    register_factory(m, BATCH_NORM, "replacement_module_batch_norm", replacement_module_batch_norm, "batch_norm_function");
    kivo::def(m, "batch_norm_function_args", batch_norm_function_args,
              "(root_module: torch.fx.GraphModule, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> BatchNormFunctionArgs",
              "The arguments of one traced torch.nn.functional.batch_norm call (input excluded), its tensors\n"
              "fetched from the attributes of `root_module` (sharing their storage); momentum and eps as floats.");
    register_factory(m, ADAPTIVE_AVG_POOL2D, "replacement_module_adaptive_avg_pool2s",
                     replacement_module_adaptive_avg_pool2s, "adaptive_avg_pool2d_function");
    kivo::def(m, "adaptive_avg_pool2d_function_args", adaptive_avg_pool2d_function_args,
              "(root_module: torch.fx.GraphModule, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> "
              "AdaptiveAvgPool2dFunctionArgs",
              "The output size of one traced torch.nn.functional.adaptive_avg_pool2d call.");
    register_factory(m, SIGMOID, "replacement_module_sigmoid", replacement_module_sigmoid, "sigmoid_function");
}
