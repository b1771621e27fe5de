// The marker base of quantized layers: a module is a quantized layer exactly when it is an instance.
#include "kivo/class_builder.hpp"

NB_MODULE(mocktier, m) {
    kivo::PyClass(m, "Mocktier", {}).doc("Marker for all quantized layers.").finish();
}
