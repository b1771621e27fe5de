// Adaptive average pooling that counts as a quantized layer, so its input gets an activation
// fake quantizer; it computes exactly what the float pooling does.
#include "kivo/class_builder.hpp"

namespace {

nb::handle QuantizedAdaptiveAvgPool2d;

// Only the output size is taken: the new module shares nothing with `pool`.
nb::object pool_init(nb::handle self, nb::handle pool) {
    nb::object output_size = pool.attr("output_size");
    kivo::super_(QuantizedAdaptiveAvgPool2d, self).attr("__init__")(output_size);
    return nb::none();
}

}  // namespace

NB_MODULE(adaptive_avg_pool2d, m) {
    m.attr("nn") = kivo::nn();
    nb::object mocktier = nb::module_::import_("kivo.quantization.qnn.mocktier").attr("Mocktier");
    QuantizedAdaptiveAvgPool2d =
        kivo::PyClass(m, "QuantizedAdaptiveAvgPool2d", {kivo::nn().attr("AdaptiveAvgPool2d"), mocktier})
            .doc("Marks AdaptiveAvgPool2d operation as Mocktier.")
            .method("__init__", pool_init, "(pool: nn.AdaptiveAvgPool2d) -> None")
            .finish()
            .release();
}
