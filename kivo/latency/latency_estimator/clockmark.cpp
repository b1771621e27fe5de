// Time events: one timed interval each, read from the host's performance counter or from CUDA
// timing markers, turned into milliseconds and into Chrome trace events.
#include "kivo/named_attr.hpp"
#include "kivo/typed_function.hpp"

namespace {

// Both are looked up once at import, so replacing `time.perf_counter` or `torch.cuda.Event` later
// does not reach the events.
nb::handle perf_counter, CudaEvent;

// Interned once: the hooks touch these names on every timed call.
nb::handle START, END, NAME, MEASURE_TIME, MEASURE_TIME_DELTA, EVALUATE;

using kivo::call_method, kivo::get_attr, kivo::set_attr;

double as_double(nb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a legitimate value; only a pending Python error tells a failed conversion apart
    // from it.
    if (v == -1.0 && PyErr_Occurred()) kivo::raise_current();
    return v;
}

// value * factor with value as the left operand, so an int gives a float and a tensor a tensor.
nb::object scale(nb::handle value, double factor) {
    nb::object f = nb::float_(factor);
    PyObject *r = PyNumber_Multiply(value.ptr(), f.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

nb::object ms_to_us(nb::handle ms) { return scale(ms, 1000.0); }
nb::object s_to_ms(nb::handle s) { return scale(s, 1000.0); }
nb::object s_to_us(nb::handle s) { return scale(s, 1000000.0); }

// None marks a reading that has not been taken, and `record` and `evaluate` both rely on it. A
// subclass with its own `__init__` has to call this one, or the three attributes will not exist.
nb::object clockmark_init(nb::handle self) {
    set_attr(self, START, Py_None);
    set_attr(self, END, Py_None);
    set_attr(self, NAME, Py_None);
    return nb::none();
}

// Only the returned value changes to an empty string; the stored name stays None.
nb::object get_name(nb::handle self) {
    nb::object name = get_attr(self, NAME);
    return name.is_none() ? nb::object(nb::str("")) : name;
}

nb::object set_name(nb::handle self, nb::handle name) {
    // Checked before the store, so a rejected value does not replace the current name.
    kivo::check_str_or_none(name, "name");
    set_attr(self, NAME, name);
    return nb::none();
}

// One reading of the event's own kind, taken through the instance so a subclass's clock runs.
nb::object record(nb::handle self, nb::handle field, const char *already) {
    // The test comes before the clock is read, so a second call fails and leaves the first reading
    // in place. An event therefore measures one interval and cannot be restarted.
    if (!get_attr(self, field).is_none()) kivo::raise(PyExc_RuntimeError, "%s", already);
    nb::object reading = call_method(self, MEASURE_TIME);
    set_attr(self, field, reading);
    return nb::none();
}

nb::object record_start(nb::handle self) { return record(self, START, "Event already started"); }
// Does not ask whether a start was recorded; a missing start is reported by `evaluate`.
nb::object record_end(nb::handle self) { return record(self, END, "Event already recorded"); }

// Hands both readings to the instance's own `measure_time_delta`, so the same code serves host
// times and CUDA markers. Nothing is cached: each call computes the difference again, including
// any waiting the subclass does.
nb::object evaluate(nb::handle self) {
    nb::object start = get_attr(self, START), end = get_attr(self, END);
    if (start.is_none() || end.is_none())
        kivo::raise(PyExc_RuntimeError, "Cannot evaluate event: start: %S, end: %S", start.ptr(), end.ptr());
    PyObject *r = PyObject_CallMethodObjArgs(self.ptr(), MEASURE_TIME_DELTA.ptr(), start.ptr(), end.ptr(), nullptr);
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// The complete event; "ts" is computed before "dur", so an unstarted event fails on its start.
nb::object trace_event(nb::handle self, nb::handle ts_us) {
    nb::dict event;
    event["ph"] = "X";
    event["cat"] = "uncategorized";
    // Read through the property, so an unnamed event appears with an empty string and not with
    // None.
    event["name"] = self.attr("name");
    // The constant process and thread numbers place the events on a single track of the trace.
    event["pid"] = 0;
    event["tid"] = 0;
    event["ts"] = ts_us;
    // `evaluate` raises if the end is missing, so an unfinished event yields no dict at all. The
    // factor turns its milliseconds into the microseconds that Chrome traces use.
    event["dur"] = ms_to_us(call_method(self, EVALUATE));
    event["args"] = nb::dict();
    return event;
}

nb::object cpu_measure_time() {
    PyObject *r = PyObject_CallNoArgs(perf_counter.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// The counter reads in seconds: 12.5 and 12.75 differ by 0.25, which gives 250.0 milliseconds.
nb::object cpu_measure_time_delta(nb::handle start, nb::handle end) {
    double s = as_double(start);
    double e = as_double(end);
    return s_to_ms(nb::float_(e - s));
}

nb::object cpu_to_chrome_trace_event(nb::handle self, nb::handle /*ref_time*/) {
    // One time axis for every CPU event of the process: the counter's own.
    return trace_event(self, s_to_us(nb::float_(as_double(get_attr(self, START)))));
}

// The reading is a marker queued on the current CUDA stream, and the call returns without waiting
// for the device to reach it. Without `enable_timing`, `elapsed_time` could not be used on it
// later.
nb::object cuda_measure_time() {
    nb::object event = CudaEvent("enable_timing"_a = true);
    event.attr("record")();
    return event;
}

// Both markers must have been reached by the device before `elapsed_time` can be asked for, hence
// the two waits. The result is already in milliseconds, so unlike the CPU kind it is not scaled.
nb::object cuda_measure_time_delta(nb::handle start, nb::handle end) {
    start.attr("synchronize")();
    end.attr("synchronize")();
    return start.attr("elapsed_time")(end);
}

nb::object cuda_to_chrome_trace_event(nb::handle self, nb::handle ref_time) {
    // Checked before anything waits for the device, so a wrong reference fails at once.
    if (!kivo::is_instance(ref_time, CudaEvent))
        kivo::raise(PyExc_TypeError, "Expected type of ref_time is torch.cuda.Event, got %S instead.",
                    (PyObject *)Py_TYPE(ref_time.ptr()));
    nb::object start = get_attr(self, START);
    // Only the start is waited for here; the caller has to pass a reference recorded with timing
    // enabled and already reached by the device. If it lies 2.0 milliseconds before the start,
    // "ts" is 2000.0.
    start.attr("synchronize")();
    return trace_event(self, ms_to_us(ref_time.attr("elapsed_time")(start)));
}

const char *const NAME_DOC = "The display name of the event in a trace; the empty string while unset.";

// The members the timing hooks reach on every timed call are nanobind functions: no Python frame.
nb::object property(nb::handle getter, nb::handle setter, const char *doc) {
    // None stands for the deleter, so the attribute cannot be deleted.
    return kivo::builtins().attr("property")(getter, setter, nb::none(), doc);
}

template <typename F>
nb::object measure_time_method(F &&f, const char *sig) {
    // `record` calls the clock through the instance; as a static method it receives no `self`,
    // which the zero-argument clock functions could not take.
    return kivo::builtins().attr("staticmethod")(kivo::typed_function(std::forward<F>(f), "measure_time", sig));
}

}  // namespace

NB_MODULE(clockmark, m) {
    m.doc() = "Time events: timed intervals in milliseconds, and their Chrome trace form.";
    perf_counter = kivo::keep(nb::borrow(kivo::import_cached("time").attr("perf_counter")));
    CudaEvent = kivo::keep(nb::borrow(kivo::torch().attr("cuda").attr("Event")));
    // The interned names have to be set before any event is created, as even `__init__` uses them.
    START = kivo::interned("_start");
    END = kivo::interned("_end");
    NAME = kivo::interned("_name");
    MEASURE_TIME = kivo::interned("measure_time");
    MEASURE_TIME_DELTA = kivo::interned("measure_time_delta");
    EVALUATE = kivo::interned("evaluate");
    m.attr("torch") = kivo::torch();  // for the annotations

    kivo::def(m, "ms_to_us", ms_to_us, "(ms: float) -> float", "Milliseconds to microseconds.");
    kivo::def(m, "s_to_ms", s_to_ms, "(s: float) -> float", "Seconds to milliseconds.");
    kivo::def(m, "s_to_us", s_to_us, "(s: float) -> float", "Seconds to microseconds.");

    // The handle from `release()` keeps its reference without an owner to drop it, so the class
    // stays valid as the base of the two below. With ABCMeta, a kind can be instantiated only once
    // it defines the two static methods and `to_chrome_trace_event`.
    nb::handle Clockmark =
        kivo::PyClass(m, "Clockmark", {}, kivo::import_cached("abc").attr("ABCMeta"))
            .doc("Synchronisation markers that monitor the device's progress in order to measure timing\n"
                 "accurately.\n\n"
                 "One event measures one interval: `record_start` and `record_end` each take one reading of\n"
                 "the kind's clock, once; `evaluate` gives the milliseconds between them and\n"
                 "`to_chrome_trace_event` the event as one complete Chrome trace event (times in\n"
                 "microseconds). Recording only stores the reading; conversion and any waiting for the\n"
                 "device happen when the event is evaluated or exported.")
            .attr("__init__", kivo::typed_method(clockmark_init, "__init__", "def __init__(self) -> None"))
            .attr("name", property(kivo::typed_method(get_name, "name", "def name(self) -> str", NAME_DOC),
                                   kivo::typed_method(set_name, "name", "def name(self, name: str | None) -> None"),
                                   NAME_DOC))
            .abstract_staticmethod("measure_time", "() -> Any", "Takes one clock reading now.")
            .abstract_staticmethod("measure_time_delta", "(start: Any, end: Any) -> float",
                                   "Milliseconds from the reading `start` to the reading `end`.")
            .attr("record_start",
                  kivo::typed_method(record_start, "record_start", "def record_start(self) -> None",
                                     "Records the start reading. Raises RuntimeError if the event was already started."))
            .attr("record_end",
                  kivo::typed_method(record_end, "record_end", "def record_end(self) -> None",
                                     "Records the end reading. Raises RuntimeError if the event was already recorded."))
            .method("evaluate", evaluate, "() -> float",
                    "The duration in milliseconds. Raises RuntimeError while either reading is unset.")
            .abstract_method("to_chrome_trace_event", "(ref_time: Any) -> Dict[str, Any]",
                             "The event as one complete Chrome trace event (\"ph\" \"X\"), measured from\n"
                             "`ref_time`, the reference point of the trace's time axis.")
            .finish()
            .release();

    // Supplies only the clock, the difference and the trace form; recording, naming and evaluation
    // come from the base class.
    kivo::PyClass(m, "CPUClockmark", {Clockmark})
        .attr("measure_time", measure_time_method(cpu_measure_time, "def measure_time() -> float"))
        .staticmethod("measure_time_delta", cpu_measure_time_delta, "(start: float, end: float) -> float")
        .method("to_chrome_trace_event", cpu_to_chrome_trace_event, "(ref_time: Any) -> Dict[str, Any]")
        .finish();

    // Readings are event objects here, not numbers, so `_start` and `_end` must be handled only by
    // this class's own functions.
    kivo::PyClass(m, "CUDAClockmark", {Clockmark})
        .attr("measure_time", measure_time_method(cuda_measure_time, "def measure_time() -> torch.cuda.Event"))
        .staticmethod("measure_time_delta", cuda_measure_time_delta,
                      "(start: torch.cuda.Event, end: torch.cuda.Event) -> float")
        .method("to_chrome_trace_event", cuda_to_chrome_trace_event,
                "(ref_time: torch.cuda.Event) -> Dict[str, Any]")
        .finish();

    kivo::set_all(m, {"Clockmark", "CPUClockmark", "CUDAClockmark", "ms_to_us", "s_to_ms", "s_to_us"});
}
