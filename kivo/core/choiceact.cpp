// Wrappers through which plain operations enter a search block, with a latency of their own.
#include "kivo/class_builder.hpp"

namespace {

nb::handle ChoiceactWrapper, ChoiceactWithConstantLatency, IOperationWithLatency;

const char *const OVERRIDE_LATENCY_DOCSTRING =
    "\n    This method is overriden and will return constant float value that defines operation"
    "\n    latency."
    "\n    ";

// Each name has to exist on both IOperationWithLatency and ChoiceactWithConstantLatency, as
// update_docstrings reads the text from the one and writes it to the other.
const char *const LATENCY_PROPERTIES[] = {"latency_expectation", "forward_latency_expectation",
                                          "loss_latency_expectation", "forward_latency"};

// The latency as a double, as float() reads it (an int, a float, a one-element tensor).
nb::object as_latency(nb::handle latency) {
    double value = PyFloat_AsDouble(latency.ptr());
    // -1.0 is both a legal latency and PyFloat_AsDouble's error value, so the pending error
    // decides.
    if (value == -1.0 && PyErr_Occurred()) kivo::raise_current();
    // A Python float gives the tensor a floating dtype: latency 3 becomes 3.0, where
    // torch.tensor(3) would be an integer tensor.
    return nb::float_(value);
}

nb::object wrapper_init(nb::handle self, nb::handle operation, nb::handle operation_name) {
    kivo::check_str_or_none(operation_name, "operation_name");
    // The base initialiser runs before the assignment below, because torch's Module raises when a
    // submodule is assigned before its own __init__ has set up the registries. The name check
    // precedes both, so a wrong type fails before anything is built.
    kivo::super_(ChoiceactWrapper, self).attr("__init__")(operation_name);
    nb::setattr(self, "_operation", operation);
    return nb::none();
}

nb::object wrapper_forward(nb::handle self, nb::handle inputs) {
    // inputs is the packed argument tuple, spread again into separate arguments. The operation is
    // reached through the property, so a subclass that overrides operation_instance redirects
    // forward as well.
    return kivo::call_positional(self.attr("operation_instance"), inputs);
}

nb::object constant_init(nb::handle self, nb::handle operation, nb::handle operation_name, nb::handle latency) {
    // Converted first, so that a value without a float reading fails before the object is
    // initialised.
    nb::object value = as_latency(latency);
    kivo::check_str_or_none(operation_name, "operation_name");
    kivo::super_(ChoiceactWithConstantLatency, self).attr("__init__")(operation, operation_name);
    // Needs the buffer registry that the base initialiser creates. As the buffer is
    // non-persistent, loading a state dictionary leaves the latency as it is.
    self.attr("register_buffer")("_latency", kivo::torch().attr("tensor")(value), "persistent"_a = false);
    return nb::none();
}

nb::object reset_latency(nb::handle self, nb::handle latency) {
    nb::object value = as_latency(latency);
    // Dtype and device come from the buffer in place, not from the argument: after the module was
    // moved to half precision on a GPU, reset_latency(2) stores 2.0 as a half-precision tensor on
    // that GPU.
    nb::object current = self.attr("_latency");
    nb::object fresh =
        kivo::torch().attr("tensor")(value).attr("to")("dtype"_a = current.attr("dtype"), "device"_a = current.attr("device"));
    // A new tensor in the same, still non-persistent, buffer slot: tensors read earlier keep the old value.
    nb::setattr(self, "_latency", fresh);
    return nb::none();
}

// Shared getter of five properties, so constant_latency and the four latency properties return one
// and the same tensor.
nb::object latency_buffer(nb::handle self) { return self.attr("_latency"); }

// Each latency property of the constant wrapper documents the interface's meaning, then the override.
nb::object update_docstrings() {
    nb::object suffix = nb::str(OVERRIDE_LATENCY_DOCSTRING);
    for (const char *name : LATENCY_PROPERTIES) {
        // The text is read from the interface on each run, not from the constant wrapper, so a
        // second call gives the same result and does not append the suffix twice. An interface
        // property without a docstring has None here, and the addition fails with a TypeError.
        nb::object doc = nb::getattr(IOperationWithLatency, name).attr("__doc__");
        PyObject *text = PyNumber_Add(doc.ptr(), suffix.ptr());
        if (!text) kivo::raise_current();
        nb::object documented = nb::steal(text);
        // The getter carries it too, as a documented @property's would.
        nb::object prop = nb::getattr(ChoiceactWithConstantLatency, name);
        prop.attr("__doc__") = documented;
        prop.attr("fget").attr("__doc__") = documented;
    }
    return nb::none();
}

}  // namespace

NB_MODULE(choiceact, m) {
    m.doc() = "Base classes to implement for operations that will be selected during search process.";
    m.attr("torch") = kivo::torch();  // for the annotations
    m.attr("nn") = kivo::nn();
    nb::object base = kivo::import_cached("kivo.core.taggedunit").attr("NamedLatencyModule");
    IOperationWithLatency = kivo::keep(kivo::import_cached("kivo.core.lagaware").attr("IOperationWithLatency"));
    m.attr("NamedLatencyModule") = base;
    m.attr("IOperationWithLatency") = IOperationWithLatency;
    m.attr("_OVERRIDE_LATENCY_DOCSTRING") = OVERRIDE_LATENCY_DOCSTRING;

    // Made before the constant wrapper, which takes it as its base. The handle is also what
    // wrapper_init passes to super_, so it has to be set before the first instance is created.
    ChoiceactWrapper =
        kivo::PyClass(m, "ChoiceactWrapper", {base})
            .doc("Wraps a plain module as a named latency module, one alternative operation of a choice point.\n\n"
                 "Forward and backward behave as the wrapped operation's. Subclasses define the four latency\n"
                 "properties; operations that own architecture parameters derive from Choiceunit instead.")
            .method("__init__", wrapper_init, "(operation: nn.Module, operation_name: str = None) -> None",
                    "Args:\n"
                    "    operation: the module to wrap (registered as the submodule `_operation`).\n"
                    "    operation_name: the custom name; None keeps the wrapper's class name.")
            .typed_property("operation_instance", [](nb::handle self) { return self.attr("_operation"); },
                            "() -> nn.Module", "The wrapped module itself.")
            .method("forward", wrapper_forward, "(*inputs)", "Calls the wrapped module with the inputs.")
            .finish()
            .release();

    ChoiceactWithConstantLatency =
        kivo::PyClass(m, "ChoiceactWithConstantLatency", {ChoiceactWrapper})
            .doc("An operation wrapper whose latency is one constant number.\n\n"
                 "The latency is a 0-dimensional non-persistent buffer: it moves and changes dtype with the\n"
                 "module, but it is not in the state dictionary (latencies travel in the latency container).")
            .method("__init__", constant_init,
                    "(operation: nn.Module, operation_name: str = None, latency: float = 0.0) -> None",
                    "Args:\n"
                    "    operation: the module to wrap.\n"
                    "    operation_name: the custom name; None keeps the class name.\n"
                    "    latency: the constant latency (-1.0 means not set).")
            .method("reset_latency", reset_latency, "(latency: float) -> None",
                    "Reset latency value.\n\n"
                    "The new value is a new tensor with the current buffer's dtype and device.")
            .typed_property("constant_latency", latency_buffer, "() -> torch.Tensor",
                            "The operation's constant forward latency (the buffer itself).")
            .typed_property("latency_expectation", latency_buffer, "() -> torch.Tensor")
            .typed_property("forward_latency_expectation", latency_buffer, "() -> torch.Tensor")
            .typed_property("loss_latency_expectation", latency_buffer, "() -> torch.Tensor")
            .typed_property("forward_latency", latency_buffer, "() -> torch.Tensor")
            .finish()
            .release();

    kivo::def(m, "_update_docstrings", update_docstrings, "() -> None",
              "Sets the latency properties' documentation of ChoiceactWithConstantLatency to the interface's\n"
              "followed by _OVERRIDE_LATENCY_DOCSTRING.");
    // Has to follow both the interface import and the creation of the constant wrapper, whose
    // handles it reads. A failure here fails the import of the module.
    update_docstrings();

    kivo::set_all(m, {"ChoiceactWrapper", "ChoiceactWithConstantLatency"});
}
