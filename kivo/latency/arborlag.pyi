"""
Search-space latency calculators, their registry, and latency initialisation and reset.
"""

import abc
from typing import Any, Union

from kivo.core.choicecell import Choicecell as Choicecell
from kivo.core.pretrain_utils.permutation import (
    PermutationSampler as PermutationSampler
)
import kivo.latency.arborlagbox
from kivo.latency.arborlagbox import Arborlagbox as Arborlagbox
import kivo.latency.lagmeter
from kivo.latency.lagmeter import Lagmeter as Lagmeter
from kivo.latency.latency_estimator.estimator import (
    PytorchLatencyEstimator as PytorchLatencyEstimator
)
from kivo.latency.latency_estimator.utils import (
    default_get_base_samples as default_get_base_samples
)
from kivo.latency.latency_mixin import LatencyMixin as LatencyMixin
import kivo.models.arbornet
from kivo.models.arbornet import Arbornet as Arbornet
from kivo.models.operations.choicebox import Choicebox as Choicebox
import kivo.utils.registry
from kivo.utils.registry import (
    RegistryWithStrKeys as RegistryWithStrKeys
)
from kivo.utils.train import safe_eval_ctx as safe_eval_ctx


LCALC_REGISTRY: kivo.utils.registry.RegistryWithStrKeys = ...

__all__: list = ['Arborlag', 'SearchSpaceCommonCalculator', 'SearchSpaceFlopmeter', 'SearchSpaceMacThopCalculator', 'SearchSpaceMacPthflopsCalculator', 'SearchSpaceMacFvcoreCalculator', 'SearchSpacePytorchLagmeter', 'SearchSpacePytorchCpuLagmeter', 'SearchSpacePytorchCudaLagmeter', 'create_lagmeter', 'initialize_latency', 'reset_latency', 'available_calculators']

SEARCH_SPACE_LATENCY_CALC_REGISTRY: kivo.utils.registry.RegistryWithStrKeys = ...

class Arborlag(abc.ABC):
    """Search space latency calculator interface."""

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, **kwargs) -> None:
        """Keeps the search space; keyword options are read by the calculators."""

    def compute(self, inputs: tuple[Any, ...], keyword_inputs: Union[dict[str, Any], None] = None) -> kivo.latency.arborlagbox.Arborlagbox:
        """
        A new latency container for the search space, run on the positional `inputs`
        and `keyword_inputs` of its forward call.
        """

    __abstractmethods__: frozenset = ...

class SearchSpaceCommonCalculator(Arborlag):
    """
    Multiply-accumulate latency of a search space from one forward pass.

    Operations of the search blocks and the outermost modules outside the choice points that
    report their own latency (LatencyMixin) give their reports; with a counter, the operations
    without a report are counted one by one on the block's inputs and the rest of the model
    as a whole. Every search block gets one list of latencies, summed over its calls.
    """

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, **kwargs) -> None: ...

    def compute(self, inputs: tuple[Any, ...], keyword_inputs: Union[dict[str, Any], None] = None) -> kivo.latency.arborlagbox.Arborlagbox:
        """
        The container: latency type "mmac", the constant latency and one list per search block,
        in block order. A bare tensor is the one positional input. Raises RuntimeError when a
        search block is not called by the forward pass. Hooks and training flags are restored
        however it ends.
        """

    __abstractmethods__: frozenset = ...

class SearchSpaceFlopmeter(SearchSpaceCommonCalculator):
    """Multiply-accumulates ("mmac") from the modules' own reports only."""

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, **kwargs) -> None: ...

    __abstractmethods__: frozenset = ...

class SearchSpaceMacThopCalculator(SearchSpaceCommonCalculator):
    """Multiply-accumulates ("mmac"); thop counts what does not report."""

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, **kwargs) -> None: ...

    __abstractmethods__: frozenset = ...

class SearchSpaceMacPthflopsCalculator(SearchSpaceCommonCalculator):
    """Multiply-accumulates ("mmac"); pthflops counts what does not report."""

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, **kwargs) -> None: ...

    __abstractmethods__: frozenset = ...

class SearchSpaceMacFvcoreCalculator(SearchSpaceCommonCalculator):
    """Multiply-accumulates ("mmac"); fvcore counts what does not report."""

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, **kwargs) -> None: ...

    __abstractmethods__: frozenset = ...

class SearchSpacePytorchLagmeter(Arborlag):
    """
    Measures the latency (time in ms) of a search space model.

    Supports two kinds of device, "cpu" and "cuda". Options: `warmup_iterations` (10),
    `run_iterations` (10, at least 1) and `get_base_samples` (the number of samples of one
    forward pass, by default the first dimension of the first input).
    """

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, **kwargs) -> None: ...

    def compute(self, inputs: tuple[Any, ...], keyword_inputs: Union[dict[str, Any], None] = None) -> kivo.latency.arborlagbox.Arborlagbox:
        """
        Warm-up passes, then timed passes over every architecture of a permutation sampler per
        iteration; applies the container (milliseconds per sample) to the search space and
        returns it. The timing hooks are removed when it ends; the search space keeps the last
        architecture measured.
        """

    __abstractmethods__: frozenset = ...

class SearchSpacePytorchCpuLagmeter(SearchSpacePytorchLagmeter):
    """Latency (ms per sample) measured with the search space on the CPU."""

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, **kwargs) -> None: ...

    __abstractmethods__: frozenset = ...

class SearchSpacePytorchCudaLagmeter(SearchSpacePytorchLagmeter):
    """
    Latency (ms per sample) measured with the search space on a CUDA device.
    """

    def __init__(self, search_space: kivo.models.arbornet.Arbornet, **kwargs) -> None: ...

    __abstractmethods__: frozenset = ...

def create_lagmeter(latency_type: Union[str, None], search_space: kivo.models.arbornet.Arbornet, **kwargs) -> Arborlag:
    """
    A new calculator of the class registered under `latency_type`, built from `search_space` and
    the keyword options.

    Raises:
        TypeError: if `latency_type` is neither a str nor None.
        ValueError: if no calculator is registered under it.
    """

def initialize_latency(latency_type: Union[str, None], search_space: kivo.models.arbornet.Arbornet, inputs: tuple[Any, ...], keyword_inputs: Union[dict[str, Any], None] = None, **kwargs) -> kivo.latency.arborlagbox.Arborlagbox:
    """
    Computes the latency of `search_space` with the calculator of `latency_type` on the example
    inputs, applies the container to the search space and returns it. A search space without a
    valid architecture gets a random one first. Keyword options go to the calculator.
    """

def reset_latency(search_space: kivo.models.arbornet.Arbornet) -> None:
    """
    Marks the latency of `search_space` as unset: latency type None, constant latency 0.0 and
    -1.0 for every operation.
    """

def available_calculators() -> str:
    """
    One line per registered latency type, in registration order: the class, then the key.
    """
