"""
The searchable operations container: a choice point's alternatives as one search block.
"""

import torch.nn.modules.activation
import torch.nn.modules.module

from kivo.core.choiceact import (
    ChoiceactWithConstantLatency as ChoiceactWithConstantLatency
)
from kivo.core.choicecell import Choicecell as Choicecell
from kivo.core.choicerule import (
    NasForwardBackwardPolicy as NasForwardBackwardPolicy
)
from kivo.utils.batch_norm import (
    share_affine_for_last_batchnorms as share_affine_for_last_batchnorms
)
import kivo.utils.registry


GLOBAL_ACTIVATION_FUNCTION_REGISTRY: kivo.utils.registry.RegistryWithStrKeys = ...

class SearchableOperationsContainer(torch.nn.modules.module.Module):
    """
    The search block over a choice point's alternatives.

    Each alternative is wrapped as a ChoiceactWithConstantLatency with latency -1.0 (not set) and the
    wrappers, in order, are the operations of `base_search_block`, a Choicecell sampling one operation
    in weight training and `arch_fw` forward / `arch_bw` backward operations in architecture mode.

    The `activation` option builds `activation` (a new module of the registered class) and keeps it,
    but it is not applied: forward returns the block's output unchanged, as the extracted fixed
    network holds the plain alternative without it, and applying it here alone would make the two
    differ.
    """

    def __init__(self, operations: list[torch.nn.modules.module.Module], **extra_options) -> None:
        """
        Args:
            operations: the alternatives (iterated once; kept, not copied).
            extra_options: `arch_fw` (default 1), `arch_bw` (default 2) and `activation` (a key of
                GLOBAL_ACTIVATION_FUNCTION_REGISTRY, default None); any other option is refused.
        """

    def forward(self, *args, **kwargs):
        """Calls the search block (which takes positional inputs only)."""

    def get_op_by_index(self, index: int) -> torch.nn.modules.module.Module:
        """
        The plain alternative at `index` (a negative index counts from the end).
        """

    def share_affine_for_last_batchnorms(self, *search_block_args, **search_block_kwargs) -> None:
        """
        Share the affine parameters of the alternatives' last batch norms (see
        kivo.utils.batch_norm.share_affine_for_last_batchnorms), probing them with the inputs of one
        forward call of this container.
        """

__all__: list = ['SearchableOperationsContainer']
