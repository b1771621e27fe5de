// Fake quantizers: quantize-dequantize in floating point on the path of one tensor, with a
// calibration mode, trainable range factors and an ONNX form of one QuantizeLinear/DequantizeLinear
// pair. The forward is the per-call cost of quantization-aware training, so it reads its tensors
// straight from the module's tables and calls torch with cached handles.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/named_attr.hpp"
#include "kivo/typed_function.hpp"
#include "kivo/unpack.hpp"
#include "fused_mockstep.hpp"

#include <cfloat>
#include <optional>
#include <tuple>

namespace {

// Half-width of the range a quantizer has before calibration. It is positive so that the first
// scale is too: for 8 bits and a symmetric grid, 2 * 1e-9 / 255, about 7.8e-12.
constexpr double THRESHOLD_EPS = 1e-9;
// These are the names Python's mangling gives to double-underscore attributes of a class Mockstep.
// They are keys of the parameter table and hence of saved state dicts, so changing them would
// break the loading of stored states.
constexpr const char *SCALE_PARAM = "_Mockstep__scale_onnx_export_parameter";
constexpr const char *ZERO_POINT_PARAM = "_Mockstep__zero_point_onnx_export_parameter";

// The handles from here to s_set_output_and_apply are null until the module body fills them. They
// hold types, torch functions, dtypes and attribute names, so that the forward path need not look
// them up by string on each call.
nb::handle Mockstep, SymmetricMockstep, AsymmetricMockstep, MockstepOnnxExport;
nb::handle TensorType, ParameterType, ModuleType, Parameter;
nb::handle t_clip, t_clamp_min, t_full, t_zeros_like, t_tensor, t_flatten, t_empty_like;
nb::handle t_float32, t_float16, t_bfloat16, t_float64, t_int8, t_uint8;
nb::handle get_tracing_state, set_tracing_state;
nb::handle onnx_globals;  // the TorchScript exporter's globals
// The __getattr__ that nn.Module had at import; fx_tracing compares the current one with it by
// address.
PyObject *module_getattr = nullptr;

nb::handle s_parameters, s_buffers, s_getattr, s_data, s_dtype, s_shape, s_to;
nb::handle s_threshold, s_alpha_threshold, s_threshold_min, s_threshold_max, s_alpha_width;
nb::handle s_alpha_threshold_min, s_alpha_threshold_max, s_alpha_width_min, s_alpha_width_max;
nb::handle s_rounding, s_calibration, s_q_range, s_q_min, s_q_max, s_channel_axis;
nb::handle s_autocast, s_calibration_enabled, s_quantization_enabled, s_in_onnx_export;
nb::handle s_mockstep, s_calibrate, s_calc_scale, s_calc_zero_point, s_maybe_apply_autocast;
nb::handle s_scale_param, s_zero_point_param, s_set_output_and_apply;

// -- small helpers ------------------------------------------------------------------------------
nb::object call1(nb::handle fn, nb::handle a) {
    // The call gives a new reference, which steal takes over without another increment. A null
    // result means a Python exception is pending, and it is rethrown before the null can be
    // wrapped. The helpers below follow the same pattern.
    PyObject *r = PyObject_CallOneArg(fn.ptr(), a.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

nb::object call_method1(nb::handle self, nb::handle name, nb::handle a) {
    PyObject *r = PyObject_CallMethodOneArg(self.ptr(), name.ptr(), a.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

nb::object binop(PyObject *(*op)(PyObject *, PyObject *), nb::handle a, nb::handle b) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}
nb::object add(nb::handle a, nb::handle b) { return binop(PyNumber_Add, a, b); }
nb::object sub(nb::handle a, nb::handle b) { return binop(PyNumber_Subtract, a, b); }
nb::object mul(nb::handle a, nb::handle b) { return binop(PyNumber_Multiply, a, b); }
nb::object div(nb::handle a, nb::handle b) { return binop(PyNumber_TrueDivide, a, b); }

nb::object clip(nb::handle x, nb::handle lo, nb::handle hi) {
    PyObject *args[] = {x.ptr(), lo.ptr(), hi.ptr()};
    PyObject *r = PyObject_Vectorcall(t_clip.ptr(), args, 3, nullptr);
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// Subclasses count, so a Parameter passes while a torch.fx proxy does not. plain_float32 is the
// stricter test, for code that reads raw memory.
bool is_tensor(nb::handle x) { return PyObject_TypeCheck(x.ptr(), (PyTypeObject *)TensorType.ptr()); }

// torch.fx swaps Module.__getattr__ while it traces, so parameters read through it become proxies;
// outside a trace the tensors come straight from the module's tables.
bool fx_tracing() { return _PyType_Lookup((PyTypeObject *)ModuleType.ptr(), s_getattr.ptr()) != module_getattr; }

// Looks a name up in the module's _parameters or _buffers dictionary without going through
// Module.__getattr__. An invalid object stands for a missing table, a missing name or a None
// entry; callers must test is_valid() before using the result.
nb::object table_tensor(nb::handle self, nb::handle table, nb::handle name) {
    PyObject *dict = PyObject_GenericGetAttr(self.ptr(), table.ptr());
    if (!dict) {
        // A module without the table is an ordinary miss here, so the pending AttributeError must
        // be cleared before any further Python call.
        PyErr_Clear();
        return nb::object();
    }
    // Holds the dictionary until the function returns, since the value looked up below is merely
    // borrowed from it.
    nb::object owned = nb::steal(dict);
    if (!PyDict_Check(dict)) return nb::object();
    PyObject *value = PyDict_GetItemWithError(dict, name.ptr());
    if (!value) {
        // A null value can mean an absent key or a failed lookup; just the second leaves an
        // exception set.
        if (PyErr_Occurred()) kivo::raise_current();
        return nb::object();
    }
    if (value == Py_None) return nb::object();
    return nb::borrow(value);
}

// Tries parameters, then buffers, then the ordinary attribute lookup. While torch.fx traces, the
// tables are skipped on purpose: reading them would put the current tensors into the traced graph
// where proxies belong.
nb::object module_tensor(nb::handle self, nb::handle name) {
    if (!fx_tracing()) {
        nb::object t = table_tensor(self, s_parameters, name);
        if (t.is_valid()) return t;
        t = table_tensor(self, s_buffers, name);
        if (t.is_valid()) return t;
    }
    return kivo::get_attr(self, name);
}

// Only the TorchScript-based exporter records `symbolic`; the other one traces the arithmetic.
bool in_onnx_export() { return kivo::truthy(kivo::get_attr(onnx_globals, s_in_onnx_export)); }

// Smallest positive normal value: the floor of a scale or range width, so that a zero threshold
// (an all-zero channel, 1e-9 in float16) never divides by zero.
nb::object tiny_for(nb::handle dtype) {
    // bfloat16 has the exponent range of float32 and so shares its smallest normal value.
    if (dtype.is(t_float32) || dtype.is(t_bfloat16)) return nb::float_((double)FLT_MIN);
    // This is 2^-14, the smallest normal float16.
    if (dtype.is(t_float16)) return nb::float_(6.103515625e-05);
    if (dtype.is(t_float64)) return nb::float_((double)DBL_MIN);
    return kivo::torch().attr("finfo")(dtype).attr("tiny");
}

// Clamps a scale or width from below by the smallest normal value of its dtype. dtype_source names
// a buffer, which is consulted when the value is not a tensor: a torch.fx proxy cannot tell its
// dtype, but the real buffer can. Without such a buffer float32 is assumed.
nb::object floored(nb::handle self, nb::handle value, nb::handle dtype_source) {
    nb::object dtype;
    if (is_tensor(value)) {
        dtype = kivo::get_attr(value, s_dtype);
    } else {
        nb::object real = table_tensor(self, s_buffers, dtype_source);
        dtype = real.is_valid() ? kivo::get_attr(real, s_dtype) : nb::borrow(t_float32);
    }
    // In float16 a threshold of 1e-9 is stored as 0, so the scale arrives here as 0 and leaves as
    // about 6.1e-05; the division by the scale then stays defined.
    return t_clamp_min(value, tiny_for(dtype));
}

nb::object round_with(nb::handle self, nb::handle value) { return call1(kivo::get_attr(self, s_rounding), value); }

// The integer bounds are read from the instance at each use, so the clip follows whatever _q_min
// and _q_max hold at that moment.
nb::object q_bounds_clip(nb::handle self, nb::handle value) {
    return clip(value, kivo::get_attr(self, s_q_min), kivo::get_attr(self, s_q_max));
}

bool less(nb::handle a, nb::handle b) {
    // The comparison answers 1, 0 or -1, and -1 means that it raised. Python's own comparison also
    // copes with integers too large for a C long.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

// Gives the number of steps of an n-bit grid, 2^n - 1: 8 bits give (1 << 8) - 1 = 255, and 1 bit
// gives 1.
nb::object q_range_of(nb::handle num_bits) {
    // The index protocol accepts Python integers and integer-like objects but rejects a float such
    // as 8.0 with a TypeError.
    nb::object bits = nb::steal(PyNumber_Index(num_bits.ptr()));
    if (!bits.is_valid()) kivo::raise_current();
    // Zero bits would give a zero-width grid and a division by zero in the scale.
    if (less(bits, nb::int_(1))) kivo::raise(PyExc_ValueError, "num_bits must be at least 1, got %S", bits.ptr());
    // Python integers carry the shift, so a large bit width does not overflow here; exact_float
    // decides later whether the bounds fit the one-pass loops.
    return sub(binop(PyNumber_Lshift, nb::int_(1), bits), nb::int_(1));
}

// Runs `f` with the TorchScript tracer paused: what it makes reaches an export as constants.
template <typename F>
nb::object untraced(F &&f) {
    // Without an active tracer there is nothing to pause, and f runs directly.
    nb::object state = get_tracing_state();
    if (state.is_none()) return f();
    set_tracing_state(nb::none());
    // The guard puts the tracer back on every way out, including an exception from f; otherwise
    // the rest of an export would go unrecorded.
    kivo::ScopeGuard restore([&] { set_tracing_state(state); });
    return f();
}

// -- module function ----------------------------------------------------------------------------
nb::object analyze_tensor_info(nb::handle tensor_info) {
    // Without a description the axis is None and the shape is (), so thresholds become
    // zero-dimensional tensors that broadcast against an input of any rank.
    if (!kivo::truthy(tensor_info)) return nb::make_tuple(nb::none(), nb::tuple());
    nb::object shape = tensor_info.attr("shape");
    nb::object axis = tensor_info.attr("channel_axis");
    Py_ssize_t n = kivo::length(shape);
    // Builds a shape of ones with the channel count at the channel axis, so that the threshold
    // broadcasts against the tensor. A tensor of shape (64, 3, 7, 7) with axis 0 gives (64, 1, 1,
    // 1).
    nb::object threshold_shape = nb::steal(PyList_New(n));
    if (!threshold_shape.is_valid()) kivo::raise_current();
    // A new list starts with null slots, and all must be filled before other Python code sees it.
    // PyList_SET_ITEM takes over the reference, hence the release().
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(threshold_shape.ptr(), i, nb::int_(1).release().ptr());
    nb::object size = kivo::item(shape, axis);
    if (PyObject_SetItem(threshold_shape.ptr(), axis.ptr(), size.ptr())) kivo::raise_current();
    // The axis is returned as it was given; a negative one stays negative, and pair_input converts
    // it for its own use.
    return nb::make_tuple(axis, kivo::as_tuple(threshold_shape));
}

// -- Mockstep -----------------------------------------------------------------------------------
nb::object empty_export_parameter(nb::handle device, nb::handle dtype) {
    // An empty tensor of shape (0,) serves as a placeholder until export_path stores a real scale
    // or zero point. It asks for no gradient, so training leaves it alone.
    nb::object data = t_tensor(nb::list(), "device"_a = device, "dtype"_a = dtype);
    return Parameter(data, "requires_grad"_a = false);
}

nb::object mockstep_init(nb::handle self, nb::handle channel_axis, nb::handle device, nb::handle dtype) {
    // The base constructor creates the parameter and buffer tables, so it must run before the
    // parameters below are assigned.
    kivo::super_(Mockstep, self).attr("__init__")();
    kivo::set_attr(self, s_channel_axis, channel_axis);
    kivo::set_attr(self, s_calibration_enabled, Py_False);
    kivo::set_attr(self, s_quantization_enabled, Py_True);
    // If device or dtype is missing, the quantizer waits for its first floating-point input and
    // takes both from there. With both given, the tensors already are where they belong.
    kivo::set_attr(self, s_autocast, nb::bool_(device.is_none() || dtype.is_none()));
    // Being parameters, the two placeholders appear in state_dict and are moved by
    // maybe_apply_autocast together with the rest.
    kivo::set_attr(self, s_scale_param, empty_export_parameter(device, dtype));
    kivo::set_attr(self, s_zero_point_param, empty_export_parameter(device, dtype));
    return nb::none();
}

// Placeholder bodies for the methods marked abstract in the module body. ABCMeta refuses to
// instantiate a class that leaves one of them without an override.
nb::object abstract_body(nb::handle, nb::handle) { return nb::none(); }
nb::object abstract_body0(nb::handle) { return nb::none(); }

// QuantizeLinear wants a one-dimensional scale for per-axis quantization and a scalar for a single
// range. A scale of shape (64, 1, 1, 1) becomes (64,), while a zero-dimensional one must skip
// flatten, which would turn it into shape (1,).
nb::object qdq_flatten(nb::handle value) {
    if (kivo::length(kivo::get_attr(value, s_shape)) == 0) return nb::borrow(value);
    return call1(t_flatten, value);
}

nb::object channel_axis(nb::handle self) { return kivo::get_attr(self, s_channel_axis); }

nb::object maybe_apply_autocast(nb::handle self, nb::handle x) {
    // Once the tensors have been converted the flag is false, and a direct call ends here.
    if (!kivo::truthy(kivo::get_attr(self, s_autocast))) return nb::none();
    // A torch.fx proxy or an integer tensor says nothing of the dtype to run in: wait for a real one.
    if (!is_tensor(x) || !kivo::truthy(x.attr("is_floating_point")())) return nb::none();
    // The list covers thresholds, trainable factors and export placeholders alike, so no tensor of
    // the quantizer is left on another device or dtype.
    nb::list tensors = kivo::as_list(self.attr("parameters")());
    for (nb::handle buffer : kivo::as_list(self.attr("buffers")())) tensors.append(buffer);
    // Everything is converted before anything is replaced, so a failure leaves no half-cast state.
    nb::list converted;
    // Tensor.to with a tensor argument takes over both its dtype and its device.
    for (nb::handle t : tensors) converted.append(call1(kivo::get_attr(kivo::get_attr(t, s_data), s_to), x));
    // Replacing .data keeps the parameter objects themselves, so an optimizer created before the
    // first forward still refers to the parameters in use.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tensors.ptr()); ++i)
        kivo::set_attr(PyList_GET_ITEM(tensors.ptr(), i), s_data, PyList_GET_ITEM(converted.ptr(), i));
    // Cleared last: if a conversion throws, the flag is still set and the next input tries again.
    kivo::set_attr(self, s_autocast, Py_False);
    return nb::none();
}

// Goes to _mockstep directly, so neither the two flags nor an export in progress changes the
// result. The method is called by name, which reaches the scheme of the actual class.
nb::object calc_fake_quantized_value(nb::handle self, nb::handle value) {
    return kivo::with_context(kivo::torch().attr("no_grad")(),
                              [&] { return call_method1(self, s_mockstep, value).attr("detach")(); });
}

// Integer limits of the zero-point dtype, or false for a dtype this check does not know.
bool zero_point_limits(nb::handle dtype, long &lo, long &hi) {
    // int8 is the dtype of the symmetric scheme's zero point, uint8 that of the asymmetric one
    // under export. For any other dtype the limits stay unset, and pair_input must not read them.
    if (dtype.is(t_int8)) {
        lo = -128, hi = 127;
        return true;
    }
    if (dtype.is(t_uint8)) {
        lo = 0, hi = 255;
        return true;
    }
    return false;
}


// The tensor that reaches the exported pair. ONNX saturates at the ends of the zero-point type, so a
// narrower integer range must be cut to its dequantized ends first: a weight (a parameter) as a
// clipped stored copy, an activation by a clip with constant bounds.
nb::object pair_input(nb::handle self, nb::handle x, nb::handle scale, nb::handle zero_point, nb::handle axis) {
    // The bounds are read with a default of None, so a quantizer class that defines no integer
    // range passes its input through unclipped.
    nb::object q_min = nb::getattr(self, s_q_min, nb::none()), q_max = nb::getattr(self, s_q_max, nb::none());
    long lo, hi;
    if (q_min.is_none() || q_max.is_none() || !zero_point_limits(kivo::get_attr(zero_point, s_dtype), lo, hi))
        return nb::borrow(x);
    nb::int_ type_lo(lo), type_hi(hi);
    // The grid must lie within the zero point's type. A symmetric 16-bit grid starts at -32768,
    // below the -128 of int8, and is refused.
    if (less(q_min, type_lo) || less(type_hi, q_max))
        kivo::raise(PyExc_ValueError,
                    "the integer range [%S, %S] does not fit the %S zero point of a QuantizeLinear/DequantizeLinear "
                    "pair: ONNX export takes at most 8 bits",
                    q_min.ptr(), q_max.ptr(), kivo::get_attr(zero_point, s_dtype).ptr());
    // A grid that fills the whole type needs no clip, since the saturation of QuantizeLinear
    // already cuts at the same ends. That is the 8-bit case: [-128, 127] for int8 or [0, 255] for
    // uint8.
    if (!less(type_lo, q_min) && !less(q_max, type_hi)) return nb::borrow(x);

    // The scale arrives flattened, so a nonzero rank means one entry per channel. The view below
    // needs the rank of x, hence the tensor test.
    bool channelwise = kivo::length(kivo::get_attr(scale, s_shape)) != 0 && is_tensor(x);
    nb::object bounds = untraced([&] {
        nb::object s = scale.attr("detach")();
        // The zero point has to become float before the subtraction: in uint8, 0 - 5 would wrap
        // around to 251 instead of giving -5.
        nb::object z = zero_point.attr("detach")().attr("to")(t_float32);
        // The dequantized ends of the grid. A 4-bit symmetric grid is [-8, 7], so with scale 0.1
        // and zero point 0 the input is cut to [-0.8, 0.7].
        nb::object low = mul(sub(q_min, z), s), high = mul(sub(q_max, z), s);
        if (channelwise) {
            Py_ssize_t ndim = nb::cast<Py_ssize_t>(x.attr("dim")());
            Py_ssize_t a = nb::cast<Py_ssize_t>(axis);
            // Counts a negative axis from the end, so that the comparison with d below can match:
            // -1 on a 4-dimensional tensor becomes 3.
            if (a < 0) a += ndim;
            nb::list shape;
            // Shapes the per-channel bounds to broadcast along the channel axis: axis 1 of a
            // 4-dimensional input gives [1, -1, 1, 1].
            for (Py_ssize_t d = 0; d < ndim; ++d) shape.append(d == a ? -1 : 1);
            low = low.attr("view")(shape), high = high.attr("view")(shape);
        } else {
            // Plain Python numbers, so the clip of an activation gets its bounds as constants.
            low = low.attr("item")(), high = high.attr("item")();
        }
        // A parameter is clipped right here, with the tracer paused, so the graph receives the
        // clipped tensor and no clip operation. The tuple of one element tells the code after the
        // lambda that the work is done.
        if (is_tensor(x) && PyObject_TypeCheck(x.ptr(), (PyTypeObject *)ParameterType.ptr()))
            return nb::make_tuple(clip(x.attr("detach")(), low, high));
        return nb::make_tuple(low, high);
    });
    if (kivo::length(bounds) == 1) return kivo::seq_item(bounds, 0);
    // This clip runs with the tracer active again, so for an activation it becomes part of the
    // exported graph.
    return clip(x, kivo::seq_item(bounds, 0), kivo::seq_item(bounds, 1));
}

// Prepares everything the exported pair needs: the fake-quantized output, flat scale and zero
// point, and an input cut to the grid. Every check that can refuse the export runs before the two
// stored parameters are touched.
nb::object export_path(nb::handle self, nb::handle x) {
    nb::object output = call_method1(self, s_mockstep, x);
    // The scale is converted to float32 even when the quantizer runs in half precision, because
    // QuantizeLinear at opset 13 takes a float32 scale.
    nb::object scale = qdq_flatten(call1(kivo::get_attr(kivo::call_method(self, s_calc_scale), s_to), t_float32));
    // calc_zero_point gives an integer tensor here: int8 zeros for the symmetric scheme, and uint8
    // for the asymmetric one because an export is in progress.
    nb::object zero_point = qdq_flatten(kivo::call_method(self, s_calc_zero_point));
    nb::object axis = kivo::get_attr(self, s_channel_axis);
    // The operators' axis attribute must be an integer. For a single range the scale is a scalar
    // and the axis has no effect, so 0 will do.
    if (axis.is_none()) axis = nb::int_(0);
    // Read untraced: a traced size is a tensor, and comparing it would warn of a data-dependent branch.
    nb::object shapes = untraced([&] { return nb::make_tuple(kivo::get_attr(scale, s_shape), kivo::get_attr(zero_point, s_shape)); });
    nb::object scale_shape = kivo::seq_item(shapes, 0), zero_point_shape = kivo::seq_item(shapes, 1);
    // Checked before the export parameters change, so a refused export leaves the quantizer as it was.
    if (!kivo::equal(scale_shape, zero_point_shape))
        kivo::raise(PyExc_ValueError, "Shapes of quantization parameters: scale (%S) and zero point (%S) should be equal",
                    scale_shape.ptr(), zero_point_shape.ptr());
    // pair_input can still raise for a grid that is too wide, which is why it comes before the
    // assignments to the export parameters.
    nb::object input = pair_input(self, x, scale, zero_point, axis);
    nb::object scale_param = module_tensor(self, s_scale_param), zero_point_param = module_tensor(self, s_zero_point_param);
    // Only the data changes, so the parameter objects keep their identity and names. Their shape
    // may change with it, from (0,) to (64,) for 64 channels, which is the case
    // load_from_state_dict has to handle.
    kivo::set_attr(scale_param, s_data, scale);
    kivo::set_attr(zero_point_param, s_data, zero_point);
    return kivo::get_attr(MockstepOnnxExport, s_set_output_and_apply)(output, input, scale_param, zero_point_param, axis);
}

// The order matters: the quantizer's tensors first take the input's dtype and device, an export
// then bypasses both flags, and calibration runs before quantization, so a batch is quantized with
// the range it has just updated.
nb::object mockstep_forward(nb::handle self, nb::handle x) {
    if (kivo::truthy(kivo::get_attr(self, s_autocast))) call_method1(self, s_maybe_apply_autocast, x);
    if (in_onnx_export()) return export_path(self, x);
    if (kivo::truthy(kivo::get_attr(self, s_calibration_enabled))) call_method1(self, s_calibrate, x);
    if (kivo::truthy(kivo::get_attr(self, s_quantization_enabled))) return call_method1(self, s_mockstep, x);
    // With quantization off the caller gets the very same tensor object back, not a copy.
    return nb::borrow(x);
}

// Export parameters hold whatever the latest export put there, so a stored state may have another
// shape than this quantizer's: they take the stored shape (and dtype) instead of refusing it.
nb::object load_from_state_dict(nb::handle self, nb::handle state_dict, nb::handle prefix, nb::handle local_metadata,
                                nb::handle strict, nb::handle missing_keys, nb::handle unexpected_keys,
                                nb::handle error_msgs) {
    // Remembers the data of each resized parameter, so that a failed load can be undone.
    std::vector<std::pair<nb::object, nb::object>> resized;  // (parameter, previous data)
    // Armed from the start: an exception, or an early return, puts the previous data back. It is
    // declared after the list it reads and so runs before that list is destroyed.
    kivo::ScopeGuard restore([&] {
        for (auto &[param, data] : resized) kivo::set_attr(param, s_data, data);
    });
    for (nb::handle name : {s_scale_param, s_zero_point_param}) {
        nb::object param = table_tensor(self, s_parameters, name);
        if (!param.is_valid()) continue;
        nb::object key = add(prefix, name);
        // A key absent from the state dict gives None, which fails the tensor test below; the
        // parameter stays as it is, and torch's own loader deals with the missing key.
        nb::object stored = state_dict.attr("get")(key);
        if (!is_tensor(stored) || kivo::equal(kivo::get_attr(stored, s_shape), kivo::get_attr(param, s_shape))) continue;
        nb::object previous = kivo::get_attr(param, s_data);
        // The new memory is uninitialized, which is fine because the base loader copies the stored
        // values into it. It takes the stored shape and dtype but stays on the parameter's own
        // device.
        nb::object fresh = t_empty_like(stored, "device"_a = param.attr("device"));
        kivo::set_attr(param, s_data, fresh);
        resized.emplace_back(param, previous);
    }
    // torch passes one error list through all modules of a load, so it may already hold entries
    // from others. Comparing with the length before the call tells whether this module added one.
    Py_ssize_t errors = kivo::length(error_msgs);
    // Calls nn.Module's loader explicitly, since this function overrides it; with the shapes now
    // equal, its size check accepts the stored tensors.
    kivo::nn().attr("Module").attr("_load_from_state_dict")(self, state_dict, prefix, local_metadata, strict,
                                                            missing_keys, unexpected_keys, error_msgs);
    // The new shapes are kept only if the base loader reported nothing new; otherwise the guard
    // restores the previous data on return.
    if (kivo::length(error_msgs) == errors) restore.dismiss();
    return nb::none();
}

// -- _MockstepOnnxExport ------------------------------------------------------------------------
nb::object export_symbolic(nb::handle graph, nb::handle input, nb::handle scale, nb::handle zero_point, nb::handle axis) {
    // The suffix _i tells the TorchScript graph that axis is an integer attribute rather than an
    // input. Both nodes get the same scale, zero point and axis, so the second undoes the mapping
    // of the first apart from rounding and saturation.
    nb::object quantize = graph.attr("op")("QuantizeLinear", input, scale, zero_point, "axis_i"_a = axis, "outputs"_a = 1);
    return graph.attr("op")("DequantizeLinear", quantize, scale, zero_point, "axis_i"_a = axis, "outputs"_a = 1);
}

// -- shared construction ------------------------------------------------------------------------
nb::object full(nb::handle shape, double value, nb::handle device, nb::handle dtype) {
    return t_full(shape, value, "device"_a = device, "dtype"_a = dtype);
}

// The base's share of a scheme's constructor; gives the threshold shape.
nb::object init_base(nb::handle cls, nb::handle self, nb::handle tensor_info, nb::handle device, nb::handle dtype) {
    // The constructors pass their own class as cls, not the type of self: super must start from
    // the scheme's class, or a subclass would end up calling the same constructor again.
    nb::object analyzed = analyze_tensor_info(tensor_info);
    kivo::super_(cls, self).attr("__init__")("channel_axis"_a = kivo::seq_item(analyzed, 0), "device"_a = device,
                                             "dtype"_a = dtype);
    return kivo::seq_item(analyzed, 1);
}

// Both functions are read back from the instance at each use. fused_plan compares the rounding
// function by identity, so wrapping one of the two known functions sends the quantizer down the
// composite path.
void store_functions(nb::handle self, nb::handle calibration_function, nb::handle rounding_function) {
    kivo::set_attr(self, s_calibration, calibration_function);
    kivo::set_attr(self, s_rounding, rounding_function);
}

// -- one-pass path -------------------------------------------------------------------------------
// Plain float32 CPU tensors under none of torch's interposition layers (tracers, modes, functorch,
// forward-mode AD) take the one-pass loops; anything else takes the composite form, which is also
// what a double backward differentiates.
namespace fq = kivo::fused_mockstep;

nb::handle FusedMockstep, t_get_num_threads, t_is_grad_enabled, t_enable_grad, t_autograd_grad, t_empty;
nb::handle t_function_mode_enabled, t_dispatch_stack_len, t_functorch_wrapped, forward_ad;
nb::handle round_half_up_fn, round_half_to_even_fn;
nb::handle s_data_ptr, s_is_cpu, s_is_contiguous, s_requires_grad, s_current_level, s_saved_tensors;
nb::handle s_needs_input_grad, s_plan, s_save_for_backward;

// What the one-pass loops need to know apart from the tensors: how the flat data splits into
// channels, and the integer grid. fused_plan makes it, and between forward and backward it travels
// as the tuple of plan_tuple.
struct Plan {
    fq::Layout layout;
    fq::Grid grid;
};

// Accepts integer bounds that float32 represents exactly, which holds for all integers up to 2^24
// in magnitude. Symmetric grids thus fit up to 25 bits, with a lowest value of -16777216, and
// asymmetric ones up to 24 bits. The exact type test turns away bool and floats.
bool exact_float(nb::handle v, float &out) {
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // -1 is both a legal value and the conversion's error mark, so it counts as a failure only
    // when an exception is pending.
    if (overflow || (value == -1 && PyErr_Occurred()) || value < -(1LL << 24) || value > (1LL << 24)) {
        // A refusal is no error here; the caller goes on with the composite form, so no exception
        // may stay pending.
        PyErr_Clear();
        return false;
    }
    out = (float)value;
    return true;
}

// Admits exactly Tensor and Parameter, because another subclass may redefine torch operations that
// the raw loops would bypass. The memory must be contiguous, since the loops walk it with a single
// flat index.
bool plain_float32(nb::handle t) {
    PyTypeObject *type = Py_TYPE(t.ptr());
    if (type != (PyTypeObject *)TensorType.ptr() && type != (PyTypeObject *)ParameterType.ptr()) return false;
    return kivo::get_attr(t, s_dtype).is(t_float32) && kivo::truthy(kivo::get_attr(t, s_is_cpu)) &&
           kivo::truthy(kivo::call_method(t, s_is_contiguous)) && !kivo::truthy(t_functorch_wrapped(t));
}

std::vector<int64_t> dims_of(nb::handle t) {
    std::vector<int64_t> dims;
    for (nb::handle d : kivo::as_tuple(kivo::get_attr(t, s_shape))) dims.push_back(nb::cast<int64_t>(d));
    return dims;
}

// Decides whether the one-pass loops can replace the composite form for this call. Every doubt
// ends in nullopt, which is not an error: fake_quantize then computes the same result with torch
// operations.
std::optional<Plan> fused_plan(nb::handle self, nb::handle x, nb::handle scale, nb::handle zero_point) {
    Plan plan;
    nb::object rounding = kivo::get_attr(self, s_rounding);
    // The loops have just these two roundings built in, so the function must be one of the two
    // known objects; a custom one cannot be recognized by its behaviour.
    if (rounding.is(round_half_up_fn)) plan.grid.rounding = fq::Rounding::HalfUp;
    else if (rounding.is(round_half_to_even_fn)) plan.grid.rounding = fq::Rounding::HalfToEven;
    else return std::nullopt;
    plan.grid.asymmetric = !zero_point.is_none();
    if (!exact_float(kivo::get_attr(self, s_q_min), plan.grid.lo) ||
        !exact_float(kivo::get_attr(self, s_q_max), plan.grid.hi))
        return std::nullopt;
    // An active tracer or mode needs to see individual torch operations, and the loops show it
    // none. The forward-mode level is -1 when no dual level is open, so 0 or more means that
    // tangents may have to be carried along.
    if (!get_tracing_state().is_none() || kivo::truthy(t_function_mode_enabled()) ||
        nb::cast<long>(t_dispatch_stack_len()) != 0 || nb::cast<long>(kivo::get_attr(forward_ad, s_current_level)) >= 0)
        return std::nullopt;
    if (!plain_float32(x) || !plain_float32(scale) || (plan.grid.asymmetric && !plain_float32(zero_point)))
        return std::nullopt;
    std::vector<int64_t> xd = dims_of(x), sd = dims_of(scale);
    // The loops index scale and zero point with the same channel number, so the two shapes must
    // agree.
    if (plan.grid.asymmetric && dims_of(zero_point) != sd) return std::nullopt;
    int64_t scale_numel = 1, n = 1;
    for (int64_t d : sd) scale_numel *= d;
    for (int64_t d : xd) n *= d;
    // A scale of higher rank than x would broadcast the result to that rank, while the loops
    // return the shape of x. Empty inputs are left to torch too.
    if (n == 0 || sd.size() > xd.size()) return std::nullopt;
    // A single-element scale treats x as one run of n values, whatever its rank.
    if (scale_numel == 1) {
        plan.layout = {1, 1, n};
        return plan;
    }
    // One range per channel: the scale spans exactly one of x's dimensions.
    if (sd.size() != xd.size()) return std::nullopt;
    Py_ssize_t axis = -1;
    for (size_t d = 0; d < sd.size(); ++d) {
        // Dimensions of size 1 broadcast and carry no channel. Any other must equal that of x, and
        // a second one, as in a scale of shape (2, 3, 1), is refused.
        if (sd[d] == 1) continue;
        if (axis >= 0 || sd[d] != xd[d]) return std::nullopt;
        axis = (Py_ssize_t)d;
    }
    // axis has been set by now: the element count is not 1, so some dimension differs from 1, and
    // it passed the test above. For x of shape (2, 3, 4) and a scale of shape (1, 3, 1), this
    // gives outer 2, channels 3 and inner 4.
    plan.layout.channels = xd[axis];
    for (Py_ssize_t d = 0; d < axis; ++d) plan.layout.outer *= xd[d];
    for (size_t d = axis + 1; d < xd.size(); ++d) plan.layout.inner *= xd[d];
    return plan;
}

template <typename T>
T *data_of(nb::handle t) {
    // data_ptr() gives the address as an integer. The pointer keeps nothing alive, so the tensor
    // must outlive each use of it.
    return reinterpret_cast<T *>(nb::cast<uintptr_t>(kivo::call_method(t, s_data_ptr)));
}

int torch_threads() { return std::max(1, nb::cast<int>(t_get_num_threads())); }

// The field order here must match the indices in plan_from. Plain Python numbers let the plan pass
// through autograd's apply as a non-tensor argument.
nb::object plan_tuple(const Plan &p) {
    return nb::make_tuple(p.layout.outer, p.layout.channels, p.layout.inner, p.grid.lo, p.grid.hi,
                          (int)p.grid.rounding, p.grid.asymmetric);
}

Plan plan_from(nb::handle t) {
    nb::tuple v = kivo::as_tuple(t);
    // The length is checked first because PyTuple_GET_ITEM below does no bounds check of its own.
    if (PyTuple_GET_SIZE(v.ptr()) != 7) kivo::raise(PyExc_ValueError, "a fake quantizer's plan has 7 fields");
    auto at = [&](Py_ssize_t i) { return nb::handle(PyTuple_GET_ITEM(v.ptr(), i)); };
    Plan p;
    p.layout = {nb::cast<int64_t>(at(0)), nb::cast<int64_t>(at(1)), nb::cast<int64_t>(at(2))};
    p.grid = {nb::cast<float>(at(3)), nb::cast<float>(at(4)), (fq::Rounding)nb::cast<int>(at(5)), nb::cast<bool>(at(6))};
    return p;
}

nb::object fused_values(nb::handle x, nb::handle scale, nb::handle zero_point, const Plan &p) {
    // The loops write with the flat index they read with, so the output must be contiguous like x.
    nb::object out = t_empty_like(x, "memory_format"_a = kivo::torch().attr("contiguous_format"));
    // All addresses and the thread count are fetched before the interpreter lock is released,
    // since each of them calls into Python.
    const float *xs = data_of<const float>(x), *ss = data_of<const float>(scale);
    const float *zs = p.grid.asymmetric ? data_of<const float>(zero_point) : nullptr;
    float *os = data_of<float>(out);
    int threads = torch_threads();
    {
        // Other Python threads may run during the loops, which touch raw memory and no Python
        // object. The lock is taken back at the end of this block, before out is returned.
        nb::gil_scoped_release unlocked;
        fq::forward(p.layout, xs, os, ss, zs, p.grid, threads);
    }
    return out;
}

nb::object fused_forward(nb::handle ctx, nb::handle x, nb::handle scale, nb::handle zero_point, nb::handle plan) {
    nb::object out = fused_values(x, scale, zero_point, plan_from(plan));
    // Tensors go through save_for_backward so that autograd can notice an in-place change before
    // the backward pass; it accepts None for a missing zero point. The plan holds no tensor and is
    // kept as a plain attribute of the context.
    kivo::get_attr(ctx, s_save_for_backward)(x, scale, zero_point);
    kivo::set_attr(ctx, s_plan, plan);
    return out;
}

// The composite form, zero_point None for a symmetric grid: every input the one-pass loops do not
// take goes this way, and a double backward differentiates it.
nb::object composite(nb::handle rounding, nb::handle lo, nb::handle hi, nb::handle x, nb::handle scale,
                     nb::handle zero_point) {
    // With scale 0.1 and the grid [-128, 127], x = 0.26 becomes 2.6, is rounded to 3 and comes
    // back as 0.3. x = 20 becomes 200, is clipped to 127 and comes back as 12.7. Gradients follow
    // from autograd and from the rounding function's own rule.
    nb::object q = div(x, scale);
    if (!zero_point.is_none()) q = add(q, zero_point);
    nb::object c = clip(call1(rounding, q), lo, hi);
    if (!zero_point.is_none()) c = sub(c, zero_point);
    return mul(c, scale);
}

// The sums are kept in double until here and rounded to float32 once. Values are stored in channel
// order, which equals the flat order of `like`, because fused_plan admits at most one dimension of
// size other than 1.
nb::object tensor_from(const std::vector<double> &values, nb::handle like) {
    nb::object t = t_empty(kivo::get_attr(like, s_shape), "dtype"_a = t_float32);
    float *d = data_of<float>(t);
    for (size_t i = 0; i < values.size(); ++i) d[i] = (float)values[i];
    return t;
}

// Returns four gradients, one for each argument of forward after the context: x, scale, zero point
// and plan. The plan's is None, as is that of any input that needs none.
nb::object fused_backward(nb::handle ctx, nb::handle grad) {
    nb::tuple saved = kivo::as_tuple(kivo::get_attr(ctx, s_saved_tensors));
    nb::object x = kivo::seq_item(saved, 0), scale = kivo::seq_item(saved, 1), zero_point = kivo::seq_item(saved, 2);
    Plan p = plan_from(kivo::get_attr(ctx, s_plan));
    nb::tuple needs = kivo::as_tuple(kivo::get_attr(ctx, s_needs_input_grad));
    bool need[3];
    for (Py_ssize_t i = 0; i < 3; ++i) need[i] = kivo::truthy(kivo::seq_item(needs, i));
    // Gradient mode is on inside a backward pass when the caller asked for create_graph. The loops
    // leave no graph behind, so the value is recomputed in composite form and torch differentiates
    // that.
    if (kivo::truthy(t_is_grad_enabled())) {  // create_graph: a differentiable gradient
        nb::list inputs;
        // autograd.grad rejects inputs that require no gradient, so just the needed ones are
        // listed.
        for (int i = 0; i < 3; ++i)
            if (need[i]) inputs.append(kivo::seq_item(saved, i));
        nb::handle rounding = p.grid.rounding == fq::Rounding::HalfUp ? round_half_up_fn : round_half_to_even_fn;
        // The bounds return to integers, which loses nothing since exact_float admitted only
        // integers that float32 holds exactly.
        nb::object value = composite(rounding, nb::int_((long)p.grid.lo), nb::int_((long)p.grid.hi), x, scale, zero_point);
        nb::object grads = t_autograd_grad(value, inputs, grad, "create_graph"_a = true);
        nb::list out;
        Py_ssize_t k = 0;
        // k advances only over the inputs that were listed. If x and the zero point need gradients
        // but the scale does not, two results are spread out as (gx, None, gz, None).
        for (int i = 0; i < 3; ++i) out.append(need[i] ? kivo::seq_item(grads, k++) : nb::none());
        out.append(nb::none());
        return kivo::as_tuple(out);
    }
    nb::object g = nb::borrow(grad);
    // The incoming gradient may be strided or of another dtype, unlike the saved tensors that
    // fused_plan has checked. It is converted once, and anything still unsuitable is refused
    // before its address is read.
    if (!plain_float32(g)) g = g.attr("contiguous")().attr("to")(t_float32);
    if (!plain_float32(g)) kivo::raise(PyExc_RuntimeError, "the gradient of a fake quantizer is not a float32 CPU tensor");
    nb::object gx = need[0] ? t_empty_like(x, "memory_format"_a = kivo::torch().attr("contiguous_format")) : nb::none();
    const float *xs = data_of<const float>(x), *gs_in = data_of<const float>(g), *ss = data_of<const float>(scale);
    const float *zs = p.grid.asymmetric ? data_of<const float>(zero_point) : nullptr;
    // A null pointer tells the loops that nobody wants the gradient of x; they then write it to a
    // scratch buffer.
    float *gxs = need[0] ? data_of<float>(gx) : nullptr;
    int threads = torch_threads();
    std::vector<double> gs, gz;
    {
        nb::gil_scoped_release unlocked;
        // With an incoming gradient of 1 and a symmetric grid, x / scale = 2.6 adds 3 - 2.6 = 0.4
        // to the scale's gradient, while a value clipped to 127 adds 127. Inside the grid x
        // receives the gradient unchanged, and a clipped value receives 0.
        fq::backward(p.layout, xs, gs_in, gxs, ss, zs, p.grid, threads, gs, gz);
    }
    // gs and gz hold one sum per channel; each is turned into a tensor, shaped like its input,
    // only if autograd asked for it.
    return nb::make_tuple(gx, need[1] ? tensor_from(gs, scale) : nb::none(),
                          need[2] ? tensor_from(gz, zero_point) : nb::none(), nb::none());
}

bool any_requires_grad(std::initializer_list<nb::handle> ts) {
    // The zero point is None for a symmetric grid and has no attribute to ask, hence the test
    // before the lookup.
    for (nb::handle t : ts)
        if (!t.is_none() && kivo::truthy(kivo::get_attr(t, s_requires_grad))) return true;
    return false;
}

// The fake-quantized x: in one pass where the plan allows, else in the composite form.
nb::object fake_quantize(nb::handle self, nb::handle x, nb::handle scale, nb::handle zero_point) {
    if (std::optional<Plan> plan = fused_plan(self, x, scale, zero_point)) {
        // The autograd function is used only when a graph is wanted; without one the loops run
        // directly and nothing is saved for a backward pass.
        if (kivo::truthy(t_is_grad_enabled()) && any_requires_grad({x, scale, zero_point}))
            return kivo::get_attr(FusedMockstep, kivo::interned("apply"))(x, scale, zero_point, plan_tuple(*plan));
        return fused_values(x, scale, zero_point, *plan);
    }
    return composite(kivo::get_attr(self, s_rounding), kivo::get_attr(self, s_q_min), kivo::get_attr(self, s_q_max),
                     x, scale, zero_point);
}

// -- SymmetricMockstep --------------------------------------------------------------------------
nb::object symmetric_init(nb::handle self, nb::handle tensor_info, nb::handle calibration_function,
                          nb::handle rounding_function, nb::handle num_bits, nb::handle device, nb::handle dtype) {
    // The bit width is checked before the module is set up, so a bad value raises before any
    // tensor is created.
    nb::object q_range = q_range_of(num_bits);
    nb::object shape = init_base(SymmetricMockstep, self, tensor_info, device, dtype);
    // The threshold is a buffer: calibration sets it and it is saved with the state, but no
    // optimizer trains it. The factor below is the trainable part, and its start value of 1.0
    // leaves the threshold as calibrated.
    self.attr("register_buffer")("threshold", full(shape, THRESHOLD_EPS, device, dtype));
    kivo::set_attr(self, s_alpha_threshold, Parameter("data"_a = full(shape, 1.0, device, dtype)));
    store_functions(self, calibration_function, rounding_function);
    // True division followed by truncation to an integer: 255 / 2 = 127.5 becomes 127. The lower
    // bound is then 0 - 127 - 1 = -128, which gives the signed grid one more negative value than
    // positive ones.
    nb::object half = nb::steal(PyNumber_Long(div(q_range, nb::int_(2)).ptr()));
    if (!half.is_valid()) kivo::raise_current();
    kivo::set_attr(self, s_q_range, q_range);
    kivo::set_attr(self, s_q_min, sub(binop(PyNumber_Subtract, nb::int_(0), half), nb::int_(1)));
    kivo::set_attr(self, s_q_max, half);
    return nb::none();
}

nb::object symmetric_calc_scale(nb::handle self) {
    nb::object threshold = module_tensor(self, s_threshold);
    // The clip applies to the value in use, not to the stored parameter, which may drift past the
    // limits; while it lies outside, the clip passes it no gradient. The limits are class
    // attributes read through self, so a subclass can set its own.
    nb::object alpha = clip(module_tensor(self, s_alpha_threshold), kivo::get_attr(self, s_alpha_threshold_min),
                            kivo::get_attr(self, s_alpha_threshold_max));
    // A threshold of 1.0 with factor 1.0 and 8 bits gives 2 * 1.0 / 255, about 0.00784 per step.
    nb::object scale = div(mul(mul(threshold, nb::float_(2.0)), alpha), kivo::get_attr(self, s_q_range));
    return floored(self, scale, s_threshold);
}

nb::object symmetric_calc_zero_point(nb::handle self) {
    // Export needs a zero point of the scale's shape, and a signed grid centred on zero has zeros
    // there. symmetric_mockstep does not use it: it passes None, which skips the addition and
    // subtraction.
    return t_zeros_like(module_tensor(self, s_threshold), "dtype"_a = t_int8);
}

// The calibration function receives the current threshold together with the batch, so it can blend
// the two, as a running maximum would.
nb::object symmetric_calibrate(nb::handle self, nb::handle x) {
    nb::object function = kivo::get_attr(self, s_calibration);
    if (function.is_none()) return nb::none();
    nb::object threshold = module_tensor(self, s_threshold);
    nb::object result = function("value"_a = x, "threshold"_a = threshold);
    // Assigning .data replaces the values without recording anything in autograd, and the
    // registered buffer object stays the same.
    kivo::set_attr(threshold, s_data, result);
    return nb::none();
}

nb::object symmetric_mockstep(nb::handle self, nb::handle x) {
    // For exactly this class the C++ function is called directly, which saves a Python method
    // lookup per forward. A subclass goes through the method name, so that its own calc_scale is
    // respected.
    nb::object scale = Py_TYPE(self.ptr()) == (PyTypeObject *)SymmetricMockstep.ptr()
                           ? symmetric_calc_scale(self)
                           : kivo::call_method(self, s_calc_scale);
    return fake_quantize(self, x, scale, nb::none());
}

// -- AsymmetricMockstep -------------------------------------------------------------------------
nb::object asymmetric_init(nb::handle self, nb::handle tensor_info, nb::handle calibration_function,
                           nb::handle rounding_function, nb::handle num_bits, nb::handle device, nb::handle dtype) {
    nb::object q_range = q_range_of(num_bits);
    nb::object shape = init_base(AsymmetricMockstep, self, tensor_info, device, dtype);
    self.attr("register_buffer")("threshold_min", full(shape, -THRESHOLD_EPS, device, dtype));
    self.attr("register_buffer")("threshold_max", full(shape, THRESHOLD_EPS, device, dtype));
    // These start values leave the calibrated range unchanged: a shift of 0.0 times the width, and
    // 1.0 times the width itself.
    kivo::set_attr(self, s_alpha_threshold, Parameter("data"_a = full(shape, 0.0, device, dtype)));
    kivo::set_attr(self, s_alpha_width, Parameter("data"_a = full(shape, 1.0, device, dtype)));
    store_functions(self, calibration_function, rounding_function);
    kivo::set_attr(self, s_q_range, q_range);
    // The grid is unsigned, [0, 255] for 8 bits; the zero point moves it over the negative part of
    // the range.
    kivo::set_attr(self, s_q_min, nb::int_(0));
    kivo::set_attr(self, s_q_max, q_range);
    return nb::none();
}

// Shifts the lower end by a share of the calibrated width and then rescales that width. With
// thresholds -1 and 3, a shift of 0.1 and a width factor of 0.5, the width is 4, the lower end -1
// + 0.4 = -0.6 and the upper end -0.6 + 2 = 1.4.
nb::object asymmetric_recalc_thresholds(nb::handle self) {
    nb::object threshold_min = module_tensor(self, s_threshold_min);
    nb::object width = sub(module_tensor(self, s_threshold_max), threshold_min);
    nb::object a_t = clip(module_tensor(self, s_alpha_threshold), kivo::get_attr(self, s_alpha_threshold_min),
                          kivo::get_attr(self, s_alpha_threshold_max));
    nb::object a_w = clip(module_tensor(self, s_alpha_width), kivo::get_attr(self, s_alpha_width_min),
                          kivo::get_attr(self, s_alpha_width_max));
    nb::object lower = add(threshold_min, mul(width, a_t));
    nb::object upper = add(lower, mul(width, a_w));
    return nb::make_tuple(lower, upper);
}

// The lower end and the floored width, from which both scale and zero point follow. Sharing one
// such pair keeps the two consistent with each other.
struct Adjusted {
    nb::object lower, width;
};

Adjusted adjusted(nb::handle self, nb::handle thresholds) {
    nb::object lower = kivo::seq_item(thresholds, 0), upper = kivo::seq_item(thresholds, 1);
    // The width is taken from the pair of thresholds again, since an overridden _recalc_thresholds
    // hands over nothing else. The floor covers equal thresholds, where the zero point would
    // otherwise divide by 0.
    return {lower, floored(self, sub(upper, lower), s_threshold_min)};
}

nb::object asymmetric_scale_of(nb::handle self, const Adjusted &a) { return div(a.width, kivo::get_attr(self, s_q_range)); }

nb::object asymmetric_zero_point_of(nb::handle self, const Adjusted &a) {
    nb::object minus_range = nb::steal(PyNumber_Negative(kivo::get_attr(self, s_q_range).ptr()));
    if (!minus_range.is_valid()) kivo::raise_current();
    // Gives the grid value that stands for a real 0. A lower end of -1 and a width of 4 give 1 *
    // 255 / 4 = 63.75, rounded to 64. If a shift lifts the lower end to 0.6, the quotient is
    // -38.25 and the clip makes it 0.
    return q_bounds_clip(self, round_with(self, div(mul(a.lower, minus_range), a.width)));
}

nb::object thresholds_of(nb::handle self) {
    // Takes the direct call for exactly this class and the method name for subclasses, so an
    // overridden _recalc_thresholds shapes the scale and the zero point alike.
    if (Py_TYPE(self.ptr()) == (PyTypeObject *)AsymmetricMockstep.ptr()) return asymmetric_recalc_thresholds(self);
    return kivo::call_method(self, kivo::interned("_recalc_thresholds"));
}

nb::object asymmetric_calc_scale(nb::handle self) { return asymmetric_scale_of(self, adjusted(self, thresholds_of(self))); }

nb::object asymmetric_calc_zero_point(nb::handle self) {
    nb::object zero_point = asymmetric_zero_point_of(self, adjusted(self, thresholds_of(self)));
    // Export needs an integer tensor for QuantizeLinear. Elsewhere the zero point stays a float,
    // through which gradients can reach the trainable factors.
    if (in_onnx_export()) return zero_point.attr("type")(t_uint8);
    return zero_point;
}

nb::object asymmetric_calibrate(nb::handle self, nb::handle x) {
    nb::object function = kivo::get_attr(self, s_calibration);
    if (!kivo::truthy(function)) return nb::none();
    nb::object threshold_min = module_tensor(self, s_threshold_min), threshold_max = module_tensor(self, s_threshold_max);
    // Both current thresholds go in with the batch, so the function can widen or average the range
    // instead of replacing it.
    nb::object result = function("value"_a = x, "threshold_min"_a = threshold_min, "threshold_max"_a = threshold_max);
    nb::object items[2];
    // A result without exactly two items is rejected here, before either threshold is written.
    kivo::unpack_exactly(result, items, 2);
    // Both are checked before either threshold changes.
    if (!is_tensor(items[0]) || !is_tensor(items[1]))
        kivo::raise(PyExc_TypeError, "a calibration function must return two tensors, got %.200s and %.200s",
                    Py_TYPE(items[0].ptr())->tp_name, Py_TYPE(items[1].ptr())->tp_name);
    // The lower end is held at or below 0, so that a real 0 stays within reach of the grid. A
    // batch with minimum 0.5 stores 0; a positive lower end would ask for a negative zero point,
    // which the unsigned grid lacks.
    nb::object lower = kivo::torch().attr("clip")(items[0], "max"_a = 0.0);
    kivo::set_attr(threshold_min, s_data, lower);
    kivo::set_attr(threshold_max, s_data, items[1]);
    return nb::none();
}

nb::object asymmetric_mockstep(nb::handle self, nb::handle x) {
    nb::object scale, zero_point;
    if (Py_TYPE(self.ptr()) == (PyTypeObject *)AsymmetricMockstep.ptr()) {
        // The subclass branch below calls two separate methods instead, and each works out the
        // thresholds for itself unless overridden.
        Adjusted a = adjusted(self, asymmetric_recalc_thresholds(self));  // computed once for both
        scale = asymmetric_scale_of(self, a);
        zero_point = asymmetric_zero_point_of(self, a);
    } else {
        scale = kivo::call_method(self, s_calc_scale);
        zero_point = kivo::call_method(self, s_calc_zero_point);
    }
    return fake_quantize(self, x, scale, zero_point);
}

const char *SYMMETRIC_DOC =
    "General symmetric fake quantization module.\n\n"
    "Full-range symmetric quantization: the scale is 2 * max|x| / (2^n - 1), so that the whole signed range "
    "(for 8 bits [-128, 127]) is used. The calibrated magnitude `threshold` is refined by the trainable factor "
    "`alpha_threshold`, clamped to [0.1, 1.3] at every use.\n\n"
    "Export: `torch.onnx.export(..., opset_version=13 or higher, dynamo=False)` (the TorchScript-based exporter; "
    "the default one ignores the custom form) gives one QuantizeLinear/DequantizeLinear pair with an int8 zero "
    "point.";

const char *SYMMETRIC_INIT_DOC =
    "Args:\n"
    "    tensor_info: the tensor served, for one range per channel; None for one range per tensor.\n"
    "    calibration_function: called as f(value=batch, threshold=threshold) in calibration mode; returns the new "
    "threshold. None disables calibration.\n"
    "    rounding_function: rounding inside the training graph.\n"
    "    num_bits: bit width of the signed grid.\n"
    "    device, dtype: of the quantizer's tensors; when either is None they follow the first input.";

const char *ASYMMETRIC_DOC =
    "General asymmetric fake quantization module.\n\n"
    "Maps [threshold_min, threshold_max] to [0, 255] (for 8 bits). The trainable parameters alpha_threshold and "
    "alpha_width adjust threshold_min and the width threshold_max - threshold_min, from which the scale and the "
    "zero point are computed.\n\n"
    "Export: `torch.onnx.export(..., opset_version=13 or higher, dynamo=False)` (the TorchScript-based exporter; "
    "the default one ignores the custom form) gives one QuantizeLinear/DequantizeLinear pair with a uint8 zero "
    "point.";

const char *ASYMMETRIC_INIT_DOC =
    "Args:\n"
    "    tensor_info: the tensor served, for one range per channel; None for one range per tensor.\n"
    "    calibration_function: called as f(value=batch, threshold_min=..., threshold_max=...) in calibration "
    "mode; returns the new (lower, upper) pair. A false value disables calibration.\n"
    "    rounding_function: rounding inside the training graph.\n"
    "    num_bits: bit width of the unsigned grid.\n"
    "    device, dtype: of the quantizer's tensors; when either is None they follow the first input.";

const char *RECALC_DOC =
    "Returns adjusted thresholds.\n\n"
    "alpha_threshold (clamped to [-0.2, 0.4]) shifts threshold_min by that share of the calibrated width, and "
    "alpha_width (clamped to [0.5, 1.0]) keeps that share of the width, as trained quantization thresholds are "
    "learnt in the published method of trainable, adjustable ranges.\n\n"
    "Returns:\n    (adjusted minimum, adjusted maximum).";

}  // namespace

NB_MODULE(mockstep, m) {
    nb::handle torch = kivo::torch(), nn = kivo::nn(), typing = kivo::typing();
    nb::handle abc = kivo::import_cached("abc");
    // The other extension modules are imported before any class is built, because their objects
    // serve below as base classes, default arguments and annotation names.
    nb::object common = nb::module_::import_("kivo.quantization.utils.common");
    nb::object functions = nb::module_::import_("kivo.quantization.calibration.functions");

    // The names the signatures below are evaluated against.
    m.attr("ABCMeta") = abc.attr("ABCMeta");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    for (const char *name : {"Callable", "Optional", "Tuple", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("torch") = torch;
    m.attr("torch_C") = torch.attr("_C");
    m.attr("nn") = nn;
    m.attr("AsymmetricCalibrationFunction") = functions.attr("AsymmetricCalibrationFunction");
    m.attr("SymmetricCalibrationFunction") = functions.attr("SymmetricCalibrationFunction");
    m.attr("CustomOnnxExport") = common.attr("CustomOnnxExport");
    m.attr("TensorInfo") = common.attr("TensorInfo");
    m.attr("differentiable_round_half_up") = common.attr("differentiable_round_half_up");
    m.attr("_THRESHOLD_EPS") = nb::float_(THRESHOLD_EPS);

    TensorType = kivo::keep(torch.attr("Tensor"));
    // One object under two names: ParameterType for type checks, Parameter for calls that build
    // one.
    ParameterType = Parameter = kivo::keep(nn.attr("Parameter"));
    ModuleType = kivo::keep(nn.attr("Module"));
    // Fills the cached torch functions and dtypes by name. A name that torch lacks raises here, at
    // import, rather than in the middle of a forward.
    for (auto [slot, name] : std::initializer_list<std::pair<nb::handle *, const char *>>{
             {&t_clip, "clip"}, {&t_clamp_min, "clamp_min"}, {&t_full, "full"}, {&t_zeros_like, "zeros_like"},
             {&t_tensor, "tensor"}, {&t_flatten, "flatten"}, {&t_empty_like, "empty_like"}, {&t_float32, "float32"},
             {&t_float16, "float16"}, {&t_bfloat16, "bfloat16"}, {&t_float64, "float64"}, {&t_int8, "int8"},
             {&t_uint8, "uint8"}})
        *slot = kivo::keep(torch.attr(name));
    get_tracing_state = kivo::keep(torch.attr("_C").attr("_get_tracing_state"));
    // The same for objects that live on different owners. The two rounding functions must be the
    // very objects users pass in, since fused_plan compares by identity.
    for (auto [slot, owner, name] : std::initializer_list<std::tuple<nb::handle *, nb::handle, const char *>>{
             {&t_get_num_threads, torch, "get_num_threads"}, {&t_is_grad_enabled, torch, "is_grad_enabled"},
             {&t_empty, torch, "empty"}, {&t_autograd_grad, torch.attr("autograd"), "grad"},
             {&t_function_mode_enabled, torch.attr("_C"), "_is_torch_function_mode_enabled"},
             {&t_dispatch_stack_len, torch.attr("_C"), "_len_torch_dispatch_stack"},
             {&t_functorch_wrapped, torch.attr("_C").attr("_functorch"), "is_functorch_wrapped_tensor"},
             {&round_half_up_fn, common, "differentiable_round_half_up"},
             {&round_half_to_even_fn, common, "differentiable_round_half_to_even"}})
        *slot = kivo::keep(owner.attr(name));
    // The module itself is kept, not its level: _current_level changes as dual levels open and
    // close, so fused_plan reads it on each call.
    forward_ad = kivo::import_cached("torch.autograd.forward_ad");
    set_tracing_state = kivo::keep(torch.attr("_C").attr("_set_tracing_state"));
    // Likewise the exporter's globals object is cached, while its flag is read anew by
    // in_onnx_export.
    onnx_globals = kivo::keep(kivo::import_cached("torch.onnx._internal.torchscript_exporter._globals").attr("GLOBALS"));

    // Each attribute name becomes one Python string made once. A name entered here must match the
    // one used at registration, such as "threshold" in symmetric_init, or the table lookup will
    // miss it.
    for (auto [slot, name] : std::initializer_list<std::pair<nb::handle *, const char *>>{
             {&s_parameters, "_parameters"}, {&s_buffers, "_buffers"}, {&s_getattr, "__getattr__"}, {&s_data, "data"},
             {&s_dtype, "dtype"}, {&s_shape, "shape"}, {&s_to, "to"}, {&s_threshold, "threshold"},
             {&s_alpha_threshold, "alpha_threshold"}, {&s_threshold_min, "threshold_min"},
             {&s_threshold_max, "threshold_max"}, {&s_alpha_width, "alpha_width"},
             {&s_alpha_threshold_min, "_ALPHA_THRESHOLD_MIN"}, {&s_alpha_threshold_max, "_ALPHA_THRESHOLD_MAX"},
             {&s_alpha_width_min, "_ALPHA_WIDTH_MIN"}, {&s_alpha_width_max, "_ALPHA_WIDTH_MAX"},
             {&s_rounding, "_rounding_function"}, {&s_calibration, "_calibration_function"}, {&s_q_range, "_q_range"},
             {&s_q_min, "_q_min"}, {&s_q_max, "_q_max"}, {&s_channel_axis, "_channel_axis"}, {&s_autocast, "autocast"},
             {&s_calibration_enabled, "calibration_enabled"}, {&s_quantization_enabled, "quantization_enabled"},
             {&s_in_onnx_export, "_in_onnx_export"}, {&s_mockstep, "_mockstep"}, {&s_calibrate, "_calibrate"},
             {&s_calc_scale, "calc_scale"}, {&s_calc_zero_point, "calc_zero_point"},
             {&s_maybe_apply_autocast, "_maybe_apply_autocast"}, {&s_scale_param, SCALE_PARAM},
             {&s_zero_point_param, ZERO_POINT_PARAM}, {&s_set_output_and_apply, "set_output_and_apply"},
             {&s_data_ptr, "data_ptr"}, {&s_is_cpu, "is_cpu"}, {&s_is_contiguous, "is_contiguous"},
             {&s_requires_grad, "requires_grad"}, {&s_current_level, "_current_level"},
             {&s_saved_tensors, "saved_tensors"}, {&s_needs_input_grad, "needs_input_grad"}, {&s_plan, "plan"},
             {&s_save_for_backward, "save_for_backward"}})
        *slot = kivo::interned(name);
    // Looked up on the type without triggering descriptors, in the same way as fx_tracing does, so
    // that the two addresses can be compared.
    module_getattr = _PyType_Lookup((PyTypeObject *)ModuleType.ptr(), s_getattr.ptr());
    if (!module_getattr) kivo::raise(PyExc_ImportError, "torch.nn.Module has no __getattr__");
    // The lookup gives a borrowed reference. Holding one of our own keeps the address from being
    // reused by another object, which would make the identity test meaningless.
    Py_INCREF(module_getattr);  // kept for the process, compared by identity

    kivo::def(m, "_analyze_tensor_info", analyze_tensor_info,
              "(tensor_info: Optional[TensorInfo]) -> Tuple[Optional[int], Tuple[int, ...]]",
              "The channel axis and the shape of the per-channel threshold of the described tensor: (None, ()) "
              "without a description.");

    // The minimum opset is 13 because the axis attribute, needed for one range per channel,
    // entered QuantizeLinear and DequantizeLinear there.
    MockstepOnnxExport =
        kivo::PyClass(m, "_MockstepOnnxExport", {common.attr("CustomOnnxExport")})
            .doc("The export form of a fake quantizer: one QuantizeLinear/DequantizeLinear pair.")
            .attr("_MIN_OPSET_VERSION", nb::int_(13))
            .staticmethod("symbolic", export_symbolic,
                          "(graph: torch_C.Graph, input_tensor: torch_C.Value, scale: torch_C.Value, "
                          "zero_point: torch_C.Value, axis: int) -> torch_C.Value",
                          "QuantizeLinear then DequantizeLinear on `input_tensor`, sharing scale, zero point and axis.")
            .finish()
            .release();

    // torch reaches the two static methods through apply, which creates the context that carries
    // the saved tensors and the plan from forward to backward.
    FusedMockstep = kivo::PyClass(m, "_FusedMockstep", {torch.attr("autograd").attr("Function")})
                        .doc("Fake quantization of a float32 CPU tensor in one pass forward and one backward.")
                        .staticmethod("forward", fused_forward)
                        .staticmethod("backward", fused_backward)
                        .finish()
                        .release();

    // This class has to be finished before the two schemes below, which take it as their base. The
    // ABCMeta metaclass is what makes the abstract marks count; without it a bare Mockstep could
    // be created and its empty bodies would return None.
    Mockstep =
        kivo::PyClass(m, "Mockstep", {nn.attr("Module")}, abc.attr("ABCMeta"))
            .doc("Base of fake quantizers: quantize-dequantize in floating point on the path of one tensor.\n\n"
                 "`forward` calibrates when `calibration_enabled` is set and returns the fake-quantized input when "
                 "`quantization_enabled` is set (the input itself otherwise). On the first real floating-point "
                 "input the quantizer's tensors take its dtype and device, unless both were given. Under "
                 "`torch.onnx.export(..., opset_version=13 or higher, dynamo=False)` it becomes one "
                 "QuantizeLinear/DequantizeLinear pair whatever the flags.")
            .method("__init__", mockstep_init,
                    "(channel_axis: Optional[int], device: Optional[torch.device] = None, "
                    "dtype: Optional[torch.dtype] = None) -> None")
            .method("_calibrate", abstract_body, "(input_tensor: torch.Tensor) -> None",
                    "Updates the range from one batch.")
            .mark_abstract("_calibrate")
            .method("_mockstep", abstract_body, "(input_tensor: torch.Tensor) -> torch.Tensor",
                    "The quantize-dequantize image of the input.")
            .mark_abstract("_mockstep")
            .method("calc_fake_quantized_value", calc_fake_quantized_value,
                    "(value: Union[torch.Tensor, torch.nn.Parameter]) -> torch.Tensor",
                    "The fake-quantized value, cut off from autograd, whatever the flags.")
            .method("calc_scale", abstract_body0, "() -> torch.Tensor", "The current scale.")
            .mark_abstract("calc_scale")
            .method("calc_zero_point", abstract_body0, "() -> torch.Tensor",
                    "The current zero point, of the scale's shape.")
            .mark_abstract("calc_zero_point")
            .typed_property("channel_axis", channel_axis, "() -> Optional[int]",
                            "Axis of the per-channel parameters; None for one range per tensor.")
            .method("_maybe_apply_autocast", maybe_apply_autocast, "(input_tensor: torch.Tensor) -> None",
                    "Once: moves the quantizer's tensors to the input's dtype and device.")
            .staticmethod("_qdq_flatten", qdq_flatten, "(value: torch.Tensor) -> torch.Tensor",
                          "A zero-dimensional value itself, anything else flattened to one dimension.")
            .method("forward", mockstep_forward, "(input_tensor: torch.Tensor) -> torch.Tensor")
            .attr("_load_from_state_dict",
                  kivo::typed_method(load_from_state_dict, "_load_from_state_dict",
                                     "def _load_from_state_dict(self, state_dict: dict, prefix: str, local_metadata: "
                                     "dict, strict: bool, missing_keys: list, unexpected_keys: list, error_msgs: "
                                     "list) -> None"))
            .finish()
            .release();

    // The scheme overrides the four abstract methods of its base, so it can be instantiated. The
    // constructor reaches this class through the global handle, which is why the finished type is
    // stored there.
    SymmetricMockstep =
        kivo::PyClass(m, "SymmetricMockstep", {Mockstep})
            .doc(SYMMETRIC_DOC)
            .attr("_ALPHA_THRESHOLD_MIN", nb::float_(0.1))
            .attr("_ALPHA_THRESHOLD_MAX", nb::float_(1.3))
            .method("__init__", symmetric_init,
                    "(tensor_info: Optional[TensorInfo], calibration_function: Optional[SymmetricCalibrationFunction] "
                    "= None, rounding_function: Callable = differentiable_round_half_up, num_bits: int = 8, "
                    "device: Optional[torch.device] = None, dtype: Optional[torch.dtype] = None) -> None",
                    SYMMETRIC_INIT_DOC)
            .attr("calc_scale", kivo::typed_method(symmetric_calc_scale, "calc_scale",
                                                   "def calc_scale(self) -> torch.Tensor", "The current scale."))
            .attr("calc_zero_point",
                  kivo::typed_method(symmetric_calc_zero_point, "calc_zero_point",
                                     "def calc_zero_point(self) -> torch.Tensor", "int8 zeros of the threshold's shape."))
            .attr("_calibrate", kivo::typed_method(symmetric_calibrate, "_calibrate",
                                                   "def _calibrate(self, input_tensor: torch.Tensor) -> None"))
            .attr("_mockstep", kivo::typed_method(symmetric_mockstep, "_mockstep",
                                                  "def _mockstep(self, input_tensor: torch.Tensor) -> torch.Tensor"))
            .finish()
            .release();

    // The clamp limits are class attributes that asymmetric_recalc_thresholds reads through self.
    // With a minimum width factor of 0.5 the trained range cannot shrink below half the calibrated
    // one, nor turn negative.
    AsymmetricMockstep =
        kivo::PyClass(m, "AsymmetricMockstep", {Mockstep})
            .doc(ASYMMETRIC_DOC)
            .attr("_ALPHA_THRESHOLD_MIN", nb::float_(-0.2))
            .attr("_ALPHA_THRESHOLD_MAX", nb::float_(0.4))
            .attr("_ALPHA_WIDTH_MIN", nb::float_(0.5))
            .attr("_ALPHA_WIDTH_MAX", nb::float_(1.0))
            .method("__init__", asymmetric_init,
                    "(tensor_info: Optional[TensorInfo], calibration_function: "
                    "Optional[AsymmetricCalibrationFunction] = None, rounding_function: Callable = "
                    "differentiable_round_half_up, num_bits: int = 8, device: Optional[torch.device] = None, "
                    "dtype: Optional[torch.dtype] = None) -> None",
                    ASYMMETRIC_INIT_DOC)
            .attr("calc_scale", kivo::typed_method(asymmetric_calc_scale, "calc_scale",
                                                   "def calc_scale(self) -> torch.Tensor", "The current scale."))
            .attr("calc_zero_point",
                  kivo::typed_method(asymmetric_calc_zero_point, "calc_zero_point",
                                     "def calc_zero_point(self) -> torch.Tensor",
                                     "The current zero point: integral floats in [0, 2^n - 1], uint8 under export."))
            .attr("_calibrate", kivo::typed_method(asymmetric_calibrate, "_calibrate",
                                                   "def _calibrate(self, input_tensor: torch.Tensor) -> None"))
            .attr("_mockstep", kivo::typed_method(asymmetric_mockstep, "_mockstep",
                                                  "def _mockstep(self, input_tensor: torch.Tensor) -> torch.Tensor"))
            .attr("_recalc_thresholds",
                  kivo::typed_method(asymmetric_recalc_thresholds, "_recalc_thresholds",
                                     "def _recalc_thresholds(self) -> Tuple[torch.Tensor, torch.Tensor]", RECALC_DOC))
            .finish()
            .release();

    // The two classes whose names begin with an underscore are left out of the public list, though
    // they remain attributes of the module.
    kivo::set_all(m, {"Mockstep", "SymmetricMockstep", "AsymmetricMockstep"});
}
