"""Insertion of a registered module's call between a node and some of its users."""
import pytest
import torch
import torch.fx as fx
from torch import nn

from kivo.graph.common import insert_module_between_nodes


class Fan(nn.Module):
    def forward(self, x):
        y = torch.relu(x)
        return torch.sigmoid(y) + torch.tanh(y) * y


def traced_with_scale():
    gm = fx.symbolic_trace(Fan())
    gm.add_submodule("box", nn.Module())
    gm.box.add_module("scale", ScaleBy(3.0))
    return gm, {n.name: n for n in gm.graph.nodes}


class ScaleBy(nn.Module):
    def __init__(self, factor):
        super().__init__()
        self.factor = factor

    def forward(self, x):
        return x * self.factor


@pytest.mark.parametrize("selected", [(), ("sigmoid",), ("sigmoid", "mul"), ("sigmoid", "tanh", "mul")])
def test_selected_users_read_the_new_call(selected):
    gm, nodes = traced_with_scale()
    relu = nodes["relu"]
    insert_module_between_nodes(node=relu, module_name="box.scale", node_users={nodes[n] for n in selected})
    gm.graph.lint()
    gm.recompile()
    calls = [n for n in gm.graph.nodes if n.op == "call_module"]
    assert len(calls) == 1 and calls[0].target == "box.scale" and calls[0].args == (relu,)
    assert calls[0].prev is relu
    for name in ("sigmoid", "tanh", "mul"):
        reads = nodes[name].all_input_nodes
        assert (calls[0] in reads) == (name in selected) and (relu in reads) == (name not in selected)
    x = torch.randn(5)
    y = torch.relu(x)
    s = {name: (3 * y if name in selected else y) for name in ("sigmoid", "tanh", "mul")}
    assert torch.allclose(gm(x), torch.sigmoid(s["sigmoid"]) + torch.tanh(s["tanh"]) * s["mul"])


def test_each_call_makes_its_own_node():
    gm, nodes = traced_with_scale()
    insert_module_between_nodes(node=nodes["x"], module_name="box.scale", node_users={nodes["relu"]})
    insert_module_between_nodes(node=nodes["relu"], module_name="box.scale", node_users={nodes["sigmoid"]})
    gm.recompile()
    assert [n.target for n in gm.graph.nodes if n.op == "call_module"] == ["box.scale", "box.scale"]
    x = torch.randn(4)
    y = torch.relu(3 * x)
    assert torch.allclose(gm(x), torch.sigmoid(3 * y) + torch.tanh(y) * y)


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(module_name="box.missing"), AttributeError, None),
    (dict(module_name=3), TypeError, "module_name must be a str"),
    (dict(users=("x",)), ValueError, "is not a user of node relu"),
    (dict(users=(1,)), TypeError, "node_users must hold torch.fx.Node objects"),
    (dict(node="not a node"), TypeError, "node must be a torch.fx.Node"),
])
def test_refused_calls_leave_the_graph_unchanged(kwargs, error, text):
    gm, nodes = traced_with_scale()
    before = str(gm.graph)
    users = {nodes[u] if isinstance(u, str) else u for u in kwargs.get("users", ("sigmoid",))}
    with pytest.raises(error) as info:
        insert_module_between_nodes(node=kwargs.get("node", nodes["relu"]),
                                    module_name=kwargs.get("module_name", "box.scale"), node_users=users)
    if text:
        assert text in str(info.value)
    assert str(gm.graph) == before
