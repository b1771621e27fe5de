// The record of one measured item for one timed target: its time events and its sample count.
#include "kivo/named_attr.hpp"
#include "kivo/typed_function.hpp"

namespace {

// Holds one item's events for one target. The timing hooks append through add_event and then work
// on the last entry of `clockmarks`, so insertion order matters. The two total methods work from
// the stored fields at each call and cache nothing.
nb::handle CLOCKMARKS, N_SAMPLES, EVALUATE;

using kivo::get_attr;

// The count is kept as given, neither converted nor checked, so a value that is no number shows
// only when total_samples is called. A fresh list per instance keeps records from sharing events.
nb::object lagentry_init(nb::handle self, nb::handle n_samples) {
    nb::list clockmarks;
    kivo::set_attr(self, N_SAMPLES, n_samples);
    kivo::set_attr(self, CLOCKMARKS, clockmarks);
    return nb::none();
}

nb::object add_event(nb::handle self, nb::handle event) {
    nb::object clockmarks = get_attr(self, CLOCKMARKS);
    if (PyList_CheckExact(clockmarks.ptr())) {
        if (PyList_Append(clockmarks.ptr(), event.ptr())) kivo::raise_current();
    } else {
        clockmarks.attr("append")(event);
    }
    return nb::none();
}

// The sum starts from the integer 0, so an empty record gives 0, and durations of 2.5 and 4.0 give
// 6.5.
nb::object total_time(nb::handle self) { return kivo::sum_of_calls(get_attr(self, CLOCKMARKS), EVALUATE, nb::int_(0)); }

nb::object total_samples(nb::handle self) {
    // float(): a numeric string converts too.
    PyObject *f = PyNumber_Float(get_attr(self, N_SAMPLES).ptr());
    if (!f) kivo::raise_current();
    return nb::steal(f);
}

const char *const CLOCKMARKS_DOC =
    "The record's events in the order they were added: the record's own list, not a copy.";

}  // namespace

NB_MODULE(lagentry, m) {
    m.doc() = "The record of one measured item: its time events and its number of samples.";
    CLOCKMARKS = kivo::interned("_clockmarks");
    N_SAMPLES = kivo::interned("_n_samples");
    EVALUATE = kivo::interned("evaluate");
    nb::handle Clockmark = kivo::import_cached("kivo.latency.latency_estimator.clockmark").attr("Clockmark");
    m.attr("Clockmark") = Clockmark;  // for the annotations

    // `clockmarks` has neither setter nor deleter, so the list cannot be replaced through it. Its
    // contents can still be changed, which the estimator relies on to drop an unfinished event.
    kivo::PyClass(m, "Lagentry", {})
        .method("__init__", lagentry_init, "(n_samples: Union[float, int] = 1) -> None")
        .attr("add_event", kivo::typed_method(add_event, "add_event", "def add_event(self, event: Clockmark) -> None",
                                              "Appends `event` to the record's events."))
        .method("total_time", total_time, "() -> float",
                "The summed duration of the record's events, in milliseconds (0 for none).")
        .method("total_samples", total_samples, "() -> float", "The record's sample count as a float.")
        // Reached by the timing hooks on every timed call: nanobind functions, no Python frame.
        .attr("clockmarks", kivo::builtins().attr("property")(
                                kivo::typed_method([](nb::handle self) { return get_attr(self, CLOCKMARKS); }, "clockmarks",
                                                   "def clockmarks(self) -> list[Clockmark]", CLOCKMARKS_DOC),
                                nb::none(), nb::none(), CLOCKMARKS_DOC))
        .finish();

    kivo::set_all(m, {"Lagentry"});
}
