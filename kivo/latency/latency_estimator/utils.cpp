// Helpers of the latency estimator: the time event of a latency type, the total time of item
// records, and the default sample count of a forward call.
#include "kivo/named_attr.hpp"
#include "kivo/typed_function.hpp"

namespace {

// Picks the event class for a latency type, adds up the `total_time` of records and reads a sample
// count off the first positional input. The functions are independent of each other and share just
// these three handles, which the module init fills before Python can call anything here. A handle
// owns no reference of its own, so the init passes the classes through `kivo::keep` before storing
// them.
nb::handle CPUClockmark, CUDAClockmark, TOTAL_TIME;

nb::object get_clockmark(nb::handle latency_type) {
    // The comparison below needs a str object, so the type is tested first. None or 3 skips both
    // comparisons and ends in the raise, where %R prints the value.
    if (PyUnicode_Check(latency_type.ptr())) {
        if (PyUnicode_CompareWithASCIIString(latency_type.ptr(), "cpu") == 0) return CPUClockmark();
        if (PyUnicode_CompareWithASCIIString(latency_type.ptr(), "cuda") == 0) return CUDAClockmark();
    }
    kivo::raise(PyExc_NotImplementedError, "No time event for latency type %R, choose one from ['cpu', 'cuda'].",
                latency_type.ptr());
}

nb::object get_total_time(nb::handle records) { return kivo::sum_of_calls(records, TOTAL_TIME, nb::float_(0.0)); }

nb::object default_get_base_samples(nb::handle inputs, nb::handle /*keyword_inputs*/) {
    if (kivo::length(inputs) == 0)
        kivo::raise(PyExc_ValueError, "Cannot count the samples of a forward call without positional inputs");
    // With a first input of shape (8, 3, 32, 32) the result is 8. Later inputs are not read.
    nb::object first = kivo::seq_item(inputs, 0);
    nb::object shape = first.attr("shape");
    // A scalar tensor has the empty shape (), which has no entry 0 to return.
    if (kivo::length(shape) == 0)
        kivo::raise(PyExc_ValueError, "Cannot count the samples of a forward call whose first input has no dimensions");
    return kivo::seq_item(shape, 0);
}

}  // namespace

NB_MODULE(utils, m) {
    m.doc() = "Helpers of the latency estimator.";
    nb::handle clockmark = kivo::import_cached("kivo.latency.latency_estimator.clockmark");
    CPUClockmark = kivo::keep(nb::borrow(clockmark.attr("CPUClockmark")));
    CUDAClockmark = kivo::keep(nb::borrow(clockmark.attr("CUDAClockmark")));
    TOTAL_TIME = kivo::interned("total_time");
    m.attr("Clockmark") = clockmark.attr("Clockmark");  // for the annotations

    // Called by every timed pre-hook: a nanobind function, no Python frame.
    m.attr("get_clockmark") = kivo::typed_function(
        get_clockmark, "get_clockmark", "def get_clockmark(latency_type: str) -> Clockmark",
        "A new, unstarted time event of the kind for the latency type: CPUClockmark for \"cpu\",\n"
        "CUDAClockmark for \"cuda\". Any other value raises NotImplementedError.");
    kivo::def(m, "get_total_time", get_total_time, "(records: List[Any]) -> float",
              "The summed `total_time` of the records (Lagentry), in milliseconds; 0.0 for none.");
    kivo::def(m, "default_get_base_samples", default_get_base_samples,
              "(inputs: Sequence[Any], keyword_inputs: Optional[Dict[str, Any]] = None) -> int",
              "The number of samples of one forward call: the size of the first dimension of the first\n"
              "positional input. The keyword inputs are not looked at.");

    kivo::set_all(m, {"get_clockmark", "get_total_time", "default_get_base_samples"});
}
