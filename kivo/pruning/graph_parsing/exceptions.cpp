// The pruning engine's own error: raised by the parser state and the node handlers with one
// fixed message, never caught inside the parser.
#include "kivo/class_builder.hpp"

NB_MODULE(exceptions, m) {
    kivo::PyClass(m, "PruningEngineRuntimeException", {nb::handle(PyExc_RuntimeError)})
        .doc("Error of the pruning engine, raised with one message.")
        .finish();
    kivo::set_all(m, {"PruningEngineRuntimeException"});
}
