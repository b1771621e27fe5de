// The base class of search space models.
#include "kivo/class_builder.hpp"

NB_MODULE(search_space, m) {
    kivo::PyClass(m, "SearchSpace", {kivo::nn().attr("Module")})
        .doc("Base class of search space models.")
        .finish();
}
