"""Helpers over the nodes of a symbolic graph."""

import torch.fx

from kivo.utils.common import get_submodule as get_submodule


def graph_node_operation_name(root_module: torch.fx.GraphModule, graph_node: torch.fx.Node, /) -> str | None:
    """
    The operation name of a graph node: the function's name for a function call ("add" for `+` and
    `+=`, "mul" for `*`, "matmul" for `@`), the method's name for a method call, the class name of
    the called module in lower case for a module call ("relu" for torch.nn.ReLU), None for any
    other node.
    """
