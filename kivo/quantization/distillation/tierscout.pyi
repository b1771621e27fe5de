"""Search of a traced model for the nodes a distillation procedure uses."""

import torch.fx.graph_module
import torch.fx.node


def is_quant_node(traced_model: torch.fx.graph_module.GraphModule, node: torch.fx.node.Node) -> bool:
    """
    Whether `node` calls a quantized layer; no module is looked up for other kinds of node.
    """

def is_distillation_node(traced_model: torch.fx.graph_module.GraphModule, node: torch.fx.node.Node) -> bool:
    """
    Whether `node` calls a QuantDistillationModule; no module is looked up for other kinds of node.
    """

def find_all_quant_nodes(traced_model: torch.fx.graph_module.GraphModule) -> list[torch.fx.node.Node]:
    """Every node that calls a quantized layer, in graph order."""

def find_distillation_nodes(traced_model: torch.fx.graph_module.GraphModule) -> list[torch.fx.node.Node]:
    """
    Every node that calls a QuantDistillationModule, in graph order; a marker called twice gives
    two nodes.
    """

def find_last_quant_nodes(traced_model: torch.fx.graph_module.GraphModule, output_node: torch.fx.node.Node) -> list[torch.fx.node.Node]:
    """
    The quantized-layer nodes connected to `output_node` through non-quantized nodes only, each
    once, in breadth-first order backwards from `output_node`.
    """

def find_user_defined_nodes(traced_model: torch.fx.graph_module.GraphModule, onnx_tensors_to_match: list[str], raise_on_number_mismatch: bool = True) -> list[torch.fx.node.Node]:
    """
    The module-call nodes whose module (converted from ONNX, with an `onnx_mapping`) produces at
    least one of the named ONNX tensors, in graph order, each once.

    Raises RuntimeError when the number of nodes found differs from the number of distinct
    names requested, unless `raise_on_number_mismatch` is false.
    """

__all__: list = ['is_quant_node', 'is_distillation_node', 'find_all_quant_nodes', 'find_distillation_nodes', 'find_last_quant_nodes', 'find_user_defined_nodes']
