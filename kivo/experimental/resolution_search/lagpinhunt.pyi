from collections.abc import Callable as _Callable
import numbers
from typing import Any, Tuple, TypeAlias, Union

import torch.utils.data.dataloader

from kivo.experimental.resolution_search.phipixelhunt import (
    PhipixelhuntIterator as PhipixelhuntIterator
)
import kivo.experimental.resolution_search.pixelplan
from kivo.experimental.resolution_search.pixelplan import (
    ConstantPixelplan as ConstantPixelplan,
    Pixelplan as Pixelplan
)
from kivo.latency.arborlag import (
    initialize_latency as initialize_latency,
    reset_latency as reset_latency
)
from kivo.latency.arborlagbox import Arborlagbox as Arborlagbox
from kivo.latency.arbortally import (
    max_latency as max_latency,
    min_latency as min_latency
)
from kivo.models.arbornet import Arbornet as Arbornet
import kivo.optimize.search
from kivo.optimize.search import (
    KivoLagpinhuntOptimizer as KivoLagpinhuntOptimizer
)
from kivo.utils.feedtonet import (
    default_sample_to_model_inputs as default_sample_to_model_inputs
)


DataLoaderSampleToModelInputs: TypeAlias = _Callable[[Any], tuple[Tuple, dict[str, Any]]]

class ResolutionSearcherWithFixedLatencyIterator:
    """
    Iterator to use during the search phase for optimal image resolution selection.

    Every step yields (resolution, strategy): the optimizer's search state is fresh and the
    search space's latency is measured on a batch of that resolution. Run the architecture
    search on batches the strategy makes, evaluate on validation batches it makes, and report
    the metric (larger is better) with `set_resolution_target_metric`. When the iteration
    ends, the search space holds the best step's architecture parameters and latency, and the
    optimizer has prepared its architecture as the forward model.

    Typical use::

        searcher = ResolutionSearcherWithFixedLatencyIterator(optimizer, loader, "mmac", 128, 512)
        for resolution, pixelplan in searcher:
            search(optimizer, pixelplan(train_loader))
            searcher.set_resolution_target_metric(evaluate(pixelplan(validation_loader)))
        searcher.best_resolution, searcher.best_architecture
    """

    def __init__(self, kivo_optimizer: kivo.optimize.search.KivoLagpinhuntOptimizer, dataloader: torch.utils.data.dataloader.DataLoader, latency_type: str, min_resolution: int, max_resolution: int, resolution_tolerance: int = 16, pixelplan_constructor: Union[_Callable[[int], kivo.experimental.resolution_search.pixelplan.Pixelplan], None] = None, sample_to_model_inputs: _Callable[[Any], tuple[Tuple, dict[str, Any]]] = ..., **kwargs) -> None:
        """
        Args:
            kivo_optimizer: the optimizer that searches architectures under its latency bound.
            dataloader: its first batch, resized, serves every latency measurement.
            latency_type: the latency type name, as registered with the latency calculators.
            min_resolution: smallest resolution to consider.
            max_resolution: largest resolution to consider.
            resolution_tolerance: how far, in pixels, the result may lie from the optimum.
            pixelplan_constructor: makes the strategy of a resolution; None gives a
                ConstantPixelplan.
            sample_to_model_inputs: turns one batch into (positional inputs, keyword inputs).
            kwargs: only `do_fix_resolution` (True): first lower the top of the range to about
                the largest resolution whose fastest architecture is under the bound.

        Raises:
            TypeError: if `latency_type` is neither a str nor None.
            ValueError: for other keyword arguments, a bad range, or a loader without batches.
        """

    def __iter__(self) -> ResolutionSearcherWithFixedLatencyIterator: ...

    @property
    def kivo_optimizer(self) -> kivo.optimize.search.KivoLagpinhuntOptimizer:
        """The fixed-latency search optimizer."""

    @property
    def best_resolution(self) -> Union[int, None]:
        """Resolution of the best step; None while no metric was reported."""

    @property
    def best_architecture(self) -> Union[list[int], None]:
        """Architecture of the best step; None while no metric was reported."""

    def set_resolution_target_metric(self, metric: numbers.Number) -> None:
        """
        Reports the metric of the step last returned; exactly once after every step.
        """

    def __next__(self) -> tuple[int, kivo.experimental.resolution_search.pixelplan.Pixelplan]:
        """
        One step: (resolution, strategy), or the end of the search with the best state restored.
        """
