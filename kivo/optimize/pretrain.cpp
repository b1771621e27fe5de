// Pretraining of a search space: one optimizer step runs the caller's closure once per sampled
// architecture, so the weights of every operation train together.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

#include <cstdio>
#include <utility>
#include <vector>

namespace {

// Performs one optimizer step over several sampled architectures, adding up their gradients before
// the wrapped optimizer updates the weights. pretrain_step drops the old architecture list and
// hands over to the base class, which calls kivo_step and then the wrapped optimizer. kivo_step
// samples each architecture on the shared model and runs the closure between two calls to the
// batch-norm strategy; gradients are then synchronized and, by default, averaged. The flag
// _ignore_zero_grad ties the loop to pretrain_zero_grad, and a guard restores buffers and
// gradients if the loop fails.
nb::handle module_handle, KivoPretrainOptimizer;

nb::object wall_clock() { return kivo::import_cached("time").attr("time")(); }

void log_elapsed(nb::handle started, const char *what) {
    nb::object logger = kivo::import_cached("logging").attr("getLogger")("kivo.optimize.pretrain");
    double elapsed = nb::cast<double>(wall_clock()) - nb::cast<double>(started);
    char text[96];
    // An interval of 0.25 s gives "Took 0.250s to broadcast buffers"; snprintf would cut a text
    // beyond 95 characters. The finished text goes to logging without arguments, so no percent
    // formatting is applied to it again.
    std::snprintf(text, sizeof text, "Took %.3fs to %s", elapsed, what);
    logger.attr("debug")(nb::str(text));
}

// Switches gradient recording on or off for a C++ scope. Uses stand in their own braces, so that
// the mode ends before code that needs the other one.
struct Grad : kivo::PyContext {
    explicit Grad(bool enabled) : kivo::PyContext(kivo::torch().attr(enabled ? "enable_grad" : "no_grad")()) {}
};

// Stops at the first SyncBatchNorm and keeps its module path for the message. Such layers exchange
// statistics between processes, while async samplers let processes run different architectures at
// the same moment, so the matching layers need not be reached together.
nb::object check_sync_bn_sampling(nb::handle search_space, nb::handle async_samplers) {
    nb::object sync_bn = kivo::nn().attr("SyncBatchNorm");
    nb::object found;
    nb::object modules = kivo::iterate(search_space.attr("named_modules")());
    for (nb::object pair = kivo::next_item(modules); pair.is_valid(); pair = kivo::next_item(modules)) {
        if (kivo::is_instance(kivo::seq_item(pair, 1), sync_bn)) {
            found = kivo::seq_item(pair, 0);
            break;
        }
    }
    if (kivo::truthy(async_samplers) && found.is_valid())
        kivo::raise(PyExc_ValueError,
                    "Async samplers are not supported in the multi-gpu setup when search space has SyncBatchNorm "
                    "layers. SyncBatchNorm layer found at: %S",
                    found.ptr());
    return nb::none();
}

nb::object pretrain_init(nb::handle self, nb::handle search_space, nb::handle optimizer,
                         nb::handle check_recommended_optimizations, nb::handle options) {
    // Popping from a copy leaves the caller's dict unchanged. What remains after the three pops
    // goes to the base constructor, so _options does not contain those three.
    nb::object rest = nb::steal(PyDict_Copy(options.ptr()));
    if (!rest.is_valid()) kivo::raise_current();
    nb::object async_samplers = kivo::dict_pop(rest, "async_samplers", Py_True);
    nb::object average = kivo::dict_pop(rest, "average_common_gradients", Py_True);
    nb::object update_indices = kivo::dict_pop(rest, "update_indices_on_every_kivo_step", Py_False);
    nb::setattr(self, "_average_common_gradients", average);
    nb::setattr(self, "_update_indices_on_every_kivo_step", update_indices);
    kivo::call_unpacked(kivo::super_(KivoPretrainOptimizer, self).attr("__init__"),
                        nb::make_tuple(search_space, optimizer), rest);
    // Checked whether or not the run is distributed: async_samplers defaults to true, so a search
    // space with SyncBatchNorm needs async_samplers=False even in a single process.
    KivoPretrainOptimizer.attr("_check_sync_bn_sampling")(search_space, async_samplers);
    nb::object seed = nb::int_(0);
    // With seed 0 on each process the samplers start from the same random state. A distributed run
    // with async samplers uses the rank instead, so the process of rank 3 starts from 3.
    if (kivo::truthy(async_samplers) && kivo::truthy(module_handle.attr("is_dist")()))
        seed = kivo::import_cached("torch.distributed").attr("get_rank")();
    nb::setattr(self, "_sampler", module_handle.attr("PermutationSampler")(search_space, "random_state"_a = seed));
    nb::setattr(self, "_next_step_indices", nb::none());
    nb::object strategy = module_handle.attr("FairBNStrategyV2")();
    strategy.attr("init")(search_space);
    nb::setattr(self, "_bn_strategy", strategy);
    nb::setattr(self, "_ignore_zero_grad", nb::bool_(false));
    nb::setattr(self, "_check_recommended_optimizations", nb::bool_(kivo::truthy(check_recommended_optimizations)));
    return nb::none();
}

nb::object pretrain_step(nb::handle self, nb::handle closure) {
    // Forces a new list from the sampler for this step. Direct calls of _kivo_step, with
    // _update_indices_on_every_kivo_step off, instead repeat the architectures of the previous
    // call.
    nb::setattr(self, "_next_step_indices", nb::none());
    return kivo::super_(KivoPretrainOptimizer, self).attr("step")(closure);
}

nb::object pretrain_zero_grad(nb::handle self, nb::handle set_to_none) {
    // A closure usually clears the gradients before its backward pass. The first closure of a step
    // may do so; after it the flag is set and the call does nothing, so the second architecture
    // adds to the gradients of the first.
    if (kivo::truthy(self.attr("_ignore_zero_grad"))) return nb::none();
    return kivo::super_(KivoPretrainOptimizer, self).attr("zero_grad")("set_to_none"_a = set_to_none);
}

// A detached view of a loss, so the step never changes or keeps alive what a closure returned.
nb::object detached(nb::handle value) {
    if (kivo::is_instance(value, kivo::torch().attr("Tensor"))) return value.attr("detach")();
    return nb::borrow(value);
}

nb::object checked(PyObject *result) {
    if (!result) kivo::raise_current();
    return nb::steal(result);
}

nb::object kivo_step(nb::handle self, nb::handle closure) {
    nb::object model = self.attr("_model");
    if (!kivo::truthy(model.attr("training")))
        kivo::raise(PyExc_RuntimeError, "Search space model must be in training state");
    if (kivo::truthy(self.attr("_check_recommended_optimizations"))) {
        if (!kivo::truthy(model.attr("output_distribution_optimization_enabled")))
            kivo::raise(PyExc_RuntimeError,
                        "\"output distribution\" optimization is required. You should run "
                        "search_space.initialize_output_distribution_optimization(...) and try again, or you can "
                        "disable optimization checking in KivoPretrainOptimizer constructor "
                        "(check_recommended_optimizations parameter).");
        // Cleared after the first success, so later steps do not repeat the test; a failed test
        // leaves it on.
        nb::setattr(self, "_check_recommended_optimizations", nb::bool_(false));
    }
    if (!PyCallable_Check(closure.ptr()))
        kivo::raise(PyExc_TypeError, "KivoPretrainOptimizer.step needs a closure that runs one architecture, got %.200s",
                    Py_TYPE(closure.ptr())->tp_name);
    nb::object strategy = self.attr("_bn_strategy");
    strategy.attr("pretrain_step_start")("training"_a = true);

    nb::object loss = nb::none();
    {
        // done and the two vectors are declared before the guard because locals are destroyed in
        // reverse order: the guard's lambda still refers to them when the scope is left.
        bool done = false;
        // A failed closure must not leave the model between architectures: its buffers (batch-norm
        // statistics) and gradients go back to their values at the start of the step. Gradients
        // are usually None there, so the copies cost nothing in the common case.
        std::vector<std::pair<nb::object, nb::object>> buffers, gradients;
        {
            Grad no_grad(false);
            // Pairs of the live tensor and a copy. Batch norm updates its statistics in place, and
            // backward can add to an existing grad in place, so a saved reference alone would
            // change along with the original.
            for (nb::handle b : kivo::as_list(model.attr("buffers")())) buffers.emplace_back(nb::borrow(b), b.attr("clone")());
            for (nb::handle p : kivo::as_list(model.attr("parameters")())) {
                nb::object grad = p.attr("grad");
                gradients.emplace_back(nb::borrow(p), grad.is_none() ? grad : grad.attr("clone")());
            }
        }
        // Runs on success as well as on failure: the flag must be reset, or zero_grad would stay
        // without effect after the step.
        kivo::ScopeGuard clean_up([&] {
            nb::setattr(self, "_ignore_zero_grad", nb::bool_(false));
            if (kivo::truthy(self.attr("_update_indices_on_every_kivo_step")))
                nb::setattr(self, "_next_step_indices", nb::none());
            if (done) return;
            // A failed step leaves the strategy idle, so the next step can start.
            if (nb::hasattr(strategy, "_abandon_step")) strategy.attr("_abandon_step")();
            Grad no_grad(false);
            // copy_ writes into the existing tensors, so the model keeps its buffer objects,
            // whereas grad is replaced by the saved copy or by None.
            for (auto &[buffer, saved] : buffers) buffer.attr("copy_")(saved);
            for (auto &[param, saved] : gradients) nb::setattr(param, "grad", saved);
        });
        if (self.attr("_next_step_indices").is_none())
            nb::setattr(self, "_next_step_indices", kivo::as_list(self.attr("_sampler")));
        nb::list architectures = kivo::as_list(self.attr("_next_step_indices"));
        for (nb::handle indices : architectures) {
            // The order matters: the architecture is chosen first, the strategy then prepares for
            // the same indices, and the buffers are synchronized last, so the closure runs with
            // that state in place.
            model.attr("sample")("forward_indices"_a = indices);
            strategy.attr("pre_model_step")(indices);
            {
                Grad no_grad(false);
                nb::object started = wall_clock();
                module_handle.attr("sync_model")(model, "sync_parameters"_a = false, "sync_buffers"_a = true,
                                                 "reduce_buffers"_a = false);
                log_elapsed(started, "broadcast buffers");
            }
            nb::object arch_loss;
            {
                // Recording is switched on explicitly, so the closure can call backward even if
                // step was called under no_grad.
                Grad grad(true);
                arch_loss = closure();
            }
            // Set after the closure has returned, so the zero_grad call of the first one still
            // clears gradients left from the previous step.
            nb::setattr(self, "_ignore_zero_grad", nb::bool_(true));
            // The first loss takes the place of None and later ones are added into a new object:
            // losses 2 and 4 give 6, and the division after the loop gives 3.
            if (loss.is_none()) loss = detached(arch_loss);
            else loss = checked(PyNumber_Add(loss.ptr(), detached(arch_loss).ptr()));
            strategy.attr("post_model_step")(indices);
        }
        if (!loss.is_none())
            loss = checked(PyNumber_TrueDivide(loss.ptr(), nb::int_(PyList_GET_SIZE(architectures.ptr())).ptr()));
        // Reached only when the whole loop and the division succeeded. The guard then still resets
        // the flag but skips the rollback, so the accumulated gradients survive for the steps
        // below.
        done = true;
    }
    strategy.attr("pretrain_step_end")();
    {
        Grad no_grad(false);
        nb::object started = wall_clock();
        module_handle.attr("sync_model_gradients")(model);
        log_elapsed(started, "synchronize gradients");
        // Weights used by every architecture have gathered one contribution from each, so the
        // sampler's length is passed as the count: with 4 architectures it is 4. This follows the
        // synchronization and therefore works on the gradients the processes have already
        // exchanged.
        if (kivo::truthy(self.attr("_average_common_gradients")))
            module_handle.attr("fair_nas_average_common_gradients")(self.attr("search_space"),
                                                                     nb::int_(kivo::length(self.attr("_sampler"))));
    }
    return loss;
}

}  // namespace

NB_MODULE(pretrain, m) {
    m.doc() = "The optimizer that pretrains every operation of a search space together.";
    // A borrowed pointer to this module. The functions above fetch PermutationSampler, sync_model
    // and other helpers from it by attribute when they run, so a name replaced in the module takes
    // effect at the next call, and the names set below must exist before an optimizer is
    // constructed.
    module_handle = m.ptr();
    m.attr("torch") = kivo::torch();
    m.attr("Optimizer") = kivo::import_cached("torch.optim").attr("Optimizer");
    nb::handle utils = kivo::import_cached("kivo.core.pretrain_utils");
    m.attr("FairBNStrategyV2") = utils.attr("FairBNStrategyV2");
    m.attr("PermutationSampler") = utils.attr("PermutationSampler");
    m.attr("fair_nas_average_common_gradients") = utils.attr("average_outer_gradients");
    nb::handle distributed = kivo::import_cached("kivo.distributed");
    m.attr("is_dist") = distributed.attr("is_dist");
    m.attr("sync_model") = distributed.attr("sync_model");
    m.attr("sync_model_gradients") = distributed.attr("sync_model_gradients");
    m.attr("Arbornet") = kivo::import_cached("kivo.models.arbornet").attr("Arbornet");
    nb::handle base = kivo::import_cached("kivo.optimize.base").attr("BaseSearchSpaceKivoOptimizer");

    KivoPretrainOptimizer =
        kivo::PyClass(m, "KivoPretrainOptimizer", {base})
            .doc("Pretrains a search space: every step runs the closure once per architecture of a permutation\n"
                 "sampler (together they use every operation of every block once), lets their gradients add\n"
                 "up, keeps the batch-norm statistics fair between them, averages the gradients over the\n"
                 "processes and divides those outside the search blocks by the number of architectures; then\n"
                 "the wrapped optimizer steps. The step returns the mean of the closures' losses.\n\n"
                 "Typical use::\n\n"
                 "    search_space.initialize_output_distribution_optimization(sample_input)\n"
                 "    search_space.train()\n"
                 "    optimizer = KivoPretrainOptimizer(search_space, torch.optim.SGD(search_space.parameters(), 0.1))\n"
                 "    for x, y in loader:\n"
                 "        def closure():\n"
                 "            optimizer.zero_grad()\n"
                 "            loss = criterion(search_space(x), y)\n"
                 "            loss.backward()\n"
                 "            return loss\n"
                 "        optimizer.step(closure)")
            .method("__init__", pretrain_init,
                    "(search_space: Arbornet, optimizer: Union[Optimizer, Any], "
                    "check_recommended_optimizations: bool = True, **options) -> None",
                    "Args:\n"
                    "    search_space: the search space model to pretrain.\n"
                    "    optimizer: the PyTorch optimizer that applies the updates.\n"
                    "    check_recommended_optimizations: whether steps require output-distribution\n"
                    "        optimization to be enabled on the search space.\n"
                    "    options: experimental options, best left alone: `async_samplers` (True: each\n"
                    "        process of a multi-process run samples its own architectures; refused with\n"
                    "        SyncBatchNorm layers), `average_common_gradients` (True: gradients outside the\n"
                    "        search blocks become means), `update_indices_on_every_kivo_step` (False). Others\n"
                    "        go to the base class.")
            .method("step", pretrain_step, "(closure: Optional[Callable[[], Any]] = None) -> Any",
                    "One pretraining step over fresh architectures; returns the mean loss of the closures\n"
                    "(a float or a 0-dimensional tensor, new and detached), or None when none returned one.")
            .method("zero_grad", pretrain_zero_grad, "(*, set_to_none: Optional[bool] = None) -> None",
                    "Clears the gradients, except between the architectures of a step (their gradients add up).")
            .method("_kivo_step", kivo_step, "(closure: Optional[Callable[[], Any]]) -> Any",
                    "Runs the closure for every architecture of the step and prepares the gradients.")
            .staticmethod("_check_sync_bn_sampling", check_sync_bn_sampling,
                          "(search_space: Arbornet, async_samplers: bool) -> None",
                          "Refuses async samplers on a search space with SyncBatchNorm layers.")
            .finish()
            .release();
    kivo::set_all(m, {"KivoPretrainOptimizer"});
}
