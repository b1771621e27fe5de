// The distillation marker that the quantization procedures look for.
#include "kivo/class_builder.hpp"

// Defines a marker class that adds no method to its base `Teacherbridge`, so an instance differs
// from the base by its type alone, which an instance check can pick out.
NB_MODULE(modules, m) {
    nb::object bridge = nb::module_::import_("kivo.distillation.teacherbridge").attr("Teacherbridge");
    m.attr("Teacherbridge") = bridge;
    kivo::PyClass(m, "QuantDistillationModule", {bridge})
        .doc("Tells the quantization procedures which tensors to use for distillation.\n\n"
             "Insert it into the model and call it on every tensor to distill. One instance may be\n"
             "called many times, and the model may hold many instances.")
        .finish();
    kivo::set_all(m, {"QuantDistillationModule"});
}
