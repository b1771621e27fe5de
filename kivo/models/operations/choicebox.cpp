// The choice point users put into their models: the alternative operations of one place of the
// network, of which the default one runs until a search space is built over the model.
#include "kivo/class_builder.hpp"

namespace {

// Filled by the module init below; choicebox_init uses Choicebox both for super_ and as the type
// to look for among the variants.
nb::handle Choicebox, iterate_by_submodules;

nb::object choicebox_init(nb::handle self, nb::handle search_variants, nb::handle default_operation_index,
                          nb::handle kwargs) {
    kivo::super_(Choicebox, self).attr("__init__")();
    bool disable_checks = false;
    nb::str key("disable_checks");
    // A borrowed reference, or null both for a missing key and for a failed lookup; only the error
    // state tells these apart, so it is checked before the default of false is trusted.
    PyObject *flag = PyDict_GetItemWithError(kwargs.ptr(), key.ptr());
    if (!flag && PyErr_Occurred()) kivo::raise_current();
    if (flag) disable_checks = kivo::truthy(nb::borrow(flag));

    // ModuleList uses up the iterable, so a generator is empty from here on. The checks below and
    // the stored attribute must work on variants, not on search_variants.
    nb::object variants = kivo::nn().attr("ModuleList")(search_variants);
    if (!disable_checks) {
        if (kivo::length(variants) == 0) kivo::raise(PyExc_ValueError, "Choicebox should contain at least one search option");
        // One hit is enough to refuse, so only the first item is fetched; an empty object means
        // none was found. The new Choicebox is not part of the walk, since the search starts from
        // its variants.
        nb::object nested = kivo::next_item(kivo::iterate(iterate_by_submodules(variants, Choicebox)));
        if (nested.is_valid()) kivo::raise(PyExc_ValueError, "Choicebox cannot be nested in Choicebox");
    }
    nb::setattr(self, "search_variants", variants);
    // Stored without a range check: with three variants an index of 3 is accepted here and raises
    // IndexError only when forward runs.
    nb::setattr(self, "call_operation", default_operation_index);
    return nb::none();
}

// Has an effect on forward only while search_variants is still a ModuleList; once another module
// has taken its place the index is no longer read.
nb::object set_default_operation(nb::handle self, nb::handle operation_index) {
    nb::setattr(self, "call_operation", operation_index);
    return nb::none();
}

nb::object choicebox_forward(nb::handle self, nb::handle args, nb::handle kwargs) {
    // The type of search_variants is the only sign of which state the choice point is in. A module
    // that replaces the alternatives must therefore not be a ModuleList itself, or it would be
    // indexed instead of called.
    nb::object variants = self.attr("search_variants");
    if (!kivo::is_instance(variants, kivo::nn().attr("ModuleList")))
        return kivo::call_unpacked(variants, args, kwargs);
    // Checked at call time, so a model may be built without a default and get one later through
    // set_default_operation.
    nb::object index = self.attr("call_operation");
    if (index.is_none())
        kivo::raise(PyExc_ValueError,
                    "Attempted to call forward without setting default operation. Please, initialize default "
                    "operation with `choicebox.set_default_operation(operation_index)`.");
    // ModuleList indexing follows Python's rule, so an index of -1 runs the last alternative.
    return kivo::call_unpacked(kivo::item(variants, index), args, kwargs);
}

}  // namespace

NB_MODULE(choicebox, m) {
    m.doc() = "The choice point: alternative operations at one place of a model.";
    // Loaded with the container that takes the alternatives' place in a search space.
    m.attr("SearchableOperationsContainer") =
        kivo::import_cached("kivo.models.operations.choiceactbox").attr("SearchableOperationsContainer");
    // Needed by the nesting check in choicebox_init, so it is set before the class can be used.
    iterate_by_submodules = kivo::keep(kivo::import_cached("kivo.utils.common").attr("iterate_by_submodules"));
    m.attr("iterate_by_submodules") = iterate_by_submodules;
    m.attr("nn") = kivo::nn();

    // The handle must hold the finished class, as the nesting check and super_ both depend on it.
    Choicebox =
        kivo::PyClass(m, "Choicebox", {kivo::nn().attr("Module")})
            .doc("A choice point: the alternative operations (search variants) of one place of a model.\n\n"
                 "Until a search space is built over the model, calling it runs the default operation\n"
                 "`call_operation`; afterwards `search_variants` holds the module that took the alternatives'\n"
                 "place (the search block container, or the chosen alternative in an extracted network) and\n"
                 "calling it calls that module. Choice points may not be nested.")
            .method("__init__", choicebox_init,
                    "(search_variants: Iterable[nn.Module], default_operation_index: Optional[int] = None, "
                    "**kwargs) -> None",
                    "Args:\n"
                    "    search_variants: the alternatives (iterated once, kept in a ModuleList).\n"
                    "    default_operation_index: index of the alternative that forward runs; None for none yet.\n"
                    "    kwargs: `disable_checks` (default False) skips the emptiness and nesting checks; other\n"
                    "        options are accepted and ignored.")
            .method("set_default_operation", set_default_operation, "(operation_index: Optional[int]) -> None",
                    "Set the index of the alternative that forward runs (not checked; None unsets it).")
            .method("forward", choicebox_forward, "(*args, **kwargs)")
            .finish()
            .release();

    kivo::set_all(m, {"Choicebox"});
}
