import pytest
import torch
from torch import nn

from kivo.pruning.gates.gate_placement.base import NodeGatePlacement
from kivo.pruning.gates.valvefit import (
    NodeGateApplyInfo,
    _valvefits_to_object,
    get_gate_apply_info,
    valvefits_to_node_inputs,
    valvefits_to_node_outputs,
)
from kivo.tensor_trace.tracing import KivoOpNode, tensor_trace_model


class Tag(nn.Module):
    def __init__(self, tag):
        super().__init__()
        self.tag = tag

    def forward(self, x):
        return ("gated", self.tag, x)


@pytest.fixture
def container():
    return nn.ModuleDict({"g": Tag("g"), "h": Tag("h")})


def test_numbering_example(container):
    x, y, z, w = (torch.tensor(float(i)) for i in range(4))
    args = (x, 2, [y, None, z])
    kwargs = {"alpha": 1, "other": w}
    new_args, new_kwargs = valvefits_to_node_inputs(container, {1: "g"}, args, kwargs)
    assert new_args[0] is x and new_args[1] == 2
    assert new_args[2][0] == ("gated", "g", y) and new_args[2][1] is None and new_args[2][2] is z
    assert new_kwargs == {"alpha": 1, "other": w} and new_kwargs is not kwargs
    _, kw = valvefits_to_node_inputs(container, {3: "h"}, args, kwargs)
    assert kw["other"] == ("gated", "h", w)


def test_empty_mapping_is_identity(container):
    args, kwargs, outputs = (torch.ones(1),), {"a": torch.ones(1)}, [torch.ones(1)]
    pair = valvefits_to_node_inputs(container, {}, args, kwargs)
    assert pair[0] is args and pair[1] is kwargs
    assert valvefits_to_node_outputs(container, {}, outputs) is outputs


def test_outputs_and_edge_positions(container):
    a, b = torch.ones(1), torch.zeros(1)
    assert valvefits_to_node_outputs(container, {0: "g"}, a) == ("gated", "g", a)
    out = valvefits_to_node_outputs(container, {1: "g"}, (a, b))
    assert type(out) is tuple and out[0] is a and out[1] == ("gated", "g", b)
    far = [a, b]
    again = valvefits_to_node_outputs(container, {7: "g"}, far)
    assert again == far and again is not far
    keyed = _valvefits_to_object(container, {0: "g"}, {a: b})  # the key is numbered first
    assert list(keyed) == [("gated", "g", a)]
    assert valvefits_to_node_inputs(container, {0: "g"}, (a,), None)[1] is None
    with pytest.raises(KeyError):
        valvefits_to_node_outputs(container, {0: "missing"}, a)


def _graph():
    model = nn.Sequential(nn.Linear(3, 3), nn.ReLU())
    graph, _, _ = tensor_trace_model(model=model, args=(torch.randn(2, 3),), kwargs={}, entry_point="__call__")
    return graph


def test_gate_apply_info_per_operation_node():
    graph = _graph()
    ops = [n for n in graph if isinstance(n, KivoOpNode)]
    assert len(ops) == 2 and len(graph) > 2
    names = {
        NodeGatePlacement(node=ops[1], is_input=False, position=0): "channel_gate_0",
        NodeGatePlacement(node=ops[1], is_input=True, position=0): "channel_gate_1",
        NodeGatePlacement(node=ops[0], is_input=True, position=2): "channel_gate_2",
    }
    info = get_gate_apply_info(graph, names)
    assert info == [
        NodeGateApplyInfo(input_gates={2: "channel_gate_2"}, output_gates={}),
        NodeGateApplyInfo(input_gates={0: "channel_gate_1"}, output_gates={0: "channel_gate_0"}),
    ]
    assert get_gate_apply_info(graph, {}) == [NodeGateApplyInfo({}, {}), NodeGateApplyInfo({}, {})]
    assert get_gate_apply_info([n for n in graph if not isinstance(n, KivoOpNode)], {}) == []
    leaf = next(n for n in graph if not isinstance(n, KivoOpNode))
    with pytest.raises(KeyError):
        get_gate_apply_info(graph, {NodeGatePlacement(node=leaf, is_input=False, position=0): "x"})


def test_equal_placements_are_one_key():
    node = object()
    p, q = NodeGatePlacement(node=node, is_input=True, position=1), NodeGatePlacement(node=node, is_input=True, position=1)
    assert p == q and hash(p) == hash(q) and len({p, q}) == 1
    assert NodeGatePlacement(node=object(), is_input=True, position=1) != p
