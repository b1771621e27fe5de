"""
The latency estimator: timing hooks, per-item records, per-sample latencies, Chrome trace.
"""

from collections.abc import Callable
import pathlib
from typing import Any, TypeAlias, Union

import torch.nn.modules.module

from kivo.latency.latency_estimator.clockmark import (
    Clockmark as Clockmark
)
from kivo.latency.latency_estimator.lagentry import (
    Lagentry as Lagentry
)
from kivo.models.arbornet import Arbornet as Arbornet
from kivo.models.operations.choicebox import Choicebox as Choicebox


ForwardPreHookSignature: TypeAlias = Callable[[torch.nn.modules.module.Module, tuple[Any, ...]], Union[Any, None]]

ForwardHookSignature: TypeAlias = Callable[[torch.nn.modules.module.Module, tuple[Any, ...], tuple[Any, ...]], Union[Any, None]]

class PytorchLatencyEstimator:
    """
    Measures execution time, in milliseconds, of a PyTorch model or of a search space (Arbornet)
    while the caller runs it.

    Construction attaches a forward pre-hook and a forward hook to the model, to every operation of
    every search block of an Arbornet and, with the option `trace_all_modules`, to every other
    module. Each pair records one time event per forward call of its module into the newest item
    record of its own list. The estimator never removes its hooks; their handles stay in
    `_registered_hooks` (registration order) for the caller to remove.

    Example (an Arbornet on the CPU)::

        estimator = PytorchLatencyEstimator(model=search_space, latency_type="cpu")
        inputs = torch.rand(8, 3, 224, 224)
        estimator.record_item(n_base_samples=inputs.shape[0])
        for arch in PermutationSampler(search_space):
            search_space.sample(arch)
            search_space(inputs)
        constant_latency, operations_latencies = estimator.get_latencies()
    """

    def __init__(self, model: torch.nn.modules.module.Module, latency_type: str, **options) -> None:
        """
        Args:
            model: the module or Arbornet to measure; the hooks are placed on it now.
            latency_type: "cpu" or "cuda".
            options: `trace_all_modules` (default False) also times every other module; other
                options are ignored.
        """

    def record_item(self, n_base_samples: Union[float, int] = 1) -> None:
        """
        Opens one measured item of `n_base_samples` samples (the batch size): every record list gets a
        new record, and the forward passes that follow are timed into it. Call it between forward
        passes only.
        """

    def get_latencies(self, return_sample_time: bool = True) -> tuple[float, Union[list[list[float]], None]]:
        """
        Latencies in milliseconds from the items recorded so far.

        Args:
            return_sample_time: True divides by the recorded sample total (the latency of one sample),
                False gives the latency of all recorded samples together.

        Returns:
            For a plain model, (model latency, None). For an Arbornet, (constant latency, one list of
            operation latencies per search block).

        For an Arbornet the result assumes what a PermutationSampler gives: in every item, one forward
        pass per operation of the first search block, and search blocks of equal length. The model time
        is divided by the sample total times the number of operations of the first block; each
        operation's time by the sample total alone; the constant latency is the average model latency
        minus the sum of the blocks' mean operation latencies (not clamped: it may be negative).
        Blocks of different lengths make NumPy fail.
        """

    def export_chrome_trace(self, filename: Union[str, pathlib.Path]) -> None:
        """
        Writes every time event recorded so far to `filename` as a Chrome trace (one line of JSON):
        the whole model's events, then those of the traced modules, then those of the search
        operations. Build the estimator with trace_all_modules=True for a finer trace.
        """

__all__: list = ['PytorchLatencyEstimator', 'ForwardPreHookSignature', 'ForwardHookSignature']
