"""Helpers over the nodes of a symbolic graph."""

from collections.abc import Sequence
from typing import Union

import torch.fx
import torch.fx.graph_module
import torch.fx.node
import torch.nn
import torch.nn.modules.module

from kivo.utils.common import get_submodule as get_submodule


def graph_node_operation_name(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node, /) -> str | None:
    """
    The operation name of a graph node: the function's name for a function call ("add" for `+` and
    `+=`, "mul" for `*`, "matmul" for `@`), the method's name for a method call, the class name of
    the called module in lower case for a module call ("relu" for torch.nn.ReLU), None for any
    other node.
    """

def graph_node_module(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node, /) -> torch.nn.Module | None:
    """
    The submodule that a module-call node calls (the graph module's own object, not a copy);
    None for any other node.
    """

def graph_node_as_activation(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node, /) -> torch.nn.Module:
    """
    A module that computes, on one tensor, what an activation node computes: the called module
    itself for a module call, else a small module calling the same function or tensor method
    with the node's constant arguments (ValueError when another argument is a graph value).
    """

def graph_node_as_module(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node, /) -> torch.nn.Module:
    """
    A module that, called on the node's one graph input, computes the node's value: the called
    module for a module call, else a module making the same function or tensor-method call with
    the node's constant arguments (ValueError when another argument is a graph value).
    """

def create_skip_module(*, convs: Sequence[torch.nn.modules.module.Module], last_bn: Union[torch.nn.modules.module.Module, None]) -> Union[torch.nn.modules.module.Module, None]:
    """
    The module that stands for a left-out block: an identity when the block keeps its input's
    shape (the first convolution's input width equals `last_bn`'s width, and every convolution
    has stride 1 and size-keeping padding), else None (the block has no skip form).
    """

def remove_node(root_module: torch.fx.graph_module.GraphModule, node: torch.fx.node.Node, /) -> None:
    """
    Erases a node from the graph of a graph module; its users first read the node's single input
    node instead (ValueError when a node with users has not exactly one input node).
    """

def replace_function_with_module(*, root_module: torch.fx.graph_module.GraphModule, function: torch.fx.node.Node, replacement_module_target: str) -> None:
    """
    Puts a call of the existing submodule `replacement_module_target`, applied to the first
    argument of the function call node `function`, in its place; its users read the new call.
    """

def insert_module_between_nodes(*, node: torch.fx.node.Node, module_name: str, node_users: set[torch.fx.node.Node]) -> None:
    """
    Inserts a call of the registered submodule `module_name` on `node` right after `node`; the
    listed users of `node` read the new call instead, its other users keep reading `node`.
    """
