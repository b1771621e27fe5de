// Builders of fake quantizers from prepared parts: stateless, one new quantizer per call.
#include "kivo/class_builder.hpp"

namespace {

// Filled by the module init before the builder classes are made, and read on each call.
nb::handle SymmetricMockstep, AsymmetricMockstep;

// Shared by both builders, which differ only in the class they pass. A device or dtype of None is
// handed on as an explicit argument, so the quantizer's constructor decides what None means.
nb::object build(nb::handle cls, nb::handle tensor_info, nb::handle calibration_function,
                 nb::handle rounding_function, nb::handle num_bits, nb::handle device, nb::handle dtype) {
    return cls("tensor_info"_a = tensor_info, "calibration_function"_a = calibration_function,
               "rounding_function"_a = rounding_function, "num_bits"_a = num_bits, "device"_a = device,
               "dtype"_a = dtype);
}

// The unnamed first parameter is the builder instance. It is never read, so one registered
// instance can serve any number of calls.
nb::object symmetric_call(nb::handle, nb::handle info, nb::handle calibration, nb::handle rounding, nb::handle bits,
                          nb::handle device, nb::handle dtype) {
    return build(SymmetricMockstep, info, calibration, rounding, bits, device, dtype);
}

nb::object asymmetric_call(nb::handle, nb::handle info, nb::handle calibration, nb::handle rounding, nb::handle bits,
                           nb::handle device, nb::handle dtype) {
    return build(AsymmetricMockstep, info, calibration, rounding, bits, device, dtype);
}

}  // namespace

NB_MODULE(mocksteprig, m) {
    nb::object mockstep = nb::module_::import_("kivo.quantization.qnn.mockstep");
    nb::object common = nb::module_::import_("kivo.quantization.utils.common");
    SymmetricMockstep = kivo::keep(mockstep.attr("SymmetricMockstep"));
    AsymmetricMockstep = kivo::keep(mockstep.attr("AsymmetricMockstep"));
    m.attr("Mockstep") = mockstep.attr("Mockstep");
    m.attr("TensorInfo") = common.attr("TensorInfo");
    m.attr("torch") = kivo::torch();

    // These parameter names must equal the keys that the registry's create puts in its argument
    // dict. The signature has no catch-all for keywords, so an extra option given to create has no
    // place here; a builder that needs one must declare it.
    const char *sig =
        "(tensor_info: TensorInfo, calibration_function: Callable, rounding_function: Callable, num_bits: int, "
        "device: Optional[torch.device] = None, dtype: Optional[torch.dtype] = None) -> Mockstep";
    kivo::PyClass(m, "SymmetricMocksteprig", {})
        .doc("Creates channelwise symmetric Mockstep module.")
        .method("__call__", symmetric_call, sig)
        .finish();
    kivo::PyClass(m, "AsymmetricMocksteprig", {})
        .doc("Creates channelwise asymmetric Mockstep module.")
        .method("__call__", asymmetric_call, sig)
        .finish();
    kivo::set_all(m, {"SymmetricMocksteprig", "AsymmetricMocksteprig"});
}
