// Matrix product as a module that counts as a quantized layer, so both operands get activation
// fake quantizers; it computes exactly what torch.matmul does.
#include "kivo/class_builder.hpp"

namespace {

nb::object matmul_forward(nb::handle, nb::handle value_0, nb::handle value_1) {
    return kivo::torch().attr("matmul")(value_0, value_1);
}

}  // namespace

NB_MODULE(matmul, m) {
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    nb::object mocktier = nb::module_::import_("kivo.quantization.qnn.mocktier").attr("Mocktier");
    kivo::PyClass(m, "QuantizedMatmul", {kivo::nn().attr("Module"), mocktier})
        .doc("Module version of matmul, which marks fake quantized matmul.")
        .method("forward", matmul_forward, "(value_0: torch.Tensor, value_1: torch.Tensor) -> torch.Tensor")
        .finish();
    kivo::set_all(m, {"QuantizedMatmul"});
}
