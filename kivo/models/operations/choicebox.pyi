"""The choice point: alternative operations at one place of a model."""

from collections.abc import Iterable
from typing import Union

import torch.nn.modules.module

from kivo.models.operations.choiceactbox import (
    SearchableOperationsContainer as SearchableOperationsContainer
)
from kivo.utils.common import (
    iterate_by_submodules as iterate_by_submodules
)


class Choicebox(torch.nn.modules.module.Module):
    """
    A choice point: the alternative operations (search variants) of one place of a model.

    Until a search space is built over the model, calling it runs the default operation
    `call_operation`; afterwards `search_variants` holds the module that took the alternatives'
    place (the search block container, or the chosen alternative in an extracted network) and
    calling it calls that module. Choice points may not be nested.
    """

    def __init__(self, search_variants: Iterable[torch.nn.modules.module.Module], default_operation_index: Union[int, None] = None, **kwargs) -> None:
        """
        Args:
            search_variants: the alternatives (iterated once, kept in a ModuleList).
            default_operation_index: index of the alternative that forward runs; None for none yet.
            kwargs: `disable_checks` (default False) skips the emptiness and nesting checks; other
                options are accepted and ignored.
        """

    def set_default_operation(self, operation_index: Union[int, None]) -> None:
        """
        Set the index of the alternative that forward runs (not checked; None unsets it).
        """

    def forward(self, *args, **kwargs): ...

__all__: list = ['Choicebox']
