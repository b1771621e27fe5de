// The pretrain optimizer's default batch-norm strategy: after a step the statistics of the batch
// norms outside the search blocks equal one update by the mean of the architectures' batch values.
// The momentum form (equal blocks, every outer momentum set) lets the batch norms do the work; the
// accumulated form restores the start values after each architecture and writes the mean at the
// end. A step that fails is abandoned: the strategy is idle again before the error goes on.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

namespace {

// Both handles are non-owning. FairBNStrategyV2 holds the class whose reference the module init
// gives up with release(); the super calls in v2_init_fields and v2_bind need it. module_handle
// lets v2_bind look up FairMeanvarplanByMomentum on the module at run time.
nb::handle FairBNStrategyV2, module_handle;

const char *const START_SIG = "(training: bool = True) -> None";
const char *const STEP_SIG = "(indices: Optional[List[List[int]]] = None) -> None";

// Goes through the Python method, which the base class defines to raise RuntimeError until init
// has bound a search space; the step hooks call it before they read their own fields.
void check_init(nb::handle self) { self.attr("_check_init")(); }

// Tests beforehand the conditions under which FairMeanvarplanByMomentum.init raises ValueError, so
// that v2_bind can fall back instead of failing. Blocks of 3 and 3 operations with every outer
// momentum set give true; blocks of 3 and 2 give false.
bool momentum_form_fits(nb::handle search_space) {
    nb::list blocks = kivo::as_list(search_space.attr("search_blocks"));
    Py_ssize_t count = PyList_GET_SIZE(blocks.ptr());
    // Without blocks there is no common length to serve as the number of architectures, and the
    // read of block 0 below would have no item.
    if (count == 0) return false;
    Py_ssize_t first = kivo::length(kivo::seq_item(blocks, 0));
    for (nb::handle block : blocks)
        if (kivo::length(block) != first) return false;
    nb::tuple scopes = kivo::as_tuple(search_space.attr("per_scope_batch_norms"));
    if (PyTuple_GET_SIZE(scopes.ptr()) != 2) return false;  // the accumulated form reports it
    // The momentum table is computed from numbers, so a single outer batch norm with momentum None
    // rules this form out.
    for (nb::handle bn : kivo::as_list(kivo::seq_item(scopes, 0)))
        if (bn.attr("momentum").is_none()) return false;
    return true;
}

// -- accumulated form: one record per watched batch norm --------------------------------------------
// [bn, start mean, start var, start count, sum of means, sum of vars, number of values]
enum { BN, MEAN0, VAR0, COUNT0, SUM_MEAN, SUM_VAR, N, RECORD_SIZE };

// The append order must match the enum above, since the other functions read a record by position.
// The start values are clones because the forward passes and copy_ change the batch norm's own
// tensors in place.
nb::list make_record(nb::handle bn) {
    nb::list record;
    record.append(bn);
    record.append(bn.attr("running_mean").attr("clone")());
    record.append(bn.attr("running_var").attr("clone")());
    nb::object tracked = bn.attr("num_batches_tracked");
    // A missing batch counter is stored as None, which restore_start and write_mean test before
    // they touch the counter.
    record.append(tracked.is_none() ? nb::none() : tracked.attr("clone")());
    record.append(kivo::torch().attr("zeros_like")(bn.attr("running_mean")));
    record.append(kivo::torch().attr("zeros_like")(bn.attr("running_var")));
    record.append(nb::int_(0));
    return record;
}

// Filters batch norms at bind time: make_record clones both statistics, which fails on None, so
// v2_bind keeps only those that pass here.
bool tracks(nb::handle bn) {
    return kivo::truthy(bn.attr("track_running_stats")) && !bn.attr("running_mean").is_none() &&
           !bn.attr("running_var").is_none();
}

// Copies into the existing tensors rather than replacing them, so other references to the buffers,
// such as a state dict, see the restored values too.
void restore_start(nb::handle record) {
    nb::object bn = kivo::seq_item(record, BN);
    bn.attr("running_mean").attr("copy_")(kivo::seq_item(record, MEAN0));
    bn.attr("running_var").attr("copy_")(kivo::seq_item(record, VAR0));
    nb::object count = kivo::seq_item(record, COUNT0);
    if (!count.is_none()) bn.attr("num_batches_tracked").attr("copy_")(count);
}

// Adds what the architecture just left in the batch norm to the sums, then puts the start values
// back. The sums must be taken first, and the restore makes the next architecture update from the
// same start instead of from this one's result.
void add_current(nb::handle record) {
    nb::object bn = kivo::seq_item(record, BN);
    kivo::seq_item(record, SUM_MEAN).attr("add_")(bn.attr("running_mean"));
    kivo::seq_item(record, SUM_VAR).attr("add_")(bn.attr("running_var"));
    kivo::seq_set_item(record, N, nb::int_(nb::cast<long>(kivo::seq_item(record, N)) + 1));
    restore_start(record);
}

// Averaging results that share one start equals one update by the mean batch value. With start
// mean 10, momentum 0.1 and batch means 1 and 3, the architectures leave 9.1 and 9.3; their sum
// 18.4 over 2 is 9.2, which is 0.9 * 10 + 0.1 * 2.
void write_mean(nb::handle record) {
    long n = nb::cast<long>(kivo::seq_item(record, N));
    // No architecture was added to this record, so there is no mean to write and the division by
    // zero is avoided.
    if (n == 0) return;
    nb::object bn = kivo::seq_item(record, BN);
    nb::object divisor = nb::float_(static_cast<double>(n));
    bn.attr("running_mean").attr("copy_")(kivo::seq_item(record, SUM_MEAN).attr("div")(divisor));
    bn.attr("running_var").attr("copy_")(kivo::seq_item(record, SUM_VAR).attr("div")(divisor));
    nb::object count = kivo::seq_item(record, COUNT0);
    // Counts from the start value, not from the current one: a step with three architectures
    // raises a counter of 5 to 6, not to 8.
    if (!count.is_none()) bn.attr("num_batches_tracked").attr("copy_")(count.attr("add")(1));
}

// The step's records: outer ones (a list) and, made when an operation first runs in the step, one
// list per (block, operation) in a dict keyed by that pair.
struct Step {
    // Owning references, so abandon_accumulated can go on using the records after it has cleared
    // the field on self. Both are invalid objects while no step is open, and callers test
    // outer.is_valid() for that.
    nb::object outer, ops;
};

// Turns the Python field into a Step. None stands for no open step, which covers both an idle
// strategy and a step started with training false.
Step step_of(nb::handle self) {
    nb::object state = self.attr("_step_records");
    if (state.is_none()) return {nb::object(), nb::object()};
    // Reachable from Python: checked before the dictionary calls below rely on it.
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 2 ||
        !PyDict_Check(PyTuple_GET_ITEM(state.ptr(), 1)))
        kivo::raise(PyExc_RuntimeError, "FairBNStrategyV2._step_records was changed from outside");
    return {kivo::seq_item(state, 0), kivo::seq_item(state, 1)};
}

// Looks up the tracked batch norms of one operation in the nested lists that v2_bind built; an
// operation without any gives an empty list.
nb::list op_bns(nb::handle self, Py_ssize_t block, nb::handle op) {
    nb::object blocks = self.attr("_block_batch_norms");
    return kivo::as_list(kivo::item(kivo::seq_item(blocks, block), op));
}

// (block, operation) pairs named by `indices`, block by block, stopping at the shorter side.
std::vector<std::pair<Py_ssize_t, nb::object>> named_ops(nb::handle self, nb::handle indices) {
    // With two blocks, indices [0, [1, 2]] give (0, 0), (1, 1) and (1, 2). None gives no pairs, so
    // a model step then touches only the outer records.
    std::vector<std::pair<Py_ssize_t, nb::object>> out;
    if (indices.is_none()) return out;
    Py_ssize_t blocks = kivo::length(self.attr("_block_batch_norms"));
    nb::object entries = kivo::iterate(indices);
    for (Py_ssize_t b = 0; b < blocks; ++b) {
        nb::object entry = kivo::next_item(entries);
        if (!entry.is_valid()) break;
        // A bare integer stands for a single chosen operation; anything else is read as a sequence
        // of operations. Each pair keeps its own reference, because the temporary list ends with
        // this iteration.
        nb::object ops = PyLong_Check(entry.ptr()) ? nb::object(nb::make_tuple(entry)) : nb::object(kivo::as_list(entry));
        for (nb::handle op : kivo::as_list(ops)) out.emplace_back(b, nb::borrow(op));
    }
    return out;
}

// Restores each record of the step, outer and per operation, and does nothing more when no step is
// open.
void abandon_accumulated(nb::handle self) {
    Step step = step_of(self);
    // Cleared before the restores, so the strategy is idle even if one of the copies below raises.
    nb::setattr(self, "_step_records", nb::none());
    if (!step.outer.is_valid()) return;
    for (nb::handle record : kivo::as_list(step.outer)) restore_start(record);
    for (nb::handle records : kivo::as_list(step.ops.attr("values")()))
        for (nb::handle record : kivo::as_list(records)) restore_start(record);
}

// Ends an open step in whichever form is bound. It also runs from v2_bind before any search space
// is bound, where the fields set by __init__ lead to the accumulated branch and find no records.
void abandon(nb::handle self) {
    if (kivo::truthy(self.attr("_momentum_form"))) {
        nb::object delegate = self.attr("_momentum_strategy");
        // The delegate's iteration marks its open step; None means there is none to end.
        if (delegate.attr("iteration").is_none()) return;
        nb::setattr(delegate, "iteration", nb::none());
        // Puts back the momentums the delegate read at its init, not values sampled when the step
        // began.
        delegate.attr("_set_batch_norm_momentums")(delegate.attr("original_momentums"));
        return;
    }
    abandon_accumulated(self);
}

// Runs `body`; on any error the step is abandoned first, then the error goes on.
template <typename Body>
void or_abandon(nb::handle self, Body &&body) {
    // The guard acts when an exception unwinds through this scope; dismiss is reached only after
    // body has returned normally, so a successful hook keeps its changes.
    kivo::ScopeGuard undo([&] { abandon(self); });
    body();
    undo.dismiss();
}

// The momentum form hands a hook to its FairMeanvarplanByMomentum; true when it did.
template <typename... A>
bool delegated(nb::handle self, const char *hook, A &&...args) {
    // False sends the calling hook on to its accumulated code. When the delegate raises, including
    // for a wrong number of calls, the momentums are restored and the exception leaves the caller,
    // so that code is not reached.
    if (!kivo::truthy(self.attr("_momentum_form"))) return false;
    or_abandon(self, [&] { self.attr("_momentum_strategy").attr(hook)(std::forward<A>(args)...); });
    return true;
}

// Both _momentum_form and _step_records must exist before the first init, because v2_bind calls
// abandon, which reads them.
nb::object v2_init_fields(nb::handle self) {
    kivo::super_(FairBNStrategyV2, self).attr("__init__")();
    nb::setattr(self, "_momentum_form", nb::bool_(false));
    nb::setattr(self, "_momentum_strategy", nb::none());
    nb::setattr(self, "_outer_batch_norms", nb::none());
    nb::setattr(self, "_block_batch_norms", nb::none());
    nb::setattr(self, "_step_records", nb::none());
    return nb::none();
}

nb::object v2_bind(nb::handle self, nb::handle search_space) {
    // Must come before the fields are replaced: the open step's undo depends on the old form,
    // delegate and records.
    abandon(self);  // a step left open by a previous search space
    nb::object delegate = nb::none();
    nb::list outer, blocks;
    bool momentum = momentum_form_fits(search_space);
    if (momentum) {
        // Each bind gets a new delegate, so no table or iteration carries over from an earlier
        // search space.
        delegate = module_handle.attr("FairMeanvarplanByMomentum")();
        delegate.attr("init")(search_space);
    } else {
        nb::tuple scopes = kivo::as_tuple(search_space.attr("per_scope_batch_norms"));
        if (PyTuple_GET_SIZE(scopes.ptr()) != 2)
            kivo::raise(PyExc_ValueError, "per_scope_batch_norms must be a pair, got %zd items",
                        PyTuple_GET_SIZE(scopes.ptr()));
        for (nb::handle bn : kivo::as_list(kivo::seq_item(scopes, 0)))
            if (tracks(bn)) outer.append(bn);
        for (nb::handle block : kivo::as_list(kivo::seq_item(scopes, 1))) {
            nb::list per_op;
            for (nb::handle bns : kivo::as_list(block)) {
                nb::list tracked;
                for (nb::handle bn : kivo::as_list(bns))
                    if (tracks(bn)) tracked.append(bn);
                // Appended even when empty, so that a position in per_op stays equal to the
                // operation's index, which op_bns relies on.
                per_op.append(tracked);
            }
            blocks.append(per_op);
        }
    }
    // The new lists and delegate were built in locals, so an error above leaves the earlier
    // binding in place, though its open step has already been ended. The fields are written only
    // from here on.
    kivo::super_(FairBNStrategyV2, self).attr("init")(search_space);
    nb::setattr(self, "_momentum_form", nb::bool_(momentum));
    nb::setattr(self, "_momentum_strategy", delegate);
    nb::setattr(self, "_outer_batch_norms", outer);
    nb::setattr(self, "_block_batch_norms", blocks);
    return nb::none();
}

nb::object v2_step_start(nb::handle self, nb::handle training) {
    check_init(self);
    if (delegated(self, "pretrain_step_start", training)) return nb::none();
    // A start inside an open step is a usage error whatever `training` says. The open step is
    // undone first, so the next start finds the strategy idle.
    if (!self.attr("_step_records").is_none()) {
        abandon_accumulated(self);
        kivo::raise(PyExc_RuntimeError, "%U",
                    kivo::import_cached("kivo.core.pretrain_utils.meanvarplan").attr("_fast_strategy_usage_error").ptr());
    }
    // With no records set, the other hooks of this step find no open step and return early,
    // leaving the statistics alone.
    if (!kivo::truthy(training)) return nb::none();
    nb::list records;
    for (nb::handle bn : kivo::as_list(self.attr("_outer_batch_norms"))) records.append(make_record(bn));
    // The operation dictionary starts empty and is filled by v2_pre_model_step, so only operations
    // that are sampled get cloned.
    nb::setattr(self, "_step_records", nb::make_tuple(records, nb::dict()));
    return nb::none();
}

nb::object v2_pre_model_step(nb::handle self, nb::handle indices) {
    check_init(self);
    if (delegated(self, "pre_model_step", indices)) return nb::none();
    Step step = step_of(self);
    if (!step.outer.is_valid()) return nb::none();
    or_abandon(self, [&] {
        // Start values of an operation are taken before it first runs in the step.
        for (auto &[block, op] : named_ops(self, indices)) {
            nb::object key = nb::make_tuple(nb::int_(block), op);
            int known = PyDict_Contains(step.ops.ptr(), key.ptr());
            if (known < 0) kivo::raise_current();
            // Later architectures reuse the first record; a new one would drop the sums collected
            // so far in this step.
            if (known == 1) continue;
            nb::list records;
            for (nb::handle bn : op_bns(self, block, op)) records.append(make_record(bn));
            if (PyDict_SetItem(step.ops.ptr(), key.ptr(), records.ptr())) kivo::raise_current();
        }
    });
    return nb::none();
}

nb::object v2_post_model_step(nb::handle self, nb::handle indices) {
    check_init(self);
    if (delegated(self, "post_model_step", indices)) return nb::none();
    Step step = step_of(self);
    if (!step.outer.is_valid()) return nb::none();
    or_abandon(self, [&] {
        nb::list to_update = kivo::as_list(step.outer);
        for (auto &[block, op] : named_ops(self, indices)) {
            nb::object key = nb::make_tuple(nb::int_(block), op);
            // Returns a borrowed reference, or null both for a missing key and for an error, hence
            // the check of PyErr_Occurred before the key is reported as not named.
            PyObject *records = PyDict_GetItemWithError(step.ops.ptr(), key.ptr());
            if (!records) {
                if (PyErr_Occurred()) kivo::raise_current();
                kivo::raise(PyExc_RuntimeError,
                            "post_model_step got operation %R of block %zd, which its pre_model_step did not name",
                            op.ptr(), block);
            }
            for (nb::handle record : kivo::as_list(nb::borrow(records))) to_update.append(record);
        }
        // Runs after every lookup has succeeded, so an operation that was not named is reported
        // before any sum changes. The outer records take part for each architecture, those of an
        // operation only when it is named.
        for (nb::handle record : to_update) add_current(record);
    });
    return nb::none();
}

nb::object v2_step_end(nb::handle self) {
    check_init(self);
    if (delegated(self, "pretrain_step_end")) return nb::none();
    Step step = step_of(self);
    if (!step.outer.is_valid()) return nb::none();
    or_abandon(self, [&] {
        // Each record divides by its own count, so an operation that ran in 2 of 4 architectures
        // gets the mean of those 2, while the outer batch norms get the mean of all 4.
        for (nb::handle record : kivo::as_list(step.outer)) write_mean(record);
        for (nb::handle records : kivo::as_list(step.ops.attr("values")()))
            for (nb::handle record : kivo::as_list(records)) write_mean(record);
    });
    // Cleared only after all means are written: if a write fails, the guard still finds the
    // records and returns the batch norms already written to their start values.
    nb::setattr(self, "_step_records", nb::none());
    return nb::none();
}

// Skips check_init on purpose of being callable in any state; on an idle or unbound strategy it
// changes no statistics and no momentums.
nb::object v2_abandon(nb::handle self) {
    abandon(self);
    return nb::none();
}

}  // namespace

NB_MODULE(fairness, m) {
    m.doc() = "The default batch-norm strategy of the pretrain optimizer.";
    module_handle = m.ptr();
    // Needed before the class is built, since it supplies the base class, and it also supplies the
    // momentum strategy that v2_bind instantiates through this module's attribute.
    nb::handle meanvarplan = kivo::import_cached("kivo.core.pretrain_utils.meanvarplan");
    m.attr("BatchNormUpdateStrategy") = meanvarplan.attr("BatchNormUpdateStrategy");
    m.attr("FairMeanvarplanByMomentum") = meanvarplan.attr("FairMeanvarplanByMomentum");
    m.attr("SearchSpace") = kivo::import_cached("kivo.core").attr("SearchSpace");

    FairBNStrategyV2 =
        kivo::PyClass(m, "FairBNStrategyV2", {meanvarplan.attr("BatchNormUpdateStrategy")})
            .doc("Keeps the batch-norm statistics fair between the architectures of a pretraining step: after\n"
                 "a step the statistics of the batch norms outside the search blocks equal one update by the\n"
                 "mean of the architectures' batch values.\n\n"
                 "With blocks of equal length and every outer momentum set, the momentums are changed before\n"
                 "each architecture (as FairMeanvarplanByMomentum does); otherwise the statistics are restored\n"
                 "after each architecture, and the means written back at the end of the step (the batch count\n"
                 "rises by one per step, so momentum None keeps a cumulative average). A hook that fails\n"
                 "leaves the strategy idle, with the step's changes undone, before the error goes on.")
            .method("__init__", v2_init_fields, "() -> None")
            .method("init", v2_bind, "(search_space: SearchSpace) -> None",
                    "Binds the search space and picks the momentum or the accumulated form.")
            .method("pretrain_step_start", v2_step_start, START_SIG)
            .method("pre_model_step", v2_pre_model_step, STEP_SIG)
            .method("post_model_step", v2_post_model_step, STEP_SIG)
            .method("pretrain_step_end", v2_step_end, "() -> None")
            .method("_abandon_step", v2_abandon, "() -> None",
                    "Ends a step that failed: momentums and statistics back as they were at its start.")
            .finish()
            .release();
    kivo::set_all(m, {"FairBNStrategyV2"});
}
