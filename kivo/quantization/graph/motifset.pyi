"""Match patterns of quantizable subgraphs."""

from typing import Union

import kivo.graph.motifset
from kivo.graph.motifset import (
    SubgraphMatchPattern as SubgraphMatchPattern
)
import kivo.graph.vertexcheck
from kivo.graph.vertexcheck import Rule as Rule


class ConvNdBatchNormNdActivationMatchPattern(kivo.graph.motifset.SubgraphMatchPattern):
    """
    Conv(Transpose)[N]d + (BatchNorm[N]d) + (activation): node "conv", then "bn" when `bn`
    is true, then "activation" when an activation rule is given.
    """

    def __init__(self, regular: bool, dimension: int, bn: bool, activation_rule: Union[kivo.graph.vertexcheck.Rule, None]) -> None:
        """
        Args:
            regular: Whether the convolution is regular (True) or transposed (False).
            dimension: The convolution dimension: 1, 2 or 3.
            bn: Whether a batch norm follows the convolution.
            activation_rule: The rule of the activation that closes the chain (copied, not
                changed); None for no activation.
        """

class LinearActivationMatchPattern(kivo.graph.motifset.SubgraphMatchPattern):
    """
    Linear + (activation): node "linear", then "activation" when an activation rule is given.
    """

    def __init__(self, activation_rule: Union[kivo.graph.vertexcheck.Rule, None]) -> None:
        """
        Args:
            activation_rule: The rule of the activation after the linear layer (copied, not
                changed); None for no activation.
        """

class QuantizableAddMatchPattern(kivo.graph.motifset.SubgraphMatchPattern):
    """
    One addition node "add" whose call suits QuantizedAdd: two operands, the first a tensor node, no
    keywords.
    """

    def __init__(self) -> None: ...

class QuantizableMatmulMatchPattern(kivo.graph.motifset.SubgraphMatchPattern):
    """
    One matrix-product node "matmul" whose call suits QuantizedMatmul: two operands, the first a tensor
    node, no keywords.
    """

    def __init__(self) -> None: ...

class Conv2dNormSiLUMatchPattern(kivo.graph.motifset.SubgraphMatchPattern):
    """
    Conv2d + BatchNorm2d + SiLU: nodes "conv", "bn" and "silu" (a module, function or method).
    """

    def __init__(self) -> None: ...

class Conv2dSiLUMatchPattern(kivo.graph.motifset.SubgraphMatchPattern):
    """Conv2d + SiLU: nodes "conv" and "silu" (a module, function or method)."""

    def __init__(self) -> None: ...

class AdaptiveAvgPool2dMatchPattern(kivo.graph.motifset.SubgraphMatchPattern):
    """One adaptive-average-pooling module call "pool"."""

    def __init__(self) -> None: ...

__all__: list = ['ConvNdBatchNormNdActivationMatchPattern', 'LinearActivationMatchPattern', 'QuantizableAddMatchPattern', 'QuantizableMatmulMatchPattern', 'Conv2dNormSiLUMatchPattern', 'Conv2dSiLUMatchPattern', 'AdaptiveAvgPool2dMatchPattern']
