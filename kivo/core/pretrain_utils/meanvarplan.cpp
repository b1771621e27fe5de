// Batch-norm update strategies: hooks around the sampled architectures of one pretraining step
// that make every architecture weigh alike in the batch-norm statistics.
#include "kivo/class_builder.hpp"

#include <string>

namespace {

// Non-owning; rs_step_start uses it to find BatchNormAccumulator on the module when a step starts,
// so the attribute set in the module init must stay there.
nb::handle module_handle;

// Also published as the module attribute _fast_strategy_usage_error, which FairBNStrategyV2 raises
// for a step started twice, so both strategies report that mistake with the same text.
const char *const FAST_STRATEGY_USAGE_ERROR =
    "Incorrect BatchNormFastFairStrategy usage\n"
    "After start_step(), you should call step() exactly n times before calling end_step(), \n"
    "where n is equal to len(block) for every Choicecell in the search space.";

// Raised by the momentum strategy in three cases: a step started while one is open, more than n
// architectures in a step, and an end after fewer than n.
[[noreturn]] void usage_error() { kivo::raise(PyExc_RuntimeError, "%s", FAST_STRATEGY_USAGE_ERROR); }

// -- interface --------------------------------------------------------------------------------------

void check_init(nb::handle self) {
    if (self.attr("search_space").is_none()) kivo::raise(PyExc_RuntimeError, "Meanvarplan is not initialized");
}

// Subclasses with their own __init__ must call this one through super; without it check_init would
// fail on a missing attribute instead of reporting an unbound strategy.
nb::object base_init_fields(nb::handle self) {
    nb::setattr(self, "search_space", nb::none());
    return nb::none();
}
nb::object base_check_init(nb::handle self) { return check_init(self), nb::none(); }
// Overriding init methods call this through super, because it is what makes check_init pass.
nb::object base_bind(nb::handle self, nb::handle search_space) {
    nb::setattr(self, "search_space", search_space);
    return nb::none();
}
// Bodies for the abstract hooks, one for the hook without an argument and one for those that take
// `training` or `indices`. They do no check, so a super call into them is harmless.
nb::object empty_hook(nb::handle) { return nb::none(); }
nb::object empty_hook1(nb::handle, nb::handle) { return nb::none(); }

// -- no strategy ------------------------------------------------------------------------------------

nb::object checked_hook(nb::handle self) { return check_init(self), nb::none(); }
// Ignores its argument but still reports an unbound strategy, so a forgotten init shows up even in
// hooks that have no work to do.
nb::object checked_hook1(nb::handle self, nb::handle) { return check_init(self), nb::none(); }

// -- running statistics -------------------------------------------------------------------------------

nb::handle BatchNormUpdateStrategy, FairByRunningStats, FairByMomentum;

// bn_accumulator is None whenever no training step is open; the later hooks test it to decide
// whether there is work.
nb::object rs_init(nb::handle self) {
    kivo::super_(FairByRunningStats, self).attr("__init__")();
    nb::setattr(self, "bn_accumulator", nb::none());
    return nb::none();
}

// Creates one accumulator per training step, bound to the current search space, and replaces
// whatever an unfinished step left behind. With training false the field becomes None, which turns
// the following hooks into checks only.
nb::object rs_step_start(nb::handle self, nb::handle training) {
    check_init(self);
    nb::object accumulator = nb::none();
    if (kivo::truthy(training))
        accumulator = module_handle.attr("BatchNormAccumulator")(self.attr("search_space"));
    nb::setattr(self, "bn_accumulator", accumulator);
    return nb::none();
}

// Hands over `indices` unchanged, so the accumulator learns which operations the architecture
// used. Must run after the forward pass, which is what updates the running statistics.
nb::object rs_post_model_step(nb::handle self, nb::handle indices) {
    check_init(self);
    nb::object accumulator = self.attr("bn_accumulator");
    if (!accumulator.is_none()) accumulator.attr("accumulate")(indices);
    return nb::none();
}

nb::object rs_step_end(nb::handle self) {
    check_init(self);
    nb::object accumulator = self.attr("bn_accumulator");
    if (accumulator.is_none()) return nb::none();
    accumulator.attr("apply")();
    // Dropped after apply, so a second end without a new start finds None and does not write the
    // means again.
    nb::setattr(self, "bn_accumulator", nb::none());
    return nb::none();
}

// -- momentum ---------------------------------------------------------------------------------------

nb::object mo_init_fields(nb::handle self) {
    kivo::super_(FairByMomentum, self).attr("__init__")();
    for (const char *name : {"n", "iteration", "batch_norms", "efficient_momentums", "original_momentums"})
        nb::setattr(self, name, nb::none());
    return nb::none();
}

// Used for both the table rows during a step and the saved values afterwards. Values and batch
// norms are paired by position, so the lists must keep the order that mo_bind gave them.
nb::object mo_set_momentums(nb::handle self, nb::handle momentums) {
    nb::list values = kivo::as_list(momentums);
    nb::list bns = kivo::as_list(self.attr("batch_norms"));
    // Pairs up to the shorter side: three values for two batch norms set two momentums and ignore
    // the third.
    Py_ssize_t n = std::min(PyList_GET_SIZE(values.ptr()), PyList_GET_SIZE(bns.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) nb::setattr(kivo::seq_item(bns, i), "momentum", kivo::seq_item(values, i));
    return nb::none();
}

nb::object mo_bind(nb::handle self, nb::handle search_space) {
    // Binds before the checks below, while the fields of this class are written only after all of
    // them pass. A first init that fails therefore leaves the object bound but without a table,
    // the state that require_table reports.
    kivo::super_(FairByMomentum, self).attr("init")(search_space);
    nb::list lengths;
    for (nb::handle block : kivo::as_list(search_space.attr("search_blocks"))) lengths.append(nb::int_(kivo::length(block)));
    // A set of the lengths has one member exactly when all blocks agree: [3, 3] gives {3}, [3, 2]
    // gives two members, and no blocks gives an empty set, which is refused as well.
    nb::object distinct = nb::steal(PySet_New(lengths.ptr()));
    if (!distinct.is_valid()) kivo::raise_current();
    if (PySet_GET_SIZE(distinct.ptr()) != 1)
        kivo::raise(PyExc_ValueError,
                    "Block length mismatch\nAll blocks must have the same amount of operations. Found: %R", lengths.ptr());
    nb::tuple scopes = kivo::as_tuple(search_space.attr("per_scope_batch_norms"));
    if (PyTuple_GET_SIZE(scopes.ptr()) != 2)
        kivo::raise(PyExc_ValueError, "per_scope_batch_norms must be a pair, got %zd items", PyTuple_GET_SIZE(scopes.ptr()));
    // Only the first scope, the batch norms outside the blocks, is handled; those inside the
    // operations keep their momentum.
    nb::list bns = kivo::as_list(kivo::seq_item(scopes, 0));
    std::vector<double> momentums;
    nb::list original;
    for (nb::handle bn : bns) {
        nb::object momentum = bn.attr("momentum");
        if (momentum.is_none())
            kivo::raise(PyExc_ValueError, "None batch norm momentums are not supported for BatchNormFastFairStrategy");
        double value = PyFloat_AsDouble(momentum.ptr());
        // PyFloat_AsDouble returns -1.0 both for a real -1.0 and for a failed conversion, so the
        // error flag has to decide.
        if (value == -1.0 && PyErr_Occurred()) kivo::raise_current();
        momentums.push_back(value);
        // Keeps the Python object itself next to the converted double, so restoring gives back
        // exactly what was read.
        original.append(momentum);
    }
    // All lengths are equal at this point, so the first one is the number of architectures per
    // step.
    long n = nb::cast<long>(kivo::seq_item(lengths, 0));
    nb::list table;
    for (long k = 0; k < n; ++k) {
        nb::list row;
        // The share of the old value kept by update k is the previous row's denominator over this
        // one's, so the product telescopes to 1 - m and each architecture ends with weight m / n.
        // For n = 2 and m = 0.1 the rows are 0.1 / 1.9 and 0.1 / 2: the start keeps (1.8 / 1.9) *
        // 0.95 = 0.9, and each batch value weighs 0.05.
        for (double m : momentums) row.append(nb::float_(m / (n - (n - (k + 1)) * m)));
        table.append(row);
    }
    nb::setattr(self, "n", nb::int_(n));
    nb::setattr(self, "batch_norms", bns);
    nb::setattr(self, "original_momentums", original);
    // Indexed first by the architecture's place in the step, then by batch norm in the order of
    // batch_norms.
    nb::setattr(self, "efficient_momentums", table);
    return nb::none();
}

// Bound but without a table: the last init failed.
void require_table(nb::handle self) {
    if (self.attr("efficient_momentums").is_none())
        kivo::raise(PyExc_RuntimeError, "FairMeanvarplanByMomentum has no momentum table: its init failed");
}

nb::object mo_step_start(nb::handle self, nb::handle training) {
    check_init(self);
    // Tested before `training` is looked at, so an open step is reported even when the new one
    // would not train.
    if (!self.attr("iteration").is_none()) usage_error();
    // Comes before iteration is set, so a missing table leaves no step open. A step that does not
    // train needs no table and passes.
    if (kivo::truthy(training)) require_table(self);
    nb::setattr(self, "iteration", kivo::truthy(training) ? nb::object(nb::int_(0)) : nb::none());
    return nb::none();
}

// Ignores `indices`: the outer batch norms run in every architecture, so only the position within
// the step selects the row.
nb::object mo_pre_model_step(nb::handle self, nb::handle) {
    check_init(self);
    nb::object iteration = self.attr("iteration");
    if (iteration.is_none()) return nb::none();
    require_table(self);
    long i = nb::cast<long>(iteration);
    // iteration counts the calls already made, so with n = 2 the values 0 and 1 pass and a third
    // call is refused before it could read past the table.
    if (i >= nb::cast<long>(self.attr("n"))) usage_error();
    self.attr("_set_batch_norm_momentums")(kivo::seq_item(self.attr("efficient_momentums"), i));
    // Advanced only after the momentums were set, so a call that raises is not counted.
    nb::setattr(self, "iteration", nb::int_(i + 1));
    return nb::none();
}

nb::object mo_step_end(nb::handle self) {
    check_init(self);
    nb::object iteration = self.attr("iteration");
    if (iteration.is_none()) return nb::none();
    // Fewer than n architectures would leave their weights and the kept share of the start value
    // off, since the table is built for exactly n updates.
    if (!kivo::equal(iteration, self.attr("n"))) usage_error();
    nb::setattr(self, "iteration", nb::none());
    self.attr("_set_batch_norm_momentums")(self.attr("original_momentums"));
    return nb::none();
}

// Shared by the base class and the strategies here, so an overriding hook declares the same
// parameters and defaults as the hook it replaces.
const char *const START_SIG = "(training: bool = True) -> None";
const char *const STEP_SIG = "(indices: Optional[List[List[int]]] = None) -> None";

}  // namespace

NB_MODULE(meanvarplan, m) {
    m.doc() = "Batch-norm update strategies for search-space pretraining.";
    module_handle = m.ptr();
    nb::handle core = kivo::import_cached("kivo.core");
    m.attr("SearchSpace") = core.attr("SearchSpace");
    m.attr("Choicecell") = core.attr("Choicecell");
    // Looked up again by rs_step_start through module_handle, so this attribute is used by the
    // code and is not just a re-export.
    m.attr("BatchNormAccumulator") = kivo::import_cached("kivo.core.pretrain_utils").attr("BatchNormAccumulator");
    m.attr("_fast_strategy_usage_error") = nb::str(FAST_STRATEGY_USAGE_ERROR);

    // Must be built first, since the classes below take it as their base. ABCMeta together with
    // the abstract marks keeps a subclass from being instantiated until it defines all four step
    // hooks; init and _check_init are inherited as they are.
    BatchNormUpdateStrategy =
        kivo::PyClass(m, "BatchNormUpdateStrategy", {}, kivo::import_cached("abc").attr("ABCMeta"))
            .doc("Hooks that the pretraining loop calls around the sampled architectures of a step, so that\n"
                 "every architecture weighs alike in the batch-norm statistics.\n\n"
                 "Order: `init` once; per step `pretrain_step_start`, then per architecture `pre_model_step`,\n"
                 "its forward and backward pass, `post_model_step`; then `pretrain_step_end`.")
            .method("__init__", base_init_fields, "() -> None")
            .method("_check_init", base_check_init, "() -> None",
                    "Raises RuntimeError while no search space is bound.")
            .method("init", base_bind, "(search_space: SearchSpace) -> None",
                    "Binds the search space whose batch norms are handled.")
            .method("pretrain_step_start", empty_hook1, START_SIG,
                    "Right before the sampled architectures of one step; `training` tells whether the batch\n"
                    "norms are in training mode.")
            .mark_abstract("pretrain_step_start")
            .method("pre_model_step", empty_hook1, STEP_SIG,
                    "Right before an architecture's forward and backward pass (`indices`: one list of\n"
                    "operation indices per block, or None).")
            .mark_abstract("pre_model_step")
            .method("post_model_step", empty_hook1, STEP_SIG, "Right after an architecture's forward and backward pass.")
            .mark_abstract("post_model_step")
            .method("pretrain_step_end", empty_hook, "() -> None", "After all sampled architectures of the step.")
            .mark_abstract("pretrain_step_end")
            .finish()
            .release();

    // The class handle is not kept because none of its methods makes a super call.
    kivo::PyClass(m, "BatchNormNoStrategy", {BatchNormUpdateStrategy})
        .doc("Leaves the batch norms alone.")
        .method("pretrain_step_start", checked_hook1, START_SIG)
        .method("pre_model_step", checked_hook1, STEP_SIG)
        .method("post_model_step", checked_hook1, STEP_SIG)
        .method("pretrain_step_end", checked_hook, "() -> None")
        .finish();

    // The handle is kept for the super call in rs_init. pre_model_step only checks the binding,
    // since the statistics are collected after each pass.
    FairByRunningStats =
        kivo::PyClass(m, "FairMeanvarplanByRunningStats", {BatchNormUpdateStrategy})
            .doc("Lets every architecture update the statistics from the same start values, collects them after\n"
                 "each and writes their mean back at the end of the step (a BatchNormAccumulator per step).")
            .method("__init__", rs_init, "() -> None")
            .method("pretrain_step_start", rs_step_start, START_SIG,
                    "A fresh accumulator when training, none otherwise.")
            .method("pre_model_step", checked_hook1, STEP_SIG)
            .method("post_model_step", rs_post_model_step, STEP_SIG,
                    "Accumulates the statistics the architecture `indices` left.")
            .method("pretrain_step_end", rs_step_end, "() -> None", "Writes the means back and drops the accumulator.")
            .finish()
            .release();

    // Work happens before each architecture and at the end of the step; post_model_step only
    // checks the binding, because the batch norms have by then done the weighted update
    // themselves. _set_batch_norm_momentums is a Python method because FairBNStrategyV2 also calls
    // it when it abandons a step.
    FairByMomentum =
        kivo::PyClass(m, "FairMeanvarplanByMomentum", {BatchNormUpdateStrategy})
            .doc("Sets the momentum of the batch norms outside the search blocks before each of the n\n"
                 "architectures of a step from a table computed once, so that the batch norms' own updates give\n"
                 "one update by the mean batch value: m_k = m / (n - (n - (k + 1)) m).")
            .method("__init__", mo_init_fields, "() -> None")
            .method("_set_batch_norm_momentums", mo_set_momentums, "(momentums: List[float]) -> None",
                    "Sets the momentum of each outer batch norm to the paired value.")
            .method("init", mo_bind, "(search_space: SearchSpace) -> None",
                    "Binds the search space and computes the momentum table.\n\n"
                    "Raises:\n"
                    "    ValueError: when the blocks differ in length (or there are none), or an outer batch\n"
                    "        norm has momentum None.")
            .method("pretrain_step_start", mo_step_start, START_SIG)
            .method("pre_model_step", mo_pre_model_step, STEP_SIG,
                    "Sets the momentums of the next architecture.")
            .method("post_model_step", checked_hook1, STEP_SIG)
            .method("pretrain_step_end", mo_step_end, "() -> None", "Restores the momentums saved at `init`.")
            .finish()
            .release();

    // Lists the strategy classes only; BatchNormAccumulator and _fast_strategy_usage_error remain
    // reachable as attributes of the module.
    kivo::set_all(m, {"BatchNormUpdateStrategy", "BatchNormNoStrategy", "FairMeanvarplanByRunningStats",
                      "FairMeanvarplanByMomentum"});
}
