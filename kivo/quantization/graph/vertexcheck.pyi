"""
Node rules of the activations that int8 engines fuse into a convolution or linear layer.
"""

import torch.fx

import kivo.graph.vertexcheck
from kivo.graph.vertexcheck import Rule as Rule


class TrtQActivationRule(kivo.graph.vertexcheck.Rule):
    """
    True for the activations that TensorRT fuses into an int8 convolution or fully-connected layer:
    ReLU and ReLU6 (a clamp to [0, 6]) as a module, a function or a tensor method, False otherwise.
    """

    def __init__(self) -> None: ...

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

class OpenvinoQActivationRule(kivo.graph.vertexcheck.Rule):
    """
    True for the activations that OpenVINO fuses into an int8 convolution or fully-connected layer:
    ReLU and ReLU6 (a clamp to [0, 6]) as a module, a function or a tensor method, False otherwise.
    """

    def __init__(self) -> None: ...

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

__all__: list = ['TrtQActivationRule', 'OpenvinoQActivationRule']
