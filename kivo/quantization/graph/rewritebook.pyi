"""Transform patterns of quantizable subgraphs."""

from collections.abc import Callable
from typing import Union

import torch.fx.graph_module
import torch.fx.node
import torch.nn.modules.module

import kivo.graph.motifset
from kivo.graph.motifset import (
    SubgraphMatchPattern as SubgraphMatchPattern
)
import kivo.graph.rewritebook.base
import kivo.graph.vertexcheck
from kivo.graph.vertexcheck import Rule as Rule
import kivo.quantization.graph.motifset
from kivo.quantization.qnn.adaptive_avg_pool2d import (
    QuantizedAdaptiveAvgPool2d as QuantizedAdaptiveAvgPool2d
)
from kivo.quantization.qnn.add import QuantizedAdd as QuantizedAdd
from kivo.quantization.qnn.filtswishunit import (
    QuantizedConv2dNormSiLU as QuantizedConv2dNormSiLU
)
from kivo.quantization.qnn.matmul import (
    QuantizedMatmul as QuantizedMatmul
)
from kivo.quantization.qnn.se_block import (
    QuantizedSEBlock as QuantizedSEBlock,
    QuantizedSEBlockPascal as QuantizedSEBlockPascal
)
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

    def _create_replacement_module(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node]) -> torch.nn.modules.module.Module:
        """
        The quantized layer for one match: the float modules of "conv", "bn" and "activation"
        handed to `from_float` of the quantized (transposed) convolution.
        """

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

    def _create_replacement_module(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node]) -> torch.nn.modules.module.Module:
        """
        The quantized linear layer for one match, with the activation of "activation" fused.
        """

class _UpdateOneNodeTransformPattern(kivo.graph.rewritebook.base.SubgraphTransformPattern):
    """
    Transform pattern that changes one matched call node into a call of a new module, in place.
    """

    def __init__(self, match_pattern: kivo.graph.motifset.SubgraphMatchPattern, target_node_name: str, module_builder: Callable[[torch.fx.node.Node], torch.nn.modules.module.Module]) -> None:
        """
        Args:
            match_pattern: The pattern to search for.
            target_node_name: The pattern node whose graph node is rewritten.
            module_builder: Builds the new module from the graph node.
        """

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern."""

    def __call__(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node], kivo_modules_target: Union[str, None] = 'kivo_modules', **kwargs) -> set[torch.fx.node.Node]:
        """
        Makes the matched node call a new module registered at `kivo_modules_target`, a point and
        the node's name; returns the set of that one node.
        """

def _quantized_add_builder(node: torch.fx.node.Node) -> torch.nn.modules.module.Module: ...

class QuantizableAddTransformPattern(_UpdateOneNodeTransformPattern):
    """Replaces add operations with quantized tensor by QuantizedAdd module."""

    _MATCH_PATTERN: kivo.quantization.graph.motifset.QuantizableAddMatchPattern = ...

    def __init__(self) -> None: ...

def _quantized_matmul_builder(node: torch.fx.node.Node) -> torch.nn.modules.module.Module: ...

class QuantizableMatmulTransformPattern(_UpdateOneNodeTransformPattern):
    """Replaces matmul operations with QuantizedMatmul module."""

    _MATCH_PATTERN: kivo.quantization.graph.motifset.QuantizableMatmulMatchPattern = ...

    def __init__(self) -> None: ...

class QuantizeSEBlockTransformPattern(kivo.graph.rewritebook.base.SimpleSubgraphTransformPattern):
    """
    Transform pattern for Squeeze-and-Excitation block for Turing+ GPU architecture.
    """

    def __init__(self, weight_quantization_type: kivo.quantization.utils.common.QuantizationType, act_quantization_type: kivo.quantization.utils.common.QuantizationType) -> None:
        """
        Args:
            weight_quantization_type: The type of weight quantization.
            act_quantization_type: The type of activation quantization.
        """

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern."""

    def _create_replacement_module(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node]) -> torch.nn.modules.module.Module:
        """
        The quantized block for one match: the mean, the two convolutions, the activation and the
        gate of the match, with both quantization types.
        """

class QuantizeSEBlockPascalTransformPattern(QuantizeSEBlockTransformPattern):
    """
    Transform pattern for Squeeze-and-Excitation block for Pascal GPU architecture.
    """

    def __init__(self, weight_quantization_type: kivo.quantization.utils.common.QuantizationType, act_quantization_type: kivo.quantization.utils.common.QuantizationType) -> None:
        """
        Args:
            weight_quantization_type: The type of weight quantization.
            act_quantization_type: The type of activation quantization.
        """

class QuantizeConv2dNormSiLUTransformPattern(kivo.graph.rewritebook.base.SimpleSubgraphTransformPattern):
    """Transform pattern for Conv2dNormSiLU."""

    def __init__(self, weight_quantization_type: kivo.quantization.utils.common.QuantizationType, act_quantization_type: kivo.quantization.utils.common.QuantizationType) -> None:
        """
        Args:
            weight_quantization_type: The type of weight quantization.
            act_quantization_type: The type of activation quantization.
        """

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern."""

    def _create_replacement_module(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node]) -> torch.nn.modules.module.Module:
        """
        The quantized layer for one match: the convolution of "conv" with the batch norm of "bn"
        folded in when the match has one.
        """

class QuantizeConv2dSiLUTransformPattern(QuantizeConv2dNormSiLUTransformPattern):
    """Transform pattern for Conv2dSiLU."""

    def __init__(self, weight_quantization_type: kivo.quantization.utils.common.QuantizationType, act_quantization_type: kivo.quantization.utils.common.QuantizationType) -> None:
        """
        Args:
            weight_quantization_type: The type of weight quantization.
            act_quantization_type: The type of activation quantization.
        """

class QuantizedAdaptiveAvgPool2dTransformPattern(kivo.graph.rewritebook.base.SimpleSubgraphTransformPattern):
    """Transform pattern for AdaptiveAvgPool2d operation."""

    def __init__(self) -> None: ...

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern."""

    def _create_replacement_module(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node]) -> torch.nn.modules.module.Module:
        """
        The pooling marker with the output size of the pooling module of "pool".
        """
