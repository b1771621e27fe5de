// The latency interface of searchable modules.
#include "kivo/class_builder.hpp"

// Nothing is computed or cached here: the module only declares a contract of four read-only
// properties, and each implementing module supplies the values, combining its own with those of
// its submodules.
NB_MODULE(lagaware, m) {
    m.doc() = "Interface of operation with latency properties.\n\n"
              "A module implements `IOperationWithLatency` to report latency information about itself;\n"
              "its values are built recursively from those of its submodules.";
    // The signature strings below name torch.Tensor, so the name has to exist in this module for
    // the annotations to be resolved.
    m.attr("torch") = kivo::torch();  // for the annotations

    // ABCMeta refuses to create an instance while a member marked abstract is not overridden, so a
    // class that supplies three of the four properties fails with a TypeError when it is
    // constructed, not later when the latency is read. The base list is empty, and torch's
    // nn.Module has the ordinary metaclass, so a searchable module can inherit from both without a
    // metaclass conflict. A property added here becomes an obligation for every implementing
    // class.
    kivo::PyClass(m, "IOperationWithLatency", {}, kivo::import_cached("abc").attr("ABCMeta"))
        .doc("An abstract class for every operation which latency should be tracked.")
        .abstract_property("latency_expectation", "() -> torch.Tensor",
                           "Expected latency of the module when its inner choices follow the random distribution\n"
                           "parameterised by its architecture parameters (using recursive policy):\n\n"
                           "    output = E(t_module(architecture_parameters))\n\n"
                           "where t_module is the module's inference time.\n\n"
                           "Returns:\n    float: the module's latency expectation.")
        .abstract_property("forward_latency_expectation", "() -> torch.Tensor",
                           "Expected latency of the module on the forward pass (using recursive policy): some\n"
                           "paths are fixed to be used in the forward pass and their weights are rescaled from\n"
                           "the paths' architecture parameters:\n\n"
                           "    output = E(t_module_forward(architecture_parameters))\n\n"
                           "Returns:\n    float: the module's forward latency expectation.")
        .abstract_property("loss_latency_expectation", "() -> torch.Tensor",
                           "The value from which the latency loss over the architecture parameters is computed.\n\n"
                           "It is differentiable in the module's own parameters only: the expectations of the\n"
                           "submodules are computed without gradient tracking and then combined with the\n"
                           "module's own parameters. It has no meaning beyond the loss.\n\n"
                           "Returns:\n    float or tensor: the latency expectation used to compute the gradients of\n"
                           "    the architecture parameters (a tensor when differentiable parameters took part).")
        .abstract_property("forward_latency", "() -> torch.Tensor",
                           "Total latency of the current forward pass, every path taken with weight 1 (using\n"
                           "recursive policy):\n\n"
                           "    output = t_module_forward\n\n"
                           "Returns:\n    float: the module's total forward latency.")
        .finish();

    // The interface class is the one public name; the torch attribute set above is left out.
    kivo::set_all(m, {"IOperationWithLatency"});
}
