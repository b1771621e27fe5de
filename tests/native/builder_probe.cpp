// Classes made with the class builder for the hard cases: a module that torch.fx traces, a tensor
// subclass, an autograd function exported to ONNX, an abstract base class and a context decorator.
#include "kivo/class_builder.hpp"

namespace {

// Null until the module init below gives them released references, which keep the classes alive
// without an owning nb::object. The functions here read them at call time.
nb::handle ProbeBlock, ProbeTensor, ProbeQuantize, ProbeSwitch;

// -- torch.nn.Module -------------------------------------------------------------------------
nb::object block_init(nb::handle self, nb::handle channels) {
    // Module's initialiser creates the tables that its __setattr__ writes to, so it runs first;
    // otherwise storing conv would raise AttributeError.
    kivo::super_(ProbeBlock, self).attr("__init__")();
    // A kernel of 3 with padding 1 keeps height and width: 32 + 2 * 1 - 3 + 1 = 32.
    nb::setattr(self, "conv", kivo::nn().attr("Conv2d")(channels, channels, 3, "padding"_a = 1));
    nb::setattr(self, "scale", kivo::nn().attr("Parameter")(kivo::torch().attr("ones")(1)));
    self.attr("register_buffer")("shift", kivo::torch().attr("zeros")(1));
    nb::setattr(self, "_channels", channels);
    return nb::none();
}

nb::object block_forward(nb::handle self, nb::handle x, nb::handle bias) {
    // Calls and operators go through Python objects, so torch.fx can pass a proxy for x and record
    // each operation. With the initial scale of 1 and shift of 0 the result is relu(conv(x)) +
    // bias.
    nb::object y = kivo::torch().attr("relu")(self.attr("conv")(x));
    return y * self.attr("scale") + self.attr("shift") + bias;
}

nb::object block_extra_repr(nb::handle self) {
    return nb::str("channels={}").format(self.attr("_channels"));
}

// -- torch.Tensor with __torch_function__ ----------------------------------------------------
nb::object tensor_torch_function(nb::handle cls, nb::handle func, nb::handle types, nb::handle args,
                                 nb::handle kwargs) {
    // Logged before the call, so an operation that fails is recorded too. The list is looked up on
    // ProbeTensor, not on cls, so it is the same one when cls is a subclass.
    nb::getattr(ProbeTensor, "calls").attr("append")(nb::getattr(func, "__name__", nb::str("?")));
    // The lookup starts after ProbeTensor in the method order of cls; starting after cls would
    // find this same method again for a subclass.
    return kivo::super_(ProbeTensor, cls).attr("__torch_function__")(func, types, args, kwargs);
}

// -- torch.autograd.Function with an ONNX symbolic -------------------------------------------
nb::object quantize_forward(nb::handle, nb::handle x, nb::handle scale, nb::handle zero_point) {
    // Rounds x / scale + zero_point, clamps it to the int8 range and scales back. With scale 0.1
    // and zero point 0, an x of 0.26 becomes 3 and then 0.3, while 20 becomes 200, is clamped to
    // 127 and gives 12.7.
    return kivo::torch().attr("fake_quantize_per_tensor_affine")(x, scale, zero_point, -128, 127);
}

// Rounding has a zero gradient almost everywhere, so the incoming gradient is passed straight
// through. autograd expects one entry for each forward input after ctx, hence None for scale and
// zero_point.
nb::object quantize_backward(nb::handle, nb::handle grad) { return nb::make_tuple(grad, nb::none(), nb::none()); }

nb::object quantize_symbolic(nb::handle g, nb::handle x, nb::handle scale, nb::handle zero_point) {
    nb::handle torch = kivo::torch();
    nb::object s = g.attr("op")("Constant", "value_t"_a = torch.attr("tensor")(scale, "dtype"_a = torch.attr("float32")));
    // The int8 zero point sets the output type of QuantizeLinear, whose range then matches the
    // -128 to 127 of quantize_forward.
    nb::object zp = g.attr("op")("Constant", "value_t"_a = torch.attr("tensor")(zero_point, "dtype"_a = torch.attr("int8")));
    nb::object q = g.attr("op")("QuantizeLinear", x, s, zp);
    return g.attr("op")("DequantizeLinear", q, s, zp);
}

nb::object quantizer_forward(nb::handle self, nb::handle x) {
    // Going through apply is what brings in quantize_backward; calling forward directly would
    // differentiate the built-in operation instead.
    return ProbeQuantize.attr("apply")(x, self.attr("scale_value"), 0);
}

nb::object quantizer_init(nb::handle self, nb::handle scale) {
    kivo::nn().attr("Module").attr("__init__")(self);
    nb::setattr(self, "scale_value", scale);
    return nb::none();
}

// -- abc.ABCMeta ------------------------------------------------------------------------------
nb::object shape_describe(nb::handle self) { return nb::str("area={}").format(self.attr("area")()); }

// -- contextlib.ContextDecorator --------------------------------------------------------------
nb::object switch_init(nb::handle self, nb::handle value) {
    nb::setattr(self, "value", value);
    nb::setattr(self, "_saved", nb::list());
    return nb::none();
}

nb::object switch_enter(nb::handle self) {
    // One saved state per entry, so a re-entered instance restores each level.
    self.attr("_saved").attr("append")(nb::getattr(ProbeSwitch, "active"));
    nb::setattr(ProbeSwitch, "active", self.attr("value"));
    return nb::borrow(self);
}

nb::object switch_exit(nb::handle self, nb::handle) {
    // Undoes entries in reverse. From None, entering a switch of value 1 twice saves [None, 1];
    // the first exit restores 1 and the second None.
    nb::setattr(ProbeSwitch, "active", self.attr("_saved").attr("pop")());
    return nb::bool_(false);
}

nb::object switch_current(nb::handle cls) { return nb::getattr(cls, "active"); }

// -- abstract properties and static methods, an inherited metaclass ---------------------------
nb::handle ProbeNamedModule;

nb::object named_module_init(nb::handle self, nb::handle label) {
    kivo::super_(ProbeNamedModule, self).attr("__init__")();
    nb::setattr(self, "_label", label);
    return nb::none();
}

nb::object named_module_label(nb::handle self) { return self.attr("_label"); }

nb::object named_module_set_label(nb::handle self, nb::handle label) {
    nb::setattr(self, "_label", label);
    return nb::none();
}

nb::object named_module_kind() { return nb::str("probe"); }

// -- lazy iterators -----------------------------------------------------------------------------
// State [next value, stop, fail_at]: counts up to stop, raising ValueError on reaching fail_at.
kivo::LazyIterator *make_count_up = nullptr;

nb::object count_up_step(nb::handle state) {
    long value = nb::cast<long>(kivo::seq_item(state, 0));
    long stop = nb::cast<long>(kivo::seq_item(state, 1));
    long fail_at = nb::cast<long>(kivo::seq_item(state, 2));
    // The null object marks the end. stop is tested before fail_at, so (3, 3) yields 0, 1, 2 and
    // ends, while (3, 1) yields 0 and then raises. The default fail_at of -1 is never met, since
    // counting starts at 0.
    if (value >= stop) return nb::object();
    if (value == fail_at) kivo::raise(PyExc_ValueError, "failed at %ld", value);
    kivo::seq_set_item(state, 0, nb::int_(value + 1));
    return nb::int_(value);
}

nb::object count_up(nb::handle stop, nb::handle fail_at) {
    // A list, because count_up_step writes the next value back into slot 0; the append order must
    // match the indexes it reads.
    nb::list state;
    state.append(0);
    state.append(stop);
    state.append(fail_at);
    return (*make_count_up)(state);
}

// A step that yields what its callable returns, letting a StopIteration it raises escape.
kivo::LazyIterator *make_leaky = nullptr;

// The callable itself is the state. Its result is a valid object even when it is None, so this
// step never returns the null object that ends count_up_step.
nb::object leaky_step(nb::handle callable) { return callable(); }

nb::object leaky(nb::handle callable) { return (*make_leaky)(callable); }

// -- errors and checks ------------------------------------------------------------------------
nb::object fail(nb::handle name, nb::handle count) {
    // The precisions cut the text: "widget" with 2 gives "bad wid with 2 items", and with 1 the
    // suffix is empty. %zd reads a Py_ssize_t from the variadic arguments, hence the cast.
    kivo::raise(PyExc_ValueError, "bad %.3s with %zd item%.1s", nb::str(name).c_str(), (Py_ssize_t)nb::cast<long>(count),
                nb::cast<long>(count) == 1 ? "" : "s");
}

nb::object check_name(nb::handle unique_name) {
    kivo::check_str_or_none(unique_name, "unique_name");
    return nb::borrow(unique_name);
}

}  // namespace

NB_MODULE(builder_probe, m) {
    nb::handle nn = kivo::nn(), torch = kivo::torch();

    ProbeBlock = kivo::PyClass(m, "ProbeBlock", {nn.attr("Module")})
                     .doc("A convolution, a ReLU and a learnt scale.")
                     .method("__init__", block_init, "(channels: int = 4) -> None")
                     .method("forward", block_forward, "(x, bias=0.0)")
                     .method("extra_repr", block_extra_repr, "() -> str")
                     .property("channels", [](nb::handle self) { return self.attr("_channels"); })
                     .finish()
                     .release();

    ProbeTensor = kivo::PyClass(m, "ProbeTensor", {torch.attr("Tensor")})
                      .attr("calls", nb::list())
                      .classmethod("__torch_function__", tensor_torch_function, "(func, types, args=(), kwargs=None)")
                      .finish()
                      .release();

    ProbeQuantize = kivo::PyClass(m, "ProbeQuantize", {torch.attr("autograd").attr("Function")})
                        .staticmethod("forward", quantize_forward, "(ctx, x, scale, zero_point)")
                        .staticmethod("backward", quantize_backward, "(ctx, grad)")
                        .staticmethod("symbolic", quantize_symbolic, "(g, x, scale, zero_point)")
                        .finish()
                        .release();

    kivo::PyClass(m, "ProbeQuantizer", {nn.attr("Module")})
        .method("__init__", quantizer_init, "(scale: float = 0.1) -> None")
        .method("forward", quantizer_forward, "(x)")
        .finish();

    nb::handle abc = kivo::import_cached("abc");
    // describe calls the abstract area on self, so it works only on a subclass that defines area;
    // one returning 2.5 gives "area=2.5".
    kivo::PyClass(m, "ProbeShape", {}, abc.attr("ABCMeta"))
        .abstract_method("area", "() -> float", "The shape's area.")
        .method("describe", shape_describe, "() -> str")
        .finish();

    // As a decorator, ContextDecorator enters the same instance on every call, so a recursive
    // function nests entries on one switch and relies on its _saved stack.
    ProbeSwitch = kivo::PyClass(m, "ProbeSwitch", {kivo::import_cached("contextlib").attr("ContextDecorator")})
                      .attr("active", nb::none())
                      .method("__init__", switch_init, "(value)")
                      .method("__enter__", switch_enter)
                      .method("__exit__", switch_exit, "(*exc)")
                      .classmethod("current", switch_current)
                      .finish()
                      .release();

    nb::handle interface = kivo::PyClass(m, "ProbeCosted", {}, abc.attr("ABCMeta"))
                               .doc("Something with a cost.")
                               .abstract_property("cost", "() -> float", "The cost of one call.")
                               .abstract_staticmethod("unit", "() -> str", "The unit of the cost.")
                               .finish()
                               .release();
    // An empty class, so that the next one combines a Module, a plain mixin and the interface.
    // That class stays abstract: a subclass must supply cost, unit and kind before it can be
    // instantiated.
    nb::handle mixin = kivo::PyClass(m, "ProbeLabelled").finish().release();
    // No metaclass given: it comes from the interface, as in a class statement.
    ProbeNamedModule = kivo::PyClass(m, "ProbeNamedModule", {nn.attr("Module"), mixin, interface})
                           .method("__init__", named_module_init, "(label: str = 'x') -> None")
                           .typed_property("label", named_module_label, "() -> str", named_module_set_label,
                                           "(label: str) -> None", "The module's label.")
                           .staticmethod("kind", named_module_kind, "() -> str")
                           .mark_abstract("kind")
                           .finish()
                           .release();

    kivo::PyClass(m, "ProbeColour", {kivo::import_cached("enum").attr("Enum")})
        .doc("Colours, one line each.")
        .member("RED", nb::int_(1), "The colour of stop signs.")
        .member("GREEN", nb::int_(2), "The colour of grass.")
        .attr("BLUE", nb::int_(3))
        .finish();

    // count_up dereferences this pointer, so it is set before the function is defined on the
    // module. The object is not deleted here and lasts as long as the process.
    make_count_up = new kivo::LazyIterator(m, "count_up", count_up_step);
    kivo::def(m, "count_up", count_up, "(stop: int, fail_at: int = -1) -> Iterator[int]");
    make_leaky = new kivo::LazyIterator(m, "leaky", leaky_step);
    kivo::def(m, "leaky", leaky, "(callable)");

    kivo::PyClass(m, "ProbeError", {kivo::builtins().attr("RuntimeError")}).finish();
    kivo::def(m, "fail", fail, "(name, count)");
    kivo::def(m, "check_name", check_name, "(unique_name: str)");
}
