"""The helpers block rewrites read a match with: the called module, an activation as a module, the
skip form of a block, the residual wrapper and the narrowed channel count."""
import copy
import pickle

import pytest
import torch
import torch.fx as fx
import torch.nn.functional as F
from torch import nn

from kivo.graph.common import create_skip_module, graph_node_as_activation, graph_node_as_module, graph_node_module
from kivo.models.operations import SkipConnection
from kivo.utils.common import scale_channels_number


class Activations(nn.Module):
    """One activation node of every kind a block may hold, each on the convolution's output."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 1)
        self.act = nn.Hardswish()

    def forward(self, x):
        y = self.conv(x)
        return self.act(y) + F.relu6(y) + F.leaky_relu(y, 0.3) + y.sigmoid() + F.hardswish(y) + F.relu(y, inplace=False)


def traced_activations():
    graph_module = fx.symbolic_trace(Activations())
    return graph_module, {node.name: node for node in graph_module.graph.nodes}


@pytest.mark.parametrize("name, reference", [
    ("relu6", F.relu6),
    ("leaky_relu", lambda x: F.leaky_relu(x, 0.3)),
    ("sigmoid", torch.sigmoid),
    ("hardswish", F.hardswish),
    ("relu", F.relu),
])
def test_function_and_method_activations_compute_alike_trace_and_copy(name, reference):
    graph_module, nodes = traced_activations()
    activation = graph_node_as_activation(graph_module, nodes[name])
    x = torch.randn(2, 4, 3, 3)
    assert isinstance(activation, nn.Module) and not list(activation.parameters())
    torch.testing.assert_close(activation(x), reference(x))
    torch.testing.assert_close(fx.symbolic_trace(activation)(x), reference(x))
    for again in (copy.deepcopy(activation), pickle.loads(pickle.dumps(activation))):
        torch.testing.assert_close(again(x), reference(x))
    # the target is held as an attribute, never written into the module's source
    assert activation.forward.__code__.co_consts.count(name) == 0


def test_module_activation_is_the_module_itself_and_graph_node_module():
    graph_module, nodes = traced_activations()
    assert graph_node_as_activation(graph_module, nodes["act"]) is graph_module.act
    assert graph_node_module(graph_module, nodes["conv"]) is graph_module.conv
    for name in ("x", "relu6", "sigmoid", "output"):
        assert graph_node_module(graph_module, nodes[name]) is None


class GraphArguments(nn.Module):
    def forward(self, x):
        return F.leaky_relu(x, 0.1) + torch.clamp(x, min=x.min())


def test_activation_refuses_graph_values_and_nodes_that_call_nothing():
    graph_module = fx.symbolic_trace(GraphArguments())
    nodes = {node.name: node for node in graph_module.graph.nodes}
    with pytest.raises(ValueError, match="computed in the graph"):
        graph_node_as_activation(graph_module, nodes["clamp"])
    for name in ("x", "output"):
        with pytest.raises(ValueError, match="calls no module, function or method"):
            graph_node_as_activation(graph_module, nodes[name])
    other = fx.symbolic_trace(Activations())
    with pytest.raises(ValueError, match="not in the graph"):
        graph_node_module(other, nodes["clamp"])


class Squeezes(nn.Module):
    """The squeeze step of a squeeze-and-excitation block, written three ways."""

    def __init__(self):
        super().__init__()
        self.pool = nn.AdaptiveAvgPool2d(1)

    def forward(self, x):
        return self.pool(x) + x.mean((2, 3), keepdim=True) + F.adaptive_avg_pool2d(x, 1)


@pytest.mark.parametrize("name", ["pool", "mean", "adaptive_avg_pool2d"])
def test_node_as_module_gives_the_squeeze_on_the_node_input(name):
    graph_module = fx.symbolic_trace(Squeezes())
    nodes = {node.name: node for node in graph_module.graph.nodes}
    module = graph_node_as_module(graph_module, nodes[name])
    x = torch.randn(2, 4, 5, 3)
    assert (module is graph_module.pool) == (name == "pool")
    torch.testing.assert_close(module(x), x.mean((2, 3), keepdim=True))
    torch.testing.assert_close(copy.deepcopy(module)(x), x.mean((2, 3), keepdim=True))
    with pytest.raises(ValueError, match="calls no module, function or method"):
        graph_node_as_module(graph_module, nodes["x"])


@pytest.mark.parametrize("convs, bn_features, keeps", [
    ([nn.Conv2d(8, 8, 3, padding=1), nn.Conv2d(8, 8, 3, padding=1)], 8, True),
    ([nn.Conv2d(8, 16, 1), nn.Conv2d(16, 16, 5, padding=2, groups=16), nn.Conv2d(16, 8, 1)], 8, True),
    ([nn.Conv2d(8, 8, 3, padding=2, dilation=2)], 8, True),
    ([nn.Conv2d(8, 8, 3, padding="same")], 8, True),
    ([nn.Conv2d(8, 8, 3, padding=1), nn.Conv2d(8, 16, 3, padding=1)], 16, False),  # widens
    ([nn.Conv2d(8, 8, 3, stride=2, padding=1), nn.Conv2d(8, 8, 3, padding=1)], 8, False),  # strided
    ([nn.Conv2d(8, 8, 3)], 8, False),  # shrinks the map
    ([nn.Conv2d(8, 8, 1, padding="valid"), nn.Conv2d(8, 8, 3, padding="valid")], 8, False),
])
def test_create_skip_module(convs, bn_features, keeps):
    skip = create_skip_module(convs=tuple(convs), last_bn=nn.BatchNorm2d(bn_features))
    if not keeps:
        assert skip is None
        return
    x = torch.randn(1, 8, 6, 6)
    block = nn.Sequential(*convs)
    assert block(x).shape == x.shape and skip(x) is x
    assert create_skip_module(convs=list(convs), last_bn=nn.BatchNorm2d(bn_features)) is not skip  # new each time


def test_create_skip_module_arguments():
    with pytest.raises(TypeError):
        create_skip_module((nn.Conv2d(1, 1, 1),), nn.BatchNorm2d(1))  # keywords only
    with pytest.raises(ValueError, match="empty"):
        create_skip_module(convs=(), last_bn=nn.BatchNorm2d(1))


@pytest.mark.parametrize("downsample", [None, nn.Sequential(nn.Conv2d(4, 6, 1, stride=2), nn.BatchNorm2d(6))])
def test_skip_connection(downsample):
    operation = nn.Sequential(nn.Conv2d(4, 6, 3, padding=1, stride=2 if downsample else 1, bias=False),
                              nn.BatchNorm2d(6)) if downsample else nn.Conv2d(4, 4, 3, padding=1)
    block = SkipConnection(operation=operation, downsample=downsample).eval()
    x = torch.randn(2, 4, 8, 8)
    expected = operation(x) + (x if downsample is None else downsample(x))
    torch.testing.assert_close(block(x), expected)
    assert block.operation is operation and block.downsample is downsample
    traced = fx.symbolic_trace(block)
    torch.testing.assert_close(traced(x), expected)
    torch.testing.assert_close(pickle.loads(pickle.dumps(block))(x), expected)
    assert set(block.state_dict()) == set(SkipConnection(copy.deepcopy(operation), copy.deepcopy(downsample)).state_dict())


def test_skip_connection_refuses_non_modules():
    with pytest.raises(TypeError, match="operation must be a torch.nn.Module"):
        SkipConnection(lambda x: x)
    with pytest.raises(TypeError, match="downsample"):
        SkipConnection(nn.Identity(), downsample="conv")


@pytest.mark.parametrize("channels, width, expected", [
    (64, 1.0, 64), (64, 0.0, 0), (64, 0.75, 48), (64, 0.5, 32), (64, 0.25, 16),
    (5, 0.5, 2), (7, 0.5, 4),     # 2.5 and 3.5: halves to even
    (3, 0.1, 1), (1, 0.25, 1),    # never below one channel for a width above 0
    (10, 1.5, 15),
])
def test_scale_channels_number(channels, width, expected):
    result = scale_channels_number(channels, width)
    assert result == expected and type(result) is int


def test_scale_channels_number_accepts_numpy_and_refuses_bad_values():
    import numpy as np
    assert scale_channels_number(64, np.float32(0.5)) == 32 and scale_channels_number(np.int64(8), 0.5) == 4
    for channels, width, error in [(-1, 0.5, ValueError), (8, -0.5, ValueError), (8, float("nan"), ValueError),
                                   (8.0, 0.5, TypeError), (True, 0.5, TypeError), (8, "0.5", TypeError)]:
        with pytest.raises(error):
            scale_channels_number(channels, width)
