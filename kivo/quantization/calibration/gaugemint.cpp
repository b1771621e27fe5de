// The process-wide registry of calibration-function builders, keyed by (strategy, method).
#include "kivo/class_builder.hpp"

namespace {

nb::object registry_init(nb::handle self) {
    nb::setattr(self, "_builders", nb::dict());
    return nb::none();
}

nb::object builders_of(nb::handle self) {
    nb::object builders = self.attr("_builders");
    if (!PyDict_Check(builders.ptr()))
        kivo::raise(PyExc_TypeError, "_builders must be a dict, not %.200s", Py_TYPE(builders.ptr())->tp_name);
    return builders;
}

nb::object register_builder(nb::handle self, nb::handle key, nb::handle builder) {
    if (PyDict_SetItem(builders_of(self).ptr(), key.ptr(), builder.ptr()) < 0) kivo::raise_current();
    return nb::none();
}

nb::object create(nb::handle self, nb::handle quantization_type, nb::handle tensor_info) {
    nb::object strategy = quantization_type.attr("strategy");
    nb::object method = quantization_type.attr("calibration_method");
    nb::object key = nb::make_tuple(strategy, method);
    nb::object builders = builders_of(self);
    nb::object builder = builders.attr("get")(key);
    if (!kivo::truthy(builder)) {
        nb::object message =
            nb::str("{} is not implemented yet, please use the following types of quantization: {}. ")
                .format(key, kivo::as_list(builders));
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        kivo::raise_current();
    }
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
            .method("__init__", registry_init, "() -> None")
            .method("register_builder", register_builder,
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
    instance.attr("register_builder")("key"_a = nb::make_tuple(strategies.attr("SYMMETRIC"), min_max),
                                      "builder"_a = rigs.attr("SymmetricMinMaxGaugerig")());
    instance.attr("register_builder")("key"_a = nb::make_tuple(strategies.attr("ASYMMETRIC"), min_max),
                                      "builder"_a = rigs.attr("AsymmetricMinMaxGaugerig")());
    m.attr("CALIBRATION_GAUGEMINT") = instance;
    kivo::set_all(m, {"CALIBRATION_GAUGEMINT"});
}
