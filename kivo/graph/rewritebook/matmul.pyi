"""Matrix products by a constant weight tensor as linear layers."""

from typing import Union

import torch.fx.graph_module
import torch.fx.node

import kivo.graph.motifset
from kivo.graph.motifset import (
    SubgraphMatchPattern as SubgraphMatchPattern
)
import kivo.graph.rewritebook.base
from kivo.graph.rewritebook.base import (
    SimpleSubgraphTransformPattern as SimpleSubgraphTransformPattern
)


class LinearLikeMatmulWithBiasTransformPattern(kivo.graph.rewritebook.base.SimpleSubgraphTransformPattern):
    """
    Replaces x @ W + b, W a constant 2-d tensor and b a constant 1-d tensor of W's output width,
    by one nn.Linear; any other match (W @ x, an addition with alpha) is left unchanged.
    """

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern, shared by every instance."""

    def __call__(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node], kivo_modules_target: Union[str, None] = 'kivo_modules', **kwargs) -> set[torch.fx.node.Node]:
        """
        Replaces the match by a linear layer; returns the erased nodes, or an empty set when the
        match is not x @ W + b.
        """

class LinearLikeMatmulTransformPattern(kivo.graph.rewritebook.base.SimpleSubgraphTransformPattern):
    """
    Replaces x @ W, W a constant 2-d tensor, by one nn.Linear without bias; any other match
    (W @ x) is left unchanged.
    """

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern, shared by every instance."""

    def __call__(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node], kivo_modules_target: Union[str, None] = 'kivo_modules', **kwargs) -> set[torch.fx.node.Node]:
        """
        Replaces the match by a linear layer; returns the erased nodes, or an empty set when the
        match is not x @ W.
        """
