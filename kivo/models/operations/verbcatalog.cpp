// The tables that find layers by name: activations by lower-case class name, and searchable
// operations by operation name, made from operation strings such as "mib_k=5_e=6".
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

namespace {

// Keeps process-wide registries and turns an operation string into a class with its keyword
// arguments already bound. Registration has two phases: register_searchable_op captures a name and
// its parameter descriptions, and deco_apply stores the class and those descriptions once the
// decorator is applied. Lookup splits the text, uses the descriptions to convert the values, then
// fetches the class and wraps both in a functools.partial. These handles are filled while the
// module is initialized, so the functions here depend on that having run.
nb::handle ACTIVATIONS, SEARCHABLE_OPS, SEARCHABLE_OPS_PARAMS;
nb::handle registration_lock;  // joins the duplicate test and the two stores of one registration
kivo::FunctionFactory *make_deco = nullptr;

void set_item(nb::handle table, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(table.ptr(), key.ptr(), value.ptr())) kivo::raise_current();
}

bool contains(nb::handle table, nb::handle key) {
    int r = PySequence_Contains(table.ptr(), key.ptr());
    if (r < 0) kivo::raise_current();
    return r != 0;
}

nb::object reg_activation_class(nb::handle activation_class) {
    // The key comes from the class itself, so ReLU6 is stored under relu6, and two classes whose
    // names differ just in case share one key.
    nb::object key = nb::getattr(activation_class, "__name__").attr("lower")();
    set_item(ACTIVATIONS, key, activation_class);
    return nb::borrow(activation_class);
}

nb::object register_searchable_op(nb::handle op_name, nb::handle param_descriptions) {
    kivo::check_str_or_none(op_name, "op_name");
    nb::object descriptions = param_descriptions.is_none() ? nb::object(nb::dict()) : nb::borrow(param_descriptions);
    // These two values become the first arguments of deco_apply and the decorated class the third.
    // Nothing is stored, and no duplicate is detected, until the decorator is applied.
    return (*make_deco)({op_name, descriptions});
}

nb::object deco_apply(nb::handle op_name, nb::handle descriptions, nb::handle op_class) {
    // Another thread may register between the test and the stores otherwise (the stores run Python).
    registration_lock.attr("acquire")();
    // Declared before the undo guard and so destroyed after it: a rollback still happens under the
    // lock. One thread cannot take a threading.Lock twice, so code run by the stores must not
    // register an operation itself.
    kivo::ScopeGuard release([&] { registration_lock.attr("release")(); });
    if (contains(SEARCHABLE_OPS, op_name))
        kivo::raise(PyExc_ValueError, "Operation with name \"%S\" already exists", op_name.ptr());
    set_item(SEARCHABLE_OPS, op_name, op_class);
    // The two tables stay on the same keys: a failed second store takes the first one back.
    kivo::ScopeGuard undo([&] {
        if (PyObject_DelItem(SEARCHABLE_OPS.ptr(), op_name.ptr())) kivo::raise_current();
    });
    set_item(SEARCHABLE_OPS_PARAMS, op_name, descriptions);
    undo.dismiss();
    return nb::borrow(op_class);
}

nb::object split(nb::handle text, const char *separator) {
    // -1 sets no limit on the splits, so mib_k=5_e=6 gives mib, k=5 and e=6. A separator that does
    // not occur gives a list holding the whole text, not an empty list.
    PyObject *parts = PyUnicode_Split(text.ptr(), nb::str(separator).ptr(), -1);
    if (!parts) kivo::raise_current();
    return nb::steal(parts);
}

// Values are converted once, here, by the registered parsers; the text itself is never evaluated.
nb::object get_searchable_op_class_with_params(nb::handle op_name_with_params) {
    if (op_name_with_params.is_none()) return op_name_with_params.attr("split")("_");  // the interpreter's error
    kivo::check_str_or_none(op_name_with_params, "op_name_with_params");
    nb::list pieces = nb::steal<nb::list>(split(op_name_with_params, "_").release());  // a new list of our own
    // Item 0 exists even for a bare name such as mib, which then leaves no fields and an empty
    // kwargs.
    nb::object op_name = nb::borrow(PyList_GET_ITEM(pieces.ptr(), 0));
    nb::object descriptions = kivo::item(SEARCHABLE_OPS_PARAMS, op_name);

    std::vector<nb::object> fields;
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(pieces.ptr()); ++i)
        fields.push_back(split(nb::borrow(PyList_GET_ITEM(pieces.ptr(), i)), "="));

    nb::dict kwargs;
    // With k described as (kernel_size, int), the field k=5 calls int on the text 5 and stores
    // kernel_size=5. Fields are handled from left to right and a later value replaces an earlier
    // one for the same keyword, so k=5_k=7 ends with 7.
    for (const nb::object &field : fields) {
        nb::object short_name, value_text, keyword, parser;
        kivo::unpack_pair(field, short_name, value_text);
        kivo::unpack_pair(kivo::item(descriptions, short_name), keyword, parser);
        nb::object value = parser(value_text);
        if (PyDict_SetItem(kwargs.ptr(), keyword.ptr(), value.ptr())) kivo::raise_current();
    }
    nb::object op_class = kivo::item(SEARCHABLE_OPS, op_name);
    // partial only binds the keywords. The operation class is not called here, so an unsuitable
    // constructor argument shows up when the partial is called.
    PyObject *result = PyObject_Call(kivo::import_cached("functools").attr("partial").ptr(),
                                     nb::make_tuple(op_class).ptr(), kwargs.ptr());
    if (!result) kivo::raise_current();
    return nb::steal(result);
}

const char *const ACTIVATION_CLASSES[] = {"ReLU", "ReLU6",   "LeakyReLU", "Sigmoid", "Hardsigmoid", "Tanh",
                                          "SiLU", "Hardswish", "SELU",    "GELU",    "LogSigmoid"};

}  // namespace

NB_MODULE(verbcatalog, m) {
    m.doc() = "Registries of activations and searchable operations, and the reader of operation strings.";
    nb::handle str_registry = kivo::import_cached("kivo.utils.registry").attr("RegistryWithStrKeys");
    m.attr("RegistryWithStrKeys") = str_registry;
    m.attr("functools") = kivo::import_cached("functools");

    // The module attribute and the C++ handle name the same object, so entries added from Python
    // are found here; binding the attribute to another registry would not change the one in use.
    ACTIVATIONS = kivo::keep(str_registry());
    m.attr("GLOBAL_ACTIVATION_FUNCTION_REGISTRY") = ACTIVATIONS;
    nb::object reg = kivo::def(m, "reg_activation_class", reg_activation_class, "(activation_class: type) -> type",
                               "Register an activation class under its class name in lower case (replacing a class\n"
                               "registered under that key) and return it unchanged, so it serves as a decorator.");
    m.attr("reg_activation_class_decorator") = reg;
    for (const char *name : ACTIVATION_CLASSES) reg_activation_class(kivo::nn().attr(name));

    registration_lock = kivo::keep(kivo::import_cached("threading").attr("Lock")());
    SEARCHABLE_OPS = kivo::keep(str_registry());
    m.attr("SEARCHABLE_OPS_REGISTRY") = SEARCHABLE_OPS;
    SEARCHABLE_OPS_PARAMS = kivo::keep(str_registry());
    m.attr("_SEARCHABLE_OPS_PARAMS_REGISTRY") = SEARCHABLE_OPS_PARAMS;

    // The 2 matches the name and the descriptions captured for a decorator. The factory is not
    // deleted here, so it stays usable after this function returns.
    make_deco = new kivo::FunctionFactory(m, "deco", "(op_class: Any) -> Any", kivo::cpp_function(deco_apply, "deco"), 2,
                                          "register_searchable_op.<locals>.deco");
    kivo::def(m, "register_searchable_op", register_searchable_op,
              "(op_name: str, param_descriptions: Optional[Mapping[str, Tuple[str, Callable[[str], Any]]]] = None) "
              "-> Callable[[Any], Any]",
              "Decorator factory: register the decorated operation class under `op_name`.\n\n"
              "Args:\n"
              "    op_name: the operation name of operation strings (it holds no \"_\").\n"
              "    param_descriptions: short parameter name -> (constructor keyword, parser of the value\n"
              "        text); held, not copied. None means no parameters.\n\n"
              "Applying the decorator to a second class under a registered name raises ValueError.");
    kivo::def(m, "get_searchable_op_class_with_params", get_searchable_op_class_with_params,
              "(op_name_with_params: str) -> functools.partial",
              "Convert op_name_with_params to constructor of operation from registry.\n\n"
              "The text \"OPERATIONTYPE_PARAM1=P1_PARAM2=P2\" names a registered operation and sets its\n"
              "parameters by short name; the result is a functools.partial of the operation class with\n"
              "the parsed keywords bound (a keyword given when calling it replaces a bound one).");
    kivo::set_all(m, {"GLOBAL_ACTIVATION_FUNCTION_REGISTRY", "reg_activation_class", "reg_activation_class_decorator",
                      "SEARCHABLE_OPS_REGISTRY", "register_searchable_op", "get_searchable_op_class_with_params"});
}
