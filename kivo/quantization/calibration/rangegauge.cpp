// Calibration of the fake quantizers' thresholds: a context that switches every quantizer to
// calibration with fake quantization off and gives each its own two flags back, and the run that
// feeds data-loader batches through the model inside it.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

nb::handle this_module;  // tqdm is read from here at call time, so a caller may replace it
nb::handle Mockstep, iterate_by_submodules, CalibrationContext, no_grad, islice;

nb::object checked(PyObject *r) {
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

int compare(nb::handle a, long b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), nb::int_(b).ptr(), op);
    if (r < 0) kivo::raise_current();
    return r;
}

bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) kivo::raise_current();
    return r == 1;
}

// ---- the context

nb::object context_init(nb::handle self, nb::handle quantized_model) {
    nb::list layers = kivo::as_list(
        iterate_by_submodules("root_module"_a = quantized_model, "submodule_class"_a = Mockstep));
    nb::setattr(self, "_quantized_model", quantized_model);
    nb::setattr(self, "_fq_layers", layers);
    nb::setattr(self, "_prev_calibration", nb::list());
    nb::setattr(self, "_prev_quantization", nb::list());
    return nb::none();
}

// The record lists live in the instance dict, where a caller can reach them: read them as lists.
nb::object record_list(nb::handle self, const char *name) {
    nb::object value = self.attr(name);
    if (!PyList_Check(value.ptr()))
        kivo::raise(PyExc_TypeError, "calibration_context.%s must be a list, not %.200s", name, Py_TYPE(value.ptr())->tp_name);
    return value;
}

// The last `n` items of `records` (all of them when it holds fewer): the record of the latest entry.
nb::list take_tail(nb::handle records, Py_ssize_t n) {
    Py_ssize_t size = PyList_GET_SIZE(records.ptr());
    return nb::steal<nb::list>(checked(PyList_GetSlice(records.ptr(), size > n ? size - n : 0, size)).release());
}

void drop_tail(nb::handle records, Py_ssize_t n) {
    Py_ssize_t size = PyList_GET_SIZE(records.ptr());
    if (PyList_SetSlice(records.ptr(), size > n ? size - n : 0, size, nullptr)) kivo::raise_current();
}

// Writes each recorded pair back on its quantizer, position by position up to the shortest list.
// Every quantizer is tried; the first error is raised after the walk.
void write_back(nb::handle layers, nb::handle calibration, nb::handle quantization) {
    Py_ssize_t n = std::min({kivo::length(layers), kivo::length(calibration), kivo::length(quantization)});
    std::unique_ptr<nb::python_error> first;
    for (Py_ssize_t i = 0; i < n; ++i) {
        try {
            nb::object quantizer = kivo::seq_item(layers, i);
            nb::setattr(quantizer, "calibration_enabled", kivo::seq_item(calibration, i));
            nb::setattr(quantizer, "quantization_enabled", kivo::seq_item(quantization, i));
        } catch (nb::python_error &e) {
            if (!first) first = std::make_unique<nb::python_error>(std::move(e));
        }
    }
    if (first) throw nb::python_error(std::move(*first));
}

// One record per entry, appended at the entry and taken off at its own exit, so a second entry
// (a decorated function called again, nested blocks) gives back what was set before it.
nb::object context_enter(nb::handle self) {
    nb::list layers = kivo::as_list(self.attr("_fq_layers"));
    nb::object calibration = record_list(self, "_prev_calibration");
    nb::object quantization = record_list(self, "_prev_quantization");
    Py_ssize_t n = PyList_GET_SIZE(layers.ptr());
    nb::list cal_record, quant_record;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object quantizer = kivo::seq_item(layers, i);
        cal_record.append(quantizer.attr("calibration_enabled"));
        quant_record.append(quantizer.attr("quantization_enabled"));
    }
    Py_ssize_t cal_size = PyList_GET_SIZE(calibration.ptr()), quant_size = PyList_GET_SIZE(quantization.ptr());
    if (PyList_SetSlice(calibration.ptr(), cal_size, cal_size, cal_record.ptr()) ||
        PyList_SetSlice(quantization.ptr(), quant_size, quant_size, quant_record.ptr()))
        kivo::raise_current();
    // `with` runs no exit for an entry that fails: undo the switches and the record here.
    kivo::ScopeGuard undo([&] {
        drop_tail(calibration, n);
        drop_tail(quantization, n);
        write_back(layers, cal_record, quant_record);
    });
    nb::object model = self.attr("_quantized_model");
    model.attr("enable_quantization_mode")(false);
    // Calibration is refused for a quantizer that still fake-quantizes, hence this order.
    model.attr("enable_calibration_mode")(true);
    undo.dismiss();
    return nb::borrow(self);
}

nb::object context_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    nb::list layers = kivo::as_list(self.attr("_fq_layers"));
    nb::object calibration = record_list(self, "_prev_calibration");
    nb::object quantization = record_list(self, "_prev_quantization");
    Py_ssize_t n = PyList_GET_SIZE(layers.ptr());
    nb::list cal_record = take_tail(calibration, n), quant_record = take_tail(quantization, n);
    drop_tail(calibration, n);
    drop_tail(quantization, n);
    // Written on the quantizers directly: no mode check runs, so any recorded pair comes back.
    write_back(layers, cal_record, quant_record);
    return nb::none();
}

// ---- the run

void run_pass(nb::handle model, nb::handle dataloader, nb::handle remaining, nb::handle steps_in_epoch,
              nb::handle sample_to_model_inputs, bool show) {
    nb::object source = nb::borrow(dataloader);
    if (less(remaining, steps_in_epoch)) source = islice(dataloader, remaining);  // the last, shorter pass
    nb::object total = kivo::builtins().attr("min")(remaining, steps_in_epoch);
    nb::object bar = nb::getattr(this_module, "tqdm")(source, "total"_a = total, "disable"_a = nb::bool_(!show));
    nb::object it = kivo::iterate(bar);
    for (nb::object sample = kivo::next_item(it); sample.is_valid(); sample = kivo::next_item(it)) {
        nb::object model_args, model_kwargs;
        kivo::unpack_pair(sample_to_model_inputs(sample), model_args, model_kwargs);
        kivo::call_unpacked(model, model_args, model_kwargs);
    }
}

nb::object calibrate_quantized_model(nb::handle quantized_model, nb::handle dataloader, nb::handle n_steps,
                                     nb::handle epochs, nb::handle sample_to_model_inputs, nb::handle verbose) {
    nb::object steps_in_epoch = nb::int_(kivo::length(dataloader));
    bool empty = compare(steps_in_epoch, 0, Py_EQ);
    nb::object remaining = n_steps.is_none() ? checked(PyNumber_Multiply(steps_in_epoch.ptr(), epochs.ptr()))
                                             : nb::borrow(n_steps);
    // No pass of an empty loader would lower the step count: the loop would never end.
    if (empty && compare(remaining, 0, Py_GT))
        kivo::raise(PyExc_ValueError, "Cannot calibrate for %S steps on a data loader of length 0", remaining.ptr());
    bool lines = compare(verbose, 2, Py_GE);
    if (lines) {
        nb::object str_epochs;
        if (n_steps.is_none())
            str_epochs = nb::str(epochs);
        else if (empty)  // no step runs (refused above otherwise): zero passes, not a division by zero
            str_epochs = nb::str("0.000");
        else
            str_epochs = kivo::builtins().attr("format")(
                checked(PyNumber_TrueDivide(remaining.ptr(), steps_in_epoch.ptr())), ".3f");
        kivo::builtins().attr("print")(
            nb::str("Calibrating quantization thresholds for {} epochs ({} steps).").format(str_epochs, remaining));
    }
    bool show = !compare(verbose, 0, Py_EQ);
    kivo::with_context(no_grad(), [&] {
        return kivo::with_context(CalibrationContext(quantized_model), [&] {
            while (compare(remaining, 0, Py_GT)) {
                run_pass(quantized_model, dataloader, remaining, steps_in_epoch, sample_to_model_inputs, show);
                remaining = checked(PyNumber_Subtract(remaining.ptr(), steps_in_epoch.ptr()));
            }
            return nb::none();
        });
    });
    if (lines) kivo::builtins().attr("print")("Calibration finished.");
    return nb::none();
}

}  // namespace

NB_MODULE(rangegauge, m) {
    this_module = m;
    m.doc() = "Calibration of the fake quantizers' thresholds from data.";
    m.attr("torch") = kivo::torch();
    kivo::import_cached("torch.utils.data");
    no_grad = kivo::keep(kivo::torch().attr("no_grad"));
    islice = kivo::keep(kivo::import_cached("itertools").attr("islice"));
    m.attr("tqdm") = nb::module_::import_("tqdm.auto").attr("tqdm");
    Mockstep = kivo::keep(nb::module_::import_("kivo.quantization.qnn.mockstep").attr("Mockstep"));
    iterate_by_submodules = kivo::keep(nb::module_::import_("kivo.utils.common").attr("iterate_by_submodules"));
    nb::module_ feedtonet = nb::module_::import_("kivo.utils.feedtonet");
    for (const char *name : {"DataLoaderSampleToModelInputs", "default_sample_to_model_inputs"})
        m.attr(name) = feedtonet.attr(name);

    CalibrationContext =
        kivo::PyClass(m, "calibration_context", {kivo::import_cached("contextlib").attr("ContextDecorator")})
            .doc("Puts every fake quantizer of a model into calibration mode with fake quantization off for the\n"
                 "time of a block or of each call of a decorated function, and gives every quantizer its two\n"
                 "flags back afterwards.\n\n"
                 "The quantizers are those below `quantized_model` when the context is built. Each entry\n"
                 "records their flags and each exit writes back the record of its own entry, so flags set\n"
                 "between two calls of a decorated function are kept. An entry whose mode switch fails\n"
                 "gives the flags back before the error propagates.")
            .method("__init__", context_init, "(quantized_model: Any) -> None")
            .method("__enter__", context_enter, "() -> 'calibration_context'")
            .method("__exit__", context_exit, "(exc_type, exc_value, exc_tb) -> None")
            .finish()
            .release();

    kivo::def(m, "calibrate_quantized_model", calibrate_quantized_model,
              "(quantized_model: Any, dataloader: torch.utils.data.DataLoader, n_steps: Optional[int] = None, "
              "epochs: int = 1, sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs, "
              "verbose: int = 0) -> None",
              "Calibrate the thresholds of the model's fake quantizers on batches of `dataloader`, without\n"
              "gradients, inside `calibration_context`; every quantizer has its own flags again afterwards.\n\n"
              "Args:\n"
              "    quantized_model: the fake-quantized model. Prepare it for inference first (call `eval`\n"
              "        when it holds dropout layers: the run does not switch the mode).\n"
              "    dataloader: validation-like data, without augmentation but with the inference\n"
              "        preprocessing.\n"
              "    n_steps: total number of calibration steps (batches); None means every batch of the\n"
              "        loader for `epochs` passes.\n"
              "    epochs: number of passes; not used when `n_steps` is given.\n"
              "    sample_to_model_inputs: turns a loader sample into the model's (args, kwargs).\n"
              "    verbose: 0 gives no output, 1 a progress bar, 2 also the start and end lines.\n\n"
              "Raises ValueError when a positive step count meets a data loader of length 0.");
    kivo::set_all(m, {"calibration_context", "calibrate_quantized_model"});
}
