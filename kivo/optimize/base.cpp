// The base of the optimizers that drive a search space: it stands in for a wrapped PyTorch
// optimizer, whose parameter groups, state and update it uses.
#include "kivo/class_builder.hpp"

namespace {

// Forwards the optimizer interface to a wrapped optimizer and leaves the making of gradients to a
// subclass. The constructor stores the model, the wrapped optimizer and a shallow copy of the
// options, and does not run torch's Optimizer constructor, so it sets up no parameter groups or
// state of its own. A step calls _kivo_step, which prepares the gradients, then the wrapped
// optimizer's step. Properties and state dicts read through to the wrapped object, while pickling
// covers the whole instance, including the model and the wrapped optimizer.
nb::object base_init(nb::handle self, nb::handle search_space, nb::handle optimizer, nb::handle options) {
    nb::setattr(self, "_model", search_space);
    nb::setattr(self, "optimizer", optimizer);
    nb::object kept = nb::steal(PyDict_Copy(options.ptr()));
    if (!kept.is_valid()) kivo::raise_current();
    nb::setattr(self, "_options", kept);
    return nb::none();
}

nb::object get_search_space(nb::handle self) { return self.attr("_model"); }
nb::object get_param_groups(nb::handle self) { return self.attr("optimizer").attr("param_groups"); }
nb::object set_param_groups(nb::handle self, nb::handle groups) {
    nb::setattr(self.attr("optimizer"), "param_groups", groups);
    return nb::none();
}
nb::object get_defaults(nb::handle self) { return self.attr("optimizer").attr("defaults"); }
nb::object get_state(nb::handle self) { return self.attr("optimizer").attr("state"); }

// Just the wrapped optimizer's data: the model and _options are not in this dict, unlike in the
// pickled state.
nb::object state_dict(nb::handle self) { return self.attr("optimizer").attr("state_dict")(); }
nb::object load_state_dict(nb::handle self, nb::handle state) {
    return self.attr("optimizer").attr("load_state_dict")(state);
}
nb::object add_param_group(nb::handle self, nb::handle group) {
    return self.attr("optimizer").attr("add_param_group")(group);
}

// set_to_none is handed on only when given, so the wrapped optimizer keeps its own default.
nb::object zero_grad(nb::handle self, nb::handle set_to_none) {
    nb::object fn = self.attr("optimizer").attr("zero_grad");
    if (set_to_none.is_none()) fn();
    else fn("set_to_none"_a = set_to_none);
    return nb::none();
}

nb::object step(nb::handle self, nb::handle closure) {
    // Looked up on self, so a subclass's _kivo_step is reached. It must come before the update,
    // which applies the gradients it leaves; if it throws, the wrapped optimizer does not step.
    nb::object loss = self.attr("_kivo_step")(closure);
    // The closure is not passed on, since _kivo_step has already had it; an optimizer that
    // re-evaluates the loss through a closure does not get one here.
    self.attr("optimizer").attr("step")();
    return loss;
}

nb::object kivo_step(nb::handle self, nb::handle) {
    // tp_name belongs to the concrete type of self, so the message names the subclass that lacks
    // the method.
    kivo::raise(PyExc_NotImplementedError, "%s must implement _kivo_step", Py_TYPE(self.ptr())->tp_name);
}

// torch's Optimizer pickles only its own fields; this one's are the whole instance dictionary.
nb::object get_state_for_pickle(nb::handle self) {
    // The copy is shallow: adding or removing keys in the returned dict does not reach the
    // instance, but the values are shared with it.
    nb::object state = nb::steal(PyDict_Copy(self.attr("__dict__").ptr()));
    if (!state.is_valid()) kivo::raise_current();
    return state;
}
nb::object set_state_from_pickle(nb::handle self, nb::handle state) {
    // Fills the instance dictionary directly, without __init__; keys absent from the given state
    // keep their present values.
    self.attr("__dict__").attr("update")(state);
    return nb::none();
}

}  // namespace

NB_MODULE(base, m) {
    m.doc() = "Base class of the optimizers that drive a search space.";
    m.attr("torch") = kivo::torch();
    nb::handle optim = kivo::import_cached("torch.optim");
    m.attr("Optimizer") = optim.attr("Optimizer");
    m.attr("SearchSpace") = kivo::import_cached("kivo.core").attr("SearchSpace");

    // Deriving from torch's Optimizer makes isinstance checks pass, such as the one in PyTorch's
    // schedulers. The properties sit on the class and take precedence over instance entries of the
    // same name. defaults and state are given no setter, so running Optimizer.__init__ on self,
    // which assigns them, would not work.
    kivo::PyClass(m, "BaseSearchSpaceKivoOptimizer", {optim.attr("Optimizer")})
        .doc("Stands in for a PyTorch optimizer while a search space is trained.\n\n"
             "`step(closure)` prepares the gradients with `_kivo_step(closure)`, which subclasses define, then\n"
             "runs the wrapped optimizer's step and returns the loss. Parameter groups, defaults, state and\n"
             "state dicts are the wrapped optimizer's, so learning-rate schedulers built on this optimizer\n"
             "drive the wrapped one.")
        .method("__init__", base_init, "(search_space: SearchSpace, optimizer: Union[Optimizer, Any], **options) -> None",
                "Args:\n"
                "    search_space: the search space model the optimizer trains.\n"
                "    optimizer: the PyTorch optimizer that applies the updates.\n"
                "    options: further options, kept in `_options`.")
        .typed_property("search_space", get_search_space, "() -> SearchSpace", "The search space model.")
        .typed_property("param_groups", get_param_groups, "() -> List[Dict[str, Any]]", set_param_groups,
                        "(groups: List[Dict[str, Any]]) -> None", "The wrapped optimizer's parameter groups.")
        .typed_property("defaults", get_defaults, "() -> Dict[str, Any]", "The wrapped optimizer's defaults.")
        .typed_property("state", get_state, "() -> Dict[Any, Any]", "The wrapped optimizer's state.")
        .method("state_dict", state_dict, "() -> Dict[str, Any]", "The wrapped optimizer's state dict.")
        .method("load_state_dict", load_state_dict, "(state_dict: Dict[str, Any]) -> None",
                "Loads a state dict into the wrapped optimizer.")
        .method("add_param_group", add_param_group, "(param_group: Dict[str, Any]) -> None",
                "Adds a parameter group to the wrapped optimizer.")
        .method("zero_grad", zero_grad, "(*, set_to_none: Optional[bool] = None) -> None",
                "Clears the gradients through the wrapped optimizer, handing `set_to_none` on when given.")
        .method("step", step, "(closure: Optional[Callable[[], Any]] = None) -> Any",
                "Prepares the gradients with `_kivo_step(closure)`, runs the wrapped optimizer's step and\n"
                "returns the loss `_kivo_step` gave.")
        .method("_kivo_step", kivo_step, "(closure: Optional[Callable[[], Any]]) -> Any",
                "Prepares the gradients of one step and returns its loss.")
        .method("__getstate__", get_state_for_pickle, "() -> Dict[str, Any]")
        .method("__setstate__", set_state_from_pickle, "(state: Dict[str, Any]) -> None")
        .finish();
    kivo::set_all(m, {"BaseSearchSpaceKivoOptimizer"});
}
