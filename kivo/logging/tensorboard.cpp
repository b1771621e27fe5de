// Reports of an architecture search run to a TensorBoard writer; pretraining runs write nothing.
#include "kivo/class_builder.hpp"
#include "../visualization/heatmap_common.hpp"

#include <cmath>

namespace {

// Sends a run's begin, step, epoch and validation reports to the functions that match the
// optimizer's class, and writes figures, scalars and text for search runs. The entry points find
// both the classes and the report functions by name on this module, so the init must set each name
// that the C++ code looks up. The search reports read their data from the optimizer's
// `search_space` at call time and keep nothing between calls. Latency figures and scalars are left
// out while the space has no latency type.
nb::handle module_;  // names are looked up here at every call, so patching them works

nb::object lookup(const char *name) { return nb::getattr(module_, name); }

// `cls` must be one of the names the module init sets; a missing one shows up as an AttributeError
// when the report runs, not at import.
bool is_a(nb::handle optimizer, const char *cls) { return kivo::is_instance(optimizer, lookup(cls)); }

// Guards the reads of the latency container and of the latency expectation in the reports below.
bool has_latency(nb::handle search_space) { return !search_space.attr("latency_type").is_none(); }

// Takes the three arguments that `dispatch` passes, so pretraining names resolve to a callable and
// the dispatch needs no special case.
nb::object no_report(nb::handle, nb::handle, nb::handle) { return nb::none(); }
nb::object no_begin_report(nb::handle, nb::handle) { return nb::none(); }

// Blocks with fewer operations are padded with NaN (masked by the heat map), so any search
// space is reported; rectangular tables are unchanged.
nb::object probability_table(nb::handle search_space) {
    // Needed as an argument of the call; its value is not read afterwards. Rows [0.2, 0.8] and
    // [1.0] come back as [0.2, 0.8] and [1.0, NaN].
    bool ragged = false;
    return kivo::heatmap::padded_table(search_space.attr("architecture_probabilities"), NAN, ragged);
}

// Runs once per search run, so the heat map carries no step and the loss weight is written at step
// 0.
nb::object log_search_begin(nb::handle logger, nb::handle optimizer) {
    nb::object search_space = optimizer.attr("search_space");
    if (has_latency(search_space)) {
        nb::object figure = lookup("plot_latency_heatmap")(search_space.attr("get_latency_container")());
        logger.attr("add_figure")("search/operation_latencies", figure);
    }
    // The attribute is read after the class test because other optimizers need not have a
    // `latency_loss_weight`.
    if (is_a(optimizer, "KivoWeightedLatencyLossSearchOptimizer"))
        logger.attr("add_scalar")("search/latency_loss_weight", optimizer.attr("latency_loss_weight"),
                                  "global_step"_a = 0);
    return nb::none();
}

// Common body of the step and epoch reports: `is_per_batch` changes the tags, and `step` holds a
// step number or an epoch number accordingly.
nb::object log_search_training(nb::handle logger, nb::handle optimizer, nb::handle step, nb::handle is_per_batch) {
    nb::object search_space = optimizer.attr("search_space");
    // Gives "search/batch_probabilities" per step and "search/probabilities" per epoch. The
    // separate tags keep points counted in steps off the curves counted in epochs.
    std::string prefix = std::string("search/") + (kivo::truthy(is_per_batch) ? "batch_" : "");
    nb::object figure = lookup("plot_probability_heatmap")(probability_table(search_space));
    logger.attr("add_figure")(nb::str((prefix + "probabilities").c_str()), figure, "global_step"_a = step);
    if (has_latency(search_space)) {
        // The expectation is added to the constant part, so the curve shows the latency of the
        // whole network: 12.5 plus a constant of 3.0 is written as 15.5.
        nb::object expectation = search_space.attr("latency_expectation") + search_space.attr("constant_latency");
        logger.attr("add_scalar")(nb::str((prefix + "latency_expectation").c_str()), expectation,
                                  "global_step"_a = step);
    }
    // Tested apart from the latency type: the multiplier is reported for this optimizer class even
    // when the block above is skipped.
    if (is_a(optimizer, "KivoLagpinhuntOptimizer"))
        logger.attr("add_scalar")(nb::str((prefix + "lagrangian_multiplier").c_str()),
                                  optimizer.attr("latency_lagrangian_multiplier"), "global_step"_a = step);
    return nb::none();
}

nb::object log_search_step(nb::handle logger, nb::handle optimizer, nb::handle step) {
    return log_search_training(logger, optimizer, step, nb::bool_(true));
}

nb::object log_search_train_end(nb::handle logger, nb::handle optimizer, nb::handle epoch) {
    return log_search_training(logger, optimizer, epoch, nb::bool_(false));
}

// One element per row, Python-style indices; ragged rows need no rectangular table.
double sum_selected(const std::vector<std::vector<double>> &table, const std::vector<long> &choice, bool log) {
    // Checked up front so that `table[i]` stays in range. Fewer choices than rows are accepted,
    // and the remaining rows add nothing.
    if (choice.size() > table.size())
        kivo::raise(PyExc_IndexError, "architecture has %zd blocks, the table %zd",
                    (Py_ssize_t)choice.size(), (Py_ssize_t)table.size());
    double total = 0.0;
    for (size_t i = 0; i < choice.size(); ++i) {
        // With 4 operations, -1 becomes 3 and -4 becomes 0, while -5 becomes -1 and is refused
        // below. An empty row has n = 0 and refuses every index.
        long n = (long)table[i].size(), j = choice[i] < 0 ? choice[i] + n : choice[i];
        if (j < 0 || j >= n)
            kivo::raise(PyExc_IndexError, "operation index %ld is out of range for block %zd with %ld operations",
                        choice[i], (Py_ssize_t)i, n);
        // Summed logs give the log of the product: picking 0.9 and 0.5 gives log(0.45), about
        // -0.799. A probability of 0 contributes minus infinity, which then stays in the total.
        total += log ? std::log(table[i][j]) : table[i][j];
    }
    return total;
}

// Reports the architecture that the space's `forward_architecture_int` holds at the time of the
// call. The same choice list indexes both the probability table and the latency table, so the
// three records describe one architecture.
nb::object log_search_validation_end(nb::handle logger, nb::handle optimizer, nb::handle epoch) {
    nb::object search_space = optimizer.attr("search_space");
    nb::object architecture = search_space.attr("forward_architecture_int");
    // An empty format specification gives the text that an f-string would show, since the writer's
    // text record takes a string.
    logger.attr("add_text")("search/validation_architecture", kivo::builtins().attr("format")(architecture, ""),
                            "global_step"_a = epoch);
    std::vector<long> choice;
    // Going through Python's int() accepts index objects that are not plain ints, such as
    // one-element tensors.
    for (nb::handle index : kivo::as_list(architecture)) choice.push_back(nb::cast<long>(kivo::builtins().attr("int")(index)));
    double log_probability =
        sum_selected(kivo::heatmap::float_rows(search_space.attr("architecture_probabilities")), choice, true);
    logger.attr("add_scalar")("search/validation_architecture_log_probability", nb::float_(log_probability),
                              "global_step"_a = epoch);
    // The text and the log-probability are already written here; a space without latency just
    // lacks the third record.
    if (!has_latency(search_space)) return nb::none();
    nb::object container = search_space.attr("get_latency_container")();
    // The constant is added to the chosen operations' latencies: 3.0 with choices of 1.5 and 2.0
    // gives 6.5.
    double latency = kivo::to_double(container.attr("constant_latency")) +
                     sum_selected(kivo::to_double_rows(container.attr("operations_latencies")), choice, false);
    logger.attr("add_scalar")("search/validation_architecture_latency", nb::float_(latency), "global_step"_a = epoch);
    return nb::none();
}

// The entry points: nothing at all for a None writer, then the reports that match the optimizer.
template <const char *Pretrain, const char *Search>
nb::object dispatch(nb::handle logger, nb::handle optimizer, nb::handle step) {
    // Comes first, so with no writer the optimizer is not even inspected.
    if (logger.is_none()) return nb::none();
    // The two tests are independent: an optimizer that is an instance of both classes gets both
    // reports, and a plain torch optimizer gets none.
    if (is_a(optimizer, "KivoPretrainOptimizer")) lookup(Pretrain)(logger, optimizer, step);
    if (is_a(optimizer, "KivoSearchOptimizer")) lookup(Search)(logger, optimizer, step);
    return nb::none();
}

// Kept apart from `dispatch` because the begin reports take no step argument.
nb::object kivo_log_begin(nb::handle logger, nb::handle optimizer) {
    if (logger.is_none()) return nb::none();
    if (is_a(optimizer, "KivoPretrainOptimizer")) lookup("log_pretrain_begin")(logger, optimizer);
    if (is_a(optimizer, "KivoSearchOptimizer")) lookup("log_search_begin")(logger, optimizer);
    return nb::none();
}

// A string literal cannot be a template argument, so the names are arrays with static storage.
// Each has to match a function registered below, as it is resolved when the report is called.
constexpr char pretrain_step[] = "log_pretrain_step", search_step[] = "log_search_step",
               pretrain_train_end[] = "log_pretrain_train_end", search_train_end[] = "log_search_train_end",
               pretrain_validation_end[] = "log_pretrain_validation_end",
               search_validation_end[] = "log_search_validation_end";

}  // namespace

NB_MODULE(tensorboard, m) {
    // Set before the functions are registered, since `lookup` reads it on each call. The handle is
    // borrowed and does not keep the module alive.
    module_ = m;
    nb::handle typing = kivo::typing();
    m.attr("Union") = typing.attr("Union");
    m.attr("np") = kivo::import_cached("numpy");
    m.attr("Optimizer") = kivo::import_cached("torch.optim").attr("Optimizer");
    nb::handle optimize = kivo::import_cached("kivo.optimize");
    for (const char *name : {"KivoLagpinhuntOptimizer", "KivoPretrainOptimizer", "KivoSearchOptimizer",
                             "KivoWeightedLatencyLossSearchOptimizer"})
        m.attr(name) = optimize.attr(name);
    nb::handle visualization = kivo::import_cached("kivo.visualization");
    m.attr("plot_latency_heatmap") = visualization.attr("plot_latency_heatmap");
    m.attr("plot_probability_heatmap") = visualization.attr("plot_probability_heatmap");
    // Subscripting with a tuple is what Python does for Union[A, B, C]. The three classes must
    // already be attributes of the module.
    m.attr("OptimizerClass") = typing.attr("Union")[nb::make_tuple(
        m.attr("Optimizer"), m.attr("KivoPretrainOptimizer"), m.attr("KivoSearchOptimizer"))];

    kivo::def(m, "kivo_log_begin", kivo_log_begin, "(logger, optimizer: OptimizerClass) -> None",
              "Log the initial information of a run.\n\nlogger: the writer to use; None: no logging.\n"
              "optimizer: the optimizer instance.");
    kivo::def(m, "kivo_log_step", dispatch<pretrain_step, search_step>,
              "(logger, optimizer: OptimizerClass, step: int) -> None",
              "Log the information of a training step.\n\nlogger: the writer to use; None: no logging.\n"
              "optimizer: the optimizer instance.\nstep: the current step.");
    kivo::def(m, "kivo_log_train_end", dispatch<pretrain_train_end, search_train_end>,
              "(logger, optimizer: OptimizerClass, epoch: int) -> None",
              "Log the information at the end of a training epoch.\n\nlogger: the writer to use; None: no logging.\n"
              "optimizer: the optimizer instance.\nepoch: the current epoch.");
    kivo::def(m, "kivo_log_validation_end", dispatch<pretrain_validation_end, search_validation_end>,
              "(logger, optimizer: OptimizerClass, epoch: int) -> None",
              "Log the information at the end of a validation.\n\nlogger: the writer to use; None: no logging.\n"
              "optimizer: the optimizer instance.\nepoch: the current epoch.");

    // The pretraining functions are registered although they write nothing, because the entry
    // points look them up by name and a user can replace them.
    kivo::def(m, "log_pretrain_begin", no_begin_report, "(logger, optimizer: KivoPretrainOptimizer) -> None",
              "Append the initial information of a pretraining run (nothing).\n\nlogger: the writer.\n"
              "optimizer: the optimizer instance.");
    kivo::def(m, "log_pretrain_step", no_report, "(logger, optimizer: KivoPretrainOptimizer, step: int) -> None",
              "Append the information of a pretraining step (nothing).\n\nlogger: the writer.\n"
              "optimizer: the optimizer instance.\nstep: the current step.");
    kivo::def(m, "log_pretrain_train_end", no_report,
              "(logger, optimizer: KivoPretrainOptimizer, epoch: int) -> None",
              "Append the end-of-epoch information of a pretraining run (nothing).\n\nlogger: the writer.\n"
              "optimizer: the optimizer instance.\nepoch: the current epoch.");
    kivo::def(m, "log_pretrain_validation_end", no_report,
              "(logger, optimizer: KivoPretrainOptimizer, epoch: int) -> None",
              "Append the validation information of a pretraining run (nothing).\n\nlogger: the writer.\n"
              "optimizer: the optimizer instance.\nepoch: the current epoch.");
    kivo::def(m, "log_search_begin", log_search_begin, "(logger, optimizer: KivoSearchOptimizer) -> None",
              "Write the latency heat map and the latency loss weight of a search run.\n\nlogger: the writer.\n"
              "optimizer: the optimizer instance.");
    kivo::def(m, "log_search_step", log_search_step, "(logger, optimizer: KivoSearchOptimizer, step: int) -> None",
              "Write the per-step records of a search run.\n\nlogger: the writer.\n"
              "optimizer: the optimizer instance.\nstep: the current step.");
    kivo::def(m, "log_search_train_end", log_search_train_end,
              "(logger, optimizer: KivoSearchOptimizer, epoch: int) -> None",
              "Write the per-epoch records of a search run.\n\nlogger: the writer.\n"
              "optimizer: the optimizer instance.\nepoch: the current epoch.");
    kivo::def(m, "log_search_validation_end", log_search_validation_end,
              "(logger, optimizer: KivoSearchOptimizer, epoch: int) -> None",
              "Write the validated architecture, its log-probability and its latency.\n\nlogger: the writer.\n"
              "optimizer: the optimizer instance.\nepoch: the current epoch.");
    // `log_search_step` and `log_search_train_end` call the C++ function directly, so replacing
    // this attribute does not change their output.
    kivo::def(m, "_log_search_training", log_search_training,
              "(logger, optimizer: KivoSearchOptimizer, step: int, is_per_batch: bool) -> None",
              "Write the training records of a search run, per step or per epoch.");
    // Lists the four entry points alone; the log_* functions remain module attributes, which is
    // what `lookup` needs.
    kivo::set_all(m, {"kivo_log_begin", "kivo_log_step", "kivo_log_train_end", "kivo_log_validation_end"});
}
