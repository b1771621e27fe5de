// Search-variant generation in one call: fuse YOLO bottleneck runs, then replace known blocks by
// pruned search variants through the transform driver.
#include "kivo/class_builder.hpp"

#include <utility>
#include <vector>

namespace {

// The module's namespace: the tables and the driver are read from it at every call, as a function's
// globals are, so a caller that rebinds them there is heard.
nb::handle globals;

nb::object global(const char *name) {
    // PyDict_GetItemString gives a borrowed reference, and null for a missing key. The returned
    // object therefore takes a reference of its own and outlives a later rebinding of the name.
    // The lookup covers the module dictionary and not the builtins.
    PyObject *value = PyDict_GetItemString(globals.ptr(), name);
    if (!value) kivo::raise(PyExc_NameError, "name '%s' is not defined", name);
    return nb::borrow(value);
}

// Runs the driver with the fuse patterns and returns a (model, leaf modules) pair in both
// outcomes, so the caller unpacks it without asking whether anything was fused.
nb::object fuse_modules(nb::handle model, nb::handle excluded_modules, nb::handle concrete_args,
                        nb::handle keep_debug_names) {
    nb::object rewritebook = kivo::as_tuple(global("FUSE_PATTERNS"));
    nb::object reshaper = global("reshaper");
    nb::object not_found = global("PatternsNotFoundError");
    nb::object fused;
    try {
        // error_if_patterns_not_found is what separates "nothing to fuse" from a real result:
        // without it the driver would hand back a retraced model with nothing replaced.
        // leaf_modules is None because no module has been fused yet; the driver then starts from a
        // list of its own.
        fused = reshaper("model"_a = model, "rewritebook"_a = rewritebook, "excluded_modules"_a = excluded_modules,
                         "leaf_modules"_a = nb::none(), "concrete_args"_a = concrete_args,
                         "keep_debug_names"_a = keep_debug_names, "error_if_patterns_not_found"_a = true);
    } catch (nb::python_error &error) {
        // Nothing to fuse: the block pass runs on the model as given.
        if (!error.matches(not_found)) throw;
        // The first slot is the very object passed in, and the driver's guard has already put its
        // training flags back when the error arrives here. The second is an empty list, so the
        // block pass can extend it.
        return nb::make_tuple(model, nb::list());
    }
    // The fused sequences are direct children of the container named kivo_modules. Handing them on
    // as leaves makes the second trace record each as one call; traced through, a sequence would
    // dissolve into its inner layers again.
    nb::list leaves = kivo::as_list(fused.attr("kivo_modules").attr("children")());
    return nb::make_tuple(fused, leaves);
}

// Two passes over one model: the result of the fuse pass feeds the block pass. A
// PatternsNotFoundError from the first is absorbed in fuse_modules, while one from the second
// leaves this function, since a model without a replaced block has no search space.
nb::object generate_pruned_search_variants_model(nb::handle model, nb::handle search_variant_descriptors,
                                                 nb::handle excluded_modules, nb::handle concrete_args,
                                                 nb::handle keep_debug_names) {
    nb::object pair = global("_fuse_modules")("model"_a = model, "excluded_modules"_a = excluded_modules,
                                              "concrete_args"_a = concrete_args,
                                              "keep_debug_names"_a = keep_debug_names);
    nb::object fused = kivo::seq_item(pair, 0), leaf_modules = kivo::seq_item(pair, 1);
    nb::list patterns;
    // REWRITEBOOK holds factories, not patterns: each entry, a class or a partial, is called with
    // the descriptors to give one pattern. Twelve entries give twelve patterns in the same order,
    // and that order is their priority in the driver.
    for (nb::handle entry : kivo::as_tuple(global("REWRITEBOOK")))
        patterns.append(entry("search_variant_descriptors"_a = search_variant_descriptors));
    // The driver extends leaf_modules in place by the excluded modules. The list comes fresh from
    // the fuse pass on each call, so no list of the caller's grows.
    return global("reshaper")("model"_a = fused, "rewritebook"_a = nb::tuple(patterns),
                              "excluded_modules"_a = excluded_modules, "leaf_modules"_a = leaf_modules,
                              "concrete_args"_a = concrete_args, "keep_debug_names"_a = keep_debug_names,
                              "error_if_patterns_not_found"_a = true);
}

const char *GENERATE_DOC =
    "Generate a search-variant model from a source model.\n"
    "\n"
    "Runs of YOLO bottlenecks are fused first; then every known block (ResNet, MobileNet,\n"
    "EfficientNetV2-S and YOLO C3 blocks, in priority order) is replaced by a choice point holding\n"
    "one pruned search variant per descriptor, initialised from the weights of the source block.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "model : torch.nn.Module\n"
    "    Source model; its weights initialise the variants. It is left as it was.\n"
    "search_variant_descriptors : Tuple[TransformationParameters, ...]\n"
    "    One search variant per descriptor in every replaced block. By default widths 1.0, 0.75,\n"
    "    0.5, 0.25 and 0.0 with the block's own kernel size. The C3 blocks ignore the kernel size.\n"
    "excluded_modules : Optional[List[Union[Type[torch.nn.Module], torch.nn.Module]]]\n"
    "    Module types or module instances kept out of pattern matching. Default value is None.\n"
    "concrete_args : Optional[Dict[str, Any]]\n"
    "    Forward parameters bound to concrete values during symbolic tracing (for example verbose\n"
    "    or profile flags). Default value is None.\n"
    "keep_debug_names : bool\n"
    "    Keep the names the patterns gave the created modules instead of \"0\", \"1\", ...\n"
    "    Default value is False.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "fx.GraphModule\n"
    "    The search-variant model, to be wrapped in Arbornet.\n"
    "\n"
    "Raises\n"
    "------\n"
    "PatternsNotFoundError\n"
    "    When autogeneration is not possible: no block of the model was replaced.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> from torch import nn\n"
    ">>> from torchvision.models.mobilenetv2 import InvertedResidual\n"
    ">>> from kivo.autogeneration import TransformationParameters, generate_pruned_search_variants_model\n"
    ">>> from kivo.models import Arbornet\n"
    ">>> my_model = nn.Sequential(InvertedResidual(3, 32, 2, 6), InvertedResidual(32, 32, 1, 6))\n"
    ">>> descriptors = (\n"
    "...     TransformationParameters(width_mult=0.5, kernel_size=5),\n"
    "...     TransformationParameters(kernel_size=7),\n"
    "...     TransformationParameters(width_mult=0.33),\n"
    "... )\n"
    ">>> search_variants_model = generate_pruned_search_variants_model(\n"
    "...     my_model, search_variant_descriptors=descriptors, excluded_modules=[my_model[0]]\n"
    "... )  # the first block stays as it is\n"
    ">>> search_space = Arbornet(search_variants_model)\n";

}  // namespace

NB_MODULE(choicesprout, m) {
    m.doc() = "Generation of pruned search-variant models.";
    // PyModule_GetDict returns a borrowed reference and globals is a bare handle that owns
    // nothing, so the dictionary goes through kivo::keep. It has to be set before the first call
    // of either function, as both start with a lookup in it.
    globals = kivo::keep(nb::borrow(PyModule_GetDict(m.ptr())));

    m.attr("partial") = kivo::import_cached("functools").attr("partial");
    for (const char *name : {"Any", "Dict", "List", "Optional", "Tuple", "Type", "Union"})
        m.attr(name) = kivo::typing().attr(name);
    m.attr("torch") = kivo::torch();
    m.attr("fx") = kivo::fx();
    nb::handle reshaper = kivo::import_cached("kivo.autogeneration.reshaper");
    m.attr("PatternsNotFoundError") = reshaper.attr("PatternsNotFoundError");
    m.attr("reshaper") = reshaper.attr("reshaper");
    m.attr("TransformationParameters") = kivo::import_cached("kivo.graph.reshapeknobs").attr("TransformationParameters");
    const std::pair<const char *, std::vector<const char *>> sources[] = {
        {"kivo.graph.rewritebook.efficientnetv2s",
         {"EfficientNetV2SInvertedResidualSCTransformPattern", "EfficientNetV2SInvertedResidualTransformPattern"}},
        {"kivo.graph.rewritebook.mobilenet", {"MobileNetBlockSCTransformPattern", "MobileNetBlockTransformPattern"}},
        {"kivo.graph.rewritebook.resnet",
         {"ResNetBlockDownsampleSCTransformPattern", "ResNetBlockSCTransformPattern", "ResNetBlockTransformPattern",
          "ResNetBottleneckDownsampleSCTransformPattern", "ResNetBottleneckSCTransformPattern",
          "ResNetBottleneckTransformPattern"}},
        {"kivo.graph.rewritebook.yolo", {"YoloBottleNeckBlockFusePattern", "YoloC3BlockTransformPattern"}},
    };
    for (const auto &[module, names] : sources) {
        nb::handle source = kivo::import_cached(module);
        for (const char *name : names) m.attr(name) = source.attr(name);
    }
    kivo::set_all(m, {"generate_pruned_search_variants_model"});

    nb::object descriptor = m.attr("TransformationParameters");
    nb::list defaults;
    for (double width : {1.0, 0.75, 0.5, 0.25, 0.0})
        defaults.append(descriptor("width_mult"_a = width, "kernel_size"_a = nb::none()));
    // Set before the functions are defined, because the generator's signature text names this
    // attribute as its default value.
    m.attr("DEFAULT_SPEED_UP_SEARCH_SPACE") = nb::tuple(defaults);

    nb::object c3 = m.attr("YoloC3BlockTransformPattern");
    nb::object partial = m.attr("partial");
    nb::list rewritebook;
    // The same C3 pattern enters twice, first with match_zero_conv true. partial binds that one
    // flag and leaves search_variant_descriptors open, so these entries are called exactly like
    // the plain classes after them.
    rewritebook.append(partial(c3, "match_zero_conv"_a = true));
    rewritebook.append(partial(c3, "match_zero_conv"_a = false));
    // In each family the SC form stands before the form without it. The driver skips a match that
    // touches an already replaced node, so with the order turned round the plain pattern could
    // take part of a block first and shut the SC pattern out.
    for (const char *name :
         {"ResNetBottleneckDownsampleSCTransformPattern", "ResNetBottleneckSCTransformPattern",
          "MobileNetBlockSCTransformPattern", "MobileNetBlockTransformPattern", "ResNetBottleneckTransformPattern",
          "ResNetBlockDownsampleSCTransformPattern", "ResNetBlockSCTransformPattern", "ResNetBlockTransformPattern",
          "EfficientNetV2SInvertedResidualSCTransformPattern", "EfficientNetV2SInvertedResidualTransformPattern"})
        rewritebook.append(m.attr(name));
    m.attr("REWRITEBOOK") = nb::tuple(rewritebook);

    // Longest runs first; at equal length the form with skip additions first.
    nb::object fuse_pattern = m.attr("YoloBottleNeckBlockFusePattern");
    nb::list fuse_patterns;
    // Gives 26 patterns: (13, true), (13, false), (12, true) and so on down to (1, false). Were
    // length 1 tried first, it would replace single bottlenecks, and each longer match over the
    // same nodes would then be skipped as overlapping.
    for (int n = 13; n >= 1; --n)
        for (bool match_sc : {true, false})
            fuse_patterns.append(fuse_pattern("match_sc"_a = match_sc, "num_bottlenecks"_a = n));
    m.attr("FUSE_PATTERNS") = fuse_patterns;

    // The generator reaches this function by the name registered here, not by a C++ call, so the
    // keyword names in the signature are part of the contract between the two.
    kivo::def(m, "_fuse_modules", fuse_modules,
              "(model: torch.nn.Module, "
              "excluded_modules: Optional[List[Union[Type[torch.nn.Module], torch.nn.Module]]] = None, "
              "concrete_args: Optional[Dict[str, Any]] = None, keep_debug_names: bool = False) "
              "-> Tuple[Union[fx.GraphModule, torch.nn.Module], List[torch.nn.Module]]",
              "Fuse every run of YOLO bottlenecks into one BottleNecksSequence.\n"
              "\n"
              "Returns the fused model (or the model given when there is nothing to fuse) and the list\n"
              "of fused modules, to be traced as leaf modules by the block pass.");
    // The default descriptors are bound here, once: rebinding the module attribute later changes
    // nothing.
    kivo::def(m, "generate_pruned_search_variants_model", generate_pruned_search_variants_model,
              "(model: torch.nn.Module, "
              "search_variant_descriptors: Tuple[TransformationParameters, ...] = DEFAULT_SPEED_UP_SEARCH_SPACE, "
              "excluded_modules: Optional[List[Union[Type[torch.nn.Module], torch.nn.Module]]] = None, "
              "concrete_args: Optional[Dict[str, Any]] = None, keep_debug_names: bool = False) -> fx.GraphModule",
              GENERATE_DOC);
}
