// The input resolution at which a fixed-latency architecture search does best: a golden-section
// search over resolutions whose every step re-measures the search space's latency on a batch of
// that resolution, keeps the best step's state and puts it back when the search ends.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

#include <optional>

namespace {

// Drives a search over input resolutions in which each step measures the search space's latency,
// hands the caller a resolution with its strategy and waits for a metric. The constructor may
// first narrow the range by bisection, then builds the resolution iterator that proposes the
// steps. Calls must alternate: __next__ raises _requires_target_metric and
// set_resolution_target_metric lowers it, passing the metric to the iterator and to the best-step
// record. When the iterator runs out, the recorded parameters and latency go back into the search
// space. The handles here are filled at module load and own no references themselves.
nb::handle DefaultConstructor, PhipixelhuntIterator, ConstantPixelplan, initialize_latency, reset_latency, min_latency,
    max_latency;

// Takes over the new reference that a C API call returns. Null means that a Python error is
// pending, which is turned into a C++ exception, so calls can be nested without a test after each
// one.
nb::object checked(PyObject *result) {
    if (!result) kivo::raise_current();
    return nb::steal(result);
}

bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    // The comparison runs Python code and yields -1 when that fails, which must not be read as
    // true.
    if (r < 0) kivo::raise_current();
    return r != 0;
}

nb::object as_float(nb::handle value) { return checked(PyNumber_Float(value.ptr())); }

nb::object default_pixelplan_constructor(nb::handle resolution) { return ConstantPixelplan("resolution"_a = resolution); }

// The search space's latency, put back by `restore` unless the work it guards succeeded.
struct LatencyKeeper {
    nb::object space, container;
    explicit LatencyKeeper(nb::handle search_space)
        : space(nb::borrow(search_space)), container(search_space.attr("get_latency_container")()) {}
    void restore() { space.attr("apply_latency_container")(container); }
};

// Re-initialises the search space's latency on the first batch the strategy makes and returns its
// (minimal, maximal) latency. A failed measurement leaves the latency as it was.
nb::object update_latency(nb::handle self, nb::handle pixelplan) {
    nb::object space = self.attr("_search_space");
    LatencyKeeper kept(space);
    kivo::ScopeGuard undo([&] { kept.restore(); });
    // Comes after the guard is armed, so a failure in any later step, including an empty loader,
    // brings the previous container back.
    reset_latency(space);
    nb::object stream = pixelplan(self.attr("_dataloader"));
    // Just one batch is drawn. An invalid object means that the stream ended at once, which is
    // reported as a ValueError instead of measuring nothing.
    nb::object batch = kivo::next_item(stream);
    if (!batch.is_valid()) kivo::raise(PyExc_ValueError, "dataloader yields no batch");
    // Lets go of the stream before the measurement, since no further batch is needed.
    stream = nb::object();
    nb::object inputs, keyword_inputs;
    kivo::unpack_pair(self.attr("_sample_to_model_inputs")(batch), inputs, keyword_inputs);
    nb::object container = initialize_latency(self.attr("_latency_type"), space, inputs, keyword_inputs);
    // Both conversions happen while the guard is still armed, so a latency that cannot become a
    // float also counts as a failed measurement.
    nb::object low = as_float(min_latency(container));
    nb::object high = as_float(max_latency(container));
    undo.dismiss();
    return nb::make_tuple(low, high);
}

nb::object update_latency_for_resolution(nb::handle self, nb::handle resolution) {
    // Builds a new strategy on every call through the stored constructor, so range fixing measures
    // with the same kind of strategy as the search steps do.
    return update_latency(self, self.attr("_pixelplan_constructor")(resolution));
}

// Takes the first of the (minimal, maximal) pair. It is a real measurement, not a lookup: each
// call replaces the latency held by the search space.
nb::object minimal_latency_at(nb::handle self, nb::handle resolution) {
    return kivo::seq_item(update_latency_for_resolution(self, resolution), 0);
}

// Bisects for the largest resolution whose fastest architecture is still under the bound, taking
// the minimal latency as non-decreasing in the resolution.
nb::object fix_resolution_range(nb::handle self, nb::handle min_resolution, nb::handle max_resolution) {
    nb::object target = self.attr("_kivo_optimizer").attr("max_latency_value");
    // One measurement at the top settles the common case: if even the largest resolution is under
    // the bound, the range stays as it is. The comparison is strict, so a latency equal to the
    // bound does not count as under it.
    if (less(minimal_latency_at(self, max_resolution), target)) return nb::make_tuple(min_resolution, max_resolution);
    nb::object left = nb::borrow(min_resolution), right = nb::borrow(max_resolution);
    nb::int_ one(1), two(2);
    // Resolutions below left are taken as under the bound, and right as not under it. For the
    // range 10 to 14 with 12 the last one under the bound, 14 fails, mid 12 passes and left
    // becomes 13, mid 13 fails and right becomes 13. The loop ends and left - 1 gives 12.
    while (less(left, right)) {
        // Floor division keeps mid below right while left is less than right, so both branches
        // shrink the interval and the loop ends.
        nb::object mid = checked(PyNumber_FloorDivide(checked(PyNumber_Add(left.ptr(), right.ptr())).ptr(), two.ptr()));
        if (less(minimal_latency_at(self, mid), target)) left = checked(PyNumber_Add(mid.ptr(), one.ptr()));
        else right = mid;
    }
    nb::object below = checked(PyNumber_Subtract(left.ptr(), one.ptr()));
    // Matters when hardly anything is under the bound. If 10 itself fails in the range 10 to 14,
    // left stays 10 and below is 9; the floor of 11 keeps the returned top above the minimum.
    nb::object lowest_top = checked(PyNumber_Add(min_resolution.ptr(), one.ptr()));
    // max(below, lowest_top): the first one unless the second is greater.
    return nb::make_tuple(min_resolution, less(below, lowest_top) ? lowest_top : below);
}

nb::object searcher_init(nb::handle self, nb::handle kivo_optimizer, nb::handle dataloader, nb::handle latency_type,
                         nb::handle min_resolution, nb::handle max_resolution, nb::handle resolution_tolerance,
                         nb::handle pixelplan_constructor, nb::handle sample_to_model_inputs, nb::handle kwargs) {
    // The argument checks come before any field is set or latency measured, so a rejected call
    // leaves the search space untouched.
    kivo::check_str_or_none(latency_type, "latency_type");
    // Options are popped from a copy, which leaves the passed dictionary as it was. Whatever
    // remains after the one known option is an error, so a misspelt name is reported rather than
    // ignored.
    nb::object extra = checked(PyDict_Copy(kwargs.ptr()));
    bool fix = kivo::truthy(kivo::dict_pop(extra, "do_fix_resolution", Py_True));
    if (PyDict_Size(extra.ptr()) != 0) kivo::raise(PyExc_ValueError, "Got unknown kwargs \"%S\"", extra.ptr());
    nb::object constructor = pixelplan_constructor.is_none() ? nb::borrow(DefaultConstructor)
                                                             : nb::borrow(pixelplan_constructor);
    // These fields must be in place before the range is fixed: the bisection reads the optimizer's
    // bound, and each measurement reads the search space, loader, latency type, strategy
    // constructor and input converter from self.
    nb::setattr(self, "_kivo_optimizer", kivo_optimizer);
    nb::setattr(self, "_dataloader", dataloader);
    nb::setattr(self, "_latency_type", latency_type);
    nb::object space = kivo_optimizer.attr("search_space");
    nb::setattr(self, "_search_space", space);
    nb::setattr(self, "_pixelplan_constructor", constructor);
    nb::setattr(self, "_sample_to_model_inputs", sample_to_model_inputs);

    nb::object low = nb::borrow(min_resolution), high = nb::borrow(max_resolution);
    // Range fixing measures the latency again and again; a constructor that fails gives the search
    // space its latency back.
    std::optional<LatencyKeeper> kept;
    // Without range fixing the constructor measures nothing, so the keeper stays empty and the
    // guard has nothing to put back.
    if (fix) kept.emplace(space);
    kivo::ScopeGuard undo([&] {
        if (kept) kept->restore();
    });
    if (fix) kivo::unpack_pair(fix_resolution_range(self, low, high), low, high);
    // Still covered by the guard: if the iterator rejects the range, the latency from before the
    // bisection returns.
    nb::setattr(self, "_resolution_iterator",
                PhipixelhuntIterator("min_resolution"_a = low, "max_resolution"_a = high, "tol"_a = resolution_tolerance));
    undo.dismiss();
    nb::setattr(self, "_current_resolution", nb::none());
    // False lets the first __next__ through and makes a metric reported before any step an error.
    nb::setattr(self, "_requires_target_metric", nb::bool_(false));
    // None marks that no step has been recorded yet; the best-step update and the final restore
    // both test for it.
    for (const char *name : {"_best_architecture", "_best_resolution", "_best_latency_container", "_best_metric",
                             "_best_architecture_parameters"})
        nb::setattr(self, name, nb::none());
    return nb::none();
}

// The searcher is its own iterator, so a second loop over it continues the same search instead of
// starting a new one.
nb::object searcher_iter(nb::handle self) { return nb::borrow(self); }
nb::object get_kivo_optimizer(nb::handle self) { return self.attr("_kivo_optimizer"); }
nb::object get_best_resolution(nb::handle self) { return self.attr("_best_resolution"); }
nb::object get_best_architecture(nb::handle self) { return self.attr("_best_architecture"); }

nb::object maybe_update_best_data(nb::handle self, nb::handle metric) {
    nb::object best = self.attr("_best_metric");
    // The first metric is taken whatever its value. Later ones lose only when strictly below the
    // best: after 0.70, a 0.69 is dropped, while another 0.70 replaces the record, so the later of
    // two equal steps wins.
    if (!best.is_none() && less(metric, best)) return nb::none();
    // Goes through the kivo_optimizer property, unlike the direct field reads elsewhere, so a
    // subclass that overrides the property is honoured here.
    nb::object architecture = self.attr("kivo_optimizer").attr("prepare_validation_model")();
    nb::object space = self.attr("_search_space");
    nb::object container = space.attr("get_latency_container")();
    nb::list copies;
    nb::object parameters = kivo::iterate(space.attr("architecture_parameters")());
    while (nb::object parameter = kivo::next_item(parameters))
        copies.append(parameter.attr("detach")().attr("to")("cpu", "copy"_a = true));
    // Set together, once everything was read: the best-data fields always describe one step.
    nb::setattr(self, "_best_architecture", architecture);
    nb::setattr(self, "_best_resolution", self.attr("_current_resolution"));
    nb::setattr(self, "_best_metric", metric);
    nb::setattr(self, "_best_latency_container", container);
    nb::setattr(self, "_best_architecture_parameters", copies);
    return nb::none();
}

// Puts the best step's architecture parameters and latency back and prepares its architecture. A
// search that ended before any report has nothing to put back and leaves everything as it is.
nb::object prepare_best_state(nb::handle self) {
    nb::object saved = self.attr("_best_architecture_parameters");
    nb::object container = self.attr("_best_latency_container");
    // Both fields are written by the same update, so either being None means that no step was
    // recorded.
    if (saved.is_none() || container.is_none()) return nb::none();
    nb::object space = self.attr("_search_space");
    // Autograd rejects in-place writes to leaf tensors that require gradients, so the copying runs
    // with gradients off.
    kivo::with_context(kivo::torch().attr("no_grad")(), [&] {
        nb::object parameters = kivo::iterate(space.attr("architecture_parameters")());
        nb::object values = kivo::iterate(saved);
        // Values are matched to parameters by position alone. This relies on
        // architecture_parameters yielding them in the same order as when they were saved; the
        // loop stops at the end of the shorter sequence.
        while (true) {
            nb::object parameter = kivo::next_item(parameters);
            if (!parameter.is_valid()) break;
            nb::object value = kivo::next_item(values);
            if (!value.is_valid()) break;
            // Writes into the existing tensor, so references held elsewhere, such as by an
            // optimizer, stay valid, and the CPU copy lands on the parameter's own device.
            parameter.attr("copy_")(value);
        }
        return 0;
    });
    space.attr("apply_latency_container")(container);
    // Has to follow the two restores, so that the model is prepared while the best step's
    // parameters and latency are in place.
    self.attr("kivo_optimizer").attr("prepare_validation_model")();
    return nb::none();
}

nb::object set_resolution_target_metric(nb::handle self, nb::handle metric) {
    if (!kivo::truthy(self.attr("_requires_target_metric")))
        kivo::raise(PyExc_RuntimeError,
                    "ResolutionSearcherWithFixedLatencyIterator.set_resolution_target_metric was executed before "
                    "calling__next__ method, or called twice in a row between two __next__ method calls");
    // Lowered before the metric is passed on, so a second report within the same step is refused.
    nb::setattr(self, "_requires_target_metric", nb::bool_(false));
    // The iterator gets the metric first; if it raises, the best-step record is not touched. A
    // metric that is not a new best is still passed on, as the iterator chooses its next
    // resolution from it.
    self.attr("_resolution_iterator").attr("set_resolution_target_metric")(metric);
    maybe_update_best_data(self, metric);
    return nb::none();
}

// A StopIteration from the caller's code inside a step must not end the caller's loop as if the
// search were over (without the best state): it becomes a RuntimeError caused by it.
template <typename Body>
auto no_stop_iteration(Body &&body) {
    try {
        return body();
    } catch (nb::python_error &e) {
        // Other Python errors pass through unchanged, with their own type and traceback.
        if (!e.matches(PyExc_StopIteration)) throw;
        nb::object error = checked(PyObject_CallOneArg(PyExc_RuntimeError,
                                                       nb::str("resolution search step raised StopIteration").ptr()));
        // PyException_SetCause steals a reference to the cause, and e still owns its own, hence
        // the extra reference taken here.
        PyException_SetCause(error.ptr(), Py_NewRef(e.value().ptr()));
        PyErr_SetObject(PyExc_RuntimeError, error.ptr());
        kivo::raise_current();
    }
}

// Order matters in this method. The reset comes before the iterator is asked, so it also runs on
// the call that ends the search, and the best parameters are written after it rather than before.
nb::object searcher_next(nb::handle self) {
    if (kivo::truthy(self.attr("_requires_target_metric")))
        kivo::raise(PyExc_RuntimeError,
                    "ResolutionSearcherWithFixedLatencyIterator.set_resolution_target_metric was not executed at the "
                    "end ofthe resolution search step");
    nb::setattr(self, "_requires_target_metric", nb::bool_(true));
    no_stop_iteration([&] { return self.attr("_kivo_optimizer").attr("reset_search_state")(); });
    // Left outside no_stop_iteration because the end of this iterator is the regular end of the
    // search, seen as an invalid object.
    nb::object resolution = kivo::next_item(self.attr("_resolution_iterator"));
    if (!resolution.is_valid()) {
        no_stop_iteration([&] { return prepare_best_state(self); });
        // Raised outside the wrapper as well; inside it, this signal would be turned into a
        // RuntimeError and the caller's loop would fail instead of finishing.
        kivo::raise_bare(PyExc_StopIteration);
    }
    return no_stop_iteration([&] {
        nb::object pixelplan = self.attr("_pixelplan_constructor")(resolution);
        // The returned pair is dropped; the call is made for the latency it leaves in the search
        // space. The strategy measured here is the same object that the caller receives.
        update_latency(self, pixelplan);
        // Set after the measurement succeeds, because the best-step update later records this
        // field as the resolution that the metric belongs to.
        nb::setattr(self, "_current_resolution", resolution);
        return nb::make_tuple(resolution, pixelplan);
    });
}

}  // namespace

NB_MODULE(lagpinhunt, m) {
    nb::handle typing = kivo::typing();
    m.attr("Number") = kivo::import_cached("numbers").attr("Number");
    for (const char *name : {"Callable", "List", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("torch") = kivo::torch();
    m.attr("DataLoader") = kivo::import_cached("torch.utils.data").attr("DataLoader");
    // The file-level variables are bare handles, so objects stored in them go through kivo::keep
    // first.
    PhipixelhuntIterator = kivo::keep(
        nb::borrow(kivo::import_cached("kivo.experimental.resolution_search.phipixelhunt").attr("PhipixelhuntIterator")));
    m.attr("PhipixelhuntIterator") = PhipixelhuntIterator;
    nb::handle pixelplan = kivo::import_cached("kivo.experimental.resolution_search.pixelplan");
    ConstantPixelplan = kivo::keep(nb::borrow(pixelplan.attr("ConstantPixelplan")));
    m.attr("ConstantPixelplan") = ConstantPixelplan;
    m.attr("Pixelplan") = pixelplan.attr("Pixelplan");
    nb::handle latency = kivo::import_cached("kivo.latency");
    m.attr("Arborlagbox") = latency.attr("Arborlagbox");
    initialize_latency = kivo::keep(nb::borrow(latency.attr("initialize_latency")));
    max_latency = kivo::keep(nb::borrow(latency.attr("max_latency")));
    min_latency = kivo::keep(nb::borrow(latency.attr("min_latency")));
    reset_latency = kivo::keep(nb::borrow(latency.attr("reset_latency")));
    m.attr("initialize_latency") = initialize_latency;
    m.attr("max_latency") = max_latency;
    m.attr("min_latency") = min_latency;
    m.attr("reset_latency") = reset_latency;
    m.attr("Arbornet") = kivo::import_cached("kivo.models.arbornet").attr("Arbornet");
    m.attr("KivoLagpinhuntOptimizer") = kivo::import_cached("kivo.optimize.search").attr("KivoLagpinhuntOptimizer");
    nb::handle feedtonet = kivo::import_cached("kivo.utils.feedtonet");
    m.attr("DataLoaderSampleToModelInputs") = feedtonet.attr("DataLoaderSampleToModelInputs");
    m.attr("default_sample_to_model_inputs") = feedtonet.attr("default_sample_to_model_inputs");

    // The constructor uses this stored function directly when given None, so replacing the module
    // attribute from Python later does not change the default.
    DefaultConstructor = kivo::keep(kivo::def(m, "_default_pixelplan_constructor", default_pixelplan_constructor,
                                       "(resolution: int) -> Pixelplan",
                                       "A ConstantPixelplan at `resolution` with the default resize function."));

    // The C++ functions call one another directly, not through self. Overriding _update_latency or
    // _maybe_update_best_data in a Python subclass therefore does not alter what __init__,
    // __next__ or set_resolution_target_metric do.
    kivo::PyClass(m, "ResolutionSearcherWithFixedLatencyIterator")
            .doc("Iterator to use during the search phase for optimal image resolution selection.\n\n"
                 "Every step yields (resolution, strategy): the optimizer's search state is fresh and the\n"
                 "search space's latency is measured on a batch of that resolution. Run the architecture\n"
                 "search on batches the strategy makes, evaluate on validation batches it makes, and report\n"
                 "the metric (larger is better) with `set_resolution_target_metric`. When the iteration\n"
                 "ends, the search space holds the best step's architecture parameters and latency, and the\n"
                 "optimizer has prepared its architecture as the forward model.\n\n"
                 "Typical use::\n\n"
                 "    searcher = ResolutionSearcherWithFixedLatencyIterator(optimizer, loader, \"mmac\", 128, 512)\n"
                 "    for resolution, pixelplan in searcher:\n"
                 "        search(optimizer, pixelplan(train_loader))\n"
                 "        searcher.set_resolution_target_metric(evaluate(pixelplan(validation_loader)))\n"
                 "    searcher.best_resolution, searcher.best_architecture")
            .method("__init__", searcher_init,
                    "(kivo_optimizer: KivoLagpinhuntOptimizer, dataloader: DataLoader, latency_type: str, "
                    "min_resolution: int, max_resolution: int, resolution_tolerance: int = 16, "
                    "pixelplan_constructor: Optional[Callable[[int], Pixelplan]] = None, "
                    "sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs, "
                    "**kwargs) -> None",
                    "Args:\n"
                    "    kivo_optimizer: the optimizer that searches architectures under its latency bound.\n"
                    "    dataloader: its first batch, resized, serves every latency measurement.\n"
                    "    latency_type: the latency type name, as registered with the latency calculators.\n"
                    "    min_resolution: smallest resolution to consider.\n"
                    "    max_resolution: largest resolution to consider.\n"
                    "    resolution_tolerance: how far, in pixels, the result may lie from the optimum.\n"
                    "    pixelplan_constructor: makes the strategy of a resolution; None gives a\n"
                    "        ConstantPixelplan.\n"
                    "    sample_to_model_inputs: turns one batch into (positional inputs, keyword inputs).\n"
                    "    kwargs: only `do_fix_resolution` (True): first lower the top of the range to about\n"
                    "        the largest resolution whose fastest architecture is under the bound.\n\n"
                    "Raises:\n"
                    "    TypeError: if `latency_type` is neither a str nor None.\n"
                    "    ValueError: for other keyword arguments, a bad range, or a loader without batches.")
            .method("_maybe_fix_resolution_range", fix_resolution_range,
                    "(min_resolution: int, max_resolution: int) -> Tuple[int, int]",
                    "The range with its top lowered to the largest resolution whose minimal latency is\n"
                    "under the bound (at least min_resolution + 1).")
            .method("__iter__", searcher_iter, "() -> 'ResolutionSearcherWithFixedLatencyIterator'")
            .typed_property("kivo_optimizer", get_kivo_optimizer, "() -> KivoLagpinhuntOptimizer",
                            "The fixed-latency search optimizer.")
            .typed_property("best_resolution", get_best_resolution, "() -> Optional[int]",
                            "Resolution of the best step; None while no metric was reported.")
            .typed_property("best_architecture", get_best_architecture, "() -> Optional[List[int]]",
                            "Architecture of the best step; None while no metric was reported.")
            .method("_update_latency", update_latency, "(pixelplan: Pixelplan) -> Tuple[float, float]",
                    "Measures the latency on the first batch the strategy makes; returns (minimal,\n"
                    "maximal) latency. A failed measurement leaves the latency as it was.\n\n"
                    "Raises:\n    ValueError: if the loader yields no batch.")
            .method("_update_latency_for_resolution", update_latency_for_resolution,
                    "(resolution: int) -> Tuple[float, float]", "The same for the strategy of a resolution.")
            .method("_maybe_update_best_data", maybe_update_best_data, "(metric: Number) -> None",
                    "Keeps the current step as the best unless its metric is below the best one.")
            .method("_prepare_best_state", prepare_best_state, "() -> None",
                    "Puts the best step's state back (nothing when no metric was reported).")
            .method("set_resolution_target_metric", set_resolution_target_metric, "(metric: Number) -> None",
                    "Reports the metric of the step last returned; exactly once after every step.")
            .method("__next__", searcher_next, "() -> Tuple[int, Pixelplan]",
                    "One step: (resolution, strategy), or the end of the search with the best state restored.")
            .finish();
}
