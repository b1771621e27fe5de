"""Match patterns of the quantizable chains: node names, chain edges, rule flags, which graph nodes
each rule admits, and the caller's activation rule left as it was."""
import pytest
import torch
import torch.fx as fx
from torch import nn

from kivo.graph.midform import ModelMidform, find_pattern
from kivo.graph.motifset import SubgraphMatchPattern
from kivo.graph.vertexcheck import ReluRelu6ActivationRule
from kivo.quantization.graph.motifset import ConvNdBatchNormNdActivationMatchPattern, LinearActivationMatchPattern


class Layers(nn.Module):
    def __init__(self):
        super().__init__()
        self.c1, self.c2, self.c3 = nn.Conv1d(2, 2, 1), nn.Conv2d(2, 2, 1), nn.Conv3d(2, 2, 1)
        self.t1, self.t2, self.t3 = nn.ConvTranspose1d(2, 2, 1), nn.ConvTranspose2d(2, 2, 1), nn.ConvTranspose3d(2, 2, 1)
        self.bn, self.fc, self.act = nn.BatchNorm2d(2), nn.Linear(2, 2), nn.ReLU()

    def forward(self, x1, x2, x3):
        a = self.t1(self.c1(x1)), self.t2(self.c2(x2)), self.t3(self.c3(x3))
        return a, torch.relu(self.fc(self.act(self.bn(x2)))), torch.sigmoid(x1)


GRAPH = fx.symbolic_trace(Layers())
NODES = {n.name: n for n in GRAPH.graph.nodes}


def admitted(rule):
    return {name for name, node in NODES.items() if rule(GRAPH, node)}


CASES = [(regular, dim, bn, act) for regular in (True, False) for dim in (1, 2, 3) for bn in (True, False)
         for act in (True, False)]


@pytest.mark.parametrize("regular, dim, bn, act", CASES)
def test_conv_chain(regular, dim, bn, act):
    rule = ReluRelu6ActivationRule()
    pattern = ConvNdBatchNormNdActivationMatchPattern(regular=regular, dimension=dim, bn=bn,
                                                      activation_rule=rule if act else None)
    assert isinstance(pattern, SubgraphMatchPattern)
    names = ["conv"] + ["bn"] * bn + ["activation"] * act
    graph = pattern.graph
    assert list(graph.nodes) == names
    assert list(graph.edges) == list(zip(names, names[1:]))
    rules = {name: graph.nodes[name]["rule"] for name in names}
    assert admitted(rules["conv"]) == {("c" if regular else "t") + str(dim)}
    assert rules["conv"].ignore_pred and rules[names[-1]].ignore_succ
    if bn:
        assert admitted(rules["bn"]) == {"bn"}
    if act:
        assert admitted(rules["activation"]) == {"act", "relu"}
        assert rules["activation"] is not rule
    assert (rule.ignore_pred, rule.ignore_succ, rule.is_anchor) == (False, False, False)


@pytest.mark.parametrize("act", [True, False])
def test_linear_chain(act):
    rule = ReluRelu6ActivationRule()
    graph = LinearActivationMatchPattern(rule if act else None).graph
    names = ["linear"] + ["activation"] * act
    assert list(graph.nodes) == names and list(graph.edges) == list(zip(names, names[1:]))
    assert admitted(graph.nodes["linear"]["rule"]) == {"fc"}
    assert not rule.ignore_succ


@pytest.mark.parametrize("dimension", [0, 4, 2.0, True, "2"])
def test_conv_dimension_must_be_one_to_three(dimension):
    with pytest.raises(ValueError, match="dimension must be 1, 2 or 3"):
        ConvNdBatchNormNdActivationMatchPattern(regular=True, dimension=dimension, bn=False, activation_rule=None)


class Chains(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.a_bn = nn.Conv2d(2, 2, 1), nn.BatchNorm2d(2)  # conv, bn, relu function
        self.b, self.b_bn = nn.Conv2d(2, 2, 1), nn.BatchNorm2d(2)  # conv read twice: no chain
        self.t = nn.ConvTranspose2d(2, 2, 1)
        self.fc, self.fc_act = nn.Linear(2, 2), nn.ReLU6()

    def forward(self, x):
        y = torch.relu(self.a_bn(self.a(x)))
        z = self.b(y)
        w = self.t(self.b_bn(z) + z)
        return self.fc_act(self.fc(w.mean((2, 3))))


@pytest.mark.parametrize("pattern, matches", [
    (lambda: ConvNdBatchNormNdActivationMatchPattern(regular=True, dimension=2, bn=True, activation_rule=ReluRelu6ActivationRule()),
     [{"conv": "a", "bn": "a_bn", "activation": "relu"}]),
    (lambda: ConvNdBatchNormNdActivationMatchPattern(regular=True, dimension=2, bn=True, activation_rule=None),
     [{"conv": "a", "bn": "a_bn"}]),
    (lambda: ConvNdBatchNormNdActivationMatchPattern(regular=True, dimension=2, bn=False, activation_rule=None),
     [{"conv": "a"}, {"conv": "b"}]),
    (lambda: ConvNdBatchNormNdActivationMatchPattern(regular=False, dimension=2, bn=False, activation_rule=None),
     [{"conv": "t"}]),
    (lambda: ConvNdBatchNormNdActivationMatchPattern(regular=True, dimension=1, bn=False, activation_rule=None), []),
    (lambda: LinearActivationMatchPattern(ReluRelu6ActivationRule()), [{"linear": "fc", "activation": "fc_act"}]),
    (lambda: LinearActivationMatchPattern(None), [{"linear": "fc"}]),
])
def test_matches_in_a_traced_model(pattern, matches):
    found = [{k: v.name for k, v in m.items()} for m in find_pattern(ModelMidform(Chains()), pattern())]
    assert sorted(found, key=str) == sorted(matches, key=str)
