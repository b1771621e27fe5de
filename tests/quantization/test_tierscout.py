"""The search for quantized-layer, distillation and ONNX-named nodes in traced models."""
import io
import types

import onnx
import onnx2torch
import pytest
import torch
import torch.fx as fx
from torch import nn

from kivo.distillation.teacherbridge import Teacherbridge
from kivo.quantization.distillation.modules import QuantDistillationModule
from kivo.quantization.distillation.tierscout import (
    find_all_quant_nodes,
    find_distillation_nodes,
    find_last_quant_nodes,
    find_user_defined_nodes,
    is_distillation_node,
    is_quant_node,
)
from kivo.quantization.mocknet import Mocknet
from kivo.quantization.qnn.conv import QuantizedConvNd
from kivo.quantization.qnn.mocktier import Mocktier
from kivo.quantization.utils.common import QuantizationGranularity, QuantizationStrategy, QuantizationType

ACT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.LAYERWISE)


class Leaves(fx.Tracer):
    def is_leaf_module(self, m, name):
        return isinstance(m, (Mocktier, Teacherbridge)) or super().is_leaf_module(m, name)


def qconv():
    return QuantizedConvNd.from_float(float_conv=nn.Conv2d(2, 2, 1), float_batch_norm=None, float_activation=None,
                                      quantization_type=ACT_TYPE)


class Layers(nn.Module):
    """Quantized convolutions a and b, a float ReLU module, and the table's forward function."""

    def __init__(self, forward):
        super().__init__()
        self.a, self.b, self.relu = qconv(), qconv(), nn.ReLU()
        self.body = forward

    def forward(self, x):
        return self.body(self, x)


def traced(model):
    return fx.GraphModule(model, Leaves().trace(model))


def names(nodes):
    return [n.name for n in nodes]


# forward, all quantized nodes, last quantized nodes before the output
SEARCH_CASES = {
    "chain": (lambda m, x: m.relu(m.b(m.a(x))), ["a", "b"], ["b"]),
    "addition-in-argument-order": (lambda m, x: torch.add(m.b(m.a(x)), m.a(x)), ["a", "b", "a_1"], ["b", "a_1"]),
    "residual": (lambda m, x: (lambda y: m.b(y) + y)(m.a(x)), ["a", "b"], ["b", "a"]),
    "two-paths-one-layer": (lambda m, x: (lambda z: z.relu() + z * 2)(m.b(m.a(x))), ["a", "b"], ["b"]),
    "no-quantized-layer": (lambda m, x: m.relu(x) + 1, [], []),
}


@pytest.mark.parametrize("forward, all_quant, last_quant", SEARCH_CASES.values(), ids=SEARCH_CASES.keys())
def test_search(forward, all_quant, last_quant):
    gm = traced(Layers(forward))
    output = next(n for n in gm.graph.nodes if n.op == "output")
    assert names(find_all_quant_nodes(gm)) == all_quant
    assert names(find_last_quant_nodes(gm, output)) == last_quant
    assert find_distillation_nodes(gm) == []
    for node in find_all_quant_nodes(gm):  # a quantized node as start gives itself
        assert find_last_quant_nodes(traced_model=gm, output_node=node) == [node]


def test_ladder_is_walked_once_per_node():
    class Chain(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = qconv()

        def forward(self, x):
            p = self.a(x)
            q = p.relu()
            for _ in range(200):  # paths to `a` double at every step: only a walk that visits each node once ends
                p, q = p + q, p * q
            return p + q

    gm = traced(Chain())
    assert names(find_last_quant_nodes(gm, list(gm.graph.nodes)[-1])) == ["a"]


class Both(QuantDistillationModule, Mocktier):
    """Counts as a quantized layer and as a marker: any lookup would make the tests true."""


def test_other_node_kinds_are_never_looked_up():
    root = nn.Module()
    graph = fx.Graph()
    x = graph.placeholder("m")
    constant = graph.get_attr("m")
    function = graph.call_function(torch.add, (x, constant))
    method = graph.call_method("m", (function,))
    call = graph.call_module("m", (method,))
    out = graph.output(call)
    root.m = Both()
    gm = fx.GraphModule(root, graph)
    gm.add_module("output", Both())  # the output node's target names a module too
    gm.add_module("add", Both())
    for node in (x, constant, function, method, out):
        assert not is_quant_node(gm, node) and not is_distillation_node(traced_model=gm, node=node), node.op
    assert is_quant_node(gm, call) and is_distillation_node(gm, call)
    assert find_all_quant_nodes(gm) == [call] == find_distillation_nodes(gm)
    assert find_last_quant_nodes(gm, out) == [call]


def test_distillation_nodes_of_a_fake_quantized_model():
    class Given(Mocknet):
        def _quantize_weights(self, model):
            return fx.GraphModule(model, Leaves().trace(model))

    class Student(nn.Module):
        def __init__(self):
            super().__init__()
            self.a, self.b = qconv(), qconv()
            self.marker, self.plain = QuantDistillationModule(), Teacherbridge()
            self.inner = nn.Module()
            self.inner.marker = type("Sub", (QuantDistillationModule,), {})()

        def forward(self, x):
            y = self.marker(self.a(x))
            z = self.plain(self.b(y))
            return self.inner.marker(self.marker(z) + y)

    net = Given(Student(), [], ACT_TYPE)
    gm = net.mocknet
    found = find_distillation_nodes(gm)
    assert [n.target for n in found] == ["marker", "marker", "inner.marker"]
    order = list(gm.graph.nodes)
    assert [order.index(n) for n in found] == sorted(order.index(n) for n in found)
    plain = next(n for n in gm.graph.nodes if n.target == "plain")
    assert not is_distillation_node(gm, plain)
    assert names(find_all_quant_nodes(gm)) == ["a", "b"]


class Converted(nn.Module):
    def __init__(self):
        super().__init__()
        self.c = nn.Conv2d(3, 4, 1)

    def forward(self, x):
        a, b = torch.split(self.c(x), 2, dim=1)
        return torch.relu(a) + b


@pytest.fixture(scope="module")
def converted():
    """A model converted from ONNX, each module given the ONNX outputs of its node (converted
    modules carry no mapping of their own)."""
    buffer = io.BytesIO()
    torch.onnx.export(Converted(), torch.randn(1, 3, 4, 4), buffer, dynamo=False, opset_version=13)
    onnx_model = onnx.load_from_string(buffer.getvalue())
    gm = onnx2torch.convert(onnx_model)
    outputs = {node.name.lstrip("/"): list(node.output) for node in onnx_model.graph.node}
    for node in gm.graph.nodes:
        if node.op == "call_module":
            gm.get_submodule(node.target).onnx_mapping = types.SimpleNamespace(outputs=outputs[node.target])
    return gm


class Unreadable(nn.ReLU):  # a leaf of the tracer
    @property
    def onnx_mapping(self):
        raise RuntimeError("no mapping")


# requested names, nodes found (by module target), message of the mismatch or None
USER_CASES = {
    "one": (["/c/Conv_output_0"], ["c/Conv"], None),
    "asked-twice": (["/Relu_output_0", "/Relu_output_0"], ["Relu"], None),
    "graph-order": (["8", "/c/Conv_output_0"], ["c/Conv", "Add"], None),
    "one-module-two-names": (["/Split_output_0", "/Split_output_1"], ["Split"], "1 != 2"),
    "unknown-name": (["nowhere"], [], "0 != 1"),
    "empty-request": ([], [], None),
}


@pytest.mark.parametrize("requested, targets, mismatch", USER_CASES.values(), ids=USER_CASES.keys())
def test_user_defined_nodes(converted, requested, targets, mismatch):
    if mismatch is None:
        assert [n.target for n in find_user_defined_nodes(converted, requested)] == targets
    else:
        with pytest.raises(RuntimeError) as info:
            find_user_defined_nodes(converted, requested)
        assert str(info.value) == ("The number of found nodes is not equal to the number of requested onnx "
                                   "tensors: " + mismatch)
    found = find_user_defined_nodes(converted, onnx_tensors_to_match=requested, raise_on_number_mismatch=False)
    assert [n.target for n in found] == targets


def test_user_defined_nodes_skip_unreadable_mappings_and_pass_other_errors(converted):
    gm = traced(nn.Sequential(Unreadable(), nn.Conv2d(1, 1, 1)))
    assert find_user_defined_nodes(gm, ["x"], raise_on_number_mismatch=False) == []
    with pytest.raises(TypeError):
        find_user_defined_nodes(converted, [["unhashable"]])
