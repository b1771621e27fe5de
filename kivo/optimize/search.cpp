// Architecture search optimizers: every step samples the blocks in architecture mode, runs the
// caller's closure for the task loss, adds the optimizer's latency term, back-propagates and lets the
// wrapped optimizer update the architecture parameters.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

#include <vector>

namespace {

// Functions here become the methods of three Python optimizer classes, and the file-level handles
// they use are filled in once, when the module loads. Within a step, search_kivo_step samples,
// runs the closure and back-propagates whatever _search_loss makes of the task loss; the two
// latency classes replace that hook to mix in latency_term. search_step rescales the blocks once
// the base class's step has returned, and the Lagrangian variant then moves its multiplier.
// Construction snapshots the parameters and the optimizer state, and reset_search_state depends on
// those snapshots.
nb::handle KivoSearchOptimizer, KivoLagpinhuntOptimizer, KivoWeightedLatencyLossSearchOptimizer, deepcopy,
    make_gradient_ascent, mdmm_upper_bound_lagrangian;

// Takes over a new reference from a C API call; null means a Python error is already set, which is
// rethrown as a C++ exception. Passing a borrowed reference would release it once too often.
nb::object checked(PyObject *result) {
    if (!result) kivo::raise_current();
    return nb::steal(result);
}

// The mode is set explicitly both ways, so the body does not depend on the mode the caller happens
// to be in. The body's own result is passed back through with_context.
template <typename Body>
auto grad_mode(bool enabled, Body &&body) {
    return kivo::with_context(kivo::torch().attr(enabled ? "enable_grad" : "no_grad")(), body);
}

// Goes through _model on every call, so no list of blocks is held between steps.
nb::list blocks_of(nb::handle self) { return kivo::as_list(self.attr("_model").attr("search_blocks")); }

// Detached CPU copies of the architecture parameters, independent of them.
nb::list parameter_copies(nb::handle search_space) {
    nb::list copies;
    // The iteration order matters: reset_search_state pairs the copies with the parameters by
    // position.
    nb::object parameters = kivo::iterate(search_space.attr("architecture_parameters")());
    // The loop ends on an invalid object, not on a false value, so a parameter that holds zero
    // does not stop it.
    while (nb::object parameter = kivo::next_item(parameters))
        copies.append(parameter.attr("detach")().attr("to")("cpu", "copy"_a = true));
    return copies;
}

// The base initializer runs first, then the starting point is recorded. A state_dict refers to the
// optimizer's live tensors, hence the deep copy; without it later steps would alter the saved
// state. An optimizer that has already stepped is recorded with the momentum it has by then, not
// as a new one.
nb::object search_init(nb::handle self, nb::handle search_space, nb::handle optimizer, nb::handle options) {
    kivo::call_unpacked(kivo::super_(KivoSearchOptimizer, self).attr("__init__"), nb::make_tuple(search_space, optimizer),
                        options);
    nb::setattr(self, "_initial_architecture_parameters", parameter_copies(search_space));
    nb::setattr(self, "_initial_optimizer_state", deepcopy(optimizer.attr("state_dict")()));
    return nb::none();
}

// The blocks' latency under the current sampling, with the constant latency: what the bound limits.
nb::object latency_term(nb::handle self) {
    nb::object space = self.attr("_model");
    // Checked before any latency attribute is read, so a search space without latency gives a
    // clear error. The latency losses call this after the closure, so the error comes after the
    // forward pass but before the backward pass.
    if (space.attr("latency_type").is_none())
        kivo::raise(PyExc_RuntimeError, "Cannot calculate latency loss. Latency is not initialized.");
    // Starts from the constant part, which is also the result when there are no blocks. With a
    // constant of 2.0 and blocks at 1.5 and 0.5 the total goes 2.0, 3.5, 4.0. The addition is not
    // in place, so constant_latency itself keeps its value.
    nb::object total = space.attr("constant_latency");
    for (nb::handle block : blocks_of(self))
        total = checked(PyNumber_Add(total.ptr(), block.attr("loss_latency_expectation").ptr()));
    return total;
}

// The hook's default: the same loss object with one more reference, so the task loss alone is
// back-propagated.
nb::object plain_search_loss(nb::handle, nb::handle loss) { return nb::borrow(loss); }

nb::object search_kivo_step(nb::handle self, nb::handle closure) {
    // Rejected before any block changes mode or any gradient is cleared. The signature's default
    // of None ends here too, as None is not callable.
    if (!PyCallable_Check(closure.ptr()))
        kivo::raise(PyExc_TypeError, "%.200s.step needs a closure that returns the task loss, got %.200s",
                    Py_TYPE(self.ptr())->tp_name, Py_TYPE(closure.ptr())->tp_name);
    nb::object space = self.attr("_model");
    // Architecture mode comes before sampling, and sampling before the closure, because the
    // closure's forward pass has to run on the operations drawn for this step. The old gradients
    // are cleared ahead of the backward pass, which would otherwise add to them.
    for (nb::handle block : blocks_of(self)) block.attr("enable_arch_mode")();
    self.attr("zero_grad")();
    space.attr("sample")();
    // Gradients are switched on even if the caller is inside no_grad; without a recorded graph the
    // backward call would fail.
    return grad_mode(true, [&] {
        nb::object loss = closure();
        // Looked up on self, so a subclass changes the loss by overriding _search_loss and can
        // leave the rest of the step alone.
        nb::object total = self.attr("_search_loss")(loss);
        total.attr("backward")();
        // Hands back the task loss without the latency part, so values stay comparable between the
        // classes. Detaching keeps a caller who collects losses from holding on to the graph of
        // every step.
        return loss.attr("detach")();
    });
}

// The wrapped optimizer's step, then the blocks' rescaling, so that unsampled operations keep their
// probabilities.
nb::object search_step(nb::handle self, nb::handle closure) {
    nb::object loss = kivo::super_(KivoSearchOptimizer, self).attr("step")(closure);
    // An exception from the step above leaves before this loop, so the blocks are rescaled only
    // after a step that completed.
    for (nb::handle block : blocks_of(self)) block.attr("rescale")();
    return loss;
}

// The saved optimizer state is deep-copied again on loading: the optimizer may keep the tensors it
// is given and update them in place, which would spoil the snapshot for a second reset. The
// parameters are then overwritten in place.
nb::object reset_search_state(nb::handle self) {
    nb::object space = self.attr("_model");
    nb::list saved = kivo::as_list(self.attr("_initial_architecture_parameters"));
    nb::list parameters = kivo::as_list(space.attr("architecture_parameters")());
    // Copies and parameters are matched by index, so the counts must agree: 5 saved against 6
    // present raises here, before the optimizer or a parameter is touched.
    if (PyList_GET_SIZE(saved.ptr()) != PyList_GET_SIZE(parameters.ptr()))
        kivo::raise(PyExc_RuntimeError, "The search space has %zd architecture parameters, the search started with %zd",
                    PyList_GET_SIZE(parameters.ptr()), PyList_GET_SIZE(saved.ptr()));
    // Loaded first: a state that does not fit the optimizer fails before any parameter changes.
    self.attr("optimizer").attr("load_state_dict")(deepcopy(self.attr("_initial_optimizer_state")));
    // Autograd refuses in-place writes to leaf tensors that require gradients, so the copying
    // needs no_grad.
    grad_mode(false, [&] {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parameters.ptr()); ++i) {
            nb::handle parameter = PyList_GET_ITEM(parameters.ptr(), i);
            // Writing into the existing tensor keeps its identity, so the wrapped optimizer's
            // parameter groups still refer to it; replacing the tensor would cut that link. copy_
            // also moves the values from the CPU to the parameter's device.
            parameter.attr("copy_")(nb::handle(PyList_GET_ITEM(saved.ptr(), i)));
            // None rather than zeros: PyTorch optimizers skip a parameter without a gradient,
            // while a zero gradient could still move it through momentum or weight decay.
            nb::setattr(parameter, "grad", nb::none());
        }
        return 0;
    });
    return nb::none();
}

nb::object prepare_validation_model(nb::handle self) {
    nb::object space = self.attr("_model");
    // Read while the blocks are still in their search mode, then used for the forward choice and
    // as the return value.
    nb::object architecture = space.attr("best_architecture_int");
    // The mode is switched off before the fixed indices are applied. The next search step switches
    // it on again, so validation can alternate with searching.
    for (nb::handle block : blocks_of(self)) block.attr("disable_arch_mode")();
    space.attr("sample")("forward_indices"_a = architecture);
    return architecture;
}

// --- fixed latency bound -------------------------------------------------------------------------

nb::object lagpinhunt_init(nb::handle self, nb::handle search_space, nb::handle optimizer, nb::handle max_latency_value,
                           nb::handle multiplier_lr, nb::handle damping, nb::handle options) {
    // The base initializer takes the snapshots of parameters and optimizer state; the multiplier
    // is not part of them, which is why lagpinhunt_reset handles it separately.
    kivo::call_unpacked(kivo::super_(KivoLagpinhuntOptimizer, self).attr("__init__"),
                        nb::make_tuple(search_space, optimizer), options);
    nb::setattr(self, "max_latency_value", max_latency_value);
    nb::setattr(self, "_multiplier_lr", multiplier_lr);
    nb::setattr(self, "_damping", damping);
    // A scalar (empty shape) that requires gradients, so the backward pass leaves its gradient on
    // it. It is not handed to the wrapped optimizer; lagpinhunt_step updates it by hand. It starts
    // at 0, the value a reset returns to.
    nb::setattr(self, "_latency_lagrangian_multiplier", kivo::torch().attr("zeros")(nb::make_tuple(), "requires_grad"_a = true));
    return nb::none();
}

nb::object lagpinhunt_search_loss(nb::handle self, nb::handle loss) {
    // A gradient left by a step that failed after its backward pass must not add to this one.
    nb::setattr(self.attr("_latency_lagrangian_multiplier"), "grad", nb::none());
    nb::object multiplier = make_gradient_ascent(self.attr("_latency_lagrangian_multiplier"));
    // The latency is summed here, after the closure, from the blocks as sampled for this step.
    // Bound and damping are read from self each time, so a changed value counts from the next
    // step.
    return mdmm_upper_bound_lagrangian(loss, latency_term(self), multiplier, self.attr("max_latency_value"),
                                       self.attr("_damping"));
}

// The multiplier ascends while the bound is violated (its gradient arrives negated) and stays >= 0.
nb::object lagpinhunt_step(nb::handle self, nb::handle closure) {
    // The backward pass inside this call fills the multiplier's gradient, so the ascent has to
    // come afterwards.
    nb::object loss = kivo::super_(KivoLagpinhuntOptimizer, self).attr("step")(closure);
    nb::object multiplier = self.attr("_latency_lagrangian_multiplier");
    nb::object grad = multiplier.attr("grad");
    // No gradient means the backward pass did not reach the multiplier; it then keeps its value.
    if (!grad.is_none()) {
        grad_mode(false, [&] {
            // Subtracting a negated gradient raises the multiplier: from 0, a gradient of -2 with
            // a rate of 0.01 gives 0.02. A later gradient of 3 gives 0.02 - 0.03 = -0.01, which
            // the clamp turns into 0. Both writes are in place on a leaf tensor and so need
            // no_grad.
            multiplier.attr("sub_")(grad, "alpha"_a = self.attr("_multiplier_lr"));
            multiplier.attr("clamp_")("min"_a = 0.0);
            return 0;
        });
        nb::setattr(multiplier, "grad", nb::none());
    }
    return loss;
}

nb::object lagpinhunt_reset(nb::handle self) {
    // Runs first, so if the parameter counts do not match, the error leaves the multiplier as it
    // was.
    kivo::super_(KivoLagpinhuntOptimizer, self).attr("reset_search_state")();
    nb::object multiplier = self.attr("_latency_lagrangian_multiplier");
    grad_mode(false, [&] { return multiplier.attr("zero_")(); });
    nb::setattr(multiplier, "grad", nb::none());
    return nb::none();
}

nb::object get_multiplier(nb::handle self) {
    // Converts to a plain Python float, a value that does not follow later updates of the tensor.
    return kivo::builtins().attr("float")(self.attr("_latency_lagrangian_multiplier").attr("detach")());
}

// --- weighted latency loss -----------------------------------------------------------------------

nb::object weighted_init(nb::handle self, nb::handle search_space, nb::handle optimizer, nb::handle weight,
                         nb::handle options) {
    kivo::call_unpacked(kivo::super_(KivoWeightedLatencyLossSearchOptimizer, self).attr("__init__"),
                        nb::make_tuple(search_space, optimizer), options);
    // Read again at each step, so it can be changed during a search. A weight of 0 still computes
    // the latency and so still needs it initialized.
    nb::setattr(self, "latency_loss_weight", weight);
    return nb::none();
}

nb::object weighted_search_loss(nb::handle self, nb::handle loss) {
    // With a task loss of 0.9, a weight of 0.1 and a latency of 4.0 the result is 0.9 + 0.4 = 1.3.
    nb::object term = checked(PyNumber_Multiply(self.attr("latency_loss_weight").ptr(), latency_term(self).ptr()));
    // Must not be done in place: search_kivo_step returns the same loss object afterwards, and it
    // would then include the latency.
    return checked(PyNumber_Add(loss.ptr(), term.ptr()));
}

const char *const STEP_SIG = "(closure: Optional[Callable[[], torch.Tensor]] = None) -> torch.Tensor";

}  // namespace

NB_MODULE(search, m) {
    m.doc() = "Architecture search optimizers over the architecture parameters of a search space.";
    m.attr("torch") = kivo::torch();
    m.attr("Optimizer") = kivo::import_cached("torch.optim").attr("Optimizer");
    m.attr("Arbornet") = kivo::import_cached("kivo.models.arbornet").attr("Arbornet");
    // A handle owns no reference, so whatever is stored in a file-level one goes through keep, or
    // release for the classes; otherwise the temporary would drop its reference at the end of the
    // statement.
    deepcopy = kivo::keep(nb::borrow(kivo::import_cached("copy").attr("deepcopy")));
    nb::handle multipliers = kivo::import_cached("kivo.optimize.multiplierdescent");
    make_gradient_ascent = kivo::keep(nb::borrow(multipliers.attr("make_gradient_ascent")));
    mdmm_upper_bound_lagrangian = kivo::keep(nb::borrow(multipliers.attr("mdmm_upper_bound_lagrangian")));
    m.attr("make_gradient_ascent") = make_gradient_ascent;
    m.attr("mdmm_upper_bound_lagrangian") = mdmm_upper_bound_lagrangian;
    nb::handle base = kivo::import_cached("kivo.optimize.base").attr("BaseSearchSpaceKivoOptimizer");

    // Created before the two classes below, which pass this handle as their base. The methods use
    // the same handle to find their parent's implementation, so it has to be set before an
    // instance is made.
    KivoSearchOptimizer =
        kivo::PyClass(m, "KivoSearchOptimizer", {base})
            .doc("Searches the architecture of a search space by its architecture parameters.\n\n"
                 "Wrap an optimizer over `search_space.architecture_parameters()`. Every step puts the search\n"
                 "blocks in architecture mode, samples them, calls the closure, which returns the task loss\n"
                 "without back-propagating it, back-propagates the search loss (here the task loss itself),\n"
                 "steps the wrapped optimizer and rescales the blocks.\n\n"
                 "Typical use::\n\n"
                 "    optimizer = KivoSearchOptimizer(search_space, torch.optim.Adam(search_space.architecture_parameters()))\n"
                 "    for x, y in loader:\n"
                 "        optimizer.step(lambda: criterion(search_space(x), y))\n"
                 "    architecture = optimizer.prepare_validation_model()")
            .method("__init__", search_init, "(search_space: Arbornet, optimizer: Union[Optimizer, Any], **options) -> None",
                    "Args:\n"
                    "    search_space: the search space whose architecture is searched.\n"
                    "    optimizer: the PyTorch optimizer over its architecture parameters.\n"
                    "    options: further options, kept in `_options`.\n\n"
                    "The architecture parameters and the optimizer's state at this point are the start that\n"
                    "`reset_search_state` returns to.")
            .method("step", search_step, STEP_SIG,
                    "One search step; returns the task loss (detached).\n\n"
                    "Raises:\n    TypeError: if `closure` is not callable.")
            .method("_kivo_step", search_kivo_step, STEP_SIG,
                    "Samples the blocks in architecture mode, runs the closure and back-propagates the\n"
                    "search loss.")
            .method("_search_loss", plain_search_loss, "(loss: torch.Tensor) -> torch.Tensor",
                    "The loss a step back-propagates, from the closure's task loss.")
            .method("reset_search_state", reset_search_state, "() -> None",
                    "Puts the architecture parameters and the wrapped optimizer's state back to the start (the\n"
                    "gradients of the architecture parameters are dropped), for a fresh search.")
            .method("prepare_validation_model", prepare_validation_model, "() -> List[int]",
                    "Makes the most probable architecture the forward model (blocks out of architecture\n"
                    "mode) and returns it, one operation index per search block.")
            .finish()
            .release();

    // Overrides step and reset_search_state as well as the loss, because the multiplier is extra
    // state that must be advanced and cleared. Sampling and validation are inherited.
    KivoLagpinhuntOptimizer =
        kivo::PyClass(m, "KivoLagpinhuntOptimizer", {KivoSearchOptimizer})
            .doc("Searches the most accurate architecture whose latency stays under `max_latency_value`.\n\n"
                 "The search loss is the task loss with the latency (the sampled blocks' expected latency\n"
                 "plus the constant latency) bounded through a Lagrange multiplier (modified differential\n"
                 "method of multipliers); after every step the multiplier ascends by `multiplier_lr` times\n"
                 "the violation and stays at least 0. The search space's latency must be initialized.")
            .method("__init__", lagpinhunt_init,
                    "(search_space: Arbornet, optimizer: Union[Optimizer, Any], max_latency_value: float, "
                    "multiplier_lr: float = 0.01, damping: float = 0.0, **options) -> None",
                    "Args:\n"
                    "    search_space: the search space whose architecture is searched.\n"
                    "    optimizer: the PyTorch optimizer over its architecture parameters.\n"
                    "    max_latency_value: the latency bound, in the unit of the latency type.\n"
                    "    multiplier_lr: the step size of the multiplier's ascent.\n"
                    "    damping: damping of the multiplier method (0: the basic method).\n"
                    "    options: further options, kept in `_options`.")
            .method("step", lagpinhunt_step, STEP_SIG,
                    "One search step, then the multiplier's ascent; returns the task loss (detached).")
            .method("_search_loss", lagpinhunt_search_loss, "(loss: torch.Tensor) -> torch.Tensor",
                    "The task loss with the latency bound's Lagrangian term.")
            .method("reset_search_state", lagpinhunt_reset, "() -> None",
                    "Puts the architecture parameters, the wrapped optimizer's state and the multiplier (0)\n"
                    "back to the start.")
            .typed_property("latency_lagrangian_multiplier", get_multiplier, "() -> float",
                            "The current Lagrange multiplier of the latency bound.")
            .finish()
            .release();

    // Overrides just the initializer and the loss: the weight is a setting, not something learned,
    // so the inherited step and reset need no additions.
    KivoWeightedLatencyLossSearchOptimizer =
        kivo::PyClass(m, "KivoWeightedLatencyLossSearchOptimizer", {KivoSearchOptimizer})
            .doc("Searches with the latency as a weighted loss term: the search loss is the task loss plus\n"
                 "`latency_loss_weight` times the latency (the sampled blocks' expected latency plus the\n"
                 "constant latency). The search space's latency must be initialized.")
            .method("__init__", weighted_init,
                    "(search_space: Arbornet, optimizer: Union[Optimizer, Any], latency_loss_weight: float, "
                    "**options) -> None",
                    "Args:\n"
                    "    search_space: the search space whose architecture is searched.\n"
                    "    optimizer: the PyTorch optimizer over its architecture parameters.\n"
                    "    latency_loss_weight: the weight of the latency term.\n"
                    "    options: further options, kept in `_options`.")
            .method("_search_loss", weighted_search_loss, "(loss: torch.Tensor) -> torch.Tensor",
                    "The task loss plus the weighted latency.")
            .finish()
            .release();

    kivo::set_all(m, {"KivoSearchOptimizer", "KivoLagpinhuntOptimizer", "KivoWeightedLatencyLossSearchOptimizer"});
}
