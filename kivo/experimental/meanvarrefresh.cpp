// Re-estimation of the batch-norm statistics of a search space, with every block's batch-norm
// update mode switched on for search steps so that every sampled operation's statistics refresh.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

namespace {

// Switches the blocks' batch-norm update mode on around a statistics re-tuning run and off again
// afterwards. The tuning function builds a regime context, whose enter and exit act just when the
// step is a search step, and runs tune_bn_stats inside it. These pieces reach one another by
// attribute name through module_handle at call time, so a replacement set on the module from
// Python takes effect here too.
nb::handle module_handle;

// Sets every block's mode; a block that refuses leaves every block as it was before the call.
nb::object enable_regime(nb::handle search_space, nb::handle enable) {
    // Kept as a list so that the undo step can find each block by the index under which its old
    // mode was saved.
    nb::list blocks = kivo::as_list(search_space.attr("search_blocks"));
    nb::list previous;
    kivo::ScopeGuard undo([&] {
        // The saved list holds just the blocks already changed, so its length bounds the rollback.
        // If the third block refuses, two modes are saved and the loop restores index 1, then
        // index 0.
        for (Py_ssize_t i = PyList_GET_SIZE(previous.ptr()); i-- > 0;)
            nb::setattr(kivo::seq_item(blocks, i), "bn_update_mode", kivo::seq_item(previous, i));
    });
    for (nb::handle block : blocks) {
        // The old mode is read before the write but appended after it, so a block whose write
        // raised gets no entry and is not written again by the rollback.
        nb::object before = block.attr("bn_update_mode");
        nb::setattr(block, "bn_update_mode", enable);
        previous.append(before);
    }
    // Reached once every block has accepted the mode; from here on the rollback must not run.
    undo.dismiss();
    return nb::none();
}

nb::object regime_init(nb::handle self, nb::handle search_space, nb::handle is_search_step) {
    nb::setattr(self, "_search_space", search_space);
    nb::setattr(self, "_is_search_step", is_search_step);
    return nb::none();
}

nb::object regime_enter(nb::handle self) {
    if (kivo::truthy(self.attr("_is_search_step")))
        module_handle.attr("enable_search_space_bn_tune_regime")(self.attr("_search_space"), true);
    return nb::none();
}

nb::object regime_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    if (kivo::truthy(self.attr("_is_search_step")))
        module_handle.attr("enable_search_space_bn_tune_regime")(self.attr("_search_space"), false);
    // None is falsy, so under Python's context manager protocol an exception from the body carries
    // on to the caller.
    return nb::none();
}

nb::object tune_search_space_bns(nb::handle search_space, nb::handle is_search_step, nb::handle loader,
                                 nb::handle tune_steps, nb::handle sample_to_model_inputs) {
    // The regime is built even for a step that is not a search step; its enter and exit then do
    // nothing, and the tuning call is the same in both cases.
    nb::object regime = module_handle.attr("bn_tune_regime")(search_space, is_search_step);
    kivo::with_context(regime, [&] {
        module_handle.attr("tune_bn_stats")(search_space, loader, "reset_bns"_a = true, "set_momentums_none"_a = true,
                                            "n_steps"_a = tune_steps,
                                            "sample_to_model_inputs"_a = sample_to_model_inputs);
        return 0;
    });
    return nb::none();
}

}  // namespace

NB_MODULE(meanvarrefresh, m) {
    m.doc() = "Batch-norm re-tuning of a search space (experimental).";
    // A plain handle that takes no reference, stored for the functions above, which read it when
    // they are called.
    module_handle = m.ptr();
    m.attr("DataLoader") = kivo::import_cached("torch.utils.data").attr("DataLoader");
    m.attr("Arbornet") = kivo::import_cached("kivo.models").attr("Arbornet");
    m.attr("tune_bn_stats") = kivo::import_cached("kivo.utils.batch_norm").attr("tune_bn_stats");
    nb::handle feedtonet = kivo::import_cached("kivo.utils.feedtonet");
    m.attr("DataLoaderSampleToModelInputs") = feedtonet.attr("DataLoaderSampleToModelInputs");
    m.attr("default_sample_to_model_inputs") = feedtonet.attr("default_sample_to_model_inputs");

    // The default for enable stands in this signature text; the C++ function itself takes both
    // arguments and has no default.
    kivo::def(m, "enable_search_space_bn_tune_regime", enable_regime, "(search_space: Arbornet, enable: bool = True) -> None",
              "Sets `bn_update_mode` of every search block to `enable`: in that mode a block's forward pass\n"
              "also runs its other backward operations without gradients, so their batch norms update too.");
    kivo::PyClass(m, "bn_tune_regime", {})
        .doc("Context manager holding every block in batch-norm update mode while `is_search_step` is true;\n"
             "the mode is off on leaving, whatever it was before.")
        .method("__init__", regime_init, "(search_space: Arbornet, is_search_step: bool) -> None")
        .method("__enter__", regime_enter, "() -> None")
        .method("__exit__", regime_exit, "(type, value, traceback) -> None")
        .finish();
    kivo::def(m, "tune_search_space_bns", tune_search_space_bns,
              "(search_space: Arbornet, is_search_step: bool, bn_tune_dataloader: DataLoader, tune_steps: int = 20, "
              "sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs) -> None",
              "Re-estimates the batch-norm statistics of the search space on at most `tune_steps` batches\n"
              "(all of them when None), statistics reset first and accumulated as cumulative averages. For a\n"
              "search step every block's batch-norm update mode is on, so the statistics of every sampled\n"
              "operation refresh, not only those on the forward path. Momentums, training flags and the\n"
              "blocks' modes are as before afterwards, also after an error.");
    kivo::set_all(m, {"tune_search_space_bns", "bn_tune_regime", "enable_search_space_bn_tune_regime"});
}
