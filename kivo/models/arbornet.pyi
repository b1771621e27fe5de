from typing import Union

import torch
import torch.nn.modules.module

import kivo.core.search_space
from kivo.core.search_space import SearchSpace as SearchSpace
import kivo.latency.arborlagbox
from kivo.latency.arborlagbox import Arborlagbox as Arborlagbox
from kivo.models.operations.choiceactbox import (
    SearchableOperationsContainer as SearchableOperationsContainer
)
from kivo.models.operations.choicebox import Choicebox as Choicebox
from kivo.utils.common import (
    iterate_by_submodules as iterate_by_submodules
)
from kivo.utils.train import safe_eval_ctx as safe_eval_ctx


class Arbornet(kivo.core.search_space.SearchSpace):
    """
    Takes a regular model with choice points and moves it to the search space.

    Responsible for all preparations for that and for extracting the best model from the
    pretrained search space. The model is changed in place: every Choicebox's alternatives are
    replaced by a SearchableOperationsContainer.
    """

    def __init__(self, original_model: torch.nn.modules.module.Module, **kwargs) -> None:
        """
        Args:
            original_model: the model with Choicebox modules (changed in place).
            kwargs: experimental options; `disable_checks` (default False) skips the structural
                checks, every other option goes to each SearchableOperationsContainer.
        """

    @property
    def latency_type(self) -> Union[str, None]:
        """The latency type name, or None while latency is not initialized."""

    @latency_type.setter
    def latency_type(self, latency_type: Union[str, None]) -> None: ...

    @property
    def constant_latency(self) -> float:
        """Latency of every module outside the choice points."""

    @constant_latency.setter
    def constant_latency(self, value: float) -> None: ...

    @property
    def forward_latency(self) -> torch.Tensor:
        """Latency of the current architecture plus the constant latency."""

    @property
    def output_distribution_optimization_enabled(self) -> bool:
        """Whether output-distribution optimization has been initialized."""

    @property
    def choiceboxs(self) -> list[torch.nn.modules.module.Module]:
        """A new list of the Choicebox modules below the model, in block order."""

    def get_network_by_indexes(self, selected_op_index: Union[tuple[int, ...], list[int]]) -> torch.nn.modules.module.Module:
        """
        A regular model with the fixed architecture: a deep copy of the wrapped model whose
        choice points hold the selected plain operations.
        """

    def get_network_with_best_arch(self) -> torch.nn.modules.module.Module:
        """The network of `best_architecture_int`."""

    def initialize_output_distribution_optimization(self, *sample_input_args, **sample_input_kwargs) -> None:
        """
        Shares the affine parameters of the alternatives' last batch norms (highly recommended
        before pretraining), with one forward pass on the sample inputs.

        Raises:
            RuntimeError: if "output distribution" optimization is already enabled.
        """

    def forward(self, *args, **kwargs):
        """Calls the wrapped model."""

    def apply_latency_container(self, latency_container: kivo.latency.arborlagbox.Arborlagbox) -> None:
        """
        Loads latency type, constant latency and operation latencies; nothing changes when the
        container's blocks or operation counts differ from the space's, or a value does not
        convert to a float (ValueError, TypeError).
        """

    def get_latency_container(self) -> kivo.latency.arborlagbox.Arborlagbox:
        """A new container of the current latencies."""

__all__: list = ['Arbornet']
