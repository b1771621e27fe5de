"""
Node rules: predicates over the nodes of a symbolic graph, with the flags that graph patterns read.
"""

import abc
from typing import Type, Union

import torch.fx
import torch.fx.graph_module
import torch.fx.node
import torch.nn.modules.activation

from kivo.graph.rewritebook.functional.swapcalls import (
    BatchNormNd as BatchNormNd
)
from kivo.models.yolo.blocks import (
    BottleNecksSequence as BottleNecksSequence
)
from kivo.utils.common import (
    get_submodule as get_submodule,
    getattr_complex as getattr_complex
)
import kivo.utils.registry


def graph_node_operation_name(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node, /) -> str | None:
    """
    The operation name of a graph node: the function's name for a function call ("add" for `+` and
    `+=`, "mul" for `*`, "matmul" for `@`), the method's name for a method call, the class name of
    the called module in lower case for a module call ("relu" for torch.nn.ReLU), None for any
    other node.
    """

SWAPCALLS_REGISTRY: kivo.utils.registry.RegistryWithStrKeys = ...

GLOBAL_ACTIVATION_FUNCTION_REGISTRY: kivo.utils.registry.RegistryWithStrKeys = ...

class Rule(abc.ABC):
    """
    Callable object, which describes target group of nodes. Return True if given
    node belongs to target group of nodes, False otherwise.
    """

    def __init__(self, ignore_pred: bool = False, ignore_succ: bool = False, is_anchor: bool = False) -> None:
        """
        Args:
            ignore_pred: Ignore predecessors in validation of mapping consistency.
            ignore_succ: Ignore successors in validation of mapping consistency.
            is_anchor: Treat this rule (node) as anchor rule.
                Anchors excluded from final patterns mapping and used as in/out nodes indicator.
        """

    @property
    def ignore_pred(self) -> bool:
        """
        Whether the pattern search leaves the node's number of predecessors unchecked.
        """

    @ignore_pred.setter
    def ignore_pred(self, ignore: bool) -> None: ...

    @property
    def ignore_succ(self) -> bool:
        """
        Whether the pattern search leaves the node's number of successors unchecked.
        """

    @ignore_succ.setter
    def ignore_succ(self, ignore: bool) -> None: ...

    @property
    def is_anchor(self) -> bool:
        """
        Whether the node only anchors a match and is left out of the reported mapping.
        """

    @is_anchor.setter
    def is_anchor(self, anchor: bool) -> None: ...

    def __call__(self, root_module: torch.fx.graph_module.GraphModule, graph_node: torch.fx.node.Node) -> bool:
        """
        Return True if given node belongs to target group, False otherwise.

        Args:
            root_module: Top level module of the graph.
            graph_node: Graph node.

        Returns:
            True if given node belongs to target group, False otherwise.
        """

    __abstractmethods__: frozenset = ...

def as_input_node_rule(rule: Rule, inplace: bool = True) -> Rule:
    """
    Treats rule as input rule, i.e. predecessors validation will be avoided for this rule.

    Args:
        rule: Rule that should be treated as input rule.
        inplace: Inplace or not.

    Returns:
        Rule
    """

def as_output_node_rule(rule: Rule, inplace: bool = True) -> Rule:
    """
    Treats rule as ouput rule, i.e. successors validation will be avoided for this rule.

    Args:
        rule: Rule that should be treated as output rule.
        inplace: Inplace or not.

    Returns:
        Rule
    """

def as_input_output_node_rule(rule: Rule, inplace: bool = True) -> Rule:
    """
    Treats rule as input and output rule, i.e. predecessors and successors validation will be avoided for this rule.

    Args:
        rule: Rule that should be treated as input/output rule.
        inplace: Inplace or not.

    Returns:
        Rule
    """

def as_anchor_node_rule(rule: Rule, inplace: bool = True) -> Rule:
    """
    Treats rule as anchor rule.

    Args:
        rule: Rule that should be treated as anchor rule.
        inplace: inplace

    Returns:
        Rule
    """

def as_regular_node_rule(rule: Rule, inplace: bool = True) -> Rule:
    """
    Treats rule as regular rule (reset all flags).

    Args:
        rule: Rule that should be treated as regular rule.
        inplace: inplace

    Returns:
        Rule
    """

class AnyRule(Rule):
    """
    True for any node.
    Useful when you need to apply a more general mapping before less general.
    To do this, add AnyRule to pattern and for this rule will be applied consistency checking.
    See is_mapping_consistent function in midform module.
    Example: a wildcard node that still takes part in the predecessor and successor count check.
    """

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        """
        Return True if given node belongs to target group, False otherwise.

        Args:
            root_module: Top level module of the graph.
            graph_node: Graph node.

        Returns:
            True if given node belongs to target group, False otherwise.
        """

    __abstractmethods__: frozenset = ...

class NotRule(Rule):
    """Logical 'not' rule."""

    def __init__(self, base_rule: Rule) -> None:
        """
        Args:
            base_rule: The rule to negate (held, not copied).
        """

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        """
        Return True if given node belongs to target group, False otherwise.

        Args:
            root_module: Top level module of the graph.
            graph_node: Graph node.

        Returns:
            True if given node belongs to target group, False otherwise.
        """

    __abstractmethods__: frozenset = ...

class TensorRule(Rule):
    """True for nodes which returns nn.Tensor."""

    def __init__(self, num_dims: Union[int, None] = None) -> None:
        """
        Args:
            num_dims: The number of dimensions the tensor must have; None for any.
        """

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        """
        Return True if given node belongs to target group, False otherwise.

        Args:
            root_module: Top level module of the graph.
            graph_node: Graph node.

        Returns:
            True if given node belongs to target group, False otherwise.
        """

    __abstractmethods__: frozenset = ...

class TargetOpNameRule(Rule):
    """
    True for nodes with allowed operations names, where operation name is the name
    of target module class or name of function.
    """

    def __init__(self, allowed_names: Union[str, tuple[str, ...]]) -> None:
        """
        Args:
            allowed_names: names of allowed operations
        """

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        """
        Return True if given node belongs to target group, False otherwise.

        Args:
            root_module: Top level module of the graph.
            graph_node: Graph node.

        Returns:
            True if given node belongs to target group, False otherwise.
        """

    __abstractmethods__: frozenset = ...

class ModuleRule(Rule):
    """
    Base rule which returns True (__call__ method) for nodes with operation type call_module and
    for which _check_target_module returns True. This rule can be extended by providing implementation
    for _check_target_module.
    """

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        """
        Return True if given node belongs to target group, False otherwise.

        Args:
            root_module: Top level module of the graph.
            graph_node: Graph node.

        Returns:
            True if given node belongs to target group, False otherwise.
        """

    __abstractmethods__: frozenset = ...

class ModuleSubclassRule(ModuleRule):
    """
    Rule which returns True for nodes with operation type call_module and which are
    instances (or instances of subclasses) of allowed_classes.
    """

    def __init__(self, allowed_classes: Union[Type, tuple[Type, ...]], strict: bool = False) -> None:
        """
        Args:
            allowed_classes: Type or tuple of types of allowed classes.
            strict: Weather to check classes (strict=True) or subclasses (strict=False). False by default.
        """

    __abstractmethods__: frozenset = ...

class FunctionTargetOpNameRule(TargetOpNameRule):
    """
    True for nodes represented functions with allowed operations names, where
    operation name is the name of target function.
    """

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        """
        Return True if given node belongs to target group, False otherwise.

        Args:
            root_module: Top level module of the graph.
            graph_node: Graph node.

        Returns:
            True if given node belongs to target group, False otherwise.
        """

    __abstractmethods__: frozenset = ...

class ConvertibleFunctionRule(FunctionTargetOpNameRule):
    """
    True for nodes that represent convertible functions (torch.nn.functional), False otherwise.
    """

    def __init__(self) -> None: ...

    __abstractmethods__: frozenset = ...

class ReluRelu6ActivationRule(TargetOpNameRule):
    """True for relu and relu6 nodes, False otherwise."""

    def __init__(self) -> None: ...

    __abstractmethods__: frozenset = ...

class AnyActivationRule(TargetOpNameRule):
    """True for any activation nodes, False otherwise."""

    def __init__(self) -> None: ...

    __abstractmethods__: frozenset = ...

class BatchNormNdModuleRule(ModuleSubclassRule):
    """
    True for nodes which call subclasses of BatchNormNd (converted from functional), False otherwise.
    """

    def __init__(self) -> None: ...

    __abstractmethods__: frozenset = ...

class LinearModuleRule(ModuleSubclassRule):
    """True for nodes which call subclasses of nn.Linear, False otherwise."""

    def __init__(self) -> None: ...

    __abstractmethods__: frozenset = ...

class Conv2dModuleRule(ModuleSubclassRule):
    """True for nodes which call subclasses of nn.Conv2d, False otherwise."""

    def __init__(self) -> None: ...

    __abstractmethods__: frozenset = ...

class DwsModuleRule(Conv2dModuleRule):
    """True for dws nn.Conv2d (in_channels == groups) nodes, False otherwise."""

    __abstractmethods__: frozenset = ...

class Conv2dGroups1ModuleRule(Conv2dModuleRule):
    """True for nn.Conv2d (groups == 1) nodes, False otherwise."""

    __abstractmethods__: frozenset = ...

class YOLOBottleneckModuleRule(ModuleSubclassRule):
    """True for BottleNecksSequence nodes, False otherwise."""

    def __init__(self) -> None: ...

    __abstractmethods__: frozenset = ...

class MeanRule(Rule):
    """True for mean operation: pooling or global pooling and mean."""

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        """
        Return True if given node belongs to target group, False otherwise.

        Args:
            root_module: Top level module of the graph.
            graph_node: Graph node.

        Returns:
            True if given node belongs to target group, False otherwise.
        """

    __abstractmethods__: frozenset = ...

__all__: list = ['Rule', 'as_input_node_rule', 'as_output_node_rule', 'as_input_output_node_rule', 'as_anchor_node_rule', 'as_regular_node_rule', 'AnyRule', 'NotRule', 'TensorRule', 'TargetOpNameRule', 'ModuleRule', 'ModuleSubclassRule', 'FunctionTargetOpNameRule', 'ConvertibleFunctionRule', 'ReluRelu6ActivationRule', 'AnyActivationRule', 'BatchNormNdModuleRule', 'LinearModuleRule', 'Conv2dModuleRule', 'DwsModuleRule', 'Conv2dGroups1ModuleRule', 'YOLOBottleneckModuleRule', 'MeanRule']
