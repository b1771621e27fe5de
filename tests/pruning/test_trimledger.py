import gc
import logging

import pytest
import torch
import torchvision
from torch import nn

from kivo.pruning import trimledger as tl
from kivo.pruning.gate import ChannelGate, GroupSharedGate
from kivo.pruning.gates.gate_placement.base import NodeGatePlacement
from kivo.pruning.gates.gate_placement.halvanesite import HalvaneGroupGatePlacementStrategy
from kivo.pruning.gates.gate_placement.tailsite import LastGroupGatePlacementStrategy
from kivo.pruning.graph_parsing.parser.trimweaver import LabelGroup
from kivo.pruning.labels.utils import pretty_str_labels
from kivo.tensor_trace.tracing import KivoOpNode, KivoParameterNode, KivoPlaceholderNode


def _record(graph, prunable, unprunable, gate_container=None):
    return tl.ModelTrimledger(graph, prunable, unprunable, {}, {}, gate_container or nn.ModuleDict(), {}, [], [], {}, {})


@pytest.fixture
def example():
    a = KivoOpNode("A", (1,), torch.relu, (), {})
    b = KivoParameterNode("B", (3,), ["conv.weight", "head.weight"])
    c = KivoPlaceholderNode("C", (1,))
    graph = [a, b, c] + [KivoPlaceholderNode(f"x{i}", (1,)) for i in range(3)]
    return _record(graph, [LabelGroup({a, b}, [5, 6, 7])], [LabelGroup({c}, [1])])


def test_summary_levels(example):
    assert repr(example) == example.summary(0) == example.summary(-3) == "ModelTrimledger(n_prunable_channels=3)"
    header = "ModelTrimledger(n_prunable_channels=3, n_nodes=6, n_gates=1)"
    assert str(example) == example.summary(1) == example.summary(0.5) == header
    lines = example.summary(level=2).split("\n")
    big, small = pretty_str_labels([5, 6, 7]), pretty_str_labels([1])
    a_block = ["    A"]
    b_block = ["    B", "      conv.weight", "      head.weight"]
    assert lines[4:8] == a_block + b_block  # in graph order, not the set's
    assert tl._groups_to_str(example.prunable_groups).split("\n")[2:] in (a_block + b_block, b_block + a_block)
    assert lines[:4] == [header, "Prunable groups:", f"  Group(name=#0, labels={big})", "  Nodes:"]
    assert lines[8:] == ["Unprunable groups:", f"  Group(name=#0, labels={small})", "  Nodes:", "    C"]
    example.unprunable_groups.clear()
    assert example.summary(2).endswith("Unprunable groups:\n")


def test_node_kinds_and_offsets(example):
    assert [n.unique_name for n in example.get_operation_nodes()] == ["A"]
    assert [n.unique_name for n in example.get_parameter_nodes()] == ["B"]
    assert [n.unique_name for n in example.get_placeholder_nodes()][:1] == ["C"]
    assert tl._offset_with_spaces("a\n\nb\r\n", 3) == "   a\n\n   b\r\n"
    assert tl._groups_to_str([]) == ""


def test_n_prunable_groups_counts_gate_pairs():
    shared, other = GroupSharedGate([1]), GroupSharedGate([2])
    g0, g1 = ChannelGate([[1, 2]]), ChannelGate([[1]])
    g0.add_channel_group(shared)
    g0.add_channel_group(other)
    g1.add_channel_group(shared)
    record = _record([], [], [], nn.ModuleDict({"channel_gate_0": g0, "channel_gate_1": g1}))
    assert record.n_prunable_groups == 3
    assert _record([], [], []).n_prunable_groups == 0


def test_demotion_keeps_order_and_logs(caplog):
    out1, out2 = object(), object()
    groups = [LabelGroup({object()}, [i]) for i in range(5)]
    groups[1].nodes.add(out1)
    groups[3].nodes.update({out1, out2})
    prunable, unprunable, old = list(groups), [], list(groups)
    with caplog.at_level(logging.DEBUG, logger="kivo.pruning.trimledger"):
        tl._make_groups_containing_output_unprunable(
            prunable_groups=prunable, unprunable_groups=unprunable, graph_output_nodes=[out1, out2])
    assert prunable == [old[0], old[2], old[4]] and unprunable == [old[1], old[3]]
    texts = [r.getMessage() for r in caplog.records]
    assert texts == [
        f"Marking prunable group #{i} with labels {pretty_str_labels([i])} as non-prunable because it is in network's output."
        for i in (1, 3)
    ]


class ListStrategy:
    def __init__(self, placements):
        self.placements = placements

    def get_group_gate_placement(self, group):
        return self.placements[group.labels[0]]


def test_gate_numbering_example():
    n1, n2, n3 = (KivoOpNode(f"n{i}", (2,), torch.relu, (), {}) for i in range(3))
    p1, p2, p3 = (NodeGatePlacement(node=n, is_input=False, position=0) for n in (n1, n2, n3))
    labels = {n1: [[0, 1]], n2: [[0, 1]], n3: [[1, 2]]}
    a, b, c = LabelGroup(set(), [0, 1]), LabelGroup(set(), [1, 2]), LabelGroup(set(), [2])
    strategy = ListStrategy({0: [p1, NodeGatePlacement(node=n2, is_input=False, position=0)], 1: [p3, p2], 2: [p2]})
    container, by_location, by_group = tl.create_gate_container(
        gate_placement_strategy=strategy, channel_labels_by_nodes=labels, prunable_groups=[a, b, c])
    assert list(container) == ["channel_gate_0", "channel_gate_1", "channel_gate_2"]
    assert by_location == {p1: "channel_gate_0", p2: "channel_gate_1", p3: "channel_gate_2"}
    assert by_group == [["channel_gate_0", "channel_gate_1"], ["channel_gate_2"], []]
    gates = [list(container[f"channel_gate_{i}"].channel_group_gates) for i in range(3)]
    assert [len(g) for g in gates] == [1, 3, 1]
    assert gates[1][0] is gates[0][0] and gates[1][1] is gates[2][0]
    assert container["channel_gate_2"].labels is labels[n3]
    assert tl.create_gate_container(strategy, {}, []) [1:] == ({}, [])


def test_find_all_module_tensors():
    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.register_buffer("scale", torch.ones(1))
            self.conv = nn.Conv2d(1, 1, 1)
            self.lin = nn.Linear(1, 1, bias=False)

    names = tl._find_all_module_tensors(Model())
    assert names == ["scale", "conv.bias", "conv.weight", "lin.weight"]


def _gate_sites(model, x):
    record = tl.get_trimledger(model, (x,), {})
    return [(name, p.node.unique_name, p.is_input, p.position) for p, name in record.gate_names_by_locations.items()]


def test_gate_numbering_follows_trace_order():
    model = torchvision.models.resnet18(weights=None).eval()
    x = torch.randn(1, 3, 32, 32)
    first = _gate_sites(model, x)
    assert first == _gate_sites(model, x)
    record = tl.get_trimledger(model, (x,), {})
    position = {n: i for i, n in enumerate(record.graph)}
    order = [position[p.node] for p in record.gate_names_by_locations]
    names = list(record.gate_names_by_locations.values())
    assert names == [f"channel_gate_{i}" for i in range(len(names))]
    # within each group the gates run in trace order
    for group_names in record.prunable_group_gate_names:
        spots = [order[names.index(n)] for n in group_names]
        assert spots == sorted(spots)


def test_strategy_is_read_on_every_call(monkeypatch):
    made = []

    class Spy(LastGroupGatePlacementStrategy):
        def __init__(self, **kwargs):
            made.append(kwargs)
            super().__init__(**kwargs)

    model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU(), nn.Conv2d(4, 2, 3))
    try:
        tl.set_gate_placement_strategy(Spy)
        tl.get_trimledger(model, (torch.randn(1, 3, 8, 8),), {})
        assert list(made[0]) == ["node_users"]
        tl.set_gate_placement_strategy(42)
        assert tl.GATE_PLACEMENT_STRATEGY == 42
        with pytest.raises(TypeError):
            tl.get_trimledger(model, (torch.randn(1, 3, 8, 8),), {})
    finally:
        tl.set_gate_placement_strategy(HalvaneGroupGatePlacementStrategy)
    assert tl.GATE_PLACEMENT_STRATEGY is HalvaneGroupGatePlacementStrategy


@pytest.mark.parametrize("call", [
    lambda g: tl.pruning_group_to_str(5, g),
    lambda g: tl.pruning_group_to_str(b"x", g),
    lambda g: tl._offset_with_spaces(5, 2),
    lambda g: tl._offset_with_spaces(None, 2),
    lambda g: tl._offset_with_spaces(b"a\nb", 2),
], ids=["int-name", "bytes-name", "int-message", "none-message", "bytes-message"])
def test_text_helpers_refuse_other_types(example, call):
    with pytest.raises(TypeError, match="^Argument '(group_name|message)' has incorrect type"):
        call(example.prunable_groups[0])


class SmallConvNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.b = nn.Conv2d(3, 8, 3), nn.Conv2d(8, 4, 3)

    def forward(self, x, extra=None):
        y = self.b(torch.relu(self.a(x)))
        return y if extra is None else y + extra.sum()


@pytest.mark.parametrize("args, limit, message", [
    ((torch.randn(0, 3, 8, 8),), 4096, r"batch of no samples \(shape torch.Size\(\[0, 3, 8, 8\]\)\)"),
    ((torch.randn(1, 3, 8, 8),), 0, "max_prunable_labels must be at least 1, got 0"),
    ((torch.randn(1, 3, 8, 8),), -1, "max_prunable_labels must be at least 1, got -1"),
], ids=["empty-batch", "no-labels", "negative-labels"])
def test_records_that_could_prune_nothing_are_refused(args, limit, message):
    model = SmallConvNet()
    before = {k: v.clone() for k, v in model.state_dict().items()}
    with pytest.raises(ValueError, match=message):
        tl.get_trimledger(model, args, {}, max_prunable_labels=limit)
    assert all(torch.equal(v, before[k]) for k, v in model.state_dict().items())
    # an empty input beside a real batch is the model's own business
    assert tl.get_trimledger(SmallConvNet(), (torch.randn(1, 3, 8, 8),), {"extra": torch.zeros(0)}) is not None


class _RecordsCollector(nn.Module):
    def __init__(self, fail=False):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 1)
        self.fail = fail
        self.seen = []

    def forward(self, x):
        self.seen.append(gc.isenabled())
        if self.fail:
            raise ValueError("boom")
        return self.conv(x)


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("fail", [False, True])
def test_collector_paused_during_build_and_restored(enabled, fail):
    model = _RecordsCollector(fail)
    (gc.enable if enabled else gc.disable)()
    try:
        if fail:
            with pytest.raises(ValueError, match="boom"):
                tl.get_trimledger(model, (torch.randn(1, 3, 4, 4),), {})
        else:
            tl.get_trimledger(model, (torch.randn(1, 3, 4, 4),), {})
        assert gc.isenabled() is enabled
    finally:
        gc.enable()
    assert model.seen and not any(model.seen)
