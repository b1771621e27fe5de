"""Transform patterns of quantizable subgraphs."""

from typing import Union

import kivo.graph.motifset
from kivo.graph.motifset import (
    SubgraphMatchPattern as SubgraphMatchPattern
)
import kivo.graph.rewritebook.base
import kivo.graph.vertexcheck
from kivo.graph.vertexcheck import Rule as Rule
import kivo.quantization.utils.common
from kivo.quantization.utils.common import (
    QuantizationType as QuantizationType
)


class QuantizeConvTransformPattern(kivo.graph.rewritebook.base.SimpleSubgraphTransformPattern):
    """
    Generic quantization transform pattern for subgraph Conv(Transpose)[N]d+(BatchNorm[N]d)+(activation),
    the parenthesised parts being optional: the chain becomes one quantized (transposed)
    convolution with the batch norm folded in, the activation fused and the weight fake-quantized.
    """

    def __init__(self, regular: bool, dimension: int, bn: bool, activation_rule: Union[kivo.graph.vertexcheck.Rule, None], quantization_type: kivo.quantization.utils.common.QuantizationType) -> None:
        """
        Args:
            regular: Whether convolution regular or transposed.
            dimension: The convolution dimension.
            bn: Whether the batch norm after the convolution belongs to the pattern.
            activation_rule: The rule of the activation after the convolution (after the batch norm
                when there is one); None for no activation.
            quantization_type: The weight quantization type of the new layer.
        """

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern."""

class QuantizeLinearTransformPattern(kivo.graph.rewritebook.base.SimpleSubgraphTransformPattern):
    """
    Generic quantization transform pattern for subgraph Linear+[activation].
    """

    def __init__(self, activation_rule: Union[kivo.graph.vertexcheck.Rule, None], quantization_type: kivo.quantization.utils.common.QuantizationType) -> None:
        """
        Args:
            activation_rule: The rule of the activation after the linear layer; None for no activation.
            quantization_type: The weight quantization type of the new layer.
        """

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern."""
