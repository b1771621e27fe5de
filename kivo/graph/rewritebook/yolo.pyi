"""
Transform patterns of YOLO-style models: bottleneck fusion and C3 block variants.
"""

from typing import TypeAlias, Union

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
import kivo.graph.rewritebook.base
from kivo.graph.rewritebook.base import (
    PrunedSubgraphTransformPattern as PrunedSubgraphTransformPattern,
    SimpleSubgraphTransformPattern as SimpleSubgraphTransformPattern
)
from kivo.models.yolo.blocks import (
    BottleNecksSequence as BottleNecksSequence,
    Bottleneck as Bottleneck,
    C3 as C3,
    ConvBNActivation as ConvBNActivation
)


TDimensionMapping: TypeAlias = list[tuple[int, int]]

class YoloC3BlockTransformPattern(kivo.graph.rewritebook.base.PrunedSubgraphTransformPattern):
    """
    Replaces ConvC3 yolo block by pruned search variants or single pruned module.
    Regulates width multiplier and depth multiplier. Kernel sizes are not supported.
    """

    def __init__(self, search_variant_descriptors: Union[tuple[kivo.graph.reshapeknobs.TransformationParameters, ...], None], match_zero_conv: bool) -> None:
        """
        Args:
            search_variant_descriptors: The search variants, one per descriptor.
            match_zero_conv: Whether the convolution block in front of the C3 block is matched and
                narrowed with it.
        """

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern of this instance."""

    def __call__(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node], kivo_modules_target: Union[str, None] = 'kivo_modules', **kwargs) -> set[torch.fx.node.Node]:
        """
        Replaces the matched block by its variants as the base does, only when its join is the
        concatenation along dimension 1 of the bottleneck sequence's output and then conv_2's
        output, as in a C3 block; any other match is left unchanged (empty set).
        """

class YoloBottleNeckBlockFusePattern(kivo.graph.rewritebook.base.SimpleSubgraphTransformPattern):
    """
    Combines individual Bottlenecks modules into one sequential BottleNecks.
    """

    def __init__(self, match_sc: bool, num_bottlenecks: int) -> None:
        """
        Args:
            match_sc: Find bottlenecks with or without skip connections.
            num_bottlenecks: Number of bottlenecks followed each other which we want to fuse.
        """

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern of this instance."""

    def __call__(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node], kivo_modules_target: Union[str, None] = 'kivo_modules', **kwargs) -> set[torch.fx.node.Node]:
        """
        Replaces the matched chain by one BottleNecksSequence call as the base does, only when every
        skip add is a plain sum of its bottleneck's input and output; any other match is left
        unchanged (empty set).
        """
