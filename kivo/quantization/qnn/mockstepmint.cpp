// The process-wide registry of fake-quantizer builders, keyed by quantization strategy.
#include "kivo/builder_registry.hpp"
#include "kivo/class_builder.hpp"
#include "kivo/unpack.hpp"

namespace {

// These handles own no reference. The module init fills them through kivo::keep before it creates
// the registry instance, so create can read them without a check.
nb::handle CALIBRATION_GAUGEMINT, CHANNELWISE;

// Turns a quantization description into one call of a builder: the strategy picks the builder, the
// granularity decides whether the tensor info is passed on, and the calibration, rounding callable
// and bit width become keyword arguments. For a layerwise description with bitness 8, the builder
// gets tensor_info None and num_bits 8.
nb::object create(nb::handle self, nb::handle quantization_type, nb::handle tensor_info, nb::handle device,
                  nb::handle dtype, nb::handle kwargs) {
    nb::object key = quantization_type.attr("strategy");
    nb::object builder = kivo::builder_registry::find(self, key, ".");
    nb::object info = nb::borrow(tensor_info);
    // This is a Python equality test against the enum member. A plain Enum member does not equal
    // its value, so the string "channelwise" would take the other branch.
    if (quantization_type.attr("granularity").equal(CHANNELWISE)) {
        if (info.is_none())
            kivo::raise(PyExc_ValueError, "Tensor info cannot be None in case of channelwise quantization.");
    } else {
        // A tensor info given with any other granularity is dropped here, so the calibration and
        // the builder both see None.
        info = nb::none();
    }
    nb::object calibration = CALIBRATION_GAUGEMINT.attr("create")(quantization_type, info);
    nb::object rounding_pair[2];
    // The value of a rounding member is the pair (name, callable). Only the callable at index 1
    // goes to the builder.
    kivo::unpack_exactly(quantization_type.attr("rounding_function").attr("value"), rounding_pair, 2);
    nb::object bits = quantization_type.attr("bitness");

    nb::dict arguments;
    arguments["tensor_info"] = info;
    arguments["calibration_function"] = calibration;
    arguments["rounding_function"] = rounding_pair[1];
    arguments["num_bits"] = bits;
    arguments["device"] = device;
    arguments["dtype"] = dtype;
    // With override 0 the merge keeps the entries set above and skips a clashing key in silence,
    // which is why the sizes are compared next.
    if (PyDict_Merge(arguments.ptr(), kwargs.ptr(), 0) < 0) kivo::raise_current();
    // Without a clash the sizes add up: two extra keywords give 8 entries. If one of them is
    // num_bits the result has 7, and the loop looks for the name to report. The 6, the entries
    // above and the list of names must change together.
    if (kivo::length(arguments) != 6 + kivo::length(kwargs)) {
        for (const char *name : {"tensor_info", "calibration_function", "rounding_function", "num_bits", "device", "dtype"}) {
            int found = PyDict_Contains(kwargs.ptr(), nb::str(name).ptr());
            if (found < 0) kivo::raise_current();
            if (found) kivo::raise(PyExc_TypeError, "create() got multiple values for keyword argument '%s'", name);
        }
    }
    // Everything goes by keyword, so the parameter names of a registered builder are part of the
    // contract, not their order.
    return kivo::call_unpacked(builder, nb::tuple(), arguments);
}

}  // namespace

NB_MODULE(mockstepmint, m) {
    nb::object common = nb::module_::import_("kivo.quantization.utils.common");
    nb::object gaugemint = nb::module_::import_("kivo.quantization.calibration.gaugemint");
    nb::object mockstep = nb::module_::import_("kivo.quantization.qnn.mockstep");
    nb::object rigs = nb::module_::import_("kivo.quantization.qnn.mocksteprig");
    CALIBRATION_GAUGEMINT = kivo::keep(gaugemint.attr("CALIBRATION_GAUGEMINT"));
    CHANNELWISE = kivo::keep(common.attr("QuantizationGranularity").attr("CHANNELWISE"));
    for (const char *name : {"QuantizationType", "QuantizationStrategy", "QuantizationGranularity", "TensorInfo"})
        m.attr(name) = common.attr(name);
    m.attr("CALIBRATION_GAUGEMINT") = gaugemint.attr("CALIBRATION_GAUGEMINT");
    m.attr("Mockstep") = mockstep.attr("Mockstep");
    for (const char *name : {"SymmetricMocksteprig", "AsymmetricMocksteprig"}) m.attr(name) = rigs.attr(name);
    m.attr("torch") = kivo::torch();

    nb::object registry =
        kivo::PyClass(m, "Mockstepmint", {})
            .doc("Constructs Mockstep objects by QuantizationType.")
            .method("__init__", kivo::builder_registry::init, "() -> None")
            .method("register_builder", kivo::builder_registry::register_builder, "(key: QuantizationStrategy, builder: Callable)",
                    "Registers builder for particular QuantizationStrategy.\n\n"
                    "Parameters\n----------\n"
                    "key:\n    A key that identifies the builder.\n"
                    "builder:\n    Callable object that builds the Mockstep module from the quantization description "
                    "and the tensor description.")
            .method("create", create,
                    "(quantization_type: QuantizationType, tensor_info: Optional[TensorInfo], "
                    "device: Optional[torch.device] = None, dtype: Optional[torch.dtype] = None, **kwargs) -> Mockstep",
                    "Creates Mockstep module by quantization description and tensor description.\n\n"
                    "Parameters\n----------\n"
                    "quantization_type:\n    Quantization description.\n"
                    "tensor_info:\n    Description of the target tensor. Can be None in case of layerwise quantization.\n"
                    "device:\n    The desired device of quantization parameters. Default is None.\n"
                    "dtype:\n    The desired dtype of quantization parameters. Default is None.\n\n"
                    "Returns\n-------\nMockstep\n    Fake quantization module.")
            .finish();
    // Importers share this one instance, so a builder registered on it later is seen by each of
    // them.
    nb::object instance = registry();
    nb::handle strategies = common.attr("QuantizationStrategy");
    // The trailing call registers an instance of the builder class. With the class itself as
    // builder, create would call its constructor instead of __call__.
    instance.attr("register_builder")("key"_a = strategies.attr("SYMMETRIC"),
                                      "builder"_a = rigs.attr("SymmetricMocksteprig")());
    instance.attr("register_builder")("key"_a = strategies.attr("ASYMMETRIC"),
                                      "builder"_a = rigs.attr("AsymmetricMocksteprig")());
    m.attr("MOCKSTEPMINT") = instance;
    kivo::set_all(m, {"MOCKSTEPMINT"});
}
