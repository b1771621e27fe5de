// Removes the identity module calls of a graph.
#include "node_removal.hpp"

NB_MODULE(identity, m) {
    m.doc() = "Removal of identity module calls.";
    kivo::node_removal::define(m, {"IdentityTransformPattern", "IdentityMatchPattern", "identity",
                                   "Transform (remove) pattern for torch.nn.Identity modules."});
}
