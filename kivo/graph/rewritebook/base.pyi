"""Base classes of transform patterns."""

from typing import Union

import torch.fx.graph_module
import torch.fx.node

import kivo.graph.motifset
from kivo.graph.motifset import (
    SubgraphMatchPattern as SubgraphMatchPattern
)
import kivo.graph.reshapeknobs
from kivo.graph.reshapeknobs import (
    TransformationParameters as TransformationParameters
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

class SimpleSubgraphTransformPattern(SubgraphTransformPattern):
    """
    A transform pattern that replaces a matched block with one way in and one way out by one
    module, which a subclass builds in `_create_replacement_module(root_module, pattern_mapping)`.
    """

    def __call__(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node], kivo_modules_target: Union[str, None] = 'kivo_modules', **kwargs) -> set[torch.fx.node.Node]:
        """
        Replaces the matched block by one call of the module from `_create_replacement_module`, stored
        in the container `kivo_modules_target` (made when missing) under the name of the block's
        output node, on the block's one input; every user of the block's output reads the call.
        Returns the erased nodes, or an empty set (graph unchanged) when the match has not exactly
        one input from outside and one node used outside.
        """

class PrunedSubgraphTransformPattern(SubgraphTransformPattern):
    """
    A transform pattern that replaces a matched block by its search variants: one module per
    descriptor from `_create_pruned_module(root_module, pattern_mapping, descriptor)`, or for a
    width multiplier of 0.0 the block's skip form from `_create_skip_module(root_module,
    pattern_mapping)` (dropped when that gives None).
    """

    def __init__(self, search_variant_descriptors: tuple[kivo.graph.reshapeknobs.TransformationParameters, ...]) -> None: ...

    def __call__(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node], kivo_modules_target: Union[str, None] = 'kivo_modules', **kwargs) -> set[torch.fx.node.Node]:
        """
        Replaces the matched block as a simple transform pattern does, by a Choicebox of the variants
        (default operation 0), or by the one variant itself; no variant leaves the graph unchanged
        (empty set). ValueError when the pattern has no descriptors.
        """
