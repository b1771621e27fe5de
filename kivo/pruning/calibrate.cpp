// The calibration loop: runs a model forward and backward over a data loader inside the pruning
// calibrator, so the gate gradients add up to the channel importance of the whole run.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

namespace {

// Calibration first settles how many batches to run, then keeps one calibrator context open while
// run_pass goes over the loader as often as needed, and finally returns the record the calibrator
// holds. run_pass limits the last pass and drives the progress bar; run_step does the forward and
// backward work for one batch. Counts stay Python objects throughout, so arithmetic and
// comparisons follow Python's rules and their errors are passed on. The module initializer has to
// fill the handles before any of this can run.
nb::handle this_module;  // tqdm is read from here at call time, so a caller may replace it
nb::handle Calibrator, islice, logger;

// For calls that return a new reference: ownership is taken over, and null rethrows the pending
// Python error.
nb::object checked(PyObject *r) {
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

bool positive(nb::handle value) {
    // The comparison has three outcomes, and -1 means it raised; treating that as true or false
    // would leave a Python error pending.
    int r = PyObject_RichCompareBool(value.ptr(), nb::int_(0).ptr(), Py_GT);
    if (r < 0) kivo::raise_current();
    return r == 1;
}

bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) kivo::raise_current();
    return r == 1;
}

void run_step(nb::handle model, nb::handle sample, nb::handle loss_function, nb::handle sample_to_n_samples,
              nb::handle sample_to_model_inputs) {
    nb::object model_args, model_kwargs;
    // The converter must give a pair, positional arguments and keyword arguments, which are then
    // spread over the model call.
    kivo::unpack_pair(sample_to_model_inputs(sample), model_args, model_kwargs);
    nb::object model_output = kivo::call_unpacked(model, model_args, model_kwargs);
    // The loss function gets the whole sample, not just the targets, and picks out what it needs.
    nb::object loss = loss_function(model_output, sample);
    // Scaled by the batch size, so importance sums over instances rather than over batches.
    nb::object n_samples = sample_to_n_samples(sample);
    // A mean loss of 0.5 over 8 instances becomes 4.0, and over a last batch of 3 it becomes 1.5,
    // so a small batch does not count as much as a full one. The result is assigned back because
    // an in-place operation may return a different object.
    loss = checked(PyNumber_InPlaceMultiply(loss.ptr(), n_samples.ptr()));
    loss.attr("backward")();
}

void run_pass(nb::handle model, nb::handle dataloader, nb::handle remaining, nb::handle steps_in_epoch,
              nb::handle loss_function, nb::handle sample_to_n_samples, nb::handle sample_to_model_inputs,
              bool show) {
    nb::object source = nb::borrow(dataloader);
    // Without the cut a final pass would run the whole loader: with 5 steps left and 10 batches,
    // islice stops after 5.
    if (less(remaining, steps_in_epoch)) source = islice(dataloader, remaining);  // the last, shorter pass
    // Passed to the bar explicitly, since an islice object has no length to read.
    nb::object total = kivo::builtins().attr("min")(remaining, steps_in_epoch);
    nb::object bar = nb::getattr(this_module, "tqdm")(source, "total"_a = total, "disable"_a = nb::bool_(!show),
                                                     "desc"_a = "calibration", "unit"_a = "batch");
    // Closes the bar if a step throws. On the normal path the guard is dismissed first, so the bar
    // is closed once and an error from closing is raised as usual instead of from a destructor.
    kivo::ScopeGuard close([&] { bar.attr("close")(); });
    // Iterates over the bar, not the source, so that progress advances with each batch.
    nb::object it = kivo::iterate(bar);
    for (nb::object sample = kivo::next_item(it); sample.is_valid(); sample = kivo::next_item(it))
        run_step(model, sample, loss_function, sample_to_n_samples, sample_to_model_inputs);
    close.dismiss();
    bar.attr("close")();
}

nb::object calibrate_model_for_pruning(nb::handle model, nb::handle dataloader, nb::handle loss_function,
                                       nb::handle n_steps, nb::handle epochs, nb::handle sample_to_n_samples,
                                       nb::handle sample_to_model_inputs, nb::handle show_tqdm, nb::handle entry_point,
                                       nb::handle max_prunable_labels) {
    kivo::check_str_or_none(entry_point, "entry_point");
    // The loader must have a length, since both the step count and the split into passes depend on
    // it.
    nb::object steps_in_epoch = nb::int_(kivo::length(dataloader));
    // A run without steps builds no pruning information, and a caller must not mistake it for one.
    if (!positive(steps_in_epoch))
        kivo::raise(PyExc_ValueError, "Calibration for pruning needs a non-empty dataloader");
    nb::object remaining, str_epochs;
    // A given n_steps takes precedence and epochs is then not used for the count. With 10 batches,
    // 3 epochs give 30 steps.
    if (n_steps.is_none()) {
        remaining = checked(PyNumber_Multiply(steps_in_epoch.ptr(), epochs.ptr()));
        str_epochs = nb::str(epochs);
    } else {
        remaining = nb::borrow(n_steps);
        // Used for the log message alone: 25 steps over 10 batches are reported as 2.500 epochs.
        nb::object ratio = checked(PyNumber_TrueDivide(remaining.ptr(), steps_in_epoch.ptr()));
        str_epochs = kivo::builtins().attr("format")(ratio, ".3f");
    }
    // Catches zero and negative counts from either source before the calibrator is created, so a
    // rejected run does not touch the model.
    if (!positive(remaining))
        kivo::raise(PyExc_ValueError, "Calibration for pruning needs at least one step, got %S steps (n_steps=%R, epochs=%R)",
                    remaining.ptr(), n_steps.ptr(), epochs.ptr());
    logger.attr("info")(nb::str("Calibrating channels for pruning for {} epochs ({} steps).").format(str_epochs, nb::str(remaining)));

    nb::object calibrator = Calibrator("model"_a = model, "entry_point"_a = entry_point,
                                       "max_prunable_labels"_a = max_prunable_labels);
    bool show = kivo::truthy(show_tqdm);
    // One context spans all the passes, so they contribute to the same calibration, and it is also
    // left when a step throws.
    kivo::with_context(calibrator, [&] {
        while (positive(remaining)) {
            run_pass(model, dataloader, remaining, steps_in_epoch, loss_function, sample_to_n_samples,
                     sample_to_model_inputs, show);
            // Subtracts a full pass even after a shortened one: 25 steps over 10 batches go 25,
            // 15, 5, -5, and the negative value ends the loop.
            remaining = checked(PyNumber_Subtract(remaining.ptr(), steps_in_epoch.ptr()));
        }
        return nb::none();
    });
    // Read after the context has been left. Steps may have run without reaching the chosen entry
    // point, in which case there is no record and an error is raised instead of returning None.
    nb::object record = calibrator.attr("trimledger");
    if (record.is_none())
        kivo::raise(PyExc_ValueError,
                    "Calibration for pruning ran no call of the entry point %R, so no pruning information was built",
                    entry_point.ptr());
    logger.attr("info")("Calibration finished.");
    return record;
}

}  // namespace

NB_MODULE(calibrate, m) {
    this_module = m;
    m.attr("torch") = kivo::torch();
    // Imported for its effect: it makes torch.utils.data, which the signature below names,
    // available as an attribute of torch.
    kivo::import_cached("torch.utils.data");
    islice = kivo::keep(kivo::import_cached("itertools").attr("islice"));
    // run_pass looks this attribute up on every pass, so replacing it takes effect; the calibrator
    // class below is used through its handle, so replacing that attribute does not.
    m.attr("tqdm") = nb::module_::import_("tqdm.auto").attr("tqdm");
    Calibrator = kivo::keep(nb::module_::import_("kivo.pruning.trimgauge").attr("KivoPruningCalibrator"));
    m.attr("KivoPruningCalibrator") = Calibrator;
    m.attr("ModelTrimledger") = nb::module_::import_("kivo.pruning.trimledger").attr("ModelTrimledger");
    nb::module_ feedtonet = nb::module_::import_("kivo.utils.feedtonet");
    for (const char *name : {"DataLoaderSampleToModelInputs", "DataLoaderSampleToNSamples",
                             "default_sample_to_model_inputs", "default_sample_to_n_samples"})
        m.attr(name) = feedtonet.attr(name);
    logger = kivo::keep(kivo::import_cached("logging").attr("getLogger")(m.attr("__name__")));
    m.attr("_LOGGER") = logger;

    kivo::def(m, "calibrate_model_for_pruning", calibrate_model_for_pruning,
              "(model: torch.nn.Module, dataloader: torch.utils.data.DataLoader, "
              "loss_function: Callable[[Any, Any], torch.Tensor], n_steps: Optional[int] = None, epochs: int = 1, "
              "sample_to_n_samples: DataLoaderSampleToNSamples = default_sample_to_n_samples, "
              "sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs, "
              "show_tqdm: bool = False, entry_point: str = 'forward', max_prunable_labels: int = 4096) -> ModelTrimledger",
              "Estimate the importance of the model's channels for pruning: run one forward and one backward\n"
              "pass per step inside KivoPruningCalibrator, over `n_steps` steps in total, or `epochs` full\n"
              "passes over `dataloader` when `n_steps` is None, and return the pruning-info record.\n\n"
              "Each step's loss is multiplied in place by the sample's instance count before `backward`;\n"
              "gradients are never zeroed, so the gate gradients add up over the whole run. The model is\n"
              "used in the mode it is in (put it in eval mode when it has dropout), in place, and its entry\n"
              "point and gradient flags are restored on the way out.\n\n"
              "Raises ValueError when the run would have no step (an empty dataloader, `n_steps` not above\n"
              "0, `epochs` 0) or when no call reached the entry point.");
}
