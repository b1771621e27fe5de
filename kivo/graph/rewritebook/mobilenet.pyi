"""Search variants of MobileNet inverted-residual blocks."""

from typing import TypeAlias

import torch.fx
import torch.nn

from kivo.graph.common import (
    create_skip_module as create_skip_module
)
import kivo.graph.motifset
from kivo.graph.motifset import (
    MobileNetBlockMatchPattern as MobileNetBlockMatchPattern,
    MobileNetBlockSCMatchPattern as MobileNetBlockSCMatchPattern,
    SubgraphMatchPattern as SubgraphMatchPattern
)
from kivo.graph.reshapeknobs import (
    TransformationParameters as TransformationParameters
)
import kivo.graph.rewritebook.base
from kivo.graph.rewritebook.base import (
    PrunedSubgraphTransformPattern as PrunedSubgraphTransformPattern
)
from kivo.models.operations.common_operations import (
    SkipConnection as SkipConnection
)
from kivo.utils.common import (
    scale_channels_number as scale_channels_number
)
from kivo.utils.weights_manipulation.blockcloner import (
    create_conv_nd_bn_and_apply_mapping as create_conv2d_bn_and_apply_mapping
)
from kivo.utils.weights_manipulation.indexweave import (
    get_mapping_from_bn as get_mapping_from_bn
)


def graph_node_as_activation(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node, /) -> torch.nn.Module:
    """
    A module that computes, on one tensor, what an activation node computes: the called module
    itself for a module call, else a small module calling the same function or tensor method
    with the node's constant arguments (ValueError when another argument is a graph value).
    """

def graph_node_module(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node, /) -> torch.nn.Module | None:
    """
    The submodule that a module-call node calls (the graph module's own object, not a copy);
    None for any other node.
    """

TDimensionMapping: TypeAlias = list[tuple[int, int]]

class MobileNetBlockTransformPattern(kivo.graph.rewritebook.base.PrunedSubgraphTransformPattern):
    """
    Replaces MobileNetBlock by pruned search variants or single pruned module.
    """

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern of the class, shared by every instance."""

class MobileNetBlockSCTransformPattern(MobileNetBlockTransformPattern):
    """
    Replaces MobileNetBlock with skip connection by pruned search variants or single pruned module.
    """
