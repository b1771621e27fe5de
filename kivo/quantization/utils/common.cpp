// Shared vocabulary of fake quantization: the enumerations of a quantization description, the
// description itself, tensor descriptions, the straight-through rounding functions and the base
// that puts a custom ONNX form in place of a traced computation.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/named_attr.hpp"

namespace {

// Plain handles filled by the module init. The first three take over a released class reference
// and FxProxy is held through kivo::keep, so none of them is freed while the process runs.
nb::handle RoundHalfUp, RoundHalfToEven, CustomOnnxExportFunction, FxProxy;
nb::handle torch_floor, torch_round;
// Attribute names interned once, so that a rounding call need not build a new string for each
// lookup.
nb::handle s_apply, s_tracer, s_create_proxy;

// -- straight-through rounding ------------------------------------------------------------------
// The gradient passes unchanged, so training sees the rounding error but not a zero derivative.
// An autograd function rather than x + (round(x) - x).detach(): that form turns an infinite
// quotient (a tiny scale) into not-a-number.
nb::object round_half_up_forward(nb::handle, nb::handle x) {
    // The addition makes a new tensor, which leaves x untouched and makes the in-place floor below
    // possible. For 2.5 the sum is 3.0 and the result 3; for -2.5 the sum is -2.0 and the result
    // -2, so halves go up and not away from zero.
    nb::object shifted = nb::steal(PyNumber_Add(x.ptr(), nb::float_(0.5).ptr()));
    if (!shifted.is_valid()) kivo::raise_current();
    return torch_floor(shifted, "out"_a = shifted);  // a fresh intermediate: floored in place
}

// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
nb::object round_half_to_even_forward(nb::handle, nb::handle x) { return torch_round(x); }

// Serves both rounding classes. It needs nothing from the forward pass, so neither forward saves a
// tensor in its context.
nb::object straight_through_backward(nb::handle, nb::handle grad) { return nb::borrow(grad); }

// Builds the same floor(x + 0.5) from ONNX nodes. ONNX Round sends halves to even, so using it
// here would make the exported model differ from the forward pass on ties.
nb::object round_half_up_symbolic(nb::handle g, nb::handle x) {
    nb::object half = g.attr("op")("Constant", "value_t"_a = kivo::torch().attr("tensor")(0.5));
    return g.attr("op")("Floor", g.attr("op")("Add", x, half));
}

// ONNX Round and torch.round both send halves to even, so one node is enough.
nb::object round_half_to_even_symbolic(nb::handle g, nb::handle x) { return g.attr("op")("Round", x); }

// A torch.fx proxy records the rounding as one call, so a traced graph keeps the straight-through
// gradient instead of tracing into the autograd function's body.
nb::object apply_rounding(nb::handle function, nb::handle public_function, nb::handle x) {
    // The type check accepts subclasses of the proxy as well. Testing the handle first keeps an
    // unset one from being used as a type.
    if (FxProxy.is_valid() && PyObject_TypeCheck(x.ptr(), (PyTypeObject *)FxProxy.ptr())) {
        nb::object tracer = kivo::get_attr(x, s_tracer);
        // The node records the public Python function, not the autograd class. When the traced
        // graph later runs with a tensor, that function comes back here and takes the path below.
        return kivo::get_attr(tracer, s_create_proxy)("call_function", public_function, nb::make_tuple(x), nb::dict());
    }
    // The C API returns a new reference or null with a Python error set, so the result is checked
    // before it is taken over.
    PyObject *r = PyObject_CallMethodOneArg(function.ptr(), s_apply.ptr(), x.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// The Python function objects made by the module init. The wrappers below pass them along so that
// a proxy can record them as call targets.
nb::handle round_half_up_public, round_half_to_even_public;

nb::object differentiable_round_half_up(nb::handle x) { return apply_rounding(RoundHalfUp, round_half_up_public, x); }

nb::object differentiable_round_half_to_even(nb::handle x) {
    return apply_rounding(RoundHalfToEven, round_half_to_even_public, x);
}

// Shows the name with its quotes and the callable by its qualified name: a pair of "half_up" and a
// function whose __qualname__ is f prints as ('half_up', f). A callable without that attribute
// falls back to its own repr.
nb::object rounding_pair_repr(nb::handle self) {
    nb::object function = kivo::seq_item(self, 1);
    return nb::str("({!r}, {})").format(kivo::seq_item(self, 0), nb::getattr(function, "__qualname__", nb::repr(function)));
}

// -- custom ONNX export -------------------------------------------------------------------------
// The hidden autograd function carries the owner class as a plain argument, so the exporter calls
// the owner's `symbolic` on the inputs after the output, and the computation of the output is left
// dead in the traced graph.
nb::object export_forward(nb::handle ctx, nb::handle args) {
    // The arguments are laid out as owner class, output, then the inputs. The backward and
    // symbolic functions rely on the same positions.
    nb::tuple items = kivo::as_tuple(args);
    if (PyTuple_GET_SIZE(items.ptr()) < 2) kivo::raise(PyExc_TypeError, "an owner class and an output are required");
    // The count includes the owner class and the output, because autograd expects one gradient for
    // each argument of forward. An owner, an output and two inputs give 4.
    nb::setattr(ctx, "input_count", nb::int_(PyTuple_GET_SIZE(items.ptr())));
    return nb::borrow(PyTuple_GET_ITEM(items.ptr(), 1));
}

// Only position 1, the output, receives the incoming gradient. A count of 4 yields (None, grad,
// None, None). The inputs get None because the output already carries the gradient back through
// the operations that computed it; passing it to them here too would count it twice.
nb::object export_backward(nb::handle ctx, nb::handle grads) {
    Py_ssize_t count = PyNumber_AsSsize_t(ctx.attr("input_count").ptr(), PyExc_OverflowError);
    // A result of -1 may be a real value or a failed conversion, and only the pending Python error
    // tells them apart.
    if (count < 0 && PyErr_Occurred()) kivo::raise_current();
    nb::tuple grad_items = kivo::as_tuple(grads);
    nb::list out;
    for (Py_ssize_t i = 0; i < count; ++i) out.append(i == 1 ? kivo::seq_item(grad_items, 0) : nb::none());
    return kivo::as_tuple(out);
}

nb::object export_symbolic(nb::handle g, nb::handle args) {
    nb::tuple items = kivo::as_tuple(args);
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n < 2) kivo::raise(PyExc_TypeError, "an owner class and an output are required");
    nb::list call_args;
    call_args.append(g);
    // Starts at 2 to leave out the owner class and the output. Arguments (owner, out, a, b) lead
    // to owner.symbolic(g, a, b).
    for (Py_ssize_t i = 2; i < n; ++i) call_args.append(nb::borrow(PyTuple_GET_ITEM(items.ptr(), i)));
    return kivo::call_positional(nb::borrow(PyTuple_GET_ITEM(items.ptr(), 0)).attr("symbolic"), call_args);
}

// Outside an export the output goes straight back and the autograd function is not involved, so
// training and inference gain no extra graph node. Under an export the owner class travels with
// the output and the inputs, so that the symbolic function can find it.
nb::object set_output_and_apply(nb::handle cls, nb::handle output, nb::handle inputs) {
    // Only the TorchScript-based exporter records `symbolic`.
    nb::object globals = kivo::import_cached("torch.onnx._internal.torchscript_exporter._globals").attr("GLOBALS");
    if (!kivo::truthy(globals.attr("in_onnx_export"))) return nb::borrow(output);
    // None means that the class sets no lower bound. The bound is inclusive: with a minimum of 13,
    // opset 13 passes and opset 12 raises ValueError.
    nb::object minimum = cls.attr("_MIN_OPSET_VERSION");
    long opset = nb::cast<long>(globals.attr("export_onnx_opset_version"));
    if (!minimum.is_none() && opset < nb::cast<long>(minimum))
        kivo::raise(PyExc_ValueError,
                    "%U exports need ONNX opset %ld or higher (torch.onnx.export(..., opset_version=%ld, "
                    "dynamo=False)), got opset %ld",
                    cls.attr("__qualname__").ptr(), nb::cast<long>(minimum), nb::cast<long>(minimum), opset);
    // The order must be class, output, inputs, since export_forward and export_symbolic read their
    // arguments by position.
    nb::list call_args;
    call_args.append(cls);
    call_args.append(output);
    for (nb::handle item : kivo::as_tuple(inputs)) call_args.append(item);
    return kivo::call_positional(CustomOnnxExportFunction.attr("apply"), call_args);
}

// -- dataclasses --------------------------------------------------------------------------------
nb::object make_dataclass(kivo::PyClass &builder, std::initializer_list<std::pair<const char *, nb::handle>> fields) {
    // The dataclass decorator finds its fields in __annotations__, so the dict has to be attached
    // before the class is finished. Its insertion order becomes the field order.
    nb::dict annotations;
    for (auto &[name, type] : fields) annotations[name] = type;
    builder.attr("__annotations__", annotations);
    nb::object cls = builder.finish(false);
    // With kw_only each field must be named by the caller, so adding or moving a field cannot
    // shift arguments. The decorator's other defaults apply: instances compare by value, stay
    // mutable and are not hashable, so they cannot serve as dict keys.
    return kivo::import_cached("dataclasses").attr("dataclass")("kw_only"_a = true)(cls);
}

}  // namespace

// The order matters. The rounding functions must exist before the enumeration that stores them,
// and the enumerations before the description that uses them as field types and defaults.
NB_MODULE(common, m) {
    nb::handle torch = kivo::torch(), typing = kivo::typing();
    nb::handle enum_ = kivo::import_cached("enum").attr("Enum");
    nb::handle dataclasses = kivo::import_cached("dataclasses");
    m.attr("torch") = torch;  // for the signatures below
    torch_floor = kivo::keep(torch.attr("floor"));
    torch_round = kivo::keep(torch.attr("round"));
    s_apply = kivo::interned("apply");
    s_tracer = kivo::interned("tracer");
    s_create_proxy = kivo::interned("create_proxy");
    FxProxy = kivo::keep(kivo::fx().attr("Proxy"));
    nb::handle function_base = torch.attr("autograd").attr("Function");

    RoundHalfUp = kivo::PyClass(m, "_RoundHalfUp", {function_base})
                      .doc("Rounds halves up (toward plus infinity), with a straight-through gradient.")
                      .staticmethod("forward", round_half_up_forward)
                      .staticmethod("backward", straight_through_backward)
                      .staticmethod("symbolic", round_half_up_symbolic)
                      .finish()
                      .release();
    RoundHalfToEven = kivo::PyClass(m, "_RoundHalfToEven", {function_base})
                          .doc("Rounds half to even, with a straight-through gradient.")
                          .staticmethod("forward", round_half_to_even_forward)
                          .staticmethod("backward", straight_through_backward)
                          .staticmethod("symbolic", round_half_to_even_symbolic)
                          .finish()
                          .release();

    // The kept handle is the same object that the module offers, so a traced graph refers to the
    // function under its public name.
    round_half_up_public = kivo::keep(kivo::def(m, "differentiable_round_half_up", differentiable_round_half_up,
                                     "(value: torch.Tensor) -> torch.Tensor",
                                     "Rounds to the nearest integer, halves upward (floor(value + 0.5)); the "
                                     "gradient passes through unchanged."));
    round_half_to_even_public = kivo::keep(kivo::def(m, "differentiable_round_half_to_even", differentiable_round_half_to_even,
                                          "(value: torch.Tensor) -> torch.Tensor",
                                          "Rounds to the nearest integer, halves to even (torch.round); the "
                                          "gradient passes through unchanged."));

    kivo::PyClass(m, "QuantizationStrategy", {enum_})
        .doc("How the integer grid sits on the real line.")
        .member("SYMMETRIC", nb::str("symmetric"), "Signed grid centred on zero, zero point 0.")
        .member("ASYMMETRIC", nb::str("asymmetric"), "Unsigned grid over [min, max] with a zero point.")
        .finish();
    kivo::PyClass(m, "QuantizationGranularity", {enum_})
        .doc("Whether a tensor has one range per channel or one for the whole tensor.")
        .member("CHANNELWISE", nb::str("channelwise"), "One range per channel of the described axis.")
        .member("LAYERWISE", nb::str("layerwise"), "One range for the whole tensor.")
        .finish();
    kivo::PyClass(m, "CalibrationMethod", {enum_})
        .doc("How calibration batches set the ranges.")
        .member("MIN_MAX", nb::str("min_max"), "Running minimum and maximum of the batches.")
        .finish();
    // A pair that shows its callable by name, so reprs (and stubs) stay the same from run to run.
    nb::object RoundingPair = kivo::PyClass(m, "_RoundingPair", {nb::handle((PyObject *)&PyTuple_Type)})
                                  .doc("(name, rounding callable).")
                                  .method("__repr__", rounding_pair_repr)
                                  .finish();
    // The callable sits inside a pair because Enum treats a bare function in a class body as a
    // method, not a member. Code that needs the rounding takes element 1 of the value.
    kivo::PyClass(m, "RoundingFunction", {enum_})
        .doc("Rounding of fake quantization; a member's value is (name, rounding callable).")
        .member("HALF_UP", RoundingPair(nb::make_tuple("half_up", round_half_up_public)), "Halves round upward.")
        .member("HALF_TO_EVEN", RoundingPair(nb::make_tuple("half_to_even", round_half_to_even_public)),
                "Halves round to even.")
        .finish();

    nb::handle Any = typing.attr("Any");
    kivo::PyClass tensor_info(m, "TensorInfo");
    tensor_info.doc("The tensor a fake quantizer serves: its shape and the axis of its channels.");
    // Neither field has a default, so both the shape and the channel axis must be given. The shape
    // is annotated as a tuple of any length.
    m.attr("TensorInfo") = make_dataclass(
        tensor_info, {{"shape", typing.attr("Tuple")[nb::make_tuple(nb::handle((PyObject *)&PyLong_Type), nb::ellipsis())]},
                      {"channel_axis", nb::handle((PyObject *)&PyLong_Type)}});

    // The factory gives each description a dict of its own. A plain dict as default would be
    // shared between instances, and dataclasses reject it with ValueError.
    nb::handle field = dataclasses.attr("field");
    kivo::PyClass qtype(m, "QuantizationType");
    // Attributes set here become the field defaults. Granularity and strategy have none, so a
    // description must name both; with nothing else given it means min-max calibration, halves
    // rounded up and 8 bits.
    qtype.doc("What a fake quantizer does: strategy, granularity, calibration, rounding and bit width.")
        .attr("calibration_method", m.attr("CalibrationMethod").attr("MIN_MAX"))
        .attr("calibration_options", field("default_factory"_a = nb::handle((PyObject *)&PyDict_Type)))
        .attr("rounding_function", m.attr("RoundingFunction").attr("HALF_UP"))
        .attr("bitness", nb::int_(8))
        .attr("use_weight_scale_factors", nb::bool_(false))
        .attr("use_bias_scale_factors", nb::bool_(false));
    nb::handle boolean = (PyObject *)&PyBool_Type;
    // Each name with a default above must also be listed here with its type; without an annotation
    // it would be a plain class attribute and not a constructor argument.
    m.attr("QuantizationType") = make_dataclass(
        qtype, {{"granularity", m.attr("QuantizationGranularity")},
                {"strategy", m.attr("QuantizationStrategy")},
                {"calibration_method", m.attr("CalibrationMethod")},
                {"calibration_options", typing.attr("Mapping")[nb::make_tuple(nb::handle((PyObject *)&PyUnicode_Type), Any)]},
                {"rounding_function", m.attr("RoundingFunction")},
                {"bitness", nb::handle((PyObject *)&PyLong_Type)},
                {"use_weight_scale_factors", boolean},
                {"use_bias_scale_factors", boolean}});

    // A single autograd function serves all custom forms, because the owner class arrives as an
    // argument instead of being fixed in the function.
    CustomOnnxExportFunction = kivo::PyClass(m, "_CustomOnnxExportFunction", {function_base})
                                   .doc("Gives back its output; the exporter records the owner's symbolic instead.")
                                   .staticmethod("forward", export_forward, "(ctx, *args) -> torch.Tensor")
                                   .staticmethod("backward", export_backward, "(ctx, *grad_outputs) -> tuple")
                                   .staticmethod("symbolic", export_symbolic, "(g, *args)")
                                   .finish()
                                   .release();

    // A subclass supplies its own symbolic and may set _MIN_OPSET_VERSION. Since
    // set_output_and_apply is a class method, it reads both from the class it was called on.
    kivo::PyClass(m, "CustomOnnxExport")
        .doc("Base of custom ONNX forms. `set_output_and_apply(output, *inputs)` gives the model "
             "`output`, while an ONNX export records the class's static `symbolic(graph, *inputs)` in "
             "place of the operations that computed it. Only the TorchScript-based exporter "
             "(`torch.onnx.export(..., dynamo=False)`) calls `symbolic`; an opset below "
             "`_MIN_OPSET_VERSION` is refused.")
        .attr("_MIN_OPSET_VERSION", nb::none())
        .abstract_staticmethod("symbolic", "(graph, *inputs)", "Builds the exported nodes on `inputs`.")
        .classmethod("set_output_and_apply", set_output_and_apply, "(output: torch.Tensor, *inputs) -> torch.Tensor",
                     "`output` outside an export; under one, the same tensor, recorded as `symbolic` on `inputs`.")
        .finish();

    kivo::set_all(m, {"QuantizationStrategy", "QuantizationGranularity", "CalibrationMethod", "RoundingFunction",
                      "QuantizationType", "TensorInfo", "differentiable_round_half_up",
                      "differentiable_round_half_to_even", "CustomOnnxExport"});
}
