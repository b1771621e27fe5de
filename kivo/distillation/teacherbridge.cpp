// The base of distillation markers: an identity on one tensor that leaves a module call in the
// model's symbolic graph, where the distillation procedures find it.
#include "kivo/class_builder.hpp"

namespace {

nb::handle Tensor, Proxy;

nb::object bridge_forward(nb::handle, nb::handle x) {
    if (kivo::is_instance(x, Tensor) || kivo::is_instance(x, Proxy)) return nb::borrow(x);
    nb::object text = nb::str(x);
    PyErr_Format(PyExc_ValueError, "Distillation layer can only process single tensor, but got: %U", text.ptr());
    kivo::raise_current();
}

}  // namespace

NB_MODULE(teacherbridge, m) {
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    Tensor = kivo::keep(kivo::torch().attr("Tensor"));
    Proxy = kivo::keep(kivo::fx().attr("proxy").attr("Proxy"));
    kivo::PyClass(m, "Teacherbridge", {kivo::nn().attr("Module")})
        .doc("Marks a tensor to distill.\n\n"
             "Its forward takes exactly one input tensor and returns it unchanged (the same object);\n"
             "anything else is refused with a ValueError.")
        .method("forward", bridge_forward, "(x: torch.Tensor) -> Any")
        .finish();
    kivo::set_all(m, {"Teacherbridge"});
}
