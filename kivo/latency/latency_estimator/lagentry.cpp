// The record of one measured item for one timed target: its time events and its sample count.
#include "kivo/typed_function.hpp"

namespace {

nb::handle CLOCKMARKS, N_SAMPLES, EVALUATE;

nb::handle intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) kivo::raise_current();
    return s;  // kept for the process
}

nb::object get(nb::handle self, nb::handle name) {
    PyObject *r = PyObject_GetAttr(self.ptr(), name.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

nb::object lagentry_init(nb::handle self, nb::handle n_samples) {
    nb::list clockmarks;
    if (PyObject_SetAttr(self.ptr(), N_SAMPLES.ptr(), n_samples.ptr())) kivo::raise_current();
    if (PyObject_SetAttr(self.ptr(), CLOCKMARKS.ptr(), clockmarks.ptr())) kivo::raise_current();
    return nb::none();
}

nb::object add_event(nb::handle self, nb::handle event) {
    nb::object clockmarks = get(self, CLOCKMARKS);
    if (PyList_CheckExact(clockmarks.ptr())) {
        if (PyList_Append(clockmarks.ptr(), event.ptr())) kivo::raise_current();
    } else {
        clockmarks.attr("append")(event);
    }
    return nb::none();
}

nb::object total_time(nb::handle self) {
    // A snapshot: an event's evaluation runs Python and may change the record.
    nb::list events = kivo::as_list(get(self, CLOCKMARKS));
    nb::object total = nb::int_(0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(events.ptr()); ++i) {
        nb::object event = nb::borrow(PyList_GET_ITEM(events.ptr(), i));
        PyObject *duration = PyObject_CallMethodNoArgs(event.ptr(), EVALUATE.ptr());
        if (!duration) kivo::raise_current();
        nb::object d = nb::steal(duration);
        PyObject *sum = PyNumber_Add(total.ptr(), d.ptr());
        if (!sum) kivo::raise_current();
        total = nb::steal(sum);
    }
    return total;
}

nb::object total_samples(nb::handle self) {
    // float(): a numeric string converts too.
    PyObject *f = PyNumber_Float(get(self, N_SAMPLES).ptr());
    if (!f) kivo::raise_current();
    return nb::steal(f);
}

const char *const CLOCKMARKS_DOC =
    "The record's events in the order they were added: the record's own list, not a copy.";

}  // namespace

NB_MODULE(lagentry, m) {
    m.doc() = "The record of one measured item: its time events and its number of samples.";
    CLOCKMARKS = intern("_clockmarks");
    N_SAMPLES = intern("_n_samples");
    EVALUATE = intern("evaluate");
    nb::handle Clockmark = kivo::import_cached("kivo.latency.latency_estimator.clockmark").attr("Clockmark");
    m.attr("Clockmark") = Clockmark;  // for the annotations

    kivo::PyClass(m, "Lagentry", {})
        .method("__init__", lagentry_init, "(n_samples: Union[float, int] = 1) -> None")
        .attr("add_event", kivo::typed_method(add_event, "add_event", "def add_event(self, event: Clockmark) -> None",
                                              "Appends `event` to the record's events."))
        .method("total_time", total_time, "() -> float",
                "The summed duration of the record's events, in milliseconds (0 for none).")
        .method("total_samples", total_samples, "() -> float", "The record's sample count as a float.")
        // Reached by the timing hooks on every timed call: nanobind functions, no Python frame.
        .attr("clockmarks", kivo::builtins().attr("property")(
                                kivo::typed_method([](nb::handle self) { return get(self, CLOCKMARKS); }, "clockmarks",
                                                   "def clockmarks(self) -> list[Clockmark]", CLOCKMARKS_DOC),
                                nb::none(), nb::none(), CLOCKMARKS_DOC))
        .finish();

    kivo::set_all(m, {"Lagentry"});
}
