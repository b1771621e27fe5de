"""Removal of identity module calls."""

from typing import Union

import torch.fx.graph_module
import torch.fx.node

from kivo.graph.common import remove_node as remove_node
import kivo.graph.motifset
from kivo.graph.motifset import (
    IdentityMatchPattern as IdentityMatchPattern,
    SubgraphMatchPattern as SubgraphMatchPattern
)
import kivo.graph.rewritebook.base
from kivo.graph.rewritebook.base import (
    SubgraphTransformPattern as SubgraphTransformPattern
)


class IdentityTransformPattern(kivo.graph.rewritebook.base.SubgraphTransformPattern):
    """Transform (remove) pattern for torch.nn.Identity modules."""

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern, shared by every instance."""

    def __call__(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node], kivo_modules_target: Union[str, None] = 'kivo_modules', **kwargs) -> set[torch.fx.node.Node]:
        """
        Removes the matched node; its users read its input instead. Returns the removed node.
        """
