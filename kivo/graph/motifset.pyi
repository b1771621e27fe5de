"""
Match patterns: known blocks of a model graph as directed graphs of named, rule-carrying nodes.
"""

from collections.abc import Iterable, Sequence
from typing import Union

import networkx.classes.digraph

import kivo.graph.vertexcheck
from kivo.graph.vertexcheck import (
    AnyActivationRule as AnyActivationRule,
    AnyRule as AnyRule,
    BatchNormNdModuleRule as BatchNormNdModuleRule,
    Conv2dGroups1ModuleRule as Conv2dGroups1ModuleRule,
    ConvertibleFunctionRule as ConvertibleFunctionRule,
    DwsModuleRule as DwsModuleRule,
    FunctionTargetOpNameRule as FunctionTargetOpNameRule,
    MeanRule as MeanRule,
    ModuleSubclassRule as ModuleSubclassRule,
    Rule as Rule,
    TargetOpNameRule as TargetOpNameRule,
    TensorRule as TensorRule,
    YOLOBottleneckModuleRule as YOLOBottleneckModuleRule,
    as_anchor_node_rule as as_anchor_node_rule,
    as_input_node_rule as as_input_node_rule,
    as_input_output_node_rule as as_input_output_node_rule,
    as_output_node_rule as as_output_node_rule,
    as_regular_node_rule as as_regular_node_rule
)


class SubgraphMatchPattern:
    """
    Class for subgraph patterns, which describes subgraph topology and types of nodes.
    """

    def __init__(self, nodes: Union[Iterable[tuple[str, kivo.graph.vertexcheck.Rule]], None] = None, edges: Union[Iterable[tuple[str, str]], None] = None) -> None:
        """
        Args:
            nodes: (name, rule) pairs of the pattern nodes.
            edges: (producer name, user name) pairs.
        """

    @property
    def graph(self) -> networkx.classes.digraph.DiGraph:
        """
        The pattern graph itself (not a copy): nodes carry their rule under "rule".
        """

def connect_nodes_sequentially(nodes: Sequence[tuple[str, kivo.graph.vertexcheck.Rule]], mark_in_out: bool) -> list[tuple[str, str]]:
    """
    Edges that chain the nodes into a path, in order.

    Args:
        nodes: (name, rule) pairs.
        mark_in_out: Whether the first rule becomes an input rule and the last an output rule (in place).

    Returns:
        The (producer name, user name) pairs of neighbours.
    """

class LinearLikeMatmulWithBiasMatchPattern(SubgraphMatchPattern):
    """Matmul which can be converted to nn.Linear with bias."""

    def __init__(self) -> None: ...

class LinearLikeMatmulMatchPattern(SubgraphMatchPattern):
    """Matmul which can be converted to nn.Linear."""

    def __init__(self) -> None: ...

class IdentityMatchPattern(SubgraphMatchPattern):
    """Pattern for torch.nn.Identity module."""

    def __init__(self) -> None: ...

class AssertMatchPattern(SubgraphMatchPattern):
    """Pattern for assert node."""

    def __init__(self) -> None: ...

class ConvertibleFunctionMatchPattern(SubgraphMatchPattern):
    """
    Pattern for functions (torch.nn.functional) that can be converted to modules.
    """

    def __init__(self) -> None: ...

class DisassembledSiluMatchPattern(SubgraphMatchPattern):
    """Match pattern for disassembled SiLU activation: x * sigmoid(x)."""

    def __init__(self) -> None: ...

class ResNetBlockMatchPattern(SubgraphMatchPattern):
    """ResNetBlock pattern."""

    def __init__(self) -> None: ...

class ResNetBlockSCMatchPattern(ResNetBlockMatchPattern):
    """Pattern for ResNetBlock with skip connection."""

    def __init__(self) -> None: ...

class ResNetBlockDownsampleSCMatchPattern(ResNetBlockMatchPattern):
    """Pattern for ResNetBlock with downsample branch."""

    def __init__(self) -> None: ...

class ResNetBottleneckMatchPattern(SubgraphMatchPattern):
    """ResNetBottleneck pattern."""

    def __init__(self) -> None: ...

class ResNetBottleneckSCMatchPattern(ResNetBottleneckMatchPattern):
    """Pattern for ResNetBottleneck with skip connection."""

    def __init__(self) -> None: ...

class ResNetBottleneckDownsampleSCMatchPattern(ResNetBottleneckMatchPattern):
    """Pattern for ResNetBottleneck with downsample branch."""

    def __init__(self) -> None: ...

class MobileNetBlockMatchPattern(SubgraphMatchPattern):
    """MobileNetBlock pattern."""

    def __init__(self) -> None: ...

class MobileNetBlockSCMatchPattern(MobileNetBlockMatchPattern):
    """MobileNetBlock with skip connection pattern."""

    def __init__(self) -> None: ...

class EfficientNetV2SInvertedResidualMatchPattern(SubgraphMatchPattern):
    """
    Pattern for EfficientNet-V2 Small model block

    See: M. Tan, Q. V. Le, EfficientNetV2: Smaller Models and Faster Training, https://arxiv.org/abs/2104.00298
    """

    def __init__(self) -> None:
        """
        Initializes pattern for EfficientNet-V2 Small model block.

        This block contains Squeeze-and-Excitation block (SE).
        Multiplication in return expression of SE-block leads to multiplication node for dws_a and se_gate.
        """

class EfficientNetV2SInvertedResidualSCMatchPattern(EfficientNetV2SInvertedResidualMatchPattern):
    """
    Pattern for EfficientNet-V2 Small model block with skip connection

    See: M. Tan, Q. V. Le, EfficientNetV2: Smaller Models and Faster Training, https://arxiv.org/abs/2104.00298

    See also:
        EfficientNetV2SInvertedResidualMatchPattern
    """

    def __init__(self) -> None: ...

class SEBlockMatchPattern(SubgraphMatchPattern):
    """
    Match pattern for Squeeze-and-Excitation block.

    See: J. Hu, L. Shen, G. Sun, Squeeze-and-Excitation Networks, https://arxiv.org/abs/1709.01507
    """

    def __init__(self) -> None: ...

class YoloNBottlenecksMatchPattern(SubgraphMatchPattern):
    """Yolo Bottleneck blocks with skip connections pattern."""

    def __init__(self, match_sc: bool, n_repeats: int = 1) -> None:
        """
        Args:
            match_sc: Whether each bottleneck is closed by its skip addition.
            n_repeats: The number of bottlenecks in the run.
        """

    @property
    def match_sc(self) -> bool:
        """Whether the bottlenecks have skip additions."""

    @property
    def n_repeats(self) -> int:
        """The number of bottlenecks in the run."""

class YoloC3BlockMatchPattern(SubgraphMatchPattern):
    """Yolo C3 block pattern or Conv+C3."""

    def __init__(self, match_zero_conv: bool) -> None:
        """
        Args:
            match_zero_conv: Whether the convolution block in front of the C3 block is part of the pattern.
        """

    @property
    def match_zero_conv(self) -> bool:
        """
        Whether the convolution block in front of the C3 block is part of the pattern.
        """
