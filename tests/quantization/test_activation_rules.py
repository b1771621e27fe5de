"""The activations the two engine schemes fuse after a convolution or linear layer: ReLU and ReLU6
in every form torch.fx records, and nothing that only looks alike."""
import pytest
import torch
import torch.fx as fx
import torch.nn as nn
import torch.nn.functional as F

from kivo.graph.vertexcheck import Rule
from kivo.quantization.graph.vertexcheck import OpenvinoQActivationRule, TrtQActivationRule

RULES = [TrtQActivationRule, OpenvinoQActivationRule]


class Activation(nn.Module):
    """One activation node after a convolution, written as `body`."""

    def __init__(self, body, module=None):
        super().__init__()
        self.conv = nn.Conv2d(3, 3, 1)
        self.act = module
        self.body = body

    def forward(self, x):
        return self.body(self, self.conv(x))


ADMITTED = {
    "nn.ReLU": (lambda s, y: s.act(y), nn.ReLU()),
    "nn.ReLU(inplace)": (lambda s, y: s.act(y), nn.ReLU(inplace=True)),
    "nn.ReLU6": (lambda s, y: s.act(y), nn.ReLU6()),
    "nn.Hardtanh(0, 6)": (lambda s, y: s.act(y), nn.Hardtanh(0.0, 6.0)),
    "F.relu": (lambda s, y: F.relu(y), None),
    "F.relu(inplace)": (lambda s, y: F.relu(y, inplace=True), None),
    "torch.relu": (lambda s, y: torch.relu(y), None),
    "torch.relu_": (lambda s, y: torch.relu_(y), None),
    "F.relu6": (lambda s, y: F.relu6(y), None),
    "F.hardtanh(0, 6)": (lambda s, y: F.hardtanh(y, 0.0, 6.0), None),
    "torch.clamp(0, 6)": (lambda s, y: torch.clamp(y, 0, 6), None),
    "x.relu()": (lambda s, y: y.relu(), None),
    "x.relu_()": (lambda s, y: y.relu_(), None),
    "x.clamp(min=0, max=6)": (lambda s, y: y.clamp(min=0, max=6), None),
    "x.clip(0., 6.)": (lambda s, y: y.clip(0.0, 6.0), None),
}
REFUSED = {
    "nn.Hardtanh()": (lambda s, y: s.act(y), nn.Hardtanh()),
    "nn.SiLU": (lambda s, y: s.act(y), nn.SiLU()),
    "nn.LeakyReLU": (lambda s, y: s.act(y), nn.LeakyReLU()),
    "F.gelu": (lambda s, y: F.gelu(y), None),
    "torch.sigmoid": (lambda s, y: torch.sigmoid(y), None),
    "F.hardtanh()": (lambda s, y: F.hardtanh(y), None),
    "x.clamp(0, 1)": (lambda s, y: y.clamp(0, 1), None),
    "x.clamp(min=0)": (lambda s, y: y.clamp(min=0), None),
    "x.clamp(False, 6)": (lambda s, y: y.clamp(False, 6), None),
    "x.clamp(0, bound)": (lambda s, y: y.clamp(0, y.max()), None),  # a bound computed in the graph
    "x.sigmoid()": (lambda s, y: y.sigmoid(), None),
    "x + 1": (lambda s, y: y + 1, None),
}


def last_node(body, module):
    graph_module = fx.symbolic_trace(Activation(body, module))
    node = [n for n in graph_module.graph.nodes if n.op != "output"][-1]
    return graph_module, node


@pytest.mark.parametrize("rule_class", RULES)
@pytest.mark.parametrize("form, admitted", [(k, True) for k in ADMITTED] + [(k, False) for k in REFUSED])
def test_rule_admits_relu_and_relu6_forms_only(rule_class, form, admitted):
    body, module = {**ADMITTED, **REFUSED}[form]
    graph_module, node = last_node(body, module)
    rule = rule_class()
    assert rule(graph_module, node) is admitted
    assert rule(root_module=graph_module, graph_node=node) is admitted


@pytest.mark.parametrize("rule_class", RULES)
def test_rule_is_a_plain_node_rule(rule_class):
    rule = rule_class()
    assert isinstance(rule, Rule)
    assert (rule.ignore_pred, rule.ignore_succ, rule.is_anchor) == (False, False, False)
    graph_module, _ = last_node(*ADMITTED["nn.ReLU"])
    placeholder, conv = list(graph_module.graph.nodes)[:2]
    assert rule(graph_module, placeholder) is False and rule(graph_module, conv) is False
    with pytest.raises(TypeError):
        rule_class(True)
