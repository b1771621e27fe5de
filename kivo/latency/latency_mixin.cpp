// The mark of modules that report their own latency: the search-space calculators ask such a
// module for its latency instead of counting or timing what lies inside it.
#include "kivo/class_builder.hpp"

namespace {

// Answers latency requests for the type "mmac" by passing the inputs on to `latency_mmac`, and
// refuses other types with NotImplementedError. The method is looked up on the instance, so a
// subclass's override runs in place of the base one, which does nothing but raise. The type test
// takes an exact str: a str subclass that equals "mmac" is refused too.
bool is_mmac(nb::handle latency_type) {
    return PyUnicode_CheckExact(latency_type.ptr()) &&
           PyUnicode_CompareWithASCIIString(latency_type.ptr(), "mmac") == 0;
}

nb::object forward_latency(nb::handle self, nb::handle inputs, nb::handle latency_type) {
    if (is_mmac(latency_type)) return self.attr("latency_mmac")(inputs);
    // `tp_name` comes from the object's runtime type, so the message names the subclass and not
    // the mixin; %.200s cuts a very long name.
    kivo::raise(PyExc_NotImplementedError, "%.200s reports no latency of type %R; it reports 'mmac' only",
                Py_TYPE(self.ptr())->tp_name, latency_type.ptr());
}

nb::object latency_mmac(nb::handle self, nb::handle) {
    // Reached when a subclass has no `latency_mmac` of its own, so the gap shows as an error at
    // the first request.
    kivo::raise(PyExc_NotImplementedError, "%.200s does not define latency_mmac", Py_TYPE(self.ptr())->tp_name);
}

}  // namespace

NB_MODULE(latency_mixin, m) {
    m.doc() = "The mixin of modules that report their own latency.";
    kivo::PyClass(m, "LatencyMixin")
        .doc("Base of modules that report their own latency (a second base beside torch.nn.Module).\n\n"
             "A subclass reports multiply-accumulates through `latency_mmac`; the calculators call\n"
             "`forward_latency` with the positional inputs of one forward call.")
        .method("forward_latency", forward_latency, "(inputs: Tuple[Any, ...], latency_type: str) -> float",
                "The module's latency of `latency_type` for one call with the positional `inputs`.\n\n"
                "\"mmac\" gives `latency_mmac(inputs)`; any other type raises NotImplementedError.")
        .method("latency_mmac", latency_mmac, "(inputs: Tuple[Any, ...]) -> float",
                "Millions of multiply-accumulates of one sample for the positional `inputs`; subclasses\n"
                "define it.")
        .finish();
    kivo::set_all(m, {"LatencyMixin"});
}
