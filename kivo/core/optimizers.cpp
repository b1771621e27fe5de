// torch optimizers whose gradient reset can drop gradients instead of zeroing them.
#include "kivo/class_builder.hpp"

namespace {

// Walks every parameter of every group through the public param_groups attribute, so it works for
// any optimizer that follows torch's layout and needs no knowledge of its update rule.
nb::object custom_zero_grad(nb::handle optimizer_instance, nb::handle normal_mode) {
    // Evaluated once, so one call treats all parameters alike.
    bool zero = kivo::truthy(normal_mode);
    nb::object params_key = nb::str("params");
    nb::object groups = kivo::iterate(optimizer_instance.attr("param_groups"));
    for (nb::object group = kivo::next_item(groups); group.is_valid(); group = kivo::next_item(groups)) {
        nb::object params = kivo::iterate(kivo::item(group, params_key));
        for (nb::object p = kivo::next_item(params); p.is_valid(); p = kivo::next_item(params)) {
            // A missing gradient stays missing in both modes; zeroing never creates one.
            if (p.attr("grad").is_none()) continue;
            if (zero) {
                // In place, so the gradient stays the same tensor; read afresh for each call.
                p.attr("grad").attr("detach_")();
                p.attr("grad").attr("zero_")();
            } else {
                // Only the parameter's reference is dropped: code that still holds the old
                // gradient tensor keeps its values, unlike with zeroing.
                nb::setattr(p, "grad", nb::none());
            }
        }
    }
    return nb::none();
}

// torch's own keyword decides when given: set_to_none=True drops, False zeroes.
nb::object zero_grad(nb::handle self, nb::handle normal_mode, nb::handle set_to_none) {
    // The two switches have opposite senses, hence the negation: zero_grad(True, set_to_none=True)
    // gives mode False and drops the gradients, while leaving set_to_none at None lets normal_mode
    // through unchanged.
    nb::object mode = set_to_none.is_none() ? nb::borrow(normal_mode) : nb::bool_(!kivo::truthy(set_to_none));
    return custom_zero_grad(self, mode);
}

// Shared by both optimizer classes, so their interfaces cannot drift apart.
const char *const ZERO_GRAD_SIGNATURE = "(normal_mode: bool = True, *, set_to_none: Optional[bool] = None) -> None";
const char *const ZERO_GRAD_DOC =
    "Same zero_grad function except new mode.\n\n"
    "Args:\n"
    "    normal_mode (bool): when true, the usual reset: every existing gradient is detached and zeroed\n"
    "        in place. Otherwise gradients are reset by setting every parameter's gradient to None, so\n"
    "        parameters that take no part in the next backward pass (operations a search block did\n"
    "        not sample) are left out of the next step.\n"
    "    set_to_none (bool, optional): torch's own switch, for callers of the base interface; when given\n"
    "        it decides instead of normal_mode (True drops the gradients, False zeroes them).";

}  // namespace

NB_MODULE(optimizers, m) {
    m.doc() = "Optimizers with custom zero_grad method.\n\n"
              "Add further optimizers of this kind here for updating normal weights during the architecture\n"
              "search: with `zero_grad(normal_mode=False)` the weights of unsampled operations keep no\n"
              "gradient, so momentum, weight decay and moment estimates do not move them.";
    nb::handle optim = kivo::import_cached("torch.optim");

    kivo::def(m, "_custom_zero_grad", custom_zero_grad, "(optimizer_instance, normal_mode) -> None",
              "Zeroes every existing gradient of the optimizer's parameters in place when normal_mode is\n"
              "true, else sets each to None.");

    // Only zero_grad is overridden; construction, state and the step itself are inherited from
    // torch.
    kivo::PyClass(m, "Adam", {optim.attr("Adam")})
        .doc("Adam with custom zero_grad function.")
        .method("zero_grad", zero_grad, ZERO_GRAD_SIGNATURE, ZERO_GRAD_DOC)
        .finish();
    kivo::PyClass(m, "SGD", {optim.attr("SGD")})
        .doc("SGD with custom zero_grad function.")
        .method("zero_grad", zero_grad, ZERO_GRAD_SIGNATURE, ZERO_GRAD_DOC)
        .finish();

    kivo::set_all(m, {"Adam", "SGD"});
}
