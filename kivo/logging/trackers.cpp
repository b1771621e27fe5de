// An exponential running mean for losses and metrics; any values with * + - (tensors, arrays).
#include "kivo/class_builder.hpp"
#include "kivo/numbers.hpp"

namespace {

nb::object tracker_init(nb::handle self, nb::handle momentum) {
    nb::setattr(self, "_running_value", nb::none());
    nb::setattr(self, "_momentum", nb::float_(kivo::to_double(momentum)));
    return nb::none();
}

nb::object get_running_value(nb::handle self) { return self.attr("_running_value"); }

nb::object set_running_value(nb::handle self, nb::handle value) {
    nb::object old = self.attr("_running_value");
    if (old.is_none()) {
        nb::setattr(self, "_running_value", value);
        return nb::none();
    }
    nb::object momentum = self.attr("_momentum");
    // Replaced only once the whole sum is built, so a failing value keeps the old mean.
    nb::object mean = (momentum * old) + ((nb::float_(1.0) - momentum) * value);
    nb::setattr(self, "_running_value", mean);
    return nb::none();
}

}  // namespace

NB_MODULE(trackers, m) {
    kivo::PyClass(m, "RunningMeanLogger", {})
        .doc("Tracks running mean value.")
        .method("__init__", tracker_init, "(momentum: float = 0.9) -> None")
        .typed_property("running_value", get_running_value, "() -> Any", set_running_value,
                        "(value: Any) -> None", "The running mean; None until the first value.")
        .finish();
}
