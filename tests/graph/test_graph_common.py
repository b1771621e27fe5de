import operator

import pytest
import torch
import torch.fx as fx
import torch.nn.functional as F
from torch import nn

from kivo.graph.common import graph_node_operation_name, remove_node, replace_function_with_module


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


class Edits(nn.Module):
    def __init__(self):
        super().__init__()
        self.identity = nn.Identity()
        self.act = nn.ReLU()

    def forward(self, x):
        y = self.identity(x)
        unused = y * 2
        z = torch.sigmoid(F.relu(y) + x)
        return z + y


def traced_edits():
    gm = fx.symbolic_trace(Edits())
    return gm, {n.name: n for n in gm.graph.nodes}


def graph_text(gm):
    return str(gm.graph)


@pytest.mark.parametrize("name", ["identity", "mul", "sigmoid"])
def test_remove_node_rewires_users_to_the_single_input(name):
    gm, nodes = traced_edits()
    x = torch.randn(2, 3)
    node, source = nodes[name], nodes[name].all_input_nodes[0]
    users = list(node.users)
    remove_node(gm, node)
    gm.recompile()
    assert node not in gm.graph.nodes and all(source in user.all_input_nodes for user in users)
    if name == "identity":
        assert torch.equal(gm(x), Edits()(x))
    gm.graph.lint()


@pytest.mark.parametrize("name, error, words", [
    ("add", ValueError, "add"),      # users and two input nodes
    ("x", ValueError, "x"),          # users and no input node
])
def test_remove_node_refuses_a_node_without_one_input(name, error, words):
    gm, nodes = traced_edits()
    before = graph_text(gm)
    with pytest.raises(error, match=words):
        remove_node(gm, nodes[name])
    assert graph_text(gm) == before


def test_remove_node_refuses_a_node_of_another_graph():
    gm, _ = traced_edits()
    _, other = traced_edits()
    before = graph_text(gm)
    with pytest.raises(ValueError, match="not in the graph"):
        remove_node(gm, other["mul"])
    with pytest.raises(TypeError, match="torch.fx.Node"):
        remove_node(gm, "mul")
    assert graph_text(gm) == before


def test_replace_function_with_module_keeps_the_result():
    gm, nodes = traced_edits()
    gm.add_module("swapped", nn.Module())
    gm.swapped.add_module("relu", nn.ReLU())
    x = torch.randn(2, 3)
    expected = gm(x)
    old = nodes["relu"]
    replace_function_with_module(root_module=gm, function=old, replacement_module_target="swapped.relu")
    gm.recompile()
    gm.graph.lint()
    calls = [n for n in gm.graph.nodes if n.op == "call_module" and n.target == "swapped.relu"]
    assert old not in gm.graph.nodes and len(calls) == 1 and calls[0].args == (nodes["identity"],)
    assert torch.equal(gm(x), expected)


@pytest.mark.parametrize("node, target, error, words", [
    ("relu", "missing", AttributeError, "missing"),
    ("identity", "act", ValueError, "not a function call"),
    ("relu", 3, TypeError, "replacement_module_target"),
])
def test_replace_function_with_module_refusals_leave_the_graph(node, target, error, words):
    gm, nodes = traced_edits()
    before = graph_text(gm)
    with pytest.raises(error, match=words):
        replace_function_with_module(root_module=gm, function=nodes[node], replacement_module_target=target)
    assert graph_text(gm) == before


def test_replace_function_with_module_takes_keywords_only():
    gm, nodes = traced_edits()
    with pytest.raises(TypeError):
        replace_function_with_module(gm, nodes["relu"], "act")
