// One search variant of a matched block: width multiplier, kernel size and depth multiplier,
// checked once when made and read-only afterwards.
#include "kivo/class_builder.hpp"
#include "kivo/named_attr.hpp"

#include <cmath>

namespace {

// Defines a Python class that holds three checked settings. The constructor validates all
// arguments before it stores the first one, so a refused value changes nothing on the instance,
// and it keeps both multipliers as plain Python floats. The properties and the text form read the
// stored attributes back. The handles below are filled at module initialisation and serve the type
// check as well as the attribute access.
nb::handle Float32, WIDTH, KERNEL, DEPTH;

// The multiplier as a double when it is a float (subclasses included) or a numpy.float32;
// false for any other type.
bool multiplier_value(nb::handle value, double &out) {
    // numpy.float64 derives from Python's float and is taken here, while numpy.float32 does not
    // and needs the branch below. An int such as 1 matches neither and is refused.
    if (PyFloat_Check(value.ptr())) {
        out = PyFloat_AS_DOUBLE(value.ptr());
        return true;
    }
    if (!kivo::is_instance(value, Float32)) return false;
    out = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a legal result, so only the error state shows that the conversion failed.
    if (out == -1.0 && PyErr_Occurred()) kivo::raise_current();
    return true;
}

[[noreturn]] void refuse_multiplier(const char *text, nb::handle value) {
    // The text must hold two %S fields, the value first and its type second.
    PyErr_Format(PyExc_ValueError, text, value.ptr(), (PyObject *)Py_TYPE(value.ptr()));
    kivo::raise_current();
}

double checked_width(nb::handle value) {
    double width;
    // The type check comes first because width is unset when it fails. Negating the comparison
    // also refuses NaN, which compares false with everything; infinity passes it and is caught by
    // isfinite.
    if (!multiplier_value(value, width) || !(width >= 0.0) || !std::isfinite(width))
        refuse_multiplier("Width multiplier must be a positive float or numpy.float32 (got %S of type %S)", value);
    return width;
}

// The comparison comes first, so a kernel size that cannot be compared with 0 raises that
// comparison's TypeError.
void check_kernel_size(nb::handle value) {
    if (value.is_none()) return;
    nb::object zero = nb::int_(0);
    // Gives 1 for zero and negative values, 0 for positive ones and -1 when the comparison itself
    // raised.
    int not_positive = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LE);
    if (not_positive < 0) kivo::raise_current();
    // A float such as 2.5 passes the comparison and is stopped by the type check.
    if (not_positive || !PyLong_Check(value.ptr())) {
        PyErr_Format(PyExc_ValueError, "Kernel_size must be a positive integer or None (got %S)", value.ptr());
        kivo::raise_current();
    }
}

double checked_depth(nb::handle value) {
    double depth;
    // No isfinite is needed: the upper bound shuts out infinity, and NaN fails the comparison. 0.5
    // passes, 1.2 does not.
    if (!multiplier_value(value, depth) || !(depth >= 0.0 && depth <= 1.0))
        refuse_multiplier("depth multiplier must be a positive float or numpy.float32 less or equal then 1.0"
                          "(got %S of type %S)",
                          value);
    return depth;
}

nb::object init(nb::handle self, nb::handle width_mult, nb::handle kernel_size, nb::handle depth_mult) {
    double width = checked_width(width_mult);
    check_kernel_size(kernel_size);
    double depth = checked_depth(depth_mult);
    // A numpy.float32 is stored as a Python float with its exact value, so float32(0.1) reads back
    // as 0.10000000149011612.
    kivo::set_attr(self, WIDTH, nb::float_(width));
    kivo::set_attr(self, DEPTH, nb::float_(depth));
    kivo::set_attr(self, KERNEL, kernel_size);
    return nb::none();
}

// Serves as both __str__ and __repr__. Defaults print as TransformationParameters(width_mult=1.0,
// kernel_size=None, depth_mult=1.0).
nb::object text(nb::handle self) {
    nb::object width = kivo::get_attr(self, WIDTH), kernel = kivo::get_attr(self, KERNEL);
    nb::object depth = kivo::get_attr(self, DEPTH);
    PyObject *r = PyUnicode_FromFormat("TransformationParameters(width_mult=%S, kernel_size=%S, depth_mult=%S)",
                                       width.ptr(), kernel.ptr(), depth.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

}  // namespace

NB_MODULE(reshapeknobs, m) {
    m.doc() = "Transformation parameters: the description of one search variant of a matched block.";
    nb::handle numpy = kivo::import_cached("numpy");
    m.attr("np") = numpy;
    Float32 = kivo::keep(numpy.attr("float32"));
    WIDTH = kivo::interned("_width_mult"), KERNEL = kivo::interned("_kernel_size"), DEPTH = kivo::interned("_depth_mult");

    kivo::PyClass(m, "TransformationParameters")
        .doc("Container with a single configuration for graph transformation.")
        .method("__init__", init,
                "(width_mult: Union[float, np.float32] = 1.0, kernel_size: Optional[int] = None, "
                "depth_mult: Union[float, np.float32] = 1.0) -> None",
                "Args:\n"
                "    width_mult: Multiplier of the block's inner channel counts; at least 0 and finite.\n"
                "    kernel_size: Kernel size of the variant's convolutions; None keeps the block's.\n"
                "    depth_mult: Multiplier of the number of repeated blocks; between 0 and 1.")
        .typed_property("width_mult", [](nb::handle self) { return kivo::get_attr(self, WIDTH); }, "() -> float",
                        "Channel multiplier of the variant.")
        .typed_property("kernel_size", [](nb::handle self) { return kivo::get_attr(self, KERNEL); }, "() -> Optional[int]",
                        "Kernel size of the variant's convolutions, or None to keep the block's.")
        .typed_property("depth_mult", [](nb::handle self) { return kivo::get_attr(self, DEPTH); }, "() -> float",
                        "Multiplier of the number of repeated blocks.")
        .method("__str__", text)
        .method("__repr__", text)
        .finish();
}
