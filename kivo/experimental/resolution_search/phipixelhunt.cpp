// Golden-section search over integer input resolutions. The iterator evaluates nothing itself: it
// proposes a resolution, the caller reports the metric there, and larger metrics are better.
//
// The range ends and the interval bounds stay the caller's number objects (never converted), so the
// arithmetic runs through the interpreter's number protocol; a step costs the caller a model
// evaluation, so this is nowhere near a hot path.
#include "kivo/class_builder.hpp"

#include <cmath>

namespace {

nb::handle GOLDEN_RATIO;

nb::object checked(PyObject *result) {
    if (!result) kivo::raise_current();
    return nb::steal(result);
}
nb::object sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object div(nb::handle a, nb::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

// round(float(resolution)) as the interpreter rounds: the nearest integer, halves to the even one.
nb::object rounded(nb::handle resolution) {
    double value = PyFloat_AsDouble(resolution.ptr());
    if (value == -1.0 && PyErr_Occurred()) kivo::raise_current();
    return checked(PyLong_FromDouble(std::nearbyint(value)));
}

// The lookup key of a resolution: its rounded value as a float, which finds the equal int key.
nb::object metric_key(nb::handle resolution) { return checked(PyNumber_Float(rounded(resolution).ptr())); }

nb::handle metrics_of(nb::handle self, nb::object &holder) {
    holder = self.attr("_resolution2metric");
    if (!PyDict_Check(holder.ptr()))
        kivo::raise(PyExc_TypeError, "_resolution2metric must be a dict, got %.200s", Py_TYPE(holder.ptr())->tp_name);
    return holder;
}

// The stored metric for a resolution (a new reference), or an invalid object when there is none.
nb::object lookup(nb::handle self, nb::handle resolution) {
    nb::object key = metric_key(resolution), holder;
    PyObject *value = PyDict_GetItemWithError(metrics_of(self, holder).ptr(), key.ptr());
    if (!value && PyErr_Occurred()) kivo::raise_current();
    return nb::borrow(value);
}

nb::object has_metric(nb::handle self, nb::handle resolution) {
    return nb::bool_(lookup(self, resolution).is_valid());
}

nb::object get_metric(nb::handle self, nb::handle resolution) {
    nb::object value = lookup(self, resolution);
    if (!value.is_valid() || value.is_none())
        kivo::raise(PyExc_RuntimeError, "Could not find metric value for resolution %R", metric_key(resolution).ptr());
    return value;
}

nb::object update_current_resolution(nb::handle self, nb::handle resolution) {
    nb::setattr(self, "_current_resolution", rounded(resolution));
    return self.attr("_current_resolution");
}

// Both interior points from the current bounds; computed first, stored together.
nb::object update_mean_points(nb::handle self) {
    nb::object left = self.attr("_left"), right = self.attr("_right");
    nb::object step = div(sub(right, left), GOLDEN_RATIO);
    nb::object lower = sub(right, step);
    nb::object upper = add(left, step);
    nb::setattr(self, "_mean_right", lower);
    nb::setattr(self, "_mean_left", upper);
    return nb::none();
}

nb::object hunt_init(nb::handle self, nb::handle min_resolution, nb::handle max_resolution, nb::handle tol) {
    if (compare(min_resolution, max_resolution, Py_GE))
        kivo::raise(PyExc_ValueError, "min_resolution must be < max_resolution");
    nb::int_ zero(0), one(1), ten(10);
    if (compare(min_resolution, zero, Py_LE)) kivo::raise(PyExc_ValueError, "min_resolution must be > 0");
    nb::object tolerance = nb::borrow(tol);
    if (tolerance.is_none())
        tolerance = checked(PyNumber_FloorDivide(sub(max_resolution, min_resolution).ptr(), ten.ptr()));
    if (compare(one, tolerance, Py_GT)) tolerance = one;
    nb::setattr(self, "_max_resolution", max_resolution);
    nb::setattr(self, "_min_resolution", min_resolution);
    nb::setattr(self, "_tol", tolerance);
    nb::setattr(self, "_left", min_resolution);
    nb::setattr(self, "_right", max_resolution);
    nb::setattr(self, "_mean_right", nb::none());
    nb::setattr(self, "_mean_left", nb::none());
    nb::setattr(self, "_resolution2metric", nb::dict());
    nb::setattr(self, "_current_resolution", max_resolution);
    update_mean_points(self);
    return nb::none();
}

nb::object hunt_iter(nb::handle self) { return nb::borrow(self); }

// Shrinks the interval while both interior points have metrics; proposes the first point without
// one, or ends once the interval is within the tolerance. Nothing is written before a step's
// comparison has succeeded, so a failing step leaves the interval as it was.
nb::object hunt_next(nb::handle self) {
    while (true) {
        nb::object left = self.attr("_left"), right = self.attr("_right");
        nb::object width = checked(PyNumber_Absolute(sub(right, left).ptr()));
        if (compare(width, self.attr("_tol"), Py_LE)) kivo::raise_bare(PyExc_StopIteration);
        nb::object upper = self.attr("_mean_left"), lower = self.attr("_mean_right");
        if (!lookup(self, upper).is_valid()) return update_current_resolution(self, upper);
        if (!lookup(self, lower).is_valid()) return update_current_resolution(self, lower);
        nb::object upper_metric = get_metric(self, upper);
        nb::object lower_metric = get_metric(self, lower);
        if (compare(lower_metric, upper_metric, Py_GT)) nb::setattr(self, "_right", upper);
        else nb::setattr(self, "_left", lower);
        update_mean_points(self);
    }
}

nb::object set_resolution_target_metric(nb::handle self, nb::handle metric) {
    nb::object holder;
    if (PyDict_SetItem(metrics_of(self, holder).ptr(), self.attr("_current_resolution").ptr(), metric.ptr()))
        kivo::raise_current();
    return nb::none();
}

// max() over the entries with the metric as key: the first of equal largest metrics wins, and an
// empty record fails with max()'s own error.
nb::object best_resolution(nb::handle self) {
    nb::object holder;
    nb::object items = metrics_of(self, holder).attr("items")();
    nb::object key = kivo::import_cached("operator").attr("itemgetter")(1);
    nb::object best = kivo::builtins().attr("max")(items, "key"_a = key);
    return kivo::seq_item(best, 0);
}

nb::object get_min_resolution(nb::handle self) { return self.attr("_min_resolution"); }
nb::object get_max_resolution(nb::handle self) { return self.attr("_max_resolution"); }
nb::object get_tol(nb::handle self) { return self.attr("_tol"); }

}  // namespace

NB_MODULE(phipixelhunt, m) {
    m.attr("math") = kivo::import_cached("math");
    m.attr("Number") = kivo::import_cached("numbers").attr("Number");
    m.attr("Dict") = kivo::typing().attr("Dict");
    m.attr("Optional") = kivo::typing().attr("Optional");
    GOLDEN_RATIO = kivo::keep(nb::float_((std::sqrt(5.0) + 1.0) / 2.0));
    m.attr("_GOLDEN_RATIO") = GOLDEN_RATIO;

    kivo::PyClass(m, "PhipixelhuntIterator")
        .doc("Iterator to use during the search phase for optimal image resolution selection (inner implementation).\n\n"
             "A golden-section search over the integer resolutions from `min_resolution` to `max_resolution`.\n"
             "Every step proposes one resolution; evaluate the model there and report the value with\n"
             "`set_resolution_target_metric`. Larger numbers means better performance. The iteration ends\n"
             "when the interval that still holds the best resolution is no wider than `tol`; then\n"
             "`best_resolution` names the best resolution reported.\n\n"
             "Typical use::\n\n"
             "    search = PhipixelhuntIterator(min_resolution=128, max_resolution=512)\n"
             "    for resolution in search:\n"
             "        search.set_resolution_target_metric(evaluate(model, resolution))\n"
             "    resolution = search.best_resolution")
        .method("__init__", hunt_init, "(min_resolution: int, max_resolution: int, tol: Optional[int] = None) -> None",
                "Args:\n"
                "    min_resolution: lower end of the range (greater than 0).\n"
                "    max_resolution: upper end of the range (greater than min_resolution).\n"
                "    tol: interval width at which the search ends; (max_resolution - min_resolution) // 10\n"
                "        when None; raised to 1 when smaller.\n\n"
                "Raises:\n"
                "    ValueError: if min_resolution >= max_resolution, or min_resolution <= 0.")
        .typed_property("min_resolution", get_min_resolution, "() -> int", "Lower end of the search range.")
        .typed_property("max_resolution", get_max_resolution, "() -> int", "Upper end of the search range.")
        .typed_property("tol", get_tol, "() -> int", "The tolerance in force (at least 1).")
        .typed_property("best_resolution", best_resolution, "() -> int",
                        "The reported resolution with the largest metric (the first reported among equals).\n\n"
                        "Raises:\n    ValueError: if no metric was reported.")
        .method("set_resolution_target_metric", set_resolution_target_metric, "(metric: Number) -> None",
                "Records the metric of the resolution proposed last, replacing an earlier report for it.")
        .method("_update_mean_points", update_mean_points, "() -> None",
                "Recomputes both interior points from the interval bounds.")
        .method("_update_current_resolution", update_current_resolution, "(resolution: float) -> int",
                "Makes the rounded resolution the current one and returns it.")
        .method("_has_metric", has_metric, "(resolution: float) -> bool",
                "Whether a metric is recorded for the rounded resolution.")
        .method("_get_metric", get_metric, "(resolution: float) -> Number",
                "The metric recorded for the rounded resolution.\n\n"
                "Raises:\n    RuntimeError: if there is none, or it is None.")
        .method("__iter__", hunt_iter, "() -> 'PhipixelhuntIterator'")
        .method("__next__", hunt_next, "() -> int",
                "The next resolution to evaluate.\n\n"
                "Raises:\n    StopIteration: once the interval is within the tolerance.")
        .finish();
}
