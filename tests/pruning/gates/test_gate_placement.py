import torch
from torch import nn

from kivo.pruning.gates.gate_placement.base import GroupGatePlacementStrategy, NodeGatePlacement
from kivo.pruning.gates.gate_placement.halvanesite import HalvaneGroupGatePlacementStrategy, is_aggregate_node
from kivo.pruning.gates.gate_placement.tailsite import LastGroupGatePlacementStrategy, find_group_user_nodes
from kivo.pruning.graph_parsing.parser.trimweaver import LabelGroup, Trimweaver
from kivo.tensor_trace.tracing import KivoOpNode, tensor_trace_model


class Residual(nn.Module):
    """conv_a -> bn_a -> relu_a; s = relu_a + conv_b(x); relu_a also feeds c; s feeds d."""

    def __init__(self):
        super().__init__()
        self.conv_a, self.bn_a, self.conv_b = nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4), nn.Conv2d(3, 4, 1)
        self.c, self.d = nn.Conv2d(4, 2, 1), nn.Conv2d(4, 2, 1)

    def forward(self, x):
        r = torch.relu(self.bn_a(self.conv_a(x)))
        s = r + self.conv_b(x)
        return self.c(r), self.d(s)


def parsed(model, x):
    graph, outputs, _ = tensor_trace_model(model=model, args=(x,), kwargs={}, entry_point="__call__")
    out = Trimweaver(4096).find_prunable_groups(graph)
    ops = {n.unique_name.rsplit("_", 1)[0].replace("operation_node_", ""): n for n in graph if isinstance(n, KivoOpNode)}
    return graph, out, ops


def channel_group(out, node):
    return next(g for g in out.prunable_groups if node in g.nodes and len(g.labels) == 4)


def names(placements):
    return sorted((p.node.unique_name, p.is_input, p.position) for p in placements)


def test_default_strategy_example():
    model = Residual().eval()
    graph, out, ops = parsed(model, torch.randn(1, 3, 4, 4))
    add, relu = ops["add"], ops["relu"]
    assert is_aggregate_node(add) and not is_aggregate_node(relu)
    group = channel_group(out, add)
    strategy = HalvaneGroupGatePlacementStrategy(node_users=out.node_users)
    assert isinstance(strategy, GroupGatePlacementStrategy)
    got = strategy.get_group_gate_placement(group)
    assert got == {NodeGatePlacement(node=add, is_input=False, position=0),
                   NodeGatePlacement(node=relu, is_input=False, position=0)}
    assert strategy.get_group_gate_placement(LabelGroup({n for n in group.nodes if not isinstance(n, KivoOpNode)}, [])) == set()


def test_last_user_strategy_example():
    model = Residual().eval()
    graph, out, ops = parsed(model, torch.randn(1, 3, 4, 4))
    add = ops["add"]
    group = channel_group(out, add)
    group_ops = {n for n in group.nodes if isinstance(n, KivoOpNode)}
    users = find_group_user_nodes(group_ops, out.node_users)
    c, d = sorted(users, key=lambda n: graph.index(n))
    s_out = NodeGatePlacement(node=add, is_input=False, position=0)
    c_in, d_in = (NodeGatePlacement(node=n, is_input=True, position=0) for n in (c, d))
    table = [
        ({}, {s_out, c_in}),
        ({"remove_repeating_gates": False}, {s_out, c_in, d_in}),
        ({"insert_gates_after_binary_ops": False}, {c_in, d_in}),
    ]
    for options, expected in table:
        strategy = LastGroupGatePlacementStrategy(node_users=out.node_users, **options)
        assert strategy.get_group_gate_placement(group) == expected, options


def test_a_chain_to_a_branch_and_a_number_sum():
    class Chain(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv, self.bn = nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4)
            self.h1, self.h2 = nn.Conv2d(4, 2, 1), nn.Conv2d(4, 2, 1)

        def forward(self, x):
            y = torch.relu(self.bn(self.conv(x))) + 1.0
            return self.h1(y) + self.h2(y)

    graph, out, ops = parsed(Chain().eval(), torch.randn(1, 3, 4, 4))
    first_add = next(n for n in graph if isinstance(n, KivoOpNode) and "add" in n.unique_name)
    assert not is_aggregate_node(first_add)
    group = channel_group(out, first_add)
    got = HalvaneGroupGatePlacementStrategy(node_users=out.node_users).get_group_gate_placement(group)
    assert got == {NodeGatePlacement(node=first_add, is_input=False, position=0)}
