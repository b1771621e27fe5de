"""Architecture search core."""
from kivo.core.search_space import SearchSpace
from kivo.core.lagaware import IOperationWithLatency
from kivo.core.taggedunit import NamedLatencyModule, NamedMixin
from kivo.core.choiceunit import Choiceunit
from kivo.core.choicerule import NasForwardBackwardPolicy, SimpleSamplePolicy
from kivo.core.samplers import BlockOperationSampler
from kivo.core.gates import darts_gate, nas_gate, subsample_gate, unweighted_gate
from kivo.core.choicecell import Choicecell
from kivo.core.choiceact import ChoiceactWithConstantLatency, ChoiceactWrapper
