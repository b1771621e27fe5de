// The latency container of a search space: latency type, constant latency and one latency per
// operation of every search block, with its text table and its pickled file form.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

#include <cstring>

namespace {

// Keeps a latency type, a constant and per-block operation latencies as three attributes on a
// Python object, and turns them into a text table or a pickled dictionary and back. Saving
// collects the attributes with get_state and pickles them; loading runs the stream through
// LatencyUnpickler, then from_state passes the dictionary's values to the class constructor. While
// a stream is read, find_class answers the NumPy globals with local functions, which check type
// code, state and byte length before NumPy builds a number. The handles declared at the top are
// filled during module initialisation, and loading depends on them.
nb::handle Arborlagbox, LatencyUnpickler;

// The file form is a pickle of plain numbers, lists and strings. NumPy scalars (numbers taken from
// arrays) are the one kind of object such files hold; every other global is refused, so loading a
// stream can never call anything else.
struct AllowedGlobal {
    const char *module, *name;
};
// Both multiarray spellings are listed because NumPy 2 moved the module from numpy.core to
// numpy._core, and a stream names the one its writer used.
const AllowedGlobal ALLOWED_GLOBALS[] = {
    {"numpy", "dtype"}, {"numpy._core.multiarray", "scalar"}, {"numpy.core.multiarray", "scalar"}};

nb::handle PlainDtype, plain_dtype_fn, plain_scalar_fn;

// Anything that is not a str compares unequal instead of raising, so values taken straight from a
// stream can be passed in unchecked.
bool str_equals(nb::handle s, const char *text) {
    return PyUnicode_Check(s.ptr()) && PyUnicode_CompareWithASCIIString(s.ptr(), text) == 0;
}

// The format needs exactly one object placeholder such as %R, since value is the only argument
// handed on. Being noreturn, it lets callers end a branch, or a whole function, without a return.
[[noreturn]] void refuse(const char *format, nb::handle value) {
    kivo::raise(kivo::import_cached("pickle").attr("UnpicklingError").ptr(), format, value.ptr());
}

nb::object numpy_scalar() {
    // Whichever module the installed NumPy keeps it in; numpy.core warns on NumPy 2.
    PyObject *mod = PyImport_ImportModule("numpy._core.multiarray");
    if (!mod) {
        // Only a failed import leads to the older module path. Any other error, such as a
        // KeyboardInterrupt during the import, goes on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) kivo::raise_current();
        // The pending ImportError has to go before the next import, because Python API calls must
        // not start with an exception already set.
        PyErr_Clear();
        mod = PyImport_ImportModule("numpy.core.multiarray");
        if (!mod) kivo::raise_current();
    }
    return nb::steal(mod).attr("scalar");
}

// A dtype's state in a stream can describe fields, object members or flags that no plain number
// has, and NumPy would trust them when it reads the scalar's bytes. So the stream never builds a
// NumPy dtype itself: it gets a stand-in made from the type code alone (booleans, integers and
// floats only), whose state must equal the state NumPy writes for that code.
nb::object plain_dtype(nb::handle args) {
    // NumPy pickles a dtype with arguments such as ('f8', False, True). Only the first, the type
    // code, is used, and the tuple may be longer; an empty tuple or a code that is not exactly str
    // is refused before NumPy sees it.
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) < 1 ||
        !PyUnicode_CheckExact(PyTuple_GET_ITEM(args.ptr(), 0)))
        refuse("a latency container stream holds only plain numbers: dtype arguments %R are refused", args);
    nb::object code = nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    nb::object dtype;
    try {
        dtype = kivo::import_cached("numpy").attr("dtype")(code);
    } catch (nb::python_error &e) {
        // Ordinary errors about an unknown code become UnpicklingError, so a caller has one
        // exception type to expect. Exceptions outside Exception, such as KeyboardInterrupt, pass
        // through.
        if (!e.matches(PyExc_Exception)) throw;
        refuse("a latency container stream holds only plain numbers: dtype %R is refused", code);
    }
    nb::object kind = dtype.attr("kind");
    // The length test comes first so that reading character 0 is valid. The code 'f8' has kind 'f'
    // and passes; 'O' (objects), 'M8' (dates) and 'c16' (complex) have kinds outside the four
    // letters and are refused.
    bool plain = PyUnicode_Check(kind.ptr()) && PyUnicode_GetLength(kind.ptr()) == 1 &&
                 std::strchr("biuf", (int)PyUnicode_ReadChar(kind.ptr(), 0)) != nullptr &&
                 dtype.attr("fields").is_none() && dtype.attr("subdtype").is_none() &&
                 !kivo::truthy(dtype.attr("hasobject"));
    if (!plain) refuse("a latency container stream holds only plain numbers: dtype %R is refused", code);
    // The real dtype travels in the _dtype attribute: plain_dtype_setstate may replace it with
    // another byte order, and plain_scalar reads it at the end.
    nb::object stand_in = PlainDtype();
    nb::setattr(stand_in, "_dtype", dtype);
    return stand_in;
}

// The unpickler calls this with the state that follows a dtype in the stream. The state is only
// compared, not applied: NumPy is asked what it would write for the same dtype, and any difference
// ends in refuse.
nb::object plain_dtype_setstate(nb::handle self, nb::handle state) {
    nb::object dtype = nb::getattr(self, "_dtype");
    if (PyTuple_CheckExact(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) >= 2) {
        nb::object order = nb::borrow(PyTuple_GET_ITEM(state.ptr(), 1));
        // Item 1 of the state is the byte order. It is applied before the comparison, so numbers
        // written on a machine of the other order still load: for 'f8' with '>' the dtype becomes
        // '>f8', whose own state also carries '>'. One-byte types carry '|' and are left as they
        // are.
        if (str_equals(order, "<") || str_equals(order, ">")) dtype = dtype.attr("newbyteorder")(order);
        nb::object expected = kivo::seq_item(dtype.attr("__reduce__")(), 2);
        if (PyTuple_CheckExact(expected.ptr()) && PyObject_RichCompareBool(state.ptr(), expected.ptr(), Py_EQ) == 1) {
            nb::setattr(self, "_dtype", dtype);
            return nb::none();
        }
        // The comparison gives 0 for a mismatch and -1 for an error. A real error is passed on
        // here, while a plain mismatch falls through to the refusal below.
        if (PyErr_Occurred()) kivo::raise_current();
    }
    refuse("a latency container stream holds only plain numbers: dtype state %R is refused", state);
}

// Requiring a PlainDtype instance ties the first argument to plain_dtype, so a dtype reaching
// NumPy from here has passed the kind checks.
nb::object plain_scalar(nb::handle args) {
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 2 ||
        !PyObject_TypeCheck(PyTuple_GET_ITEM(args.ptr(), 0), (PyTypeObject *)PlainDtype.ptr()) ||
        !PyBytes_CheckExact(PyTuple_GET_ITEM(args.ptr(), 1)))
        refuse("a latency container stream holds only plain numbers: scalar arguments %R are refused", args);
    nb::object dtype = nb::getattr(nb::handle(PyTuple_GET_ITEM(args.ptr(), 0)), "_dtype");
    nb::object data = nb::borrow(PyTuple_GET_ITEM(args.ptr(), 1));
    // The byte count must match exactly: a float64 has itemsize 8, so 8 bytes pass while 4 or 16
    // are refused before NumPy interprets them.
    if (PyBytes_GET_SIZE(data.ptr()) != nb::cast<Py_ssize_t>(dtype.attr("itemsize")))
        refuse("a latency container stream holds only plain numbers: scalar bytes %R do not fit their dtype", data);
    return numpy_scalar()(dtype, data);
}

// pickle calls this override for a global named in the stream. Module and name must both match one
// table row; if no row fits, the loop ends and the error below names the global.
nb::object unpickler_find_class(nb::handle /*self*/, nb::handle module, nb::handle name) {
    for (const AllowedGlobal &allowed : ALLOWED_GLOBALS) {
        if (!str_equals(module, allowed.module) || !str_equals(name, allowed.name)) continue;
        // The name alone decides the function, so both multiarray spellings lead to
        // plain_scalar_fn.
        return nb::borrow(str_equals(name, "dtype") ? plain_dtype_fn : plain_scalar_fn);
    }
    nb::handle error = kivo::import_cached("pickle").attr("UnpicklingError");
    kivo::raise(error.ptr(),
                "global '%S.%S' is forbidden: a latency container stream holds only numbers, strings, lists "
                "and NumPy scalars",
                module.ptr(), name.ptr());
}

nb::object as_float(nb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    // PyFloat_AsDouble returns -1.0 both for a failure and for a genuine -1.0, so only the pending
    // exception tells them apart. A constant latency of -1.0 is therefore accepted.
    if (v == -1.0 && PyErr_Occurred()) kivo::raise_current();
    return nb::float_(v);
}

// Conversion and the type check come before the first attribute is set, so a rejected argument
// leaves the object as it was. The per-block list is stored without a check; a wrong shape shows
// up only when it is read.
nb::object init(nb::handle self, nb::handle latency_type, nb::handle constant_latency, nb::handle operations_latencies) {
    nb::object constant = as_float(constant_latency);
    kivo::check_str_or_none(latency_type, "latency_type");
    nb::setattr(self, "_latency_type", latency_type);
    nb::setattr(self, "_constant_latency", constant);
    nb::setattr(self, "_operations_latencies", operations_latencies);
    return nb::none();
}

nb::object latency_type(nb::handle self) {
    nb::object value = nb::getattr(self, "_latency_type");
    // The attribute can be reassigned from Python after construction, so its type is checked on
    // every read. Only None or an exact str passes.
    if (!value.is_none() && !PyUnicode_CheckExact(value.ptr()))
        kivo::raise(PyExc_TypeError, "Expected unicode, got %.200s", Py_TYPE(value.ptr())->tp_name);
    return value;
}

nb::object get_state(nb::handle self) {
    nb::dict state;
    state["constant_latency"] = nb::getattr(self, "_constant_latency");
    state["operations_latencies"] = nb::getattr(self, "_operations_latencies");
    state["latency_type"] = nb::getattr(self, "_latency_type");
    return state;
}

// Protocol 3 explicitly, so the stream begins 0x80 0x03 whatever the interpreter's default.
constexpr int PROTOCOL = 3;

// Calling cls runs the constructor, so its checks apply to loaded data too: a NumPy scalar as the
// constant becomes a Python float. Scalars inside the per-block list stay as loaded. A subclass
// must accept these three keywords.
nb::object from_state(nb::handle cls, nb::handle state) {
    nb::object constant = kivo::item(state, nb::str("constant_latency"));
    nb::object operations = kivo::item(state, nb::str("operations_latencies"));
    nb::object type = kivo::item(state, nb::str("latency_type"));
    return cls("constant_latency"_a = constant, "operations_latencies"_a = operations, "latency_type"_a = type);
}

// A new unpickler is made for each load and reads one pickle from the stream's current position.
nb::object restricted_load(nb::handle file) { return LatencyUnpickler(file).attr("load")(); }

nb::object load_from_file(nb::handle cls, nb::handle filename) {
    nb::object file = kivo::builtins().attr("open")(filename, "rb");
    return kivo::with_context(file, [&] { return from_state(cls, restricted_load(file)); });
}

nb::object load_from_bytes(nb::handle cls, nb::handle data) {
    kivo::check_exact_or_none(data, &PyBytes_Type, "data");
    // None passes the check above and BytesIO(None) is simply an empty stream, so without this
    // line the caller would get an end-of-input error instead of a TypeError.
    if (data.is_none()) kivo::raise(PyExc_TypeError, "a bytes-like object is required, not 'NoneType'");
    nb::object stream = kivo::import_cached("io").attr("BytesIO")(data);
    return from_state(cls, restricted_load(stream));
}

nb::object save_to_file(nb::handle self, nb::handle filename) {
    // Mode "wb" empties an existing file at once, before the state is collected and pickled.
    nb::object file = kivo::builtins().attr("open")(filename, "wb");
    kivo::with_context(file, [&] {
        kivo::import_cached("pickle").attr("dump")(get_state(self), file, "protocol"_a = PROTOCOL);
        return 0;
    });
    return nb::none();
}

nb::object save_to_bytes(nb::handle self) {
    return kivo::import_cached("pickle").attr("dumps")(get_state(self), "protocol"_a = PROTOCOL);
}

// Text is kept as it is; other values go through format(value, ''), so a Python float and a NumPy
// scalar both reach the table as strings. tabulate recognises numeric strings, so its float format
// still applies: 0.5 becomes '0.5' here and is shown as 0.5000.
nb::object cell_text(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    PyObject *text = PyObject_Format(value.ptr(), nullptr);
    if (!text) kivo::raise_current();
    return nb::steal(text);
}

nb::object to_text(nb::handle self) {
    nb::list blocks = kivo::as_list(nb::getattr(self, "_operations_latencies"));
    nb::list lengths;
    for (nb::handle block : blocks) lengths.append(nb::int_(kivo::length(block)));
    // max() of no blocks raises its own ValueError.
    Py_ssize_t width = nb::cast<Py_ssize_t>(kivo::builtins().attr("max")(lengths));

    nb::list header;
    header.append("Operation");
    // The header is as wide as the longest block: blocks of 3 and 5 operations give op #1 to op
    // #5, and the shorter row ends in blanks. Numbering starts at 1, so op #1 is the operation at
    // list index 0.
    for (Py_ssize_t n = 1; n <= width; ++n) header.append(nb::str("op #{}").format(n));
    nb::list rows;
    Py_ssize_t k = 0;
    for (nb::handle block : blocks) {
        nb::list row;
        row.append(nb::str("Block #{}").format(++k));
        for (nb::handle value : kivo::as_list(block)) row.append(cell_text(value));
        rows.append(row);
    }
    nb::object table = kivo::import_cached("tabulate").attr("tabulate")(
        "tabular_data"_a = rows, "headers"_a = header, "tablefmt"_a = "github", "floatfmt"_a = ".4f");
    nb::object constant = nb::getattr(self, "_constant_latency");
    // The type is read through the checking getter, so a wrongly typed attribute raises here as
    // well; a type of None is printed as None.
    return nb::str("Constant latency: {:.4f}\nLatency type: {}\n\n{}").format(constant, latency_type(self), table);
}

}  // namespace

NB_MODULE(arborlagbox, m) {
    m.doc() = "The latency container of a search space model and its stored form.";

    PlainDtype = kivo::PyClass(m, "_PlainDtype")
                     .doc("The dtype of a plain NumPy number while a latency container stream is read.")
                     .method("__setstate__", plain_dtype_setstate, "(state: tuple) -> None")
                     .finish()
                     .release();
    plain_dtype_fn = kivo::keep(kivo::make_function(m, "_plain_dtype", "(*args)",
                                                    kivo::cpp_function(plain_dtype, "_plain_dtype"), "_plain_dtype"));
    plain_scalar_fn = kivo::keep(kivo::make_function(
        m, "_plain_scalar", "(*args)", kivo::cpp_function(plain_scalar, "_plain_scalar"), "_plain_scalar"));

    // Deriving from pickle.Unpickler is what makes load consult find_class. The class must be
    // ready before either load method is called.
    LatencyUnpickler =
        kivo::PyClass(m, "_LatencyUnpickler", {kivo::import_cached("pickle").attr("Unpickler")})
            .doc("Unpickler of latency container streams: refuses every global but NumPy scalar and dtype\n"
                 "reconstruction, so nothing of a stream runs.")
            .method("find_class", unpickler_find_class, "(module: str, name: str) -> Any")
            .finish()
            .release();

    Arborlagbox =
        kivo::PyClass(m, "Arborlagbox")
            .doc("Latency container: the latency type, the constant latency outside the search blocks, and\n"
                 "one latency per operation of every search block, in block order.\n\n"
                 "The per-block list is held as given (not copied); the stored form is a pickled dictionary\n"
                 "with the keys \"constant_latency\", \"operations_latencies\" and \"latency_type\".")
            .method("__init__", init,
                    "(latency_type: Optional[str], constant_latency: float, "
                    "operations_latencies: List[List[float]]) -> None",
                    "Args:\n"
                    "    latency_type: name of the latency type (\"mmac\", \"cpu\", ...), or None.\n"
                    "    constant_latency: latency outside the search blocks (stored as a float).\n"
                    "    operations_latencies: one list of operation latencies per search block.")
            .typed_property("latency_type", latency_type, "() -> Optional[str]", "The latency type name, or None.")
            .typed_property("constant_latency", [](nb::handle self) { return nb::getattr(self, "_constant_latency"); },
                            "() -> float", "The latency outside the search blocks.")
            .typed_property("operations_latencies",
                            [](nb::handle self) { return nb::getattr(self, "_operations_latencies"); },
                            "() -> List[List[float]]", "The per-block list of operation latencies itself (not a copy).")
            .classmethod("load_from_file", load_from_file, "(filename: Union[str, 'os.PathLike']) -> 'Arborlagbox'",
                         "Load a container saved by save_to_file.\n\n"
                         "Only numbers, strings, lists, dictionaries and NumPy scalars are read back: any\n"
                         "other object in the stream raises pickle.UnpicklingError before it is made.")
            .classmethod("load_from_bytes", load_from_bytes, "(data: bytes) -> 'Arborlagbox'",
                         "Load a container from the bytes of save_to_bytes (or of a saved file), with the\n"
                         "same restriction as load_from_file.")
            .method("save_to_file", save_to_file, "(filename: Union[str, 'os.PathLike']) -> None",
                    "Write the container's stored form (pickle protocol 3) to `filename`.")
            .method("save_to_bytes", save_to_bytes, "() -> bytes", "The container's stored form as bytes.")
            .method("_get_state", get_state, "() -> Dict[str, Any]",
                    "A new dictionary of the three stored values (the per-block list itself).")
            .method("__str__", to_text, "() -> str")
            .method("__repr__", to_text, "() -> str")
            .finish()
            .release();

    kivo::set_all(m, {"Arborlagbox"});
}
