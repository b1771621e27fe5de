// Addition as a module that counts as a quantized layer, so both operands get activation fake
// quantizers; it computes exactly what torch.add does.
#include "kivo/class_builder.hpp"

namespace {

nb::object add_forward(nb::handle, nb::handle value_0, nb::handle value_1) {
    return kivo::torch().attr("add")(value_0, value_1);
}

}  // namespace

NB_MODULE(add, m) {
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    nb::object mocktier = nb::module_::import_("kivo.quantization.qnn.mocktier").attr("Mocktier");
    kivo::PyClass(m, "QuantizedAdd", {kivo::nn().attr("Module"), mocktier})
        .doc("Module version of add, which marks fake quantized add.")
        .method("forward", add_forward, "(value_0: torch.Tensor, value_1: torch.Tensor) -> torch.Tensor")
        .finish();
}
