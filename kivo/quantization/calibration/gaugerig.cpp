// Builders of the min-max calibration functions: stateless, one new function per call.
#include "kivo/class_builder.hpp"

namespace {

// Provides two callable classes that each turn a tensor description into a new min-max calibration
// function, one symmetric and one asymmetric. The function classes are fetched once at import into
// the handles here, which must be filled before an instance is called.
nb::handle SymmetricMinMaxCalibration, AsymmetricMinMaxCalibration;

nb::object symmetric_call(nb::handle, nb::handle tensor_info) {
    return SymmetricMinMaxCalibration("tensor_info"_a = tensor_info);
}

nb::object asymmetric_call(nb::handle, nb::handle tensor_info) {
    return AsymmetricMinMaxCalibration("tensor_info"_a = tensor_info);
}

}  // namespace

NB_MODULE(gaugerig, m) {
    nb::object functions = nb::module_::import_("kivo.quantization.calibration.functions");
    nb::object common = nb::module_::import_("kivo.quantization.utils.common");
    // An `nb::handle` owns no reference, so the class goes through `kivo::keep` first. Replacing
    // the attribute on the source module after import does not change what the builders create.
    SymmetricMinMaxCalibration = kivo::keep(functions.attr("SymmetricMinMaxCalibration"));
    AsymmetricMinMaxCalibration = kivo::keep(functions.attr("AsymmetricMinMaxCalibration"));
    m.attr("TensorInfo") = common.attr("TensorInfo");
    m.attr("SymmetricCalibrationFunction") = functions.attr("SymmetricCalibrationFunction");
    m.attr("AsymmetricCalibrationFunction") = functions.attr("AsymmetricCalibrationFunction");

    kivo::PyClass(m, "SymmetricMinMaxGaugerig", {})
        .method("__call__", symmetric_call, "(tensor_info: TensorInfo) -> SymmetricCalibrationFunction")
        .finish();
    kivo::PyClass(m, "AsymmetricMinMaxGaugerig", {})
        .method("__call__", asymmetric_call, "(tensor_info: TensorInfo) -> AsymmetricCalibrationFunction")
        .finish();
    kivo::set_all(m, {"SymmetricMinMaxGaugerig", "AsymmetricMinMaxGaugerig"});
}
