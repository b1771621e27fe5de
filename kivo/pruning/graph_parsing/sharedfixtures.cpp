// Tensor axes that channel pruning works on, named so that handlers never spell axis numbers out.
#include "kivo/py.hpp"

NB_MODULE(sharedfixtures, m) {
    m.attr("BATCH_DIM") = 0;
    m.attr("BATCH_NORM_PRUNE_DIM") = 0;
    m.attr("CNN_PRUNE_DIM") = 1;
    m.attr("LINEAR_WEIGHT_IN_DIM") = 1;
    m.attr("LINEAR_WEIGHT_OUT_DIM") = 0;
}
