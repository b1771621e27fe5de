// The operation catalogue: tensor-library callables sorted by how they treat channels. The
// tables are the keys the node handlers register under, so they hold the library's own objects
// (what a traced node records), looked up by name in the installed library at import.
#include "kivo/class_builder.hpp"

#include <array>
#include <initializer_list>

namespace {

// Set once while the module is initialised, from kivo.utils.common, and read by the getters below
// on each call. They must be filled before the first table is built, because the table code goes
// through the same getters.
nb::handle TensorBase, TorchLinalg, TorchSpecial;

void check_name(nb::handle fn_name) {
    // A non-string name must not be mistaken for an absent one by the presence test.
    if (!PyUnicode_Check(fn_name.ptr()))
        kivo::raise(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(fn_name.ptr())->tp_name);
}

// Appends one attribute of `module` to `functions` if it exists and is not there yet. `fn_name`
// must already be a string: the Python-facing functions run check_name first, and the tables pass
// names made from C strings.
void add_not_exists(nb::handle module, nb::handle fn_name, nb::handle functions) {
    // This first lookup only answers whether the name exists; its result is dropped. The object
    // that gets stored comes from the second lookup.
    PyObject *probe = PyObject_GetAttr(module.ptr(), fn_name.ptr());
    if (!probe) {
        // A failing lookup means "absent"; an interrupt or a lack of memory is not an answer.
        if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) kivo::raise_current();
        // The pending AttributeError has to be cleared before a normal return, or later Python
        // calls would run with an error already set.
        PyErr_Clear();
        return;
    }
    Py_DECREF(probe);
    // By now the name is known to exist, so a failure here is raised to the caller and not read as
    // absence.
    nb::object fn = nb::steal(PyObject_GetAttr(module.ptr(), fn_name.ptr()));
    if (!fn) kivo::raise_current();
    // Membership tests identity first and then equality, so it can run an `__eq__` of the held
    // objects; -1 reports an error raised there.
    int held = PySequence_Contains(functions.ptr(), fn.ptr());
    if (held < 0) kivo::raise_current();
    if (!held) functions.attr("append")(fn);
}

nb::object add_not_exists_py(nb::handle module, nb::handle fn_name, nb::handle functions) {
    check_name(fn_name);
    add_not_exists(module, fn_name, functions);
    return nb::none();
}

// The tensor class comes before its base. A method that the tensor class merely inherits is the
// same object in both lookups and is listed once; an overridden one gives two entries.
nb::list get_tensor_methods(nb::handle fn_name) {
    check_name(fn_name);
    nb::list functions;
    add_not_exists(kivo::torch().attr("Tensor"), fn_name, functions);
    add_not_exists(TensorBase, fn_name, functions);
    return functions;
}

// The name is checked inside get_tensor_methods, before any lookup, so it needs no second check
// here.
nb::list get_torch_and_tensor_methods(nb::handle fn_name) {
    nb::list functions = get_tensor_methods(fn_name);
    add_not_exists(kivo::torch(), fn_name, functions);
    return functions;
}

// Nine places are probed in all: two tensor classes, the top-level module and the six namespaces
// below. A name therefore yields from zero to nine objects, in that order.
nb::list get_all_torch_methods(nb::handle fn_name) {
    nb::list functions = get_torch_and_tensor_methods(fn_name);
    nb::handle torch = kivo::torch();
    // The sub-namespaces are read afresh on every call; only the name inside them is probed.
    nb::object namespaces[] = {nb::borrow(kivo::functional()), torch.attr("functional"), torch.attr("linalg"),
                               torch.attr("special"),          nb::borrow(TorchSpecial), nb::borrow(TorchLinalg)};
    for (const nb::object &ns : namespaces) add_not_exists(ns, fn_name, functions);
    return functions;
}

// Repeats are dropped only within the result for one name. An object that is reachable under two
// names in the array is appended once for each of them. A name found nowhere adds nothing and
// raises nothing.
template <typename Getter, size_t N>
void extend_by_names(nb::list &table, Getter getter, const std::array<const char *, N> &names) {
    for (const char *name : names) {
        nb::list found = getter(nb::str(name));
        for (nb::handle fn : found) table.append(fn);
    }
}

// Unlike extend_by_names, this lookup is strict: a name missing from `ns` raises, and since the
// tables are built at import, the import fails with it.
template <size_t N>
nb::list attributes(nb::handle ns, const std::array<const char *, N> &names) {
    nb::list table;
    for (const char *name : names) table.append(ns.attr(name));
    return table;
}

// The array size must equal the number of names. Too many names do not compile, while too few
// leave null pointers at the end that extend_by_names would pass to nb::str. The same holds for
// the arrays below. Names such as "float32" resolve to dtype objects on the torch module, so not
// every entry of the resulting table is a function.
constexpr std::array<const char *, 101> elementwise_names = {
    // mostly activations
    "celu", "elu", "elu_", "gelu", "glu", "hardshrink", "hardsigmoid", "hardswish", "hardtanh", "hardtanh_",
    "leaky_relu", "leaky_relu_", "logsigmoid", "log_softmax", "mish", "relu", "relu_", "relu6", "rrelu", "rrelu_",
    "selu", "sign", "sign_", "expit", "sigmoid", "sigmoid_", "silu", "softmax", "softmin", "softplus",
    "softshrink", "softsign", "tanh", "tanh_", "tanhshrink",
    // unary mathematics
    "abs", "abs_", "absolute", "absolute_", "ceil", "ceil_", "clamp", "clamp_", "clip", "clip_", "erf", "erf_",
    "exp", "exp_", "exp2", "exp2_", "floor", "floor_", "log", "log_", "log10", "log10_", "log1p", "log1p_",
    "log2", "log2_", "logit", "logit_", "neg", "neg_", "negative", "negative_", "normalize", "pow", "pow_",
    "round", "round_", "rsqrt", "rsqrt_", "sqrt", "sqrt_", "square", "square_",
    // data types and casts
    "float", "float32", "double", "float64", "half", "float16", "bfloat16", "complex64", "complex128", "cdouble",
    "uint8", "int8", "short", "int16", "int", "int32", "long", "int64", "bool", "quint8", "qint8", "qfint32",
    "quint4x2"};

// Resolved in the functional namespace alone and by the strict lookup, so each name must exist
// there.
constexpr std::array<const char *, 21> channelwise_names = {
    "adaptive_avg_pool1d", "adaptive_max_pool1d", "adaptive_avg_pool2d", "adaptive_max_pool2d",
    "adaptive_avg_pool3d", "adaptive_max_pool3d", "avg_pool1d", "max_pool1d", "avg_pool2d", "max_pool2d",
    "avg_pool3d", "max_pool3d", "upsample", "upsample_nearest", "upsample_bilinear", "max_unpool1d",
    "max_unpool2d", "max_unpool3d", "interpolate", "pad", "grid_sample"};

// Names in Python's `operator` module, not in torch.
constexpr std::array<const char *, 5> twinfold_operators = {"add", "sub", "mul", "floordiv", "truediv"};

constexpr std::array<const char *, 24> twinfold_names = {
    "add", "add_", "sub", "sub_", "subtract", "subtract_", "mul", "mul_", "multiply", "multiply_", "div", "div_",
    "divide", "divide_", "floor_divide", "floor_divide_", "true_divide", "true_divide_", "logical_and",
    "logical_and_", "logical_or", "logical_or_", "logical_xor", "logical_xor_"};

// The reduction names are split in two so that "norm" can be looked up more widely and still keep
// its place between "nanmean" and "nansum".
constexpr std::array<const char *, 5> reduce_names_before_norm = {"amax", "amin", "logsumexp", "mean", "nanmean"};
constexpr std::array<const char *, 5> reduce_names_after_norm = {"nansum", "prod", "std", "sum", "var"};

constexpr std::array<const char *, 5> dropout_names = {"dropout", "dropout2d", "dropout3d", "alpha_dropout",
                                                       "feature_alpha_dropout"};

// Keeps the given order and does not filter repeats; the list takes its own reference to each
// object.
nb::list entries(std::initializer_list<nb::object> objects) {
    nb::list table;
    for (const nb::object &obj : objects) table.append(obj);
    return table;
}

}  // namespace

NB_MODULE(callsorter, m) {
    nb::handle op = kivo::import_cached("operator");
    nb::handle torch = kivo::torch();
    nb::handle F = kivo::functional();
    nb::handle common = kivo::import_cached("kivo.utils.common");
    // Releasing the reference leaves the handle valid for the life of the process, with no
    // destructor that could run after the interpreter has shut down.
    TensorBase = nb::object(common.attr("TensorBase")).release();
    TorchLinalg = nb::object(common.attr("TorchLinalg")).release();
    TorchSpecial = nb::object(common.attr("TorchSpecial")).release();
    m.attr("TensorBase") = TensorBase;
    m.attr("TorchLinalg") = TorchLinalg;
    m.attr("TorchSpecial") = TorchSpecial;

    // Python gets the checking wrapper, so a name that is not a string raises TypeError here too.
    kivo::def(m, "_add_not_exists", add_not_exists_py, "(module: Any, fn_name: str, functions: List[Any]) -> None",
              "Append `module`'s attribute `fn_name` to `functions` unless the lookup fails or `functions`\n"
              "already holds it.");
    kivo::def(m, "get_tensor_methods", get_tensor_methods, "(fn_name: str) -> List[Any]",
              "The objects named `fn_name` on the tensor class and the base tensor class, each once.");
    kivo::def(m, "get_torch_and_tensor_methods", get_torch_and_tensor_methods, "(fn_name: str) -> List[Any]",
              "As `get_tensor_methods`, followed by the top-level torch function of that name.");
    kivo::def(m, "get_all_torch_methods", get_all_torch_methods, "(fn_name: str) -> List[Any]",
              "As `get_torch_and_tensor_methods`, followed by the objects of that name in the functional,\n"
              "linalg and special namespaces.");

    nb::list elementwise;
    extend_by_names(elementwise, get_all_torch_methods, elementwise_names);
    m.attr("ELEMENTWISE_OPS") = elementwise;

    m.attr("CHANNELWISE_OPS") = attributes(F, channelwise_names);

    // The five operator functions come first, followed by the tensor and torch functions for each
    // name.
    nb::list twinfold = attributes(op, twinfold_operators);
    extend_by_names(twinfold, get_torch_and_tensor_methods, twinfold_names);
    m.attr("TWINFOLD_OPS") = twinfold;

    nb::list reduce;
    extend_by_names(reduce, get_torch_and_tensor_methods, reduce_names_before_norm);
    // Only "norm" also searches the functional, linalg and special namespaces; the other
    // reductions stop at the top-level module.
    extend_by_names(reduce, get_all_torch_methods, std::array<const char *, 1>{"norm"});
    extend_by_names(reduce, get_torch_and_tensor_methods, reduce_names_after_norm);
    m.attr("UNARY_REDUCE_OPS") = reduce;

    m.attr("DROPOUT_OPS") = attributes(F, dropout_names);

    nb::handle Tensor = torch.attr("Tensor");
    nb::object linalg = torch.attr("linalg");
    // Each attribute is read directly, so one that the installed library lacks makes the import
    // fail.
    m.attr("MATMUL_OPS") = entries({torch.attr("matmul"), Tensor.attr("matmul"), linalg.attr("matmul"),
                                    Tensor.attr("__matmul__"), torch.attr("mm"), Tensor.attr("mm"),
                                    torch.attr("bmm"), Tensor.attr("bmm")});
    m.attr("ADDMM_OPS") = entries({torch.attr("addmm"), Tensor.attr("addmm")});
    m.attr("RESHAPE_LIKE_OPS") =
        entries({torch.attr("reshape"), Tensor.attr("reshape"), Tensor.attr("reshape_as"), Tensor.attr("view"),
                 Tensor.attr("view_as"), torch.attr("flatten"), Tensor.attr("flatten"), torch.attr("unsqueeze"),
                 Tensor.attr("unsqueeze")});

    // This table holds names, unlike the others, which hold the objects themselves; looking up a
    // function object in it finds nothing.
    nb::list info;
    info.append("__get__");
    info.append("__hash__");
    m.attr("TENSOR_INFO_OPERATIONS") = info;
}
