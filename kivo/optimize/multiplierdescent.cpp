// Lagrange-multiplier helpers for a loss under an upper bound (basic and modified differential
// method of multipliers), and a gradient flip that turns a descent step into an ascent step.
#include "kivo/class_builder.hpp"

namespace {

// Computes penalized losses for an upper bound and supplies the gradient sign change a multiplier
// needs. Both Lagrangians subtract a multiplier term from the main loss, with the margin taken as
// bound minus constraint loss, so a violated bound gives a negative margin and, with a positive
// multiplier, a larger result. Minimizing that result would push the multiplier down under
// violation; passing it through make_gradient_ascent first makes the same optimizer push it up.
nb::handle AscentFunction;

nb::object checked(PyObject *result) {
    if (!result) kivo::raise_current();
    return nb::steal(result);
}

nb::object ascent_forward(nb::handle, nb::handle args, nb::handle kwargs) {
    if (PyDict_Size(kwargs.ptr()) != 0) kivo::raise(PyExc_RuntimeError, "Kwargs are not supported for autograd ascent");
    // A single tensor is unwrapped from the argument tuple, so that apply returns a tensor instead
    // of a tuple of one.
    if (PyTuple_GET_SIZE(args.ptr()) == 1) return kivo::seq_item(args, 0);
    return nb::borrow(args);
}

// Autograd expects one gradient per forward input, in the same order. The outputs are the inputs,
// so the order is simply kept: (1.5, -2) becomes (-1.5, 2). The context is unused because negation
// needs no saved values.
nb::object ascent_backward(nb::handle, nb::handle grad_outputs) {
    Py_ssize_t n = PyTuple_GET_SIZE(grad_outputs.ptr());
    if (n == 1) return checked(PyNumber_Negative(kivo::seq_item(grad_outputs, 0).ptr()));
    nb::list negated;
    for (Py_ssize_t i = 0; i < n; ++i) negated.append(checked(PyNumber_Negative(kivo::seq_item(grad_outputs, i).ptr())));
    return nb::tuple(kivo::as_tuple(negated));
}

// Goes through apply, since calling forward directly would not record the custom backward step.
nb::object make_gradient_ascent(nb::handle tensor) { return AscentFunction.attr("apply")(tensor); }

nb::object clip_negative(nb::handle tensor) { return kivo::torch().attr("relu")(tensor); }

nb::object clip_positive(nb::handle tensor) {
    // For [-3, 2] this is [3, -2]; relu makes it [3, 0], and the second negation gives [-3, -0].
    nb::object negated = checked(PyNumber_Negative(tensor.ptr()));
    return checked(PyNumber_Negative(kivo::torch().attr("relu")(negated).ptr()));
}

nb::object subtract(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object multiply(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }

nb::object bdmm(nb::handle main_loss, nb::handle constraint_loss, nb::handle multiplier, nb::handle constraint) {
    // With main loss 5, constraint loss 3, bound 2 and multiplier 0.5 the difference is -1 and the
    // result 5.5; at constraint loss 1 the difference is 1 and the result 4.5.
    nb::object difference = subtract(constraint, constraint_loss);
    return subtract(main_loss, multiply(multiplier, difference));
}

nb::object mdmm(nb::handle main_loss, nb::handle constraint_loss, nb::handle multiplier, nb::handle constraint,
                nb::handle damping) {
    nb::object margin = subtract(constraint, constraint_loss);
    // With main loss 5, constraint loss 3, bound 2, multiplier 0.5 and damping 2, margin is -1,
    // this term is -2 and the result is 5 + 1 * 2.5 = 7.5. With a positive margin the term is zero
    // and the result equals that of bdmm. detach keeps the clipped factor constant in the backward
    // pass: the gradient for the constraint loss is 0.5 + 2 = 2.5, where without it the damping
    // part would count twice and give 4.5.
    nb::object scaled_damping = multiply(damping, clip_positive(margin).attr("detach")());
    return subtract(main_loss, multiply(margin, subtract(multiplier, scaled_damping)));
}

}  // namespace

NB_MODULE(multiplierdescent, m) {
    m.doc() = "Lagrange-multiplier helpers for a loss that must stay under an upper bound.";
    m.attr("torch") = kivo::torch();
    // Autograd calls forward and backward without an instance and passes the context itself, hence
    // the static methods.
    AscentFunction = kivo::PyClass(m, "_AscentFunction", {kivo::torch().attr("autograd").attr("Function")})
                         .doc("Identity in the forward pass; negates the gradients in the backward pass.")
                         .staticmethod("forward", ascent_forward, "(ctx, *args, **kwargs) -> Any",
                                       "The positional arguments unchanged (one alone, several as a tuple).")
                         .staticmethod("backward", ascent_backward, "(ctx, *grad_outputs) -> Any",
                                       "The negated gradients (one alone, several as a tuple).")
                         .finish()
                         .release();
    kivo::def(m, "make_gradient_ascent", make_gradient_ascent, "(tensor: torch.Tensor) -> torch.Tensor",
              "The tensor's values, with the gradient that reaches `tensor` negated: a descending optimizer\n"
              "then makes it ascend (use it on a Lagrange multiplier).");
    kivo::def(m, "clip_negative", clip_negative, "(tensor: torch.Tensor) -> torch.Tensor",
              "The positive entries kept, the others 0.");
    kivo::def(m, "clip_positive", clip_positive, "(tensor: torch.Tensor) -> torch.Tensor",
              "The negative entries kept, the others 0 (positive entries come out as -0.0).");
    kivo::def(m, "mdmm_upper_bound_lagrangian", mdmm,
              "(main_loss: torch.Tensor, constraint_loss: torch.Tensor, multiplier: torch.Tensor, "
              "constraint: Union[float, torch.Tensor], damping: Union[float, torch.Tensor]) -> torch.Tensor",
              "Modified differential method of multipliers for constraint_loss <= constraint:\n"
              "main_loss - margin * (multiplier - damping * clip_positive(margin).detach()), where\n"
              "margin = constraint - constraint_loss. The damping term fades oscillations while the bound\n"
              "is violated.");
    kivo::def(m, "bdmm_upper_bound_lagrangian", bdmm,
              "(main_loss: torch.Tensor, constraint_loss: torch.Tensor, multiplier: torch.Tensor, "
              "constraint: Union[float, torch.Tensor]) -> torch.Tensor",
              "Basic differential method of multipliers for constraint_loss <= constraint:\n"
              "main_loss - multiplier * (constraint - constraint_loss).");
    kivo::set_all(m, {"make_gradient_ascent", "clip_negative", "clip_positive", "mdmm_upper_bound_lagrangian",
                      "bdmm_upper_bound_lagrangian"});
}
