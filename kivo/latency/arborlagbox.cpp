// The latency container of a search space: latency type, constant latency and one latency per
// operation of every search block, with its text table and its pickled file form.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

namespace {

nb::handle Arborlagbox, LatencyUnpickler;

// The file form is a pickle of plain numbers, lists and strings. NumPy scalars (numbers taken from
// arrays) are the one kind of object such files hold; every other global is refused, so loading a
// stream can never call anything else.
struct AllowedGlobal {
    const char *module, *name;
};
const AllowedGlobal ALLOWED_GLOBALS[] = {
    {"numpy", "dtype"}, {"numpy._core.multiarray", "scalar"}, {"numpy.core.multiarray", "scalar"}};

bool str_equals(nb::handle s, const char *text) {
    return PyUnicode_Check(s.ptr()) && PyUnicode_CompareWithASCIIString(s.ptr(), text) == 0;
}

nb::object numpy_scalar() {
    // Whichever module the installed NumPy keeps it in; numpy.core warns on NumPy 2.
    PyObject *mod = PyImport_ImportModule("numpy._core.multiarray");
    if (!mod) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) kivo::raise_current();
        PyErr_Clear();
        mod = PyImport_ImportModule("numpy.core.multiarray");
        if (!mod) kivo::raise_current();
    }
    return nb::steal(mod).attr("scalar");
}

nb::object unpickler_find_class(nb::handle /*self*/, nb::handle module, nb::handle name) {
    for (const AllowedGlobal &allowed : ALLOWED_GLOBALS) {
        if (!str_equals(module, allowed.module) || !str_equals(name, allowed.name)) continue;
        if (str_equals(name, "dtype")) return kivo::import_cached("numpy").attr("dtype");
        return numpy_scalar();
    }
    nb::handle error = kivo::import_cached("pickle").attr("UnpicklingError");
    kivo::raise(error.ptr(),
                "global '%S.%S' is forbidden: a latency container stream holds only numbers, strings, lists "
                "and NumPy scalars",
                module.ptr(), name.ptr());
}

nb::object as_float(nb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) kivo::raise_current();
    return nb::float_(v);
}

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

nb::object from_state(nb::handle cls, nb::handle state) {
    nb::object constant = kivo::item(state, nb::str("constant_latency"));
    nb::object operations = kivo::item(state, nb::str("operations_latencies"));
    nb::object type = kivo::item(state, nb::str("latency_type"));
    return cls("constant_latency"_a = constant, "operations_latencies"_a = operations, "latency_type"_a = type);
}

nb::object restricted_load(nb::handle file) { return LatencyUnpickler(file).attr("load")(); }

nb::object load_from_file(nb::handle cls, nb::handle filename) {
    nb::object file = kivo::builtins().attr("open")(filename, "rb");
    return kivo::with_context(file, [&] { return from_state(cls, restricted_load(file)); });
}

nb::object load_from_bytes(nb::handle cls, nb::handle data) {
    kivo::check_exact_or_none(data, &PyBytes_Type, "data");
    if (data.is_none()) kivo::raise(PyExc_TypeError, "a bytes-like object is required, not 'NoneType'");
    nb::object stream = kivo::import_cached("io").attr("BytesIO")(data);
    return from_state(cls, restricted_load(stream));
}

nb::object save_to_file(nb::handle self, nb::handle filename) {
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
    return nb::str("Constant latency: {:.4f}\nLatency type: {}\n\n{}").format(constant, latency_type(self), table);
}

}  // namespace

NB_MODULE(arborlagbox, m) {
    m.doc() = "The latency container of a search space model and its stored form.";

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
