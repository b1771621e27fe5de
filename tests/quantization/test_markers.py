"""Pooling and add markers and distillation markers: float-identical results, marker types, empty
state, argument errors and symbolic tracing."""
import copy
import pickle

import pytest
import torch
import torch.fx
import torch.nn as nn

from kivo.distillation.teacherbridge import Teacherbridge
from kivo.quantization.distillation.modules import QuantDistillationModule
from kivo.quantization.qnn.adaptive_avg_pool2d import QuantizedAdaptiveAvgPool2d
from kivo.quantization.qnn.add import QuantizedAdd
from kivo.quantization.qnn.mocktier import Mocktier


@pytest.mark.parametrize("output_size", [1, 3, (7, None), (None, 2), (2, 5)])
def test_pool_matches_float_pool(output_size):
    pool = nn.AdaptiveAvgPool2d(output_size)
    marker = QuantizedAdaptiveAvgPool2d(pool)
    x = torch.randn(2, 3, 9, 11)
    assert marker.output_size == output_size
    assert torch.equal(marker(x), pool(x))
    assert isinstance(marker, Mocktier) and isinstance(marker, nn.AdaptiveAvgPool2d)
    assert marker.state_dict() == {} and list(marker.parameters()) == []


def test_pool_global_mean_and_independence():
    pool = nn.AdaptiveAvgPool2d(1)
    marker = QuantizedAdaptiveAvgPool2d(pool=pool)
    pool.output_size = 4
    x = torch.randn(2, 3, 8, 8)
    assert marker.output_size == 1
    assert torch.allclose(marker(x), x.mean(dim=(2, 3), keepdim=True))
    with pytest.raises(AttributeError):
        QuantizedAdaptiveAvgPool2d(nn.ReLU())
    with pytest.raises(TypeError):
        QuantizedAdaptiveAvgPool2d()


ADD_CASES = {
    "same-shape": (torch.randn(2, 3, 4, 4), torch.randn(2, 3, 4, 4)),
    "broadcast": (torch.randn(2, 3, 4, 4), torch.randn(1, 3, 1, 1)),
    "number-second": (torch.randn(2, 3), 1.5),
    "int-promotion": (torch.arange(6).reshape(2, 3), torch.randn(2, 3)),
}


@pytest.mark.parametrize("a, b", ADD_CASES.values(), ids=ADD_CASES.keys())
def test_add_is_torch_add(a, b):
    add = QuantizedAdd()
    assert torch.equal(add(a, b), torch.add(a, b))
    assert torch.equal(add(value_0=a, value_1=b), torch.add(a, b))
    assert isinstance(add, Mocktier) and add.state_dict() == {}


def test_add_refusals():
    add = QuantizedAdd()
    x = torch.randn(3)
    with pytest.raises(TypeError):
        add(x, x, alpha=2)
    with pytest.raises(TypeError):
        add(x)
    with pytest.raises(RuntimeError):
        add(torch.randn(2, 3), torch.randn(4))


class PoolAdd(nn.Module):
    def __init__(self):
        super().__init__()
        self.pool = QuantizedAdaptiveAvgPool2d(nn.AdaptiveAvgPool2d((2, None)))
        self.add = QuantizedAdd()

    def forward(self, x):
        return self.add(self.pool(x), 1.0)


def test_markers_survive_copies_and_tracing():
    net = PoolAdd()
    x = torch.randn(1, 2, 6, 5)
    for clone in (copy.deepcopy(net), pickle.loads(pickle.dumps(net)), torch.fx.symbolic_trace(net)):
        assert torch.equal(clone(x), net(x))
    traced = torch.fx.symbolic_trace(QuantizedAdd())
    assert torch.equal(traced(x, x), x + x)


@pytest.mark.parametrize("cls", [Teacherbridge, QuantDistillationModule])
@pytest.mark.parametrize("value", [torch.randn(3), torch.zeros(2, dtype=torch.int8), nn.Parameter(torch.randn(2))],
                         ids=["float", "int8", "parameter"])
def test_distillation_marker_returns_the_same_tensor(cls, value):
    marker = cls()
    assert marker(value) is value
    assert marker(x=value) is value
    assert marker.state_dict() == {}


def test_distillation_marker_passes_gradients():
    x = torch.randn(4, requires_grad=True)
    y = x * 2
    assert QuantDistillationModule()(y) is y
    y.sum().backward()
    assert torch.equal(x.grad, torch.full((4,), 2.0))


@pytest.mark.parametrize("value, text", [
    ((torch.ones(1), torch.ones(1)), str((torch.ones(1), torch.ones(1)))),
    ([torch.ones(1)], str([torch.ones(1)])),
    ({"a": 1}, "{'a': 1}"),
    (None, "None"),
    (3, "3"),
    ("a tensor", "a tensor"),
])
def test_distillation_marker_refuses_other_values(value, text):
    with pytest.raises(ValueError) as info:
        QuantDistillationModule()(value)
    assert str(info.value) == "Distillation layer can only process single tensor, but got: " + text


def test_distillation_marker_argument_errors():
    marker = Teacherbridge()
    with pytest.raises(TypeError):
        marker()
    with pytest.raises(TypeError):
        marker(torch.ones(1), torch.ones(1))
    assert issubclass(QuantDistillationModule, Teacherbridge) and issubclass(Teacherbridge, nn.Module)


class Marked(nn.Module):
    def __init__(self):
        super().__init__()
        self.inner = nn.Sequential(nn.Conv2d(2, 2, 1), QuantDistillationModule())
        self.mark = QuantDistillationModule()

    def forward(self, x):
        y = self.inner(x)
        return self.mark(torch.relu(y)) + self.mark(y)


class LeafMarkers(torch.fx.Tracer):
    def is_leaf_module(self, m, name):
        return isinstance(m, QuantDistillationModule) or super().is_leaf_module(m, name)


def test_distillation_marker_in_symbolic_graphs():
    net = Marked()
    x = torch.randn(1, 2, 3, 3)
    traced = torch.fx.symbolic_trace(net)  # stepped into: the marker leaves no node
    assert all(node.op != "call_module" or node.target == "inner.0" for node in traced.graph.nodes)
    assert torch.equal(traced(x), net(x))
    graph = LeafMarkers().trace(net)
    targets = [node.target for node in graph.nodes if node.op == "call_module"]
    assert targets == ["inner.0", "inner.1", "mark", "mark"]
    plain = torch.relu(net.inner[0](x))
    assert torch.equal(net(x), plain + net.inner[0](x))
