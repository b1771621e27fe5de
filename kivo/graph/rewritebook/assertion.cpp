// Removes the assertion calls of a graph.
#include "node_removal.hpp"

NB_MODULE(assertion, m) {
    m.doc() = "Removal of assertion calls.";
    kivo::node_removal::define(m, {"AssertTransformPattern", "AssertMatchPattern", "assert", "Removes assertion nodes."});
}
