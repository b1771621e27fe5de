// The base of the package's intercepting tensor classes: per-class trace switches and the
// dispatch of every intercepted call either to the class's handler or to the plain call.
#include "kivo/class_builder.hpp"
#include "kivo/nest.hpp"

namespace {

// The dictionary is keyed by class object, so subclasses share the container but each has its own
// entry.
nb::handle Kivoarray, trace_enabled;  // the class and its one process-wide switch dictionary

// Each call makes a new empty set, so changing the returned set has no effect on later calls. A
// subclass changes the list by overriding the method.
nb::object ignore_list(nb::handle) { return nb::steal(PySet_New(nullptr)); }

// A class without an entry is recorded as off and does not take its parent's value: with the base
// switched on, a subclass that was never set still reads False.
nb::object is_trace_enabled(nb::handle cls) {
    nb::object switches = nb::getattr(cls, "_TRACE_ENABLED");
    // A null result means either a missing key or a failed lookup; only the error indicator tells
    // them apart.
    PyObject *value = PyDict_GetItemWithError(switches.ptr(), cls.ptr());
    if (!value) {
        if (PyErr_Occurred()) kivo::raise_current();
        switches[cls] = false;
        return switches[cls];
    }
    return nb::borrow(value);
}

// The value is stored as given, without conversion to bool; switch_on tests its truth later.
nb::object set_trace_enabled(nb::handle cls, nb::handle enable) {
    nb::getattr(cls, "_TRACE_ENABLED")[cls] = enable;
    return nb::none();
}

// The base handler returns None, which becomes the result of the intercepted call, so a class that
// is switched on needs its own handler.
nb::object process_torch_call(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); }

// cls.is_trace_enabled(), read directly while it is the base class's own (met once per call).
nb::handle own_is_enabled, s_is_enabled;
// The direct read is used only while the class lookup finds the very classmethod object of the
// base. A subclass that overrides `is_trace_enabled` gets a normal call to its override.
bool switch_on(nb::handle cls) {
    if (PyType_Check(cls.ptr()) && _PyType_Lookup((PyTypeObject *)cls.ptr(), s_is_enabled.ptr()) == own_is_enabled.ptr())
        return kivo::truthy(is_trace_enabled(cls));
    return kivo::truthy(cls.attr("is_trace_enabled")());
}

// With the switch on and `func` not ignored, the handler's result is returned as it is; otherwise
// the call goes to the parent implementation. The switch stays on while the handler runs, so
// library calls it makes on tensors of this class arrive here again unless it turns the switch
// off.
nb::object torch_function(nb::handle cls, nb::handle func, nb::handle, nb::handle args, nb::handle kwargs) {
    nb::object types = nb::tuple();  // never the library's types: the plain path must not decline
    if (switch_on(cls)) {
        // The ignore list is asked for only when the switch is on. With a set, an unhashable
        // `func` gives -1 and the error is raised.
        int ignored = PySequence_Contains(cls.attr("ignore_list")().ptr(), func.ptr());
        if (ignored < 0) kivo::raise_current();
        if (!ignored) {
            // The handler can rely on getting a dict, while the plain path below passes None
            // through unchanged.
            nb::object call_kwargs = kwargs.is_none() ? nb::dict() : nb::borrow(kwargs);
            return cls.attr("_process_torch_call")(func, types, args, call_kwargs);
        }
    }
    // The lookup starts after Kivoarray in the class order of `cls`, so this function does not
    // call itself, and the parent still sees `cls` as the class.
    return kivo::super_(Kivoarray, cls).attr("__torch_function__")(func, types, args, kwargs);
}

// -- trace_context ------------------------------------------------------------------------------
nb::object trace_context_init(nb::handle self, nb::handle tensor_class, nb::handle enable) {
    nb::setattr(self, "_tensor_class", tensor_class);
    nb::setattr(self, "_enable", enable);
    nb::setattr(self, "_prev_enabled", nb::bool_(false));
    nb::setattr(self, "_saved_states", nb::list());  // one per active entry
    return nb::none();
}

// Entries may nest on one instance. For a class that is off, entering twice with enable=True saves
// [False, True]; the exits then restore True and after it False.
nb::object trace_context_enter(nb::handle self) {
    nb::object tensor_class = self.attr("_tensor_class");
    nb::object previous = tensor_class.attr("is_trace_enabled")();
    self.attr("_saved_states").attr("append")(previous);
    nb::setattr(self, "_prev_enabled", previous);
    // The switch is set last, so a failure while reading or saving the old value leaves it
    // untouched.
    tensor_class.attr("set_trace_enabled")(self.attr("_enable"));
    return nb::borrow(self);
}

// Returns None, so an exception from the block propagates after the switch is restored.
nb::object trace_context_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    nb::object saved = self.attr("_saved_states");
    // With no saved entry left, the last value seen on entry is used, or False if there was none.
    nb::object previous = nb::len(saved) ? saved.attr("pop")() : self.attr("_prev_enabled");
    self.attr("_tensor_class").attr("set_trace_enabled")(previous);
    return nb::none();
}

// -- re-typing ----------------------------------------------------------------------------------
nb::object tensor_to_custom_tensor(nb::handle tensor_type, nb::handle obj) {
    nb::handle tensor_class = kivo::torch().attr("Tensor");
    auto retype = [&](nb::handle x) -> nb::object {
        return kivo::is_instance(x, tensor_class) ? x.attr("as_subclass")(tensor_type) : nb::borrow(x);
    };
    return kivo::walk(obj, retype, true);
}

// Returns the pair (args, kwargs) with both parts walked.
nb::object convert_args(nb::handle tensor_type, nb::handle args, nb::handle kwargs) {
    nb::object call_kwargs = kwargs.is_none() ? nb::dict() : nb::borrow(kwargs);
    nb::object new_args = tensor_to_custom_tensor(tensor_type, args);
    return nb::make_tuple(new_args, tensor_to_custom_tensor(tensor_type, call_kwargs));
}

}  // namespace

NB_MODULE(kivoarray, m) {
    kivo::import_cached("kivo.utils.nestwalker");
    kivo::import_cached("kivo.core.search_space");
    nb::handle torch = kivo::torch();
    // Must exist before the class is built, which takes it as its `_TRACE_ENABLED` attribute.
    trace_enabled = nb::dict().release();

    Kivoarray = kivo::PyClass(m, "Kivoarray", {torch.attr("Tensor")})
                    .doc("Base of the tensor classes that intercept tensor-library calls while their class's\n"
                         "trace switch is on.")
                    .attr("_TRACE_ENABLED", trace_enabled)
                    .classmethod("ignore_list", ignore_list, nullptr, "Callables never handed to the handler.")
                    .classmethod("is_trace_enabled", is_trace_enabled, nullptr, "The trace switch of exactly this class.")
                    .classmethod("set_trace_enabled", set_trace_enabled, "(enable: bool = True) -> None",
                                 "Set the trace switch of exactly this class.")
                    .classmethod("_process_torch_call", process_torch_call, "(func, types, args, kwargs)",
                                 "Handle one intercepted call while the switch is on; returns the call's result.")
                    .classmethod("__torch_function__", torch_function, "(func, types, args=(), kwargs=None)")
                    .finish()
                    .release();
    s_is_enabled = nb::handle(PyUnicode_InternFromString("is_trace_enabled"));
    // The lookup returns a borrowed reference. Holding our own keeps the address from being
    // reused, which the pointer comparison in switch_on depends on.
    own_is_enabled = nb::borrow(_PyType_Lookup((PyTypeObject *)Kivoarray.ptr(), s_is_enabled.ptr())).release();
    // Marked abstract for readers and checkers, though instances of the base stay possible.
    nb::getattr(Kivoarray, "_process_torch_call").attr("__func__").attr("__isabstractmethod__") = true;

    // ContextDecorator enters the same instance on each decorated call, so a recursive function
    // nests entries; the saved-state list covers this.
    kivo::PyClass(m, "trace_context", {kivo::import_cached("contextlib").attr("ContextDecorator")})
        .doc("Switch a tracing tensor class's trace on or off for a block or a decorated call.")
        .method("__init__", trace_context_init, "(tensor_class, enable: bool = True) -> None")
        .method("__enter__", trace_context_enter)
        .method("__exit__", trace_context_exit, "(exc_type, exc_value, exc_tb)")
        .finish();

    kivo::def(m, "tensor_to_custom_tensor", tensor_to_custom_tensor, "(tensor_type, obj)",
              "Re-type every tensor inside `obj` (and `obj` itself when it is one) to `tensor_type`.");
    kivo::def(m, "convert_args", convert_args, "(tensor_type, args, kwargs=None) -> Tuple[tuple, Dict[str, Any]]",
              "Re-type every tensor in call arguments; None keyword arguments become an empty dict.");

    kivo::set_all(m, {"Kivoarray", "trace_context", "tensor_to_custom_tensor", "convert_args"});
}
