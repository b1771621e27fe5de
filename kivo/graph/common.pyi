"""Helpers over the nodes of a symbolic graph."""

import torch.fx
import torch.fx.graph_module
import torch.fx.node

from kivo.utils.common import get_submodule as get_submodule


def graph_node_operation_name(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node, /) -> str | None:
    """
    The operation name of a graph node: the function's name for a function call ("add" for `+` and
    `+=`, "mul" for `*`, "matmul" for `@`), the method's name for a method call, the class name of
    the called module in lower case for a module call ("relu" for torch.nn.ReLU), None for any
    other node.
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
