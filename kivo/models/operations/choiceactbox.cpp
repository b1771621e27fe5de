// The container that takes the place of a choice point's alternatives in a search space: one
// search block whose operations are the alternatives wrapped with a constant latency.
#include "kivo/class_builder.hpp"

namespace {

// Set once by the module init below, before a container can be built. this_module is the extension
// module itself, kept so that a method can look up a module attribute when it is called.
nb::handle SearchableOperationsContainer, Choicecell, NasForwardBackwardPolicy, ChoiceactWithConstantLatency,
    ACTIVATIONS, this_module;

// Builds the block in one pass: read the options, wrap the alternatives, size the policy by the
// wrappers, then attach the block and the optional activation.
nb::object container_init(nb::handle self, nb::handle operations, nb::handle extra_options) {
    // Must run before base_search_block is set, since torch attaches child modules only to an
    // initialised Module.
    kivo::super_(SearchableOperationsContainer, self).attr("__init__")();
    // Known options are popped from the keyword dict, so whatever is left afterwards is unknown.
    nb::object arch_fw = kivo::dict_pop(extra_options, "arch_fw", nb::int_(1));
    nb::object arch_bw = kivo::dict_pop(extra_options, "arch_bw", nb::int_(2));
    nb::object activation = kivo::dict_pop(extra_options, "activation", nb::none());
    // Must follow the last pop. A misspelt arch_fwd=2 is still in the dict here and raises
    // ValueError showing {'arch_fwd': 2}, before an alternative is wrapped.
    if (PyDict_GET_SIZE(extra_options.ptr()) != 0)
        kivo::raise(PyExc_ValueError, "Got unknown options %R", extra_options.ptr());

    nb::list wrappers;
    // One pass in the given order, so a generator works too. next_item hands back an empty object
    // at the end, which stops the loop. The wrapper at position i holds alternative i, and
    // get_op_by_index relies on that.
    nb::object iterator = kivo::iterate(operations);
    while (nb::object operation = kivo::next_item(iterator))
        wrappers.append(ChoiceactWithConstantLatency(operation, "latency"_a = -1.0));

    // The count comes from the list of wrappers, because operations may be an iterator without a
    // length. train_fw is fixed at 1; only the two architecture counts can be set by the caller.
    nb::object policy = NasForwardBackwardPolicy("operations_count"_a = nb::int_(PyList_GET_SIZE(wrappers.ptr())),
                                                 "train_fw"_a = 1, "arch_fw"_a = arch_fw, "arch_bw"_a = arch_bw);
    nb::setattr(self, "base_search_block", Choicecell(wrappers, "policy"_a = policy));
    // Set to None first so that the attribute exists without the option too. When a key is given,
    // assigning the new module replaces the None and registers it as a child.
    nb::setattr(self, "activation", nb::none());
    if (!activation.is_none()) nb::setattr(self, "activation", kivo::item(ACTIVATIONS, activation)());
    return nb::none();
}

// Arguments pass through untouched, and self.activation plays no part in the result.
nb::object container_forward(nb::handle self, nb::handle args, nb::handle kwargs) {
    return kivo::call_unpacked(self.attr("base_search_block"), args, kwargs);
}

// The index selects a wrapper in the block, and operation_instance then takes off the latency
// wrapper, so callers get the module they passed in and not a ChoiceactWithConstantLatency.
nb::object get_op_by_index(nb::handle self, nb::handle index) {
    return self.attr("base_search_block").attr("get_op_by_index")(index).attr("operation_instance");
}

// The helper gets the wrappers as one first argument and the inputs after it: a call with x
// becomes share_affine_for_last_batchnorms([w0, w1], x). Keywords are handed on as they are.
nb::object share_affine_for_last_batchnorms(nb::handle self, nb::handle args, nb::handle kwargs) {
    // A plain list of the wrappers, not the block's ModuleList, then the block's inputs.
    nb::list call_args;
    call_args.append(kivo::as_list(self.attr("base_search_block").attr("operations")));
    for (nb::handle arg : kivo::as_tuple(args)) call_args.append(arg);
    // Read from the module at call time, as a module global would be.
    kivo::call_unpacked(this_module.attr("share_affine_for_last_batchnorms"), call_args, kwargs);
    // The helper's own return value is dropped; the call is made for its effect on the
    // alternatives.
    return nb::none();
}

}  // namespace

NB_MODULE(choiceactbox, m) {
    m.doc() = "The searchable operations container: a choice point's alternatives as one search block.";
    nb::handle core = kivo::import_cached("kivo.core");
    Choicecell = kivo::keep(core.attr("Choicecell"));
    NasForwardBackwardPolicy = kivo::keep(core.attr("NasForwardBackwardPolicy"));
    ChoiceactWithConstantLatency = kivo::keep(core.attr("ChoiceactWithConstantLatency"));
    ACTIVATIONS = kivo::keep(
        kivo::import_cached("kivo.models.operations.common_operations").attr("GLOBAL_ACTIVATION_FUNCTION_REGISTRY"));
    // Must be set before share_affine_for_last_batchnorms can be called, as that method finds its
    // helper through it.
    this_module = m;
    m.attr("Choicecell") = Choicecell;
    m.attr("NasForwardBackwardPolicy") = NasForwardBackwardPolicy;
    m.attr("ChoiceactWithConstantLatency") = ChoiceactWithConstantLatency;
    m.attr("GLOBAL_ACTIVATION_FUNCTION_REGISTRY") = ACTIVATIONS;
    // Unlike the handles above, this attribute is what the method really uses: rebinding it on the
    // module changes the function that later calls run, while rebinding Choicecell here has no
    // effect on container_init.
    m.attr("share_affine_for_last_batchnorms") =
        kivo::import_cached("kivo.utils.batch_norm").attr("share_affine_for_last_batchnorms");
    m.attr("nn") = kivo::nn();

    // The handle gets the class only after finish(), and container_init needs it for super_;
    // release() keeps the reference alive from then on.
    SearchableOperationsContainer =
        kivo::PyClass(m, "SearchableOperationsContainer", {kivo::nn().attr("Module")})
            .doc("The search block over a choice point's alternatives.\n\n"
                 "Each alternative is wrapped as a ChoiceactWithConstantLatency with latency -1.0 (not set) and the\n"
                 "wrappers, in order, are the operations of `base_search_block`, a Choicecell sampling one operation\n"
                 "in weight training and `arch_fw` forward / `arch_bw` backward operations in architecture mode.\n\n"
                 "The `activation` option builds `activation` (a new module of the registered class) and keeps it,\n"
                 "but it is not applied: forward returns the block's output unchanged, as the extracted fixed\n"
                 "network holds the plain alternative without it, and applying it here alone would make the two\n"
                 "differ.")
            .method("__init__", container_init, "(operations: List[nn.Module], **extra_options) -> None",
                    "Args:\n"
                    "    operations: the alternatives (iterated once; kept, not copied).\n"
                    "    extra_options: `arch_fw` (default 1), `arch_bw` (default 2) and `activation` (a key of\n"
                    "        GLOBAL_ACTIVATION_FUNCTION_REGISTRY, default None); any other option is refused.")
            .method("forward", container_forward, "(*args, **kwargs)",
                    "Calls the search block (which takes positional inputs only).")
            .method("get_op_by_index", get_op_by_index, "(index: int) -> nn.Module",
                    "The plain alternative at `index` (a negative index counts from the end).")
            .method("share_affine_for_last_batchnorms", share_affine_for_last_batchnorms,
                    "(*search_block_args, **search_block_kwargs) -> None",
                    "Share the affine parameters of the alternatives' last batch norms (see\n"
                    "kivo.utils.batch_norm.share_affine_for_last_batchnorms), probing them with the inputs of one\n"
                    "forward call of this container.")
            .finish()
            .release();

    kivo::set_all(m, {"SearchableOperationsContainer"});
}
