// Batch-norm utilities: finding, resetting, replacing and re-estimating batch norms, momentum
// control, and sharing the affine parameters of the last batch norms of alternative operations.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

#include <unordered_map>
#include "kivo/unpack.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// These globals are filled by the module init at the end and then read by the functions here. They
// are handles, not owning objects, so no reference is dropped during static destruction, when the
// interpreter may already be gone.
nb::handle this_module;  // tqdm is read from here at call time, so a caller may replace it
nb::handle BatchNorm, DefaultParameter, LOGGER;
nb::handle deepcopy, apply_sample_to_model, get_submodule_fn;
nb::handle reset_bn_fn, replace_batch_norms_fn;

// A journal of steps that undo many changes, run newest first. `run` tries every step and then
// raises the first failure; the destructor runs whatever is left while an exception passes, with
// failures reported as unraisable, since the error already on its way is the one the caller must see.
class Undo {
public:
    Undo() = default;
    // Copying is ruled out because two journals with the same steps would undo the same change
    // twice.
    Undo(const Undo &) = delete;
    Undo &operator=(const Undo &) = delete;
    ~Undo() {
        while (!steps_.empty()) kivo::run_unraisable(take(), "kivo.utils.batch_norm undoing changes");
    }
    void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    // Call this once the change has succeeded. It forgets the steps without running them and
    // releases the objects they hold, so the destructor finds nothing to do.
    void dismiss() { steps_.clear(); }
    void run() {
        std::exception_ptr first;
        while (!steps_.empty()) {
            // The step leaves the list before it runs, so a step that throws is not tried again
            // and the loop always comes to an end.
            std::function<void()> step = take();
            try {
                step();
            } catch (...) {
                // Only the first failure is kept, and the older steps still run. With steps A, B,
                // C added in that order and C and A failing, C, B and A all run and C's error is
                // raised.
                if (!first) first = std::current_exception();
            }
        }
        if (first) std::rethrow_exception(first);
    }

private:
    std::function<void()> take() {
        std::function<void()> step = std::move(steps_.back());
        steps_.pop_back();
        return step;
    }
    std::vector<std::function<void()>> steps_;
};

template <typename F>
nb::object with_no_grad(F &&body) {
    // The gradient mode is switched off only while `body` runs, and an exception passing through
    // leaves the context too. The body must return an object, so callers without a result return
    // None.
    return kivo::with_context(kivo::torch().attr("no_grad")(), [&]() -> nb::object { return body(); });
}

// Makes a new list from any iterable. Callers use it as a snapshot that stays the same while the
// module tree changes, and because the unchecked list macros used on the result need a real list.
nb::object as_list(nb::handle seq) {
    PyObject *r = PySequence_List(seq.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// Takes an owning reference to the element. There is no bounds or type check: `list` must be a
// real list and `i` must lie between 0 and its size minus one.
nb::object item(nb::handle list, Py_ssize_t i) { return nb::borrow(PyList_GET_ITEM(list.ptr(), i)); }

bool same_value(nb::handle a, nb::handle b, int op) {
    // This call takes identical objects as equal without asking their `__eq__`. A comparison may
    // also raise, which shows as a negative result and must not be read as true.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

// Only an AttributeError counts as missing.
nb::object getattr_or_none(nb::handle obj, nb::handle name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kivo::raise_current();
    // The pending error has to be cleared before None is returned, or it would surface in a later,
    // unrelated Python call. Callers cannot tell a missing attribute from one that is None, and
    // treat both as nothing to save or transfer.
    PyErr_Clear();
    return nb::none();
}

// Stack level 2 names the caller of the generated wrapper: the user's line.
void warn(const char *text) { kivo::warn(PyExc_RuntimeWarning, nb::str(text), 2); }

nb::object none_triple() { return nb::make_tuple(nb::none(), nb::none(), nb::none()); }

// -- detection, reset and momentum ---------------------------------------------------------------

bool is_bn(nb::handle module) { return kivo::is_instance(module, BatchNorm); }

nb::object reset_bn(nb::handle module) {
    // Other modules are passed over silently, which lets `model_reset_bn` hand this function to
    // `apply` for every module of a tree.
    if (is_bn(module)) module.attr("reset_running_stats")();
    return nb::none();
}

nb::object model_reset_bn(nb::handle model) {
    model.attr("apply")(reset_bn_fn);
    return nb::none();
}

nb::object model_set_bn_momentum(nb::handle model, nb::handle momentum) {
    nb::object set_bn_momentum = kivo::cpp_function(
        [momentum = nb::borrow(momentum)](nb::handle module) {
            if (is_bn(module)) nb::setattr(module, "momentum", momentum);
        },
        "_set_bn_momentum");
    model.attr("apply")(set_bn_momentum);
    return nb::none();
}

// Collects the batch norms in `modules()` order, with the root included. `modules()` gives a
// module held under several names only once, so each batch norm appears once. Reading and writing
// momentums both depend on this order being the same for an unchanged model.
nb::object batch_norms(nb::handle model) {
    nb::list out;
    nb::object modules = as_list(model.attr("modules")());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(modules.ptr()); ++i) {
        nb::object module = item(modules, i);
        if (is_bn(module)) out.append(module);
    }
    return out;
}

nb::object model_get_bn_momentums(nb::handle model) {
    nb::list momentums;
    // The values are read into a list before the iterator is made, so changing the momentums
    // afterwards does not alter what the iterator yields. This allows reading them, setting others
    // and later passing the iterator to `model_set_bn_momentums`.
    for (nb::handle bn : batch_norms(model)) momentums.append(bn.attr("momentum"));
    nb::object it = nb::steal(PyObject_GetIter(momentums.ptr()));
    if (!it.is_valid()) kivo::raise_current();
    return it;
}

nb::object model_set_bn_momentums(nb::handle model, nb::handle momentums) {
    // One value is taken from the iterator per batch norm. When it runs out early, the
    // StopIteration passes to the caller and the batch norms already visited keep their new
    // momentum. Surplus values stay in the iterator.
    for (nb::handle bn : batch_norms(model)) nb::setattr(bn, "momentum", kivo::builtins().attr("next")(momentums));
    return nb::none();
}

// -- statistics re-estimation --------------------------------------------------------------------

// On failure the buffers get their values back in place, so tensors shared with other layers agree.
void save_statistics(nb::handle bns, Undo &undo) {
    for (nb::handle bn : bns)
        for (const char *name : {"running_mean", "running_var", "num_batches_tracked"}) {
            nb::object buffer = getattr_or_none(bn, nb::str(name));
            // A batch norm that tracks no running statistics has None in these buffers, so there
            // is nothing to save.
            if (buffer.is_none()) continue;
            // The copy is needed because a forward pass in training mode updates these buffers in
            // place; a mere reference would show the new values.
            nb::object saved = buffer.attr("clone")();
            undo.add([buffer, saved] { with_no_grad([&] { return buffer.attr("copy_")(saved); }); });
        }
}

void save_momentums(nb::handle bns, Undo &undo) {
    for (nb::handle bn : bns) {
        // Both are held by owning references, since the step may run long after this loop and its
        // borrowed handle are gone.
        nb::object module = nb::borrow(bn), momentum = bn.attr("momentum");
        undo.add([module, momentum] { nb::setattr(module, "momentum", momentum); });
    }
}

// `train(mode)` applies one flag to the whole tree; afterwards every module gets its own back, so a
// batch norm kept in evaluation mode inside a training model stays so.
void save_modes(nb::handle model, Undo &undo) {
    // The flags must be read before `train` is called, as that call overwrites them throughout the
    // tree.
    nb::object modules = as_list(model.attr("modules")());
    std::vector<std::pair<nb::object, nb::object>> flags;
    for (nb::handle module : modules) flags.emplace_back(nb::borrow(module), module.attr("training"));
    nb::object model_flag = model.attr("training"), root = nb::borrow(model);
    undo.add([root, model_flag, flags = std::move(flags)] {
        // The root's `train` runs first and sets one flag everywhere; the loop then corrects the
        // modules that differed. For a training model with one frozen batch norm,
        // `train(mode=True)` turns all flags on and the loop sets that one back to False. The
        // other order would lose the individual flags.
        root.attr("train")("mode"_a = model_flag);
        for (const auto &[module, flag] : flags)
            if (!same_value(module.attr("training"), flag, Py_EQ)) nb::setattr(module, "training", flag);
    });
}

// Takes over the new reference that a number operation returns. A null result means that a Python
// error is pending, and it is raised here.
nb::object number_op(PyObject *r) {
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// Saves state, switches the model to training mode and runs batches through it, so that the batch
// norms update their own statistics; the model outputs are discarded. Two journals separate what
// is restored after every call from what is restored only after a failure.
nb::object tune_bn_stats(nb::handle model, nb::handle dataloader, nb::handle reset_bns, nb::handle set_momentums_none,
                         nb::handle n_steps, nb::handle epochs, nb::handle sample_to_model_inputs, nb::handle verbose) {
    // Checked before the model is touched.
    Py_ssize_t n_batches = kivo::length(dataloader);
    // Without `n_steps` the number of epochs is worked out below by dividing by the number of
    // batches, so an empty loader is refused here. The loader must have a length in either case.
    if (n_steps.is_none() && n_batches == 0)
        kivo::raise(PyExc_ValueError, "tune_bn_stats needs a non-empty dataloader when n_steps is None");
    nb::object n = nb::int_(n_batches);
    bool reset = kivo::truthy(reset_bns), momentums_none = kivo::truthy(set_momentums_none);

    nb::object bns = batch_norms(model);
    Undo on_error;  // statistics, when the call fails
    // This must come before the reset, or a failing call would restore the freshly reset values
    // instead of the original ones.
    save_statistics(bns, on_error);
    // Declared after `on_error` so that it is destroyed first: when an exception passes, modes and
    // momentums come back before the statistics.
    Undo on_exit;  // momentums and modes, always
    if (reset) model_reset_bn(model);
    if (momentums_none) {
        save_momentums(bns, on_exit);
        // With a momentum of None the running values become plain averages over the batches
        // counted so far. Starting from reset statistics, four batches count a quarter each, where
        // a fixed momentum would favour the latest ones. The old momentums must be saved first, as
        // they are here.
        model_set_bn_momentum(model, nb::none());
    }
    save_modes(model, on_exit);
    // Batch norms update their running statistics only in training mode. The call comes after
    // `save_modes`, which has to see the original flags.
    model.attr("train")("mode"_a = true);

    nb::object steps, epochs_text;
    if (n_steps.is_none()) {
        // With 100 batches and 2 epochs, `steps` is 200, the ratio is 2 and the log line reads
        // "2.000 epochs (200 steps)".
        steps = number_op(PyNumber_Multiply(n.ptr(), epochs.ptr()));
        nb::object ratio = number_op(PyNumber_TrueDivide(steps.ptr(), n.ptr()));
        epochs_text = kivo::builtins().attr("format")(ratio, ".3f");
    } else {
        steps = nb::borrow(n_steps);
        epochs_text = nb::str(epochs);
    }
    LOGGER.attr("info")(nb::str("BatchNorm tuning for {} epochs ({} steps).").format(epochs_text, nb::str(steps)));

    bool disable = same_value(verbose, nb::int_(0), Py_EQ);
    // The progress bar is made anew for each epoch, so its length is capped at one pass: 200 steps
    // over 100 batches give a total of 100, and `n_steps` of 30 gives 30.
    nb::object total = kivo::builtins().attr("min")(steps, n);
    // Step numbers start at 0, so `n_steps` of 30 makes 29 the last one. None means that the loop
    // ends only with the loader.
    nb::object last_step = n_steps.is_none() ? nb::none() : number_op(PyNumber_Subtract(n_steps.ptr(), nb::int_(1).ptr()));
    nb::object tqdm = nb::getattr(this_module, "tqdm");

    with_no_grad([&] {
        for (nb::handle epoch : kivo::builtins().attr("range")(epochs)) {
            (void)epoch;
            nb::object bar = tqdm(kivo::builtins().attr("enumerate")(dataloader), "total"_a = total, "disable"_a = disable,
                                  "desc"_a = "batch-norm statistics", "unit"_a = "batch");
            // Closes the bar even when a batch raises or the loop is left by `break`. On the
            // normal way out `run` is called explicitly, so a failing `close` is raised instead of
            // only being reported.
            Undo close;
            close.add([bar] { bar.attr("close")(); });
            for (nb::handle entry : bar) {
                nb::object step, sample;
                kivo::unpack_pair(entry, step, sample);
                apply_sample_to_model(sample, model, sample_to_model_inputs);
                // Tested after the batch has been run, so the last step still counts. The `break`
                // leaves only the current pass: `n_steps` of 30 with 2 epochs runs 30 batches
                // twice.
                if (!last_step.is_none() && same_value(step, last_step, Py_EQ)) break;
            }
            close.run();
        }
        return nb::none();
    });

    // The order matters: if restoring a mode or momentum fails, the error leaves the function
    // while `on_error` still holds its steps, and the statistics are put back as well. Only after
    // this line is the tuning accepted.
    on_exit.run();
    on_error.dismiss();
    return nb::none();
}

// -- replacement ---------------------------------------------------------------------------------

nb::object add_kwarg_parameter(nb::handle original_bn, nb::handle kwargs, nb::handle parameter_name,
                               nb::handle parameter) {
    // The marker is a class of its own because None is a valid momentum and so cannot stand for
    // "not given". With `eps` left at the marker and an original `eps` of 0.001, `kwargs` gets
    // 0.001; with `momentum` passed as None, it gets None.
    nb::object value = same_value(parameter, DefaultParameter, Py_NE) ? nb::borrow(parameter)
                                                                       : nb::getattr(original_bn, parameter_name);
    if (PyObject_SetItem(kwargs.ptr(), parameter_name.ptr(), value.ptr())) kivo::raise_current();
    return nb::none();
}

nb::object transfer_class_attribute(nb::handle src, nb::handle dest, nb::handle param_name) {
    nb::object value = getattr_or_none(src, param_name);
    nb::object current = getattr_or_none(dest, param_name);
    // Assigns the same object, not a copy, so the replacement keeps the original's parameters and
    // an optimizer that holds them still updates the right ones. A replacement built without
    // affine parameters has None there and stays that way; an identity has no such attribute and
    // is left alone.
    if (!value.is_none() && !current.is_none()) nb::setattr(dest, param_name, value);
    return nb::none();
}

struct RecursionScope {
    RecursionScope() {
        // A very deep tree raises RecursionError here instead of overflowing the C stack. When the
        // constructor throws, the destructor does not run, so each leave matches a successful
        // enter.
        if (Py_EnterRecursiveCall(" while replacing batch norms")) kivo::raise_current();
    }
    ~RecursionScope() { Py_LeaveRecursiveCall(); }
};

// One replacement per module, walked once: a module held under several names (or by several
// parents) is replaced under every one of them by the same new module, so ties stay ties.
using Replacements = std::unordered_map<PyObject *, nb::object>;

// Returns what should stand in the place of `module`: a new object for a batch norm, otherwise the
// module itself with its children replaced in place. Each change to an existing module is entered
// in `undo` before it is made, and the outermost caller decides whether to keep the changes.
nb::object replace_in_tree(nb::handle module, nb::handle bn_constructor, nb::handle settings, nb::handle kwargs,
                           Undo &undo, Replacements &done) {
    RecursionScope scope;
    if (auto seen = done.find(module.ptr()); seen != done.end()) return seen->second;
    nb::object result = nb::borrow(module);
    if (is_bn(module)) {
        // A fresh copy for each batch norm, since the next lines write this module's own settings
        // into it. Without it, the settings would end up in the caller's dict and the replacements
        // would share mutable argument values.
        nb::object call_kwargs = deepcopy(kwargs);
        // The order must match the `settings` tuple built in `replace_batch_norms`, because the
        // loop pairs the two by position.
        static const char *names[] = {"eps", "momentum", "affine", "track_running_stats"};
        for (Py_ssize_t i = 0; i < 4; ++i)
            add_kwarg_parameter(module, call_kwargs, nb::str(names[i]), PyTuple_GET_ITEM(settings.ptr(), i));
        // The class of the original goes first. `make_base_bn` builds its result from it, while
        // `make_sync_bn` drops it.
        nb::object args = nb::make_tuple(nb::handle((PyObject *)Py_TYPE(module.ptr())), module.attr("num_features"));
        PyObject *made = PyObject_Call(bn_constructor.ptr(), args.ptr(), call_kwargs.ptr());
        if (!made) kivo::raise_current();
        result = nb::steal(made);
        with_no_grad([&] {
            for (const char *name : {"weight", "bias", "running_mean", "running_var", "num_batches_tracked"})
                transfer_class_attribute(module, result, nb::str(name));
            return nb::none();
        });
    }
    // Entered before the children are walked, so a module that is reached again further down is
    // answered from the map and not processed twice.
    done.emplace(module.ptr(), result);  // the map holds `module` alive through the caller's tree
    // Every name of the children dict: named_children() gives a module held twice only once.
    nb::object children = as_list(nb::getattr(module, "_modules").attr("items")());
    for (nb::handle pair : children) {
        nb::object name, child;
        kivo::unpack_pair(pair, name, child);
        // A child slot may be registered as None; it has nothing to replace and is kept as it is.
        if (child.is_none()) continue;
        nb::object replaced = replace_in_tree(child, bn_constructor, settings, kwargs, undo, done);
        // Only the caller's own modules need their children back; a new replacement is dropped.
        if (result.is(module)) undo.add([result, name, child] { result.attr("add_module")(name, child); });
        result.attr("add_module")(name, replaced);
    }
    return result;
}

nb::object replace_batch_norms(nb::handle module, nb::handle bn_constructor, nb::handle eps, nb::handle momentum,
                               nb::handle affine, nb::handle track_running_stats, nb::handle kwargs) {
    nb::object settings = nb::make_tuple(eps, momentum, affine, track_running_stats);
    Undo undo;
    Replacements done;
    // If this throws, `undo` goes out of scope with its steps still in it and puts the original
    // children back, newest change first.
    nb::object result = replace_in_tree(module, bn_constructor, settings, kwargs, undo, done);
    undo.dismiss();
    return result;
}

nb::object replace_batch_norms_wrapper(nb::handle model, nb::handle remove_batch_norm, nb::handle use_sync,
                                       nb::handle kwargs) {
    // The constructors are looked up in the module at call time, so one that a caller has replaced
    // there is used.
    nb::object constructor = kivo::truthy(use_sync) ? nb::getattr(this_module, "make_sync_bn")
                                                    : nb::getattr(this_module, "make_base_bn");
    // Comes second and so wins: with both `use_sync` and `remove_batch_norm` set, the batch norms
    // are removed.
    if (kivo::truthy(remove_batch_norm)) constructor = nb::getattr(this_module, "remove_bn");
    return kivo::call_unpacked(replace_batch_norms_fn, nb::make_tuple(model, constructor), kwargs);
}

nb::object make_sync_bn(nb::handle args, nb::handle kwargs) {
    // Slicing accepts an empty tuple and then gives an empty one, so a call without arguments
    // fails only in the `SyncBatchNorm` constructor.
    nb::object rest = nb::steal(PyTuple_GetSlice(args.ptr(), 1, PY_SSIZE_T_MAX));
    if (!rest.is_valid()) kivo::raise_current();
    nb::object bn = kivo::call_unpacked(kivo::nn().attr("SyncBatchNorm"), rest, kwargs);
    nb::setattr(bn, "ddp_gpu_size", nb::int_(1));
    return bn;
}

nb::object make_base_bn(nb::handle args, nb::handle kwargs) {
    PyObject *cls = PyTuple_GetItem(args.ptr(), 0);  // IndexError for no arguments
    if (!cls) kivo::raise_current();
    nb::object rest = nb::steal(PyTuple_GetSlice(args.ptr(), 1, PY_SSIZE_T_MAX));
    if (!rest.is_valid()) kivo::raise_current();
    return kivo::call_unpacked(nb::borrow(cls), rest, kwargs);
}

nb::object remove_bn(nb::handle args, nb::handle kwargs) {
    // `Identity` accepts any arguments and ignores them, so the class, `num_features` and the
    // settings can be passed on unfiltered.
    return kivo::call_unpacked(kivo::nn().attr("Identity"), args, kwargs);
}

// -- last batch norm of an operation -------------------------------------------------------------

struct Probe {
    nb::object bn = nb::none(), output = nb::none();
};

nb::object get_last_batch_norm(nb::handle operation, nb::handle operation_args, nb::handle operation_kwargs) {
    // Shared ownership, because the hook is a Python function object that may outlive this C++
    // frame. A pointer to a local variable could then dangle.
    auto probe = std::make_shared<Probe>();
    nb::object update_last_batch_norm = kivo::cpp_function(
        [probe](nb::handle module, nb::handle, nb::handle output) {
            // Each batch norm that finishes overwrites the entry of the one before, so after the
            // run the probe holds the last to finish in execution order, which may differ from the
            // order of registration.
            probe->bn = nb::borrow(module);
            probe->output = nb::borrow(output);
        },
        "_update_last_batch_norm");
    // The trial run happens on a copy, so the hooks and any changes to running statistics do not
    // touch the caller's operation.
    nb::object operation_copy = deepcopy(operation);

    nb::list handles;
    Undo remove_hooks;
    // The lambda refers to `handles`, which must therefore be declared before the journal: locals
    // are destroyed in reverse order, and the steps may run in the journal's destructor.
    remove_hooks.add([&handles] {
        for (nb::handle h : handles) h.attr("remove")();
    });
    for (nb::handle module : as_list(operation_copy.attr("modules")()))
        if (is_bn(module)) handles.append(module.attr("register_forward_hook")(update_last_batch_norm));
    with_no_grad([&] { return kivo::call_unpacked(operation_copy, operation_args, operation_kwargs); });
    remove_hooks.run();

    if (probe->bn.is_none()) return none_triple();
    nb::object last_bn_name = nb::none();
    // The probe holds a module of the copy. Its dotted name is the link to the original, as both
    // trees have the same structure. For an operation that is itself a batch norm the name is the
    // empty string, which is different from None and so counts as found.
    for (nb::handle pair : as_list(operation_copy.attr("named_modules")())) {
        nb::object name, module;
        kivo::unpack_pair(pair, name, module);
        if (module.is(probe->bn)) last_bn_name = name;
    }
    if (last_bn_name.is_none()) {
        warn("Unable to find last batch norm layer\n"
             "You probably have batch norm layers which can not be found in the search operation. This may happen "
             "when you use lists or tuples with nn.Module's as nn.Module attributes.");
        return none_triple();
    }
    // The module comes from the original operation, since the caller wants to change that one; the
    // output comes from the run of the copy.
    return nb::make_tuple(get_submodule_fn(operation, last_bn_name), last_bn_name, probe->output);
}

nb::object get_operation_output_with_substituted_bn_output(nb::handle operation, nb::handle operation_args,
                                                           nb::handle operation_kwargs, nb::handle last_bn_name,
                                                           nb::handle template_bn_output) {
    kivo::check_str_or_none(last_bn_name, "last_bn_name");
    nb::object substitute_bn_output = kivo::cpp_function(
        [tmpl = nb::borrow(template_bn_output)](nb::handle, nb::handle, nb::handle) { return tmpl.attr("clone")(); },
        "_substitute_bn_output");
    // Copied so that the substituting hook does not stay on the caller's operation.
    nb::object operation_copy = deepcopy(operation);
    nb::object last_bn = get_submodule_fn(operation_copy, last_bn_name);
    last_bn.attr("register_forward_hook")(substitute_bn_output);  // lives and dies with the copy
    return with_no_grad([&] { return kivo::call_unpacked(operation_copy, operation_args, operation_kwargs); });
}

// Masks of the outputs close to a reference, one reference after another, until every output lies in
// some mask. A reference always counts as covered by its own mask, so an output that is not close to
// itself (a NaN) cannot be chosen again and again.
class MaskGenerator {
public:
    MaskGenerator(nb::object outputs, nb::object rtol) : outputs_(std::move(outputs)), rtol_(std::move(rtol)) {}

    nb::object next() {
        // A finished generator keeps raising StopIteration, whether it ended normally or by an
        // error.
        if (finished_) throw nb::stop_iteration();
        // Reached when computing a mask asks this same generator for the next one, for example
        // from Python code run by the outputs' iteration.
        if (running_) kivo::raise(PyExc_ValueError, "generator already executing");
        Step step(*this);
        nb::object mask = started_ ? advance() : start();
        // Set only after a mask has been made. Any exception before this leaves `ok` false, and
        // the `Step` destructor then marks the generator as finished.
        step.ok = true;
        return mask;
    }

private:
    struct Step {  // an error finishes the generator, as it does a Python generator
        MaskGenerator &gen;
        bool ok = false;
        explicit Step(MaskGenerator &g) : gen(g) { gen.running_ = true; }
        ~Step() {
            gen.running_ = false;
            if (!ok) gen.finished_ = true;
        }
    };

    nb::object start() {
        // The outputs are read at the first request, not at construction, and from then on the
        // generator works on its own list.
        items_ = as_list(outputs_);
        started_ = true;
        covered_.assign(PyList_GET_SIZE(items_.ptr()), false);
        i_start_ = 0;
        // Even for an empty list one mask is produced, an empty one; the next request then ends
        // the iteration.
        return make_mask();
    }

    nb::object advance() {
        // The previous mask is the list that was handed out, so changes the caller made to it
        // count here. That is why it is copied and why its length is not assumed to match.
        nb::object mask = as_list(last_mask_);
        Py_ssize_t n = std::min<Py_ssize_t>((Py_ssize_t)covered_.size(), PyList_GET_SIZE(mask.ptr()));
        for (Py_ssize_t k = 0; k < n; ++k) covered_[k] = covered_[k] || kivo::truthy(item(mask, k));
        if (i_start_ < (Py_ssize_t)covered_.size()) covered_[i_start_] = true;
        // Finds the first output not yet in a mask. For outputs X, X, Y the first mask is [True,
        // True, False], so the search stops at index 2 and the next mask is [False, False, True].
        // After that everything is covered and the iteration ends.
        Py_ssize_t next = 0;
        while (next < (Py_ssize_t)covered_.size() && covered_[next]) ++next;
        if (next == (Py_ssize_t)covered_.size()) {
            finished_ = true;
            throw nb::stop_iteration();
        }
        i_start_ = next;
        return make_mask();
    }

    nb::object make_mask() {
        nb::list mask;
        Py_ssize_t n = PyList_GET_SIZE(items_.ptr());
        if (n) {
            nb::object reference = item(items_, i_start_);
            nb::handle allclose = kivo::torch().attr("allclose");
            // The reference is compared with all outputs, including covered ones, so with a
            // tolerance an output can appear in more than one mask. Even with `rtol` at 0, the
            // default absolute tolerance of `allclose` still applies.
            for (Py_ssize_t k = 0; k < n; ++k) mask.append(allclose(reference, item(items_, k), "rtol"_a = rtol_));
        }
        last_mask_ = mask;
        return mask;
    }

    nb::object outputs_, rtol_, items_, last_mask_;
    std::vector<bool> covered_;
    Py_ssize_t i_start_ = 0;
    bool started_ = false, finished_ = false, running_ = false;
};

nb::object group_mask_closeness_generator(nb::handle outputs, nb::handle rtol) {
    double value = PyFloat_AsDouble(rtol.ptr());
    // -1.0 is both a legal value and the error signal, so only a pending Python error tells them
    // apart. The conversion happens now, so a wrong type is reported at the call and not at the
    // first mask.
    if (value == -1.0 && PyErr_Occurred()) kivo::raise_current();
    return nb::cast(MaskGenerator(nb::borrow(outputs), nb::float_(value)));
}

// -- sharing affine parameters -------------------------------------------------------------------

nb::object boolean_slicing(nb::handle some_array, nb::handle check_operation_flag) {
    nb::object items = as_list(some_array), flags = as_list(check_operation_flag);
    // Stops at the shorter list. Items [a, b, c] with flags [True, False, True] give [a, c].
    Py_ssize_t n = std::min(PyList_GET_SIZE(items.ptr()), PyList_GET_SIZE(flags.ptr()));
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (kivo::truthy(item(flags, i))) out.append(item(items, i));
    return out;
}

bool check_last_bns_num_features(nb::handle last_bns) {
    nb::object bns = as_list(last_bns);
    // Comparing neighbours is enough, since equality carries along the list. A list of none or one
    // passes, because the loop does not run.
    for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(bns.ptr()); ++i)
        if (!same_value(item(bns, i).attr("num_features"), item(bns, i + 1).attr("num_features"), Py_EQ)) return false;
    return true;
}

nb::object group_by_last_bns_num_features(nb::handle last_bns, nb::handle operations_with_affine,
                                          nb::handle last_bn_names_with_affine, nb::handle last_bn_output) {
    nb::object columns[4] = {as_list(last_bns), as_list(operations_with_affine), as_list(last_bn_names_with_affine),
                             as_list(last_bn_output)};
    // The set gathers the distinct sizes, so the order of the groups follows set iteration and not
    // the order of the batch norms. Within a group the original order is kept.
    nb::object keys = nb::steal(PySet_New(nullptr));
    if (!keys.is_valid()) kivo::raise_current();
    for (nb::handle bn : columns[0])
        if (PySet_Add(keys.ptr(), bn.attr("num_features").ptr())) kivo::raise_current();
    nb::dict groups[4];
    // Every size gets an empty list in all four dicts first, so the loop below can append without
    // checking and the dicts have the same keys.
    for (nb::handle key : keys)
        for (nb::dict &g : groups) g[key] = nb::list();
    Py_ssize_t n = PyList_GET_SIZE(columns[0].ptr());
    for (const nb::object &c : columns) n = std::min(n, PyList_GET_SIZE(c.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object key = item(columns[0], i).attr("num_features");
        // A whole row is filed under one key, which keeps the groups aligned. Sizes 16, 32, 16 put
        // rows 0 and 2 under 16 and row 1 under 32, and position 1 of each list under 16 belongs
        // to row 2.
        for (int c = 0; c < 4; ++c) groups[c][key].attr("append")(item(columns[c], i));
    }
    return nb::make_tuple(groups[0], groups[1], groups[2], groups[3]);
}

// Puts the layer's current `weight` and `bias` back when the change fails.
void remember_affine(nb::handle bn, Undo &undo) {
    nb::object layer = nb::borrow(bn), weight = bn.attr("weight"), bias = bn.attr("bias");
    undo.add([layer, weight, bias] {
        nb::setattr(layer, "weight", weight);
        nb::setattr(layer, "bias", bias);
    });
}

void share_into(nb::handle batch_norm_layers, Undo &undo) {
    nb::object layers = as_list(batch_norm_layers);
    Py_ssize_t n = PyList_GET_SIZE(layers.ptr());
    if (n == 0) return;  // nothing to share
    // The first layer supplies the parameters and is not changed itself, so it needs no undo step.
    // With a single layer the loop does not run.
    nb::object base = item(layers, 0);
    for (Py_ssize_t i = 1; i < n; ++i) {
        nb::object bn = item(layers, i);
        remember_affine(bn, undo);
        // Both layers now refer to the same parameter object, so an update through one is seen by
        // the other. The old parameter must already be in `undo` at this point, as nothing else
        // here keeps it.
        nb::setattr(bn, "weight", base.attr("weight"));
        nb::setattr(bn, "bias", base.attr("bias"));
    }
}

nb::object share_affine_parameters(nb::handle batch_norm_layers) {
    Undo undo;
    // On an exception in here, `undo` is destroyed with its steps and gives the layers already
    // changed their own parameters back.
    share_into(batch_norm_layers, undo);
    undo.dismiss();
    return nb::none();
}

// Each layer gets a parameter of its own again: a detached copy keeping `requires_grad`.
nb::object discard_share_affine_parameters(nb::handle batch_norm_layers) {
    Undo undo;
    for (nb::handle bn : as_list(batch_norm_layers)) {
        remember_affine(bn, undo);
        nb::object weight = bn.attr("weight"), bias = bn.attr("bias");
        for (const auto &[name, value] : {std::pair{"weight", weight}, std::pair{"bias", bias}}) {
            // A batch norm without affine parameters has None here and keeps it.
            if (value.is_none()) continue;
            // `clone` gives the parameter its own memory, while `detach` alone would still share
            // it. `detach` also cuts the link to the old parameter, so the new one is a leaf that
            // can be trained by itself.
            nb::object own = kivo::nn().attr("Parameter")(value.attr("detach")().attr("clone")(),
                                                          "requires_grad"_a = value.attr("requires_grad"));
            nb::setattr(bn, name, own);
        }
    }
    undo.dismiss();
    return nb::none();
}

// A triple from `get_last_batch_norm` that found nothing has None in first place, so that entry
// alone is tested.
bool found(nb::handle triple) { return !nb::borrow(PyTuple_GET_ITEM(triple.ptr(), 0)).is_none(); }
nb::object part(nb::handle triple, Py_ssize_t i) { return nb::borrow(PyTuple_GET_ITEM(triple.ptr(), i)); }

// Works in stages: find the last batch norm of every operation, report unsuitable mixtures, keep
// the affine ones, group them by size, and then find out within each group which operations do the
// same after their batch norm. Only those end up sharing parameters.
nb::object share_affine_for_last_batchnorms(nb::handle operations, nb::handle input_args, nb::handle input_kwargs) {
    nb::object ops = as_list(operations);
    nb::list infos;  // tuples made here, so read directly
    // One entry per operation, including those without a batch norm, so that index `i` means the
    // same operation in `infos` and `ops` when they are filtered below.
    for (nb::handle op : ops) infos.append(get_last_batch_norm(op, input_args, input_kwargs));

    bool any_found = false, all_found = true, any_affine = false, all_affine = true;
    for (nb::handle info : infos) {
        if (!found(info)) {
            all_found = false;
            // Skips the affine test, because there is no batch norm to ask. The two affine flags
            // therefore describe only the operations where one was found.
            continue;
        }
        any_found = true;
        if (kivo::truthy(part(info, 0).attr("affine"))) any_affine = true;
        else all_affine = false;
    }
    if (!any_found) {
        warn("Detected search block without batch norms. For better performance usage of batch norms in each search "
             "branch is recommended.");
        return nb::none();
    }
    if (!all_found)
        warn("Detected search block with both operations with and without batch norms. This is not desirable when "
             "output_distribution_optimization is True.");
    if (!any_affine) {
        warn("Detected search block with only non-affine (affine=False) last batch norms. For better performance "
             "usage of batch norms with affine=True option is recommended.");
        return nb::none();
    }
    if (!all_affine)
        warn("Detected search block in which different choice options have last batch norm layers with mixed affine "
             "parameter (which means that there is at least one last batch norm with affine=False and one with "
             "affine=True). This is not desirable when output_distribution_optimization is True.");

    // Four parallel lists, appended to together so that equal positions belong to the same
    // operation. The checks above ensure that at least one entry gets in.
    nb::list kept_ops, kept_bns, kept_names, kept_outputs;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ops.ptr()); ++i) {
        nb::object info = item(infos, i);
        if (!found(info) || !kivo::truthy(part(info, 0).attr("affine"))) continue;
        kept_ops.append(item(ops, i));
        kept_bns.append(part(info, 0));
        kept_names.append(part(info, 1));
        kept_outputs.append(part(info, 2));
    }
    if (!check_last_bns_num_features(kept_bns))
        warn("Detected search block in which different choice options have last batch norm layers with different "
             "number of channels. This is an unexpected behavior, and so the batch norm optimizations are disabled "
             "for this search block.");

    // `weight` and `bias` have one element per feature, so only layers of the same size can share
    // them. The grouping keeps different sizes apart.
    nb::object groups = group_by_last_bns_num_features(kept_bns, kept_ops, kept_names, kept_outputs);
    nb::handle bn_groups = PyTuple_GET_ITEM(groups.ptr(), 0), op_groups = PyTuple_GET_ITEM(groups.ptr(), 1),
               name_groups = PyTuple_GET_ITEM(groups.ptr(), 2), output_groups = PyTuple_GET_ITEM(groups.ptr(), 3);

    // Every probe and mask first, the sharing last: a failure on the way leaves the block as it was.
    std::vector<nb::object> shares;
    for (nb::handle key : as_list(bn_groups)) {
        nb::object bns = nb::borrow(kivo::dict_item(bn_groups.ptr(), key.ptr()));
        nb::object group_ops = as_list(nb::borrow(kivo::dict_item(op_groups.ptr(), key.ptr())));
        nb::object names = as_list(nb::borrow(kivo::dict_item(name_groups.ptr(), key.ptr())));
        nb::object outputs = as_list(nb::borrow(kivo::dict_item(output_groups.ptr(), key.ptr())));
        // Any output of the group would do as a template, as the aim is to feed all operations the
        // same values after their batch norm. A group is made only for a size that occurs, so the
        // first entry exists.
        nb::object tmpl = item(outputs, 0);
        nb::list operation_outputs;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(group_ops.ptr()); ++i)
            operation_outputs.append(get_operation_output_with_substituted_bn_output(
                item(group_ops, i), input_args, input_kwargs, item(names, i), tmpl));
        int n_groups = 0;
        for (nb::handle mask : group_mask_closeness_generator(operation_outputs, nb::float_(0.0))) {
            // If operations 0 and 2 agree and 1 differs, the masks are [True, False, True] and
            // [False, True, False]. This stores the layers of 0 and 2 as one list to share and
            // that of 1 as a list of its own, which `share_into` leaves unchanged.
            shares.push_back(boolean_slicing(bns, mask));
            ++n_groups;
        }
        // More than one mask means that not all operations of this size gave close results, so
        // they cannot all share one set of parameters.
        if (n_groups > 1)
            warn("To stabilize search space training, please ensure that all search operations within each search "
                 "block have the same operations after the last batch normalization layer. This warning can also "
                 "occur when you have trainable layers after last batch norm layer.");
    }
    Undo undo;
    // One journal covers all lists, so a failure in a later one also takes back the sharing done
    // for the earlier ones.
    for (const nb::object &layers : shares) share_into(layers, undo);
    undo.dismiss();
    return nb::none();
}

}  // namespace

NB_MODULE(batch_norm, m) {
    // Must be set before `tune_bn_stats` or `replace_batch_norms_wrapper` is called, as both look
    // up replaceable names through it.
    this_module = m;
    m.attr("copy") = kivo::import_cached("copy");
    m.attr("logging") = kivo::import_cached("logging");
    m.attr("warnings") = kivo::import_cached("warnings");
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    // The common base class of the library's batch norms, so `is_bn` accepts the one-, two- and
    // three-dimensional and the synchronised variants alike.
    BatchNorm = kivo::keep(nb::module_::import_("torch.nn.modules.batchnorm").attr("_BatchNorm"));
    m.attr("BatchNorm") = BatchNorm;
    m.attr("DataLoader") = nb::module_::import_("torch.utils.data").attr("DataLoader");
    m.attr("tqdm") = nb::module_::import_("tqdm.auto").attr("tqdm");
    nb::module_ feedtonet = nb::module_::import_("kivo.utils.feedtonet");
    m.attr("DataLoaderSampleToModelInputs") = feedtonet.attr("DataLoaderSampleToModelInputs");
    m.attr("default_sample_to_model_inputs") = feedtonet.attr("default_sample_to_model_inputs");
    apply_sample_to_model = kivo::keep(feedtonet.attr("apply_sample_to_model"));
    get_submodule_fn = kivo::keep(nb::module_::import_("kivo.utils.common").attr("get_submodule"));
    m.attr("get_submodule") = get_submodule_fn;
    deepcopy = kivo::keep(kivo::import_cached("copy").attr("deepcopy"));

    LOGGER = kivo::keep(kivo::import_cached("logging").attr("getLogger")("kivo.utils.batch_norm"));
    m.attr("_LOGGER") = LOGGER;
    kivo::set_all(m, {"is_bn", "reset_bn", "model_reset_bn", "model_set_bn_momentum", "tune_bn_stats",
                      "share_affine_for_last_batchnorms", "make_sync_bn", "make_base_bn", "remove_bn",
                      "replace_batch_norms", "replace_batch_norms_wrapper"});
    DefaultParameter = kivo::PyClass(m, "_DefaultParameter")
                           .doc("Marks a batch-norm setting that is taken from the batch norm being replaced.")
                           .finish()
                           .release();

    // detection, reset and momentum
    kivo::def(m, "is_bn", is_bn, "(module: nn.Module) -> bool",
              "True when `module` is a batch norm: an instance of the library's batch-norm base class.");
    // The function object is kept because `model_reset_bn` passes it to `apply`, which needs a
    // Python callable.
    reset_bn_fn = kivo::keep(kivo::def(m, "reset_bn", reset_bn, "(module: nn.Module) -> None",
                                       "Reset the running statistics of `module` when it is a batch norm."));
    kivo::def(m, "model_reset_bn", model_reset_bn, "(model: nn.Module) -> None",
              "Reset the running statistics of every batch norm of `model`, the model itself included.");
    kivo::def(m, "model_set_bn_momentum", model_set_bn_momentum,
              "(model: nn.Module, momentum: Optional[float] = None) -> None",
              "Set `momentum` on every batch norm of `model`; None means a cumulative average.");
    kivo::def(m, "model_get_bn_momentums", model_get_bn_momentums, "(model: nn.Module) -> Iterator[Optional[float]]",
              "The momentums of every batch norm of `model` in `modules()` order, read now, as an iterator.");
    kivo::def(m, "model_set_bn_momentums", model_set_bn_momentums,
              "(model: nn.Module, momentums: Iterator[Optional[float]]) -> None",
              "Give the batch norms of `model`, in `modules()` order, the next value of `momentums` each.");

    // statistics re-estimation
    kivo::def(m, "tune_bn_stats", tune_bn_stats,
              "(model: nn.Module, dataloader: DataLoader, reset_bns: bool = False, set_momentums_none: bool = False, "
              "n_steps: Optional[int] = None, epochs: int = 1, "
              "sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs, "
              "verbose: int = 0) -> None",
              "Re-estimate the running statistics of every batch norm of `model` by running it in training mode,\n"
              "without gradients, over `epochs` passes of at most `n_steps` batches of `dataloader`.\n"
              "`reset_bns` resets the statistics first; `set_momentums_none` makes them cumulative averages for\n"
              "the duration. Momentums and every module's training flag are restored at the end; when the call\n"
              "fails, the statistics are restored too. A non-zero `verbose` shows a progress bar.");

    // replacement
    replace_batch_norms_fn = kivo::keep(kivo::def(
        m, "replace_batch_norms", replace_batch_norms,
        "(module: nn.Module, bn_constructor: Optional[Callable[..., nn.Module]] = None, "
        "eps: Union[float, Type[_DefaultParameter]] = _DefaultParameter, "
        "momentum: Union[float, None, Type[_DefaultParameter]] = _DefaultParameter, "
        "affine: Union[bool, Type[_DefaultParameter]] = _DefaultParameter, "
        "track_running_stats: Union[bool, Type[_DefaultParameter]] = _DefaultParameter, **kwargs) -> nn.Module",
        "Replace every batch norm of the tree `module` by `bn_constructor(cls, num_features, eps=..., momentum=...,\n"
        "affine=..., track_running_stats=..., **kwargs)`. Settings left at `_DefaultParameter` come from the\n"
        "original; its parameters and buffers are shared with the replacement where both have them. Works in\n"
        "place and returns the root (a new object when `module` itself is a batch norm). On an error the tree\n"
        "is left as it was."));
    kivo::def(m, "replace_batch_norms_wrapper", replace_batch_norms_wrapper,
              "(model: nn.Module, remove_batch_norm: bool = False, use_sync: bool = False, **kwargs) -> nn.Module",
              "`replace_batch_norms` with a synchronised batch norm (`use_sync`), the identity\n"
              "(`remove_batch_norm`) or a batch norm of the original's class; `kwargs` are passed on.");
    kivo::def(m, "make_sync_bn", make_sync_bn, "(*args, **kwargs) -> nn.Module",
              "A `SyncBatchNorm` from the arguments after the first (the original's class).");
    kivo::def(m, "make_base_bn", make_base_bn, "(*args, **kwargs) -> nn.Module",
              "An instance of the first argument (the original's class) from the remaining arguments.");
    kivo::def(m, "remove_bn", remove_bn, "(*args, **kwargs) -> nn.Module", "An identity module (removes the batch norm).");
    kivo::def(m, "_add_kwarg_parameter", add_kwarg_parameter,
              "(original_bn: nn.Module, kwargs: Dict[str, Any], parameter_name: str, parameter: Any) -> None",
              "Store `parameter`, or the original's attribute when it is `_DefaultParameter`, in `kwargs`.");
    kivo::def(m, "_transfer_class_attribute", transfer_class_attribute,
              "(src: Any, dest: Any, param_name: str) -> None",
              "Set `dest.<param_name>` to `src.<param_name>` when both exist and are not None.");

    // last batch norm of an operation
    nb::class_<MaskGenerator>(m, "_MaskClosenessGenerator",
                              "Masks of the outputs close to one reference output after another.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &MaskGenerator::next);
    kivo::def(m, "_get_last_batch_norm", get_last_batch_norm,
              "(operation: nn.Module, operation_args: Tuple, operation_kwargs: Dict[str, Any]) -> "
              "Tuple[Optional[BatchNorm], Optional[str], Optional[torch.Tensor]]",
              "Run a copy of `operation` once and return the batch norm of `operation` that finished last, its\n"
              "dotted name and its output; (None, None, None) when none ran.");
    kivo::def(m, "_get_operation_output_with_substituted_bn_output",
              get_operation_output_with_substituted_bn_output,
              "(operation: nn.Module, operation_args: Tuple, operation_kwargs: Dict[str, Any], last_bn_name: str, "
              "template_bn_output: torch.Tensor)",
              "Run a copy of `operation` whose batch norm `last_bn_name` returns a clone of\n"
              "`template_bn_output`, and return the operation's output.");
    kivo::def(m, "_group_mask_closeness_generator", group_mask_closeness_generator,
              "(outputs: List[torch.Tensor], rtol: float = 0.0) -> Iterator[List[bool]]",
              "Yield masks of the outputs close (`torch.allclose`) to a reference output, taking as the next\n"
              "reference the first output no mask holds yet, until every output lies in some mask.");

    // sharing affine parameters
    kivo::def(m, "_check_last_bns_num_features", check_last_bns_num_features, "(last_bns: List[nn.BatchNorm2d]) -> bool",
              "True when all batch norms have the same `num_features`.");
    kivo::def(m, "_group_by_last_bns_num_features", group_by_last_bns_num_features,
              "(last_bns: List[BatchNorm], operations_with_affine: List[nn.Module], "
              "last_bn_names_with_affine: List[str], last_bn_output: List[torch.Tensor]) -> "
              "Tuple[Dict[int, List[BatchNorm]], Dict[int, List[nn.Module]], Dict[int, List[str]], "
              "Dict[int, List[torch.Tensor]]]",
              "Split the four aligned lists by the batch norms' `num_features`.");
    kivo::def(m, "_share_affine_parameters", share_affine_parameters, "(batch_norm_layers: List[BatchNorm]) -> None",
              "Give every batch norm after the first the first one's `weight` and `bias` objects.");
    kivo::def(m, "_discard_share_affine_parameters", discard_share_affine_parameters,
              "(batch_norm_layers: List[BatchNorm]) -> None",
              "Give every batch norm its own `weight` and `bias` parameters again, with the same values.");
    kivo::def(m, "share_affine_for_last_batchnorms", share_affine_for_last_batchnorms,
              "(operations: List[nn.Module], *input_args, **input_kwargs) -> None",
              "Make the last batch norms of those `operations` that compute the same after them share one\n"
              "`weight` and `bias`; unsuitable search blocks are reported with a RuntimeWarning.");
}
