"""Channel pruning."""
from kivo.pruning.trimledger import ModelTrimledger, get_trimledger
from kivo.pruning.trimplan import iterate_over_gate_criteria
from kivo.pruning.calibrate import calibrate_model_for_pruning
from kivo.pruning.tagpicker import (
    OptimalPruningTagpicker,
    PruningTagpicker,
    TopKPruningTagpicker,
    UniformPruningTagpicker,
    default_channel_search_step,
    default_min_channels_to_leave,
)
from kivo.pruning.gaugeandtrim import gaugeandtrim_model, gaugeandtrim_model_equal, gaugeandtrim_model_optimal
