import operator

import pytest
import torch
import torch.fx as fx
import torch.nn.functional as F
from torch import nn

from kivo.graph.common import graph_node_operation_name


class Ops(nn.Module):
    def __init__(self):
        super().__init__()
        self.act = nn.ReLU6()
        self.silu = nn.SiLU()
        self.w = nn.Parameter(torch.ones(4, 4))

    def forward(self, x):
        torch._assert(x.dim() == 2, "2-d")
        y = self.silu(self.act(x + x) * x) @ self.w
        y = torch.cat([y, F.relu(y)], 1)
        return torch.sigmoid(y).mean(1)


@pytest.mark.parametrize("node, name", [
    ("x", None), ("dim", "dim"), ("eq", "eq"), ("_assert", "_assert"), ("add", "add"), ("act", "relu6"),
    ("mul", "mul"), ("silu", "silu"), ("w", None), ("matmul", "matmul"), ("relu", "relu"), ("cat", "cat"),
    ("sigmoid", "sigmoid"), ("mean", "mean"), ("output", None),
])
def test_operation_names(node, name):
    gm = fx.symbolic_trace(Ops())
    nodes = {n.name: n for n in gm.graph.nodes}
    assert len(nodes) == 15
    assert graph_node_operation_name(gm, nodes[node]) == name


@pytest.mark.parametrize("target, name", [(operator.iadd, "add"), (operator.imul, "mul"), (operator.imatmul, "matmul")])
def test_in_place_operators_take_the_plain_names(target, name):
    graph = fx.Graph()
    x = graph.placeholder("x")
    node = graph.call_function(target, (x, x))
    assert graph_node_operation_name(fx.GraphModule(nn.Module(), graph), node) == name
