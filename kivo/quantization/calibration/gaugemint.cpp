// The process-wide registry of calibration-function builders, keyed by (strategy, method).
#include "kivo/builder_registry.hpp"
#include "kivo/class_builder.hpp"

namespace {

// Maps a quantization description to a calibration function through a table of builders keyed by
// (strategy, calibration method). Creation forms the key from two attributes of the description,
// looks the builder up on the registry instance, and calls it with the tensor description and the
// calibration options. Module initialisation defines the registry class, makes one instance,
// registers the two min-max builders on it and then publishes it as a module attribute, so an
// importer finds both entries in place.
nb::object create(nb::handle self, nb::handle quantization_type, nb::handle tensor_info) {
    nb::object strategy = quantization_type.attr("strategy");
    nb::object method = quantization_type.attr("calibration_method");
    nb::object key = nb::make_tuple(strategy, method);
    nb::object builder = kivo::builder_registry::find(self, key, ". ");
    // `tensor_info` is the one positional argument and the options are unpacked as keywords, so a
    // builder has to accept the option names used with its key. The min-max builders declare
    // `tensor_info` alone.
    return kivo::call_unpacked(builder, nb::make_tuple(tensor_info), quantization_type.attr("calibration_options"));
}

}  // namespace

NB_MODULE(gaugemint, m) {
    nb::object common = nb::module_::import_("kivo.quantization.utils.common");
    nb::object functions = nb::module_::import_("kivo.quantization.calibration.functions");
    nb::object rigs = nb::module_::import_("kivo.quantization.calibration.gaugerig");
    for (const char *name : {"QuantizationType", "QuantizationStrategy", "CalibrationMethod", "TensorInfo"})
        m.attr(name) = common.attr(name);
    for (const char *name : {"SymmetricCalibrationFunction", "AsymmetricCalibrationFunction"})
        m.attr(name) = functions.attr(name);
    for (const char *name : {"SymmetricMinMaxGaugerig", "AsymmetricMinMaxGaugerig"}) m.attr(name) = rigs.attr(name);

    nb::object registry =
        kivo::PyClass(m, "CalibrationGaugemint", {})
            .doc("Constructs calibration functions by QuantizationType.")
            .method("__init__", kivo::builder_registry::init, "() -> None")
            .method("register_builder", kivo::builder_registry::register_builder,
                    "(key: Tuple[QuantizationStrategy, CalibrationMethod], builder: Callable) -> None",
                    "Registers builder for particular QuantizationStrategy and CalibrationMethod.")
            .method("create", create,
                    "(quantization_type: QuantizationType, tensor_info: Optional[TensorInfo]) -> "
                    "Union[SymmetricCalibrationFunction, AsymmetricCalibrationFunction]",
                    "Creates calibration function by quantization description and tensor description.")
            .finish();
    nb::object instance = registry();
    nb::handle min_max = common.attr("CalibrationMethod").attr("MIN_MAX");
    nb::handle strategies = common.attr("QuantizationStrategy");
    // The trailing call makes a builder instance, and that instance is what gets registered. A
    // lookup with (SYMMETRIC, MIN_MAX) then yields an object whose `__call__` creates the
    // function.
    instance.attr("register_builder")("key"_a = nb::make_tuple(strategies.attr("SYMMETRIC"), min_max),
                                      "builder"_a = rigs.attr("SymmetricMinMaxGaugerig")());
    instance.attr("register_builder")("key"_a = nb::make_tuple(strategies.attr("ASYMMETRIC"), min_max),
                                      "builder"_a = rigs.attr("AsymmetricMinMaxGaugerig")());
    m.attr("CALIBRATION_GAUGEMINT") = instance;
    kivo::set_all(m, {"CALIBRATION_GAUGEMINT"});
}
