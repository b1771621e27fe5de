// Calibration functions: how a batch moves the range of a fake quantizer. The min-max ones keep
// a running extreme over the batches they see, per channel of the described axis or over the
// whole tensor.
#include "kivo/class_builder.hpp"

namespace {

// Filled at module import with released references, so both class objects stay alive for as long
// as the process runs.
nb::handle SymmetricMinMaxCalibration, AsymmetricMinMaxCalibration;

// Keeps the description as given, with no check here. `reduced_dims` reads it again on each call,
// so a bad axis or a rank mismatch shows up at the first batch, not at construction.
nb::object calibration_init(nb::handle self, nb::handle tensor_info) {
    nb::setattr(self, "tensor_info", tensor_info);
    return nb::none();
}

// The dimensions reduced for one batch: all but the channel axis, or None (the whole tensor).
nb::object reduced_dims(nb::handle self, nb::handle value) {
    nb::object info = self.attr("tensor_info");
    // Tested for truth, not against None: a falsy description also selects the whole-tensor range.
    if (!kivo::truthy(info)) return nb::none();
    Py_ssize_t ndim = nb::cast<Py_ssize_t>(value.attr("dim")());
    Py_ssize_t described = kivo::length(info.attr("shape"));
    // Only the number of dimensions has to agree. Sizes may differ, so a batch of 8 passes against
    // a shape described with 1 in that place.
    if (ndim != described)
        kivo::raise(PyExc_ValueError, "calibration batch has %zd dimensions, the described tensor %zd", ndim, described);
    Py_ssize_t axis = PyNumber_AsSsize_t(info.attr("channel_axis").ptr(), PyExc_OverflowError);
    // -1 is both a legal axis (the last one) and the error return of the conversion, so only a
    // pending exception tells them apart. An axis too large for the type raises OverflowError
    // instead of being clipped.
    if (axis == -1 && PyErr_Occurred()) kivo::raise_current();
    // With 4 dimensions, axis -3 becomes 1 and the result is (0, 2, 3). Axis -5 becomes -1 and
    // axis 4 stays 4, and both are refused below.
    Py_ssize_t normal = axis < 0 ? axis + ndim : axis;
    if (normal < 0 || normal >= ndim)
        kivo::raise(PyExc_IndexError, "channel axis %zd is out of range for %zd dimensions", axis, ndim);
    nb::list dims;
    for (Py_ssize_t d = 0; d < ndim; ++d)
        if (d != normal) dims.append(d);
    return kivo::as_tuple(dims);
}

// `keepdim` leaves the reduced axes at size 1, so the result lines up with a per-channel
// threshold: a batch of shape (8, 3, 32, 32) reduced over (0, 2, 3) gives (1, 3, 1, 1). Without
// dims the result has no dimensions.
nb::object reduce(const char *fn, nb::handle value, nb::handle dims) {
    if (dims.is_none()) return kivo::torch().attr(fn)(value);
    return kivo::torch().attr(fn)(value, "dim"_a = dims, "keepdim"_a = true);
}

// The magnitude is taken before the reduction, so a negative extreme counts: threshold 2.0 and a
// batch spanning -3.0 to 1.0 give 3.0. The threshold passed in is not written to; the range only
// runs on if the caller passes the result back with the next batch.
nb::object symmetric_call(nb::handle self, nb::handle value, nb::handle threshold) {
    nb::object batch = value.attr("detach")();
    nb::object dims = reduced_dims(self, batch);
    return kivo::torch().attr("maximum")(threshold, reduce("amax", batch.attr("abs")(), dims));
}

// Each bound moves outwards only: thresholds (-1.0, 2.0) and a batch spanning -0.5 to 3.0 give
// (-1.0, 3.0). Both reductions share one set of dims, so the two bounds have matching shapes.
nb::object asymmetric_call(nb::handle self, nb::handle value, nb::handle threshold_min, nb::handle threshold_max) {
    nb::object batch = value.attr("detach")();
    nb::object dims = reduced_dims(self, batch);
    nb::handle torch = kivo::torch();
    return nb::make_tuple(torch.attr("minimum")(threshold_min, reduce("amin", batch, dims)),
                          torch.attr("maximum")(threshold_max, reduce("amax", batch, dims)));
}

// Takes the name from the object's own type, so one function serves both classes and a subclass
// prints its own name, as in `SymmetricMinMaxCalibration(tensor_info=None)`.
nb::object calibration_repr(nb::handle self) {
    return nb::str("{}(tensor_info={!r})").format(nb::type_name(self.type()), self.attr("tensor_info"));
}

}  // namespace

NB_MODULE(functions, m) {
    nb::handle abc_meta = kivo::import_cached("abc").attr("ABCMeta");
    nb::object common = nb::module_::import_("kivo.quantization.utils.common");
    m.attr("torch") = kivo::torch();  // for the signatures below
    m.attr("TensorInfo") = common.attr("TensorInfo");

    // ABCMeta together with the abstract `__call__` stops the base from being instantiated; a
    // subclass has to define the call first. It is built before the concrete class, which takes it
    // as its base.
    nb::handle symmetric_base =
        kivo::PyClass(m, "SymmetricCalibrationFunction", {}, abc_meta)
            .doc("Moves a symmetric range: called with the keywords `value` (the batch) and `threshold` (the "
                 "current magnitude), returns the new magnitude, of the threshold's shape.")
            .abstract_method("__call__", "(value: torch.Tensor, threshold: torch.Tensor) -> torch.Tensor")
            .finish()
            .release();
    nb::handle asymmetric_base =
        kivo::PyClass(m, "AsymmetricCalibrationFunction", {}, abc_meta)
            .doc("Moves an asymmetric range: called with the keywords `value` (the batch), `threshold_min` and "
                 "`threshold_max`, returns the new (lower, upper) pair, of the thresholds' shape.")
            .abstract_method("__call__",
                             "(value: torch.Tensor, threshold_min: torch.Tensor, threshold_max: torch.Tensor) -> "
                             "Tuple[torch.Tensor, torch.Tensor]")
            .finish()
            .release();

    const char *init_sig = "(tensor_info: Optional[TensorInfo] = None) -> None";
    SymmetricMinMaxCalibration =
        kivo::PyClass(m, "SymmetricMinMaxCalibration", {symmetric_base})
            .doc("Running maximum magnitude of the detached batches, per channel of `tensor_info` or over the "
                 "whole tensor when it is None.")
            .method("__init__", calibration_init, init_sig)
            .method("__call__", symmetric_call, "(value: torch.Tensor, threshold: torch.Tensor) -> torch.Tensor",
                    "The larger of `threshold` and the batch's maximum magnitude.")
            .method("__repr__", calibration_repr)
            .finish()
            .release();
    // Shares its constructor and repr with the symmetric class; only the call differs, taking two
    // thresholds and returning them in the order lower, upper.
    AsymmetricMinMaxCalibration =
        kivo::PyClass(m, "AsymmetricMinMaxCalibration", {asymmetric_base})
            .doc("Running minimum and maximum of the detached batches, per channel of `tensor_info` or over the "
                 "whole tensor when it is None.")
            .method("__init__", calibration_init, init_sig)
            .method("__call__", asymmetric_call,
                    "(value: torch.Tensor, threshold_min: torch.Tensor, threshold_max: torch.Tensor) -> "
                    "Tuple[torch.Tensor, torch.Tensor]",
                    "The lower of `threshold_min` and the batch minimum, the higher of `threshold_max` and the "
                    "batch maximum.")
            .method("__repr__", calibration_repr)
            .finish()
            .release();

    kivo::set_all(m, {"SymmetricCalibrationFunction", "AsymmetricCalibrationFunction", "SymmetricMinMaxCalibration",
                      "AsymmetricMinMaxCalibration"});
}
