"""Graphs the rule and conversion tests share: one hand-made graph with a node of every kind the
rules tell apart, and traced torchvision models (weights=None)."""
import operator

import pytest
import torch
import torch.fx as fx
import torch.nn.functional as F
import torchvision
from torch import nn

from kivo.graph.rewritebook.functional.swapcalls import BatchNormNd
from kivo.models.yolo.blocks import C3, BottleNecksSequence, Bottleneck, ConvBNActivation


class OnnxGlobalAveragePoolWithKnownInputShape(nn.Module):
    def forward(self, x):
        return x.mean((2, 3), keepdim=True)


class WideConv(nn.Conv2d):
    pass


def yolo_conv(c_in, c_out):
    return ConvBNActivation(nn.Conv2d(c_in, c_out, 1), nn.BatchNorm2d(c_out), nn.SiLU())


def yolo_blocks():
    def bottleneck():
        return Bottleneck(yolo_conv(4, 4), yolo_conv(4, 4), True)

    chain = BottleNecksSequence([bottleneck(), bottleneck()])
    c3 = C3(yolo_conv(8, 4), yolo_conv(8, 4), yolo_conv(8, 8), BottleNecksSequence([bottleneck()]))
    return {"chain": chain, "bottleneck": bottleneck(), "c3": c3}


MODULES = {
    "conv": lambda: nn.Conv2d(3, 32, 3),              # ungrouped
    "dws": lambda: nn.Conv2d(32, 32, 3, groups=32),   # depthwise
    "grouped": lambda: nn.Conv2d(32, 32, 1, groups=4),  # 32 inputs in 4 groups: neither
    "single": lambda: nn.Conv2d(1, 1, 1),             # 1 input, 1 group: both
    "wide": lambda: WideConv(3, 8, 1),                # a subclass of Conv2d
    "bn1": lambda: nn.BatchNorm1d(4), "bn2": lambda: nn.BatchNorm2d(4), "bn3": lambda: nn.BatchNorm3d(4),
    "bnnd": lambda: BatchNormNd(4), "ln": lambda: nn.LayerNorm(4),
    "fc": lambda: nn.Linear(4, 4), "ident": lambda: nn.Identity(),
    "relu_m": lambda: nn.ReLU(), "relu6_m": lambda: nn.ReLU6(), "silu_m": lambda: nn.SiLU(),
    "sigmoid_m": lambda: nn.Sigmoid(), "elu_m": lambda: nn.ELU(),
    "pool7": lambda: nn.AdaptiveAvgPool2d(7), "pool1": lambda: nn.AdaptiveAvgPool2d(1),
    "pool1d": lambda: nn.AdaptiveAvgPool1d(1), "pool3d": lambda: nn.AdaptiveAvgPool3d(1),
    "onnx_pool": OnnxGlobalAveragePoolWithKnownInputShape,
}

# (node name, kind, target) of the nodes besides the module calls; the graph is never run.
OTHER_NODES = [
    ("relu_f", "call_function", F.relu), ("relu6_f", "call_function", F.relu6),
    ("sigmoid_f", "call_function", torch.sigmoid), ("conv2d_f", "call_function", F.conv2d),
    ("batch_norm_f", "call_function", F.batch_norm), ("pool_f", "call_function", F.adaptive_avg_pool2d),
    ("mean_f", "call_function", torch.mean), ("add_f", "call_function", operator.add),
    ("relu_c", "call_method", "relu"), ("tanh_c", "call_method", "tanh"), ("sigmoid_c", "call_method", "sigmoid"),
    ("mean_c", "call_method", "mean"),
    ("weight_2d", "get_attr", "weight_2d"), ("scalar", "get_attr", "scalar"), ("plain", "get_attr", "plain"),
]


@pytest.fixture(scope="session")
def mixed_graph():
    """A graph module with one node per entry of MODULES (named after it), OTHER_NODES, a placeholder
    "x" and the output: every node kind, each rule's hits and near misses."""
    root = nn.Module()
    for name, make in MODULES.items():
        root.add_module(name, make())
    for name, module in yolo_blocks().items():
        root.add_module(name, module)
    root.register_parameter("weight_2d", nn.Parameter(torch.ones(4, 4)))
    root.register_buffer("scalar", torch.tensor(1.0))
    root.plain = 3
    graph = fx.Graph()
    x = graph.placeholder("x")
    for name in [*MODULES, "chain", "bottleneck", "c3"]:
        graph.create_node("call_module", name, (x,), name=name)
    for name, kind, target in OTHER_NODES:
        args = () if kind == "get_attr" else (x, x) if name == "add_f" else (x,)
        graph.create_node(kind, target, args, name=name)
    graph.output(x)
    return fx.GraphModule(root, graph)


@pytest.fixture(scope="session")
def traced_models():
    """{"resnet18": ..., "mobilenet_v2": ...}, traced with torch.fx."""
    return {name: fx.symbolic_trace(getattr(torchvision.models, name)(weights=None).eval())
            for name in ("resnet18", "mobilenet_v2")}
