// One-call channel pruning: calibrate channel importance, select labels, build the pruned copy.
#include "kivo/class_builder.hpp"

namespace {

// The functions read the names they imported from the module at call time, as a Python module's
// functions read their globals, so a script or a test can replace one.
nb::handle module_ref;

// Prunes a model in one call: calibration produces a ledger, a selector picks labels from it, a
// pruned copy is built, and batch-norm statistics are re-estimated on request.
// `gaugeandtrim_model` holds that sequence for a given selector, while the equal and optimal
// variants build a selector from their own parameters and reach it through `run`. The helpers they
// need are attributes of the module, fetched by name through `imported`, so module initialisation
// has to store each of them before a call can succeed.
nb::object imported(const char *name) { return module_ref.attr(name); }

// -1.0 is both a valid result and the error signal of `PyFloat_AsDouble`, so only a pending
// exception tells them apart. Integers and objects with `__float__` are accepted; a string raises
// `TypeError`, as it is not parsed.
double as_real(nb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) kivo::raise_current();
    return v;
}

// Normalises a number to an exact Python float, so an integer 1 reaches the selector as 1.0.
nb::object py_float(nb::handle value) {
    PyObject *r = PyFloat_FromDouble(as_real(value));
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// Distinct labels in ascending order, whatever order and repetitions the selector returned.
nb::object distinct_sorted(nb::handle labels) {
    // Accepts an iterable of hashable labels; an unhashable one makes `PySet_New` fail, and that
    // error is raised. Labels [7, 3, 7] come out as [3, 7].
    nb::object unique = nb::steal(PySet_New(kivo::iterate(labels).ptr()));
    if (!unique.is_valid()) kivo::raise_current();
    nb::list out = kivo::as_list(unique);
    // A set has no dependable order, so sorting gives the pruning step the same list for the same
    // labels. The labels must be comparable with each other.
    out.sort();
    return out;
}

// The steps depend on each other in this order: selection reads the calibration result, pruning
// needs both the ledger and the labels, and the statistics belong to the finished copy. The
// helpers are called with keywords, so a replacement must accept the same parameter names.
nb::object gaugeandtrim_model(nb::handle tagpicker, nb::handle model, nb::handle dataloader, nb::handle loss_function,
                              nb::handle finetune_bn, nb::handle calibration_steps, nb::handle calibration_epochs,
                              nb::handle sample_to_n_samples, nb::handle sample_to_model_inputs, nb::handle show_tqdm,
                              nb::handle entry_point) {
    // Checked before calibration, so that a wrong type fails at once and not after the passes over
    // the data.
    kivo::check_str_or_none(entry_point, "entry_point");
    nb::object trimledger = imported("calibrate_model_for_pruning")(
        "model"_a = model, "dataloader"_a = dataloader, "loss_function"_a = loss_function,
        "n_steps"_a = calibration_steps, "epochs"_a = calibration_epochs, "sample_to_n_samples"_a = sample_to_n_samples,
        "sample_to_model_inputs"_a = sample_to_model_inputs, "show_tqdm"_a = show_tqdm, "entry_point"_a = entry_point);
    // The selector is used through `select` alone; no check is made that it derives from
    // `PruningTagpicker`.
    nb::object labels = tagpicker.attr("select")(trimledger);
    nb::object pruned = imported("prune_model")("model"_a = model, "trimledger"_a = trimledger,
                                    "prune_labels"_a = distinct_sorted(labels), "inplace"_a = false);
    // Runs after pruning because removing channels changes what the remaining layers receive, so
    // the old running statistics no longer fit. The step and epoch limits are those of
    // calibration, and the return value is ignored: `pruned` itself is updated.
    if (kivo::truthy(finetune_bn))
        imported("tune_bn_stats")("model"_a = pruned, "dataloader"_a = dataloader, "reset_bns"_a = true,
                      "set_momentums_none"_a = true, "n_steps"_a = calibration_steps, "epochs"_a = calibration_epochs,
                      "sample_to_model_inputs"_a = sample_to_model_inputs);
    return pruned;
}

// Calls `gaugeandtrim_model` through the module attribute and not as a C++ function, so replacing
// that attribute also affects the equal and optimal variants. The parameters here all share one
// C++ type, so two swapped arguments in a caller would still compile; keep the order in step.
nb::object run(nb::handle tagpicker, nb::handle model, nb::handle dataloader, nb::handle loss_function,
               nb::handle finetune_bn, nb::handle calibration_steps, nb::handle calibration_epochs,
               nb::handle sample_to_n_samples, nb::handle sample_to_model_inputs, nb::handle show_tqdm,
               nb::handle entry_point) {
    return module_ref.attr("gaugeandtrim_model")(
        "tagpicker"_a = tagpicker, "model"_a = model, "dataloader"_a = dataloader, "loss_function"_a = loss_function,
        "finetune_bn"_a = finetune_bn, "calibration_steps"_a = calibration_steps,
        "calibration_epochs"_a = calibration_epochs, "sample_to_n_samples"_a = sample_to_n_samples,
        "sample_to_model_inputs"_a = sample_to_model_inputs, "show_tqdm"_a = show_tqdm, "entry_point"_a = entry_point);
}

nb::object gaugeandtrim_model_equal(nb::handle model, nb::handle dataloader, nb::handle loss_function,
                                    nb::handle pruning_ratio, nb::handle finetune_bn, nb::handle calibration_steps,
                                    nb::handle calibration_epochs, nb::handle sample_to_n_samples,
                                    nb::handle sample_to_model_inputs, nb::handle show_tqdm, nb::handle entry_point) {
    // The ratio and the entry point are checked before a selector exists, so bad values fail
    // early. The entry point is checked again in `gaugeandtrim_model`, which can also be called
    // directly.
    nb::object ratio = py_float(pruning_ratio);
    kivo::check_str_or_none(entry_point, "entry_point");
    nb::object tagpicker = imported("UniformPruningTagpicker")(ratio);
    return run(tagpicker, model, dataloader, loss_function, finetune_bn, calibration_steps, calibration_epochs,
               sample_to_n_samples, sample_to_model_inputs, show_tqdm, entry_point);
}

// Builds a selector that searches for a latency target, then follows the same path as the equal
// variant. The model goes to the selector as well as to `run`, and the parameters about the data
// and the loss go only to `run`.
nb::object gaugeandtrim_model_optimal(nb::handle model, nb::handle dataloader, nb::handle loss_function,
                                      nb::handle latency_calculation_function, nb::handle target_latency,
                                      nb::handle finetune_bn, nb::handle calibration_steps,
                                      nb::handle calibration_epochs, nb::handle sample_to_n_samples,
                                      nb::handle sample_to_model_inputs, nb::handle show_tqdm,
                                      nb::handle min_channels_to_leave_fn, nb::handle channel_search_step_fn,
                                      nb::handle n_search_steps, nb::handle entry_point, nb::handle kwargs) {
    nb::object target = py_float(target_latency);
    kivo::check_str_or_none(entry_point, "entry_point");
    // Collects the selector's named arguments in one dict so that the caller's further keywords
    // can be merged in and all are passed as keywords.
    nb::dict options;
    options["model"] = model;
    options["latency_calculation_function"] = latency_calculation_function;
    options["target_latency"] = target;
    options["min_channels_to_leave_fn"] = min_channels_to_leave_fn;
    options["channel_search_step_fn"] = channel_search_step_fn;
    options["n_search_steps"] = n_search_steps;
    // The further keywords cannot repeat the six: those are parameters of this function.
    if (PyDict_Update(options.ptr(), kwargs.ptr())) kivo::raise_current();
    // The selector is constructed before calibration starts, so an argument its constructor
    // rejects costs no pass over the data. The positional tuple is empty because everything is in
    // `options`.
    nb::object tagpicker = kivo::call_unpacked(imported("OptimalPruningTagpicker"), nb::tuple(), options);
    return run(tagpicker, model, dataloader, loss_function, finetune_bn, calibration_steps, calibration_epochs,
               sample_to_n_samples, sample_to_model_inputs, show_tqdm, entry_point);
}

// Middle part shared by the three docstrings. It ends without a line break, so text added after it
// must bring its own.
const char *const kPreparation =
    "Prepare the model as close to its inference use as possible before the call: calibration runs it\n"
    "forward and backward in whatever mode it is in, so put it into evaluation mode when inference needs\n"
    "that (for example when it holds dropout layers). Calibration works best on validation-like data\n"
    "without augmentation but with the inference preprocessing.\n\n"
    "`entry_point` names the method that is traced and calibrated: \"forward\" by default, or another\n"
    "method such as \"execute_model\" or \"forward_train\"; a method of a submodule is its dotted path,\n"
    "such as \"submodule.forward\", \"head.predict_features\" or \"submodule1.submodule2.forward\".\n\n"
    "The caller's model is calibrated, not pruned: the pruned model is a new object. With\n"
    "`finetune_bn` the running statistics of its batch norms are re-estimated on `dataloader`.";

// Joins the head, a blank line, the shared part and the tail. Nothing is put between the last two,
// which is why a tail starts with two line breaks.
std::string doc(const char *head, const char *tail = "") { return std::string(head) + "\n\n" + kPreparation + tail; }

// The sample selector drops the lowest criteria and rounds the count down: with 10 channels and a
// ratio of 0.25, int(2.5) selects the 2 lowest.
const char *const kCustomSelector =
    "\n\nA selector of your own subclasses `PruningTagpicker`::\n\n"
    "    from kivo.pruning import ModelTrimledger, PruningTagpicker, iterate_over_gate_criteria\n\n"
    "    class RatioTagpicker(PruningTagpicker):\n"
    "        def __init__(self, pruning_ratio):\n"
    "            super().__init__()\n"
    "            self.pruning_ratio = pruning_ratio\n\n"
    "        def select(self, trimledger: ModelTrimledger):\n"
    "            labels = []\n"
    "            for _, group_labels, criteria in iterate_over_gate_criteria(trimledger):\n"
    "                order = sorted(range(len(criteria)), key=criteria.__getitem__)\n"
    "                labels += [group_labels[i] for i in order[: int(len(criteria) * self.pruning_ratio)]]\n"
    "            self._labels = labels\n"
    "            return labels";

}  // namespace

NB_MODULE(gaugeandtrim, m) {
    // `imported` and `run` read their names through this handle, so it must be set before a bound
    // function is called.
    module_ref = m;
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("typing") = nb::module_::import_("typing");
    m.attr("torch") = kivo::torch();
    m.attr("DataLoader") = nb::module_::import_("torch.utils.data").attr("DataLoader");
    // This attribute, `prune_model`, `tune_bn_stats` and the two concrete selectors are looked up
    // by string at call time. Renaming one here without changing the lookup shows only when a call
    // fails.
    m.attr("calibrate_model_for_pruning") =
        nb::module_::import_("kivo.pruning.calibrate").attr("calibrate_model_for_pruning");
    nb::module_ tagpicker = nb::module_::import_("kivo.pruning.tagpicker");
    // `UniformPruningTagpicker` and `OptimalPruningTagpicker` are needed by the variants at call
    // time; the two `default_` functions are the defaults named in the signature of
    // `gaugeandtrim_model_optimal`.
    for (const char *name : {"OptimalPruningTagpicker", "PruningTagpicker", "UniformPruningTagpicker",
                             "default_channel_search_step", "default_min_channels_to_leave"})
        m.attr(name) = tagpicker.attr(name);
    m.attr("prune_model") = nb::module_::import_("kivo.pruning.prune").attr("prune_model");
    m.attr("tune_bn_stats") = nb::module_::import_("kivo.utils.batch_norm").attr("tune_bn_stats");
    nb::module_ feedtonet = nb::module_::import_("kivo.utils.feedtonet");
    // The signatures below refer to these four names, as annotations and as default values.
    for (const char *name : {"DataLoaderSampleToModelInputs", "DataLoaderSampleToNSamples",
                             "default_sample_to_model_inputs", "default_sample_to_n_samples"})
        m.attr(name) = feedtonet.attr(name);
    m.attr("_LOGGER") = nb::module_::import_("logging").attr("getLogger")(m.attr("__name__"));

    // Static, so the text behind `c_str()` stays valid after initialisation returns; a temporary
    // string would leave a dangling pointer if the pointer were kept.
    static const std::string model_doc =
        doc("Calibrates `model`, selects the labels to prune with `tagpicker` and returns a pruned copy.",
            kCustomSelector);
    // The signature lists the parameters in the order of the C++ function, and the defaults exist
    // only in this text. A new parameter has to be added in both places, and in `run` if the
    // variants should pass it on.
    kivo::def(m, "gaugeandtrim_model", gaugeandtrim_model,
              "(tagpicker: PruningTagpicker, model: torch.nn.Module, dataloader: DataLoader, "
              "loss_function: Callable[[Any, Any], torch.Tensor], finetune_bn: bool = False, "
              "calibration_steps: Optional[int] = None, calibration_epochs: int = 1, "
              "sample_to_n_samples: DataLoaderSampleToNSamples = default_sample_to_n_samples, "
              "sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs, "
              "show_tqdm: bool = False, entry_point: str = 'forward') -> torch.nn.Module",
              model_doc.c_str());
    // The factor of 4 comes from halving both sides of a layer: a convolution from 64 to 128
    // channels has 8192 kernels, and one from 32 to 64 has 2048.
    static const std::string equal_doc =
        doc("Prunes the same share `pruning_ratio` of channels from every prunable group.\n\n"
            "A ratio of 0.5 typically reduces the floating-point operations and parameters by a factor of 4.");
    kivo::def(m, "gaugeandtrim_model_equal", gaugeandtrim_model_equal,
              "(model: torch.nn.Module, dataloader: DataLoader, loss_function: Callable[[Any, Any], torch.Tensor], "
              "pruning_ratio: float = 0.5, finetune_bn: bool = False, calibration_steps: Optional[int] = None, "
              "calibration_epochs: int = 1, "
              "sample_to_n_samples: DataLoaderSampleToNSamples = default_sample_to_n_samples, "
              "sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs, "
              "show_tqdm: bool = False, entry_point: str = 'forward') -> torch.nn.Module",
              equal_doc.c_str());
    static const std::string optimal_doc =
        doc("Prunes each group by the share a search finds for `target_latency`.\n\n"
            "`latency_calculation_function` measures a candidate pruned model (a count of operations, a\n"
            "measured time, ...; smaller is faster), in the unit of `target_latency`. `min_channels_to_leave_fn`\n"
            "and `channel_search_step_fn` bound each group's search; `n_search_steps` is the number of\n"
            "candidates measured. Further keywords go to `OptimalPruningTagpicker` (`show_progress_bar`,\n"
            "`latency_penalty`, `seed`). A search whose best candidate stays more than 5% of the unpruned\n"
            "latency from the target warns, naming the target, the latency reached and what to change.");
    // `**kwargs` fills the last C++ parameter, which is merged into the selector's options.
    // Keywords named in this signature never land there, and that keeps the merge free of clashes.
    kivo::def(m, "gaugeandtrim_model_optimal", gaugeandtrim_model_optimal,
              "(model: torch.nn.Module, dataloader: DataLoader, loss_function: Callable[[Any, Any], torch.Tensor], "
              "latency_calculation_function: Callable[[torch.nn.Module], float], target_latency: float, "
              "finetune_bn: bool = False, calibration_steps: Optional[int] = None, calibration_epochs: int = 1, "
              "sample_to_n_samples: DataLoaderSampleToNSamples = default_sample_to_n_samples, "
              "sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs, "
              "show_tqdm: bool = False, "
              "min_channels_to_leave_fn: Callable[[int], int] = default_min_channels_to_leave, "
              "channel_search_step_fn: Callable[[int], int] = default_channel_search_step, "
              "n_search_steps: int = 200, entry_point: str = 'forward', **kwargs) -> torch.nn.Module",
              optimal_doc.c_str());
}
