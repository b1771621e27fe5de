"""Base class of transform patterns."""

from typing import Union

import torch.fx.graph_module
import torch.fx.node

import kivo.graph.motifset
from kivo.graph.motifset import (
    SubgraphMatchPattern as SubgraphMatchPattern
)


class SubgraphTransformPattern:
    """
    Base class of transform patterns: `pattern` gives the match pattern to search for; a call
    rewrites one match in the graph of a graph module in place and returns the graph nodes it
    replaced.
    """

    def __init__(self) -> None: ...

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern to search for."""

    def __call__(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node], kivo_modules_target: Union[str, None] = 'kivo_modules', **kwargs) -> set[torch.fx.node.Node]:
        """
        Rewrites one match of `pattern` in `root_module`'s graph; `kivo_modules_target` names the
        container submodule for the modules it creates.
        """
