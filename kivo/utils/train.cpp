// Helpers for training scripts: evaluation that puts the model back as it was, items in groups,
// the experiment directory, checkpoint records, and a learning-rate warm-up over any scheduler.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

#include <optional>

namespace {

kivo::LazyIterator *make_groups = nullptr;
nb::handle Scheduler, SafeEvalCtx, ApplyAndRestoreLR, WarmupScheduler, Sized, islice, makedirs;

nb::dict instance_state(nb::handle self) {
    PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) kivo::raise_current();
    return nb::steal<nb::dict>(d);
}

nb::object as_list(nb::handle seq) {
    nb::object out = nb::steal(PySequence_List(seq.ptr()));
    if (!out.is_valid()) kivo::raise_current();
    return out;
}

int compare(nb::handle a, long b, int op) {
    nb::object rhs = nb::int_(b);
    int r = PyObject_RichCompareBool(a.ptr(), rhs.ptr(), op);
    if (r < 0) kivo::raise_current();
    return r;
}

// Runs the clean-up steps one after another even when one fails: the first error (an Exception)
// is raised once all of them ran, later ones go to sys.unraisablehook. Anything that is not an
// Exception (KeyboardInterrupt) stops at once.
class CleanupErrors {
  public:
    template <typename F>
    void attempt(F &&step) {
        try {
            step();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (first_) e.discard_as_unraisable("safe_eval_ctx clean-up");
            else first_.emplace(std::move(e));
        }
    }
    void raise_first() {
        if (first_) throw nb::python_error(std::move(*first_));
    }

  private:
    std::optional<nb::python_error> first_;
};

// -- safe evaluation ------------------------------------------------------------------------------

// The context's state sits in its instance dict: `_model`, `_per_module_state`, and between entry
// and exit `_recorded` (the flags) and `_handles` (the list handed to the block).
nb::object safe_eval_init(nb::handle self, nb::handle model, nb::handle per_module_state) {
    nb::dict state = instance_state(self);
    state["_model"] = model;
    state["_per_module_state"] = per_module_state;
    return nb::none();
}

// Per module, (module, flag) pairs: the flags go back to the modules they came from, even when the
// block added, removed or reordered modules in between.
nb::object record_flags(nb::handle model, bool per_module) {
    if (!per_module) return nb::getattr(model, "training");
    nb::list flags;
    for (nb::handle module : model.attr("modules")())
        flags.append(nb::make_tuple(module, nb::getattr(module, "training")));
    return flags;
}

// Puts recorded flags back, every module even when one fails.
void restore_flags(nb::handle model, bool per_module, nb::handle recorded, CleanupErrors &errors) {
    if (!per_module) {
        errors.attempt([&] { model.attr("train")("mode"_a = recorded); });
        return;
    }
    nb::object pairs = as_list(recorded);
    for (nb::handle pair : pairs) {
        errors.attempt([&] {
            nb::object module, flag;
            kivo::unpack_pair(pair, module, flag);
            // Assigned, not through train(): subclasses' overrides stay out of it.
            nb::setattr(module, "training", flag);
        });
    }
}

nb::object safe_eval_enter(nb::handle self) {
    nb::dict state = instance_state(self);
    nb::object model = state["_model"];
    bool per_module = kivo::truthy(state["_per_module_state"]);
    nb::object recorded = record_flags(model, per_module);
    nb::list handles;
    {
        // `with` does not call __exit__ for a failed __enter__: a model half switched by a failing
        // eval() gets its flags back here.
        kivo::ScopeGuard undo([&] {
            CleanupErrors errors;
            restore_flags(model, per_module, recorded, errors);
            errors.raise_first();
        });
        model.attr("eval")();
        undo.dismiss();
    }
    state["_recorded"] = recorded;
    state["_handles"] = handles;
    return handles;
}

// Hooks first, then flags; a failing step does not keep the later ones from running, so the model
// never stays in evaluation mode or keeps hooks because one handle misbehaved.
nb::object safe_eval_exit(nb::handle self, nb::handle) {
    nb::dict state = instance_state(self);
    nb::object model = state["_model"];
    nb::object recorded = state["_recorded"];
    nb::object handles = as_list(state["_handles"]);
    bool per_module = kivo::truthy(state["_per_module_state"]);
    CleanupErrors errors;
    {
        // Only for what stops the removals at once (KeyboardInterrupt): the flags still come back.
        kivo::ScopeGuard restore_anyway([&] {
            CleanupErrors late;
            restore_flags(model, per_module, recorded, late);
            late.raise_first();
        });
        for (nb::handle handle : handles) errors.attempt([&] { handle.attr("remove")(); });
        restore_anyway.dismiss();
    }
    restore_flags(model, per_module, recorded, errors);
    errors.raise_first();
    return nb::none();
}

nb::object safe_eval_ctx(nb::handle model, nb::handle per_module_state) { return SafeEvalCtx(model, per_module_state); }

// -- groups ---------------------------------------------------------------------------------------

// The generator of split_into_groups runs over the state list [iterable, group_size, length,
// drop_last, shared iterator (None until the first request), full groups left, last group due].
enum GroupState : Py_ssize_t { Iterable, GroupSize, Length, DropLast, Shared, Full, Last };

void start_groups(nb::handle state) {
    nb::object iterable = kivo::seq_item(state, Iterable), group_size = kivo::seq_item(state, GroupSize);
    nb::object shared = kivo::iterate(iterable);
    nb::object length = kivo::seq_item(state, Length);
    if (length.is_none()) {
        if (!kivo::is_instance(iterable, Sized))
            kivo::raise(PyExc_ValueError, "`iterable` must have `__len__` or `length` must be specified");
        length = nb::int_(kivo::length(iterable));
    }
    // Floor division would quietly give no group at all.
    if (compare(group_size, 0, Py_LT)) kivo::raise(PyExc_ValueError, "group_size must not be negative");
    nb::object full = nb::steal(PyNumber_FloorDivide(length.ptr(), group_size.ptr()));
    if (!full.is_valid()) kivo::raise_current();
    nb::object rest = nb::steal(PyNumber_Remainder(length.ptr(), group_size.ptr()));
    if (!rest.is_valid()) kivo::raise_current();
    bool last = !kivo::truthy(kivo::seq_item(state, DropLast)) && compare(rest, 0, Py_GT);
    kivo::seq_set_item(state, Shared, shared);
    kivo::seq_set_item(state, Full, full);
    kivo::seq_set_item(state, Last, nb::bool_(last));
    kivo::seq_set_item(state, Iterable, nb::none());  // the shared iterator is all that is needed from here
}

nb::object next_group(nb::handle state) {
    if (kivo::seq_item(state, Shared).is_none()) start_groups(state);
    nb::object shared = kivo::seq_item(state, Shared), full = kivo::seq_item(state, Full);
    if (compare(full, 0, Py_GT)) {
        nb::object left = nb::steal(PyNumber_Subtract(full.ptr(), nb::int_(1).ptr()));
        if (!left.is_valid()) kivo::raise_current();
        kivo::seq_set_item(state, Full, left);
        return islice(shared, kivo::seq_item(state, GroupSize));
    }
    if (kivo::truthy(kivo::seq_item(state, Last))) {
        kivo::seq_set_item(state, Last, nb::bool_(false));
        return shared;
    }
    return nb::object();
}

nb::object split_into_groups(nb::handle iterable, nb::handle group_size, nb::handle length, nb::handle drop_last) {
    nb::list state;
    for (nb::handle value : {iterable, group_size, length, drop_last}) state.append(value);
    state.append(nb::none());  // shared
    state.append(0);           // full
    state.append(false);       // last
    return (*make_groups)(state);
}

// -- experiment directory and checkpoint ----------------------------------------------------------

nb::object init_exp_dir(nb::handle rank, nb::handle exp_dir) {
    nb::object zero = nb::int_(0);
    int master = PyObject_RichCompareBool(rank.ptr(), zero.ptr(), Py_EQ);
    if (master < 0) kivo::raise_current();
    if (master) makedirs(exp_dir, "exist_ok"_a = true);
    return nb::borrow(exp_dir);
}

nb::object create_checkpoint(nb::handle epoch, nb::handle model, nb::handle optimizer, nb::handle scheduler) {
    nb::dict record;
    record["epoch"] = epoch;
    record["model"] = model.attr("state_dict")();
    record["optimizer"] = optimizer.attr("state_dict")();
    if (kivo::truthy(scheduler)) record["lr_scheduler"] = scheduler.attr("state_dict")();
    return record;
}

// -- learning-rate switching and warm-up ----------------------------------------------------------

nb::object apply_restore_init(nb::handle self, nb::handle optimizer, nb::handle new_lr) {
    nb::list saved;
    for (nb::handle group : optimizer.attr("param_groups")) saved.append(group["lr"]);
    nb::setattr(self, "optimizer", optimizer);
    nb::setattr(self, "new_lr", new_lr);
    nb::setattr(self, "saved_lr", saved);
    return nb::none();
}

// Pairwise over groups and rates; the shorter one ends the walk.
nb::object apply_lr(nb::handle self, nb::handle lr_to_apply) {
    nb::object groups = nb::steal(PyObject_GetIter(nb::getattr(self, "optimizer").attr("param_groups").ptr()));
    if (!groups.is_valid()) kivo::raise_current();
    nb::object rates = nb::steal(PyObject_GetIter(lr_to_apply.ptr()));
    if (!rates.is_valid()) kivo::raise_current();
    while (true) {
        nb::object group = nb::steal(PyIter_Next(groups.ptr()));
        if (!group.is_valid()) break;
        nb::object rate = nb::steal(PyIter_Next(rates.ptr()));
        if (!rate.is_valid()) break;
        group["lr"] = rate;
    }
    if (PyErr_Occurred()) kivo::raise_current();
    return nb::none();
}

nb::object apply_restore_enter(nb::handle self) {
    self.attr("_apply_lr")(nb::getattr(self, "new_lr"));
    return nb::none();
}

nb::object apply_restore_exit(nb::handle self, nb::handle, nb::handle) {
    self.attr("_apply_lr")(nb::getattr(self, "saved_lr"));
    return nb::none();
}

nb::object warmup_init(nb::handle self, nb::handle scheduler, nb::handle warmup_steps) {
    if (compare(warmup_steps, 0, Py_LT)) kivo::raise(PyExc_ValueError, "warmup_steps must be >= 0");
    // Both before the base constructor: its first step reads them through get_lr.
    nb::setattr(self, "warmup_steps", warmup_steps);
    nb::setattr(self, "scheduler", scheduler);
    kivo::super_(WarmupScheduler, self).attr("__init__")(nb::getattr(scheduler, "optimizer"));
    return nb::none();
}

nb::object warmup_get_lr(nb::handle self) {
    nb::object steps = nb::getattr(self, "warmup_steps");
    nb::object last_lr = nb::getattr(self, "scheduler").attr("get_last_lr")();
    nb::object zero = nb::int_(0);
    int off = PyObject_RichCompareBool(steps.ptr(), zero.ptr(), Py_EQ);
    if (off < 0) kivo::raise_current();
    if (off) return last_lr;
    nb::object scale = nb::steal(PyNumber_TrueDivide(nb::getattr(self, "last_epoch").ptr(), steps.ptr()));
    if (!scale.is_valid()) kivo::raise_current();
    nb::object one = nb::float_(1.0);
    int capped = PyObject_RichCompareBool(one.ptr(), scale.ptr(), Py_LT);
    if (capped < 0) kivo::raise_current();
    if (capped) scale = one;
    nb::list scaled;
    for (nb::handle lr : last_lr) scaled.append(lr * scale);
    return scaled;
}

nb::object warmup_step(nb::handle self, nb::handle epoch) {
    if (compare(nb::getattr(self, "_step_count"), 0, Py_NE)) {
        // The wrapped scheduler steps on its own, unscaled rates; the scaled ones come back after.
        nb::object optimizer = nb::getattr(self, "optimizer");
        nb::object own_lr = nb::getattr(self, "scheduler").attr("get_last_lr")();
        nb::object switch_lr = ApplyAndRestoreLR(optimizer, own_lr);
        kivo::with_context(switch_lr, [&] { return nb::getattr(self, "scheduler").attr("step")(epoch); });
    }
    kivo::super_(WarmupScheduler, self).attr("step")(epoch);
    return nb::none();
}

// The wrapped scheduler is saved as its own state, not as the object: a resumed run then goes on
// with the schedule it had, driving the optimizer it was built with.
nb::object warmup_state_dict(nb::handle self) {
    nb::object state = kivo::super_(WarmupScheduler, self).attr("state_dict")();
    state["scheduler"] = nb::getattr(self, "scheduler").attr("state_dict")();
    return state;
}

nb::object warmup_load_state_dict(nb::handle self, nb::handle state_dict) {
    nb::object own = nb::steal(PyObject_CallOneArg((PyObject *)&PyDict_Type, state_dict.ptr()));
    if (!own.is_valid()) kivo::raise_current();
    nb::object key = nb::str("scheduler");
    PyObject *wrapped = PyDict_GetItemWithError(own.ptr(), key.ptr());
    if (!wrapped && PyErr_Occurred()) kivo::raise_current();
    if (wrapped) {
        nb::object wrapped_state = nb::borrow(wrapped);
        if (PyDict_DelItem(own.ptr(), key.ptr())) kivo::raise_current();
        nb::getattr(self, "scheduler").attr("load_state_dict")(wrapped_state);
    }
    kivo::super_(WarmupScheduler, self).attr("load_state_dict")(own);
    return nb::none();
}

}  // namespace

NB_MODULE(train, m) {
    nb::handle torch = kivo::torch();
    m.attr("torch") = torch;  // for the annotations
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    m.attr("OrderedDict") = kivo::import_cached("collections").attr("OrderedDict");
    m.attr("ContextManager") = kivo::typing().attr("ContextManager");
    Sized = kivo::keep(nb::module_::import_("collections.abc").attr("Sized"));
    islice = kivo::keep(nb::module_::import_("itertools").attr("islice"));
    makedirs = kivo::keep(nb::module_::import_("os").attr("makedirs"));
    Scheduler = kivo::keep(torch.attr("optim").attr("lr_scheduler").attr("_LRScheduler"));
    m.attr("Scheduler") = Scheduler;

    SafeEvalCtx = kivo::PyClass(m, "_SafeEvalCtx")
                      .doc("The context of `safe_eval_ctx`.")
                      .method("__init__", safe_eval_init, "(model: torch.nn.Module, per_module_state: bool = True) -> None")
                      .method("__enter__", safe_eval_enter, "() -> List[Any]")
                      .method("__exit__", safe_eval_exit, "(*exc_info) -> None")
                      .finish()
                      .release();
    kivo::def(m, "safe_eval_ctx", safe_eval_ctx,
              "(model: torch.nn.Module, per_module_state: bool = True) -> ContextManager[List[Any]]",
              "Context manager that runs its block with `model` in evaluation mode and yields an empty list\n"
              "for hook handles. On leaving, also after an exception, it calls `remove()` on every handle\n"
              "in the list, then gives every module its former training flag back (or, with\n"
              "`per_module_state` false, the model's former flag to the whole model).");

    make_groups = new kivo::LazyIterator(m, "split_into_groups", next_group);
    kivo::def(m, "split_into_groups", split_into_groups,
              "(iterable: Iterable, group_size: int, length: Optional[int] = None, drop_last: bool = False) "
              "-> Iterator[Iterator]",
              "Hand out the items of `iterable` in consecutive groups of `group_size`, planned for\n"
              "`length` items (by default the iterable's length): `length // group_size` full groups,\n"
              "then, unless `drop_last`, one last group with every remaining item. Every group is a lazy\n"
              "iterator over one shared iterator, so consume each group before the next.");
    kivo::def(m, "init_exp_dir", init_exp_dir, "(rank: int, exp_dir: Union[str, Path]) -> Union[str, Path]",
              "Create the experiment directory `exp_dir` with its parents in the process of rank 0 (an\n"
              "existing one is fine); every process gets `exp_dir` back.");
    kivo::def(m, "create_checkpoint", create_checkpoint,
              "(epoch: int, model: torch.nn.Module, optimizer: torch.optim.Optimizer, "
              "scheduler: Optional[Scheduler] = None) -> Dict[str, Union[OrderedDict, int]]",
              "The checkpoint record of a training state: \"epoch\", the \"model\" and \"optimizer\" state\n"
              "dicts and, with a scheduler, its state dict under \"lr_scheduler\". Nothing is written.");

    ApplyAndRestoreLR = kivo::PyClass(m, "_ApplyAndRestoreLR")
                            .doc("Sets the optimizer's rates to `new_lr` for a block and puts the rates it held\n"
                                 "when this object was made back afterwards.")
                            .method("__init__", apply_restore_init, "(optimizer: torch.optim.Optimizer, new_lr: List[float]) -> None")
                            .method("_apply_lr", apply_lr, "(lr_to_apply: List[float]) -> None")
                            .method("__enter__", apply_restore_enter, "() -> None")
                            .method("__exit__", apply_restore_exit, "(*args, **kwargs) -> None")
                            .finish()
                            .release();
    // Bound as a C++ function, with no Python frame of its own: the schedulers' warnings about the
    // order of step calls (raised two frames up) then name the training script's line.
    nb::object step = nb::cpp_function(warmup_step, nb::is_method(), nb::name("step"), nb::arg("epoch").none() = nb::none(),
                                       nb::sig("def step(self, epoch: Optional[int] = None) -> None"));
    WarmupScheduler =
        kivo::PyClass(m, "WarmupScheduler", {Scheduler})
            .doc("Wraps a learning-rate scheduler and replaces it in the training loop: its rates are scaled\n"
                 "by a factor that grows linearly from 0 to 1 over the first `warmup_steps` iterations,\n"
                 "while the wrapped scheduler keeps its own schedule. Call `step` once per iteration.")
            .method("__init__", warmup_init, "(scheduler: Scheduler, warmup_steps: int = 1000) -> None")
            .method("get_lr", warmup_get_lr, "() -> List[float]")
            .attr("step", step)
            .method("state_dict", warmup_state_dict, "() -> Dict[str, Any]",
                    "The warm-up position and the wrapped scheduler's own state dict (under \"scheduler\").")
            .method("load_state_dict", warmup_load_state_dict, "(state_dict: Dict[str, Any]) -> None",
                    "Load a state made by `state_dict`, the wrapped scheduler's included.")
            .finish()
            .release();
}
