"""Small models whose prunable groups are written out by hand, and the torchvision models."""
import collections

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from kivo.pruning.graph_parsing.parser.trimweaver import Trimweaver
from kivo.tensor_trace.tracing import KivoParameterNode, is_operation_node, tensor_trace_model


pytestmark = pytest.mark.usefixtures("one_thread")


def describe(graph, out):
    """Every prunable group as (number of labels, {carrier: dimensions}), a carrier named by its
    model tensor or as "<operation>#<k>", the k-th call of that operation."""
    names, counts = {}, collections.Counter()
    for node in graph:
        if isinstance(node, KivoParameterNode):
            names[node] = node.links_to_tensor_in_model[0]
        elif is_operation_node(node):
            names[node] = f"{node.operation_name}#{counts[node.operation_name]}"
            counts[node.operation_name] += 1
    groups = set()
    for group in out.prunable_groups:
        labels = set(group.labels)
        carriers = frozenset(
            (names[node], tuple(d for d, e in enumerate(out.channel_labels_by_nodes[node]) if e and labels & set(e)))
            for node in group.nodes)
        groups.add((group.n_labels, carriers))
    return groups


def expect(*groups):
    return {(n, frozenset((name, dims if isinstance(dims, tuple) else (dims,)) for name, dims in carriers.items()))
            for n, carriers in groups}


def conv_chain(*names_out):
    return {f"{name}.weight": 0 for name in names_out} | {f"{name}.bias": 0 for name in names_out}


class ConvBnReluConv(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1, self.bn1, self.conv2 = nn.Conv2d(3, 4, 3, padding=1), nn.BatchNorm2d(4), nn.Conv2d(4, 5, 1)

    def forward(self, x):
        return self.conv2(F.relu(self.bn1(self.conv1(x))))


BN1 = {f"bn1.{n}": 0 for n in ("weight", "bias", "running_mean", "running_var")}


class Residual(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.conv1, self.conv2, self.head = (nn.Conv2d(3, 8, 1), nn.Conv2d(8, 6, 3, padding=1),
                                                        nn.Conv2d(6, 8, 3, padding=1), nn.Conv2d(8, 2, 1))

    def forward(self, x):
        a = F.relu(self.stem(x))
        return self.head(F.relu(a + self.conv2(F.relu(self.conv1(a)))))


class Grouped(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv0, self.grouped, self.conv2 = nn.Conv2d(3, 8, 1), nn.Conv2d(8, 12, 3, groups=2), nn.Conv2d(12, 3, 1)

    def forward(self, x):
        return self.conv2(self.grouped(self.conv0(x)))


class DepthwiseSeparable(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv0, self.dw, self.pw = nn.Conv2d(3, 8, 1), nn.Conv2d(8, 8, 3, padding=1, groups=8), nn.Conv2d(8, 5, 1)

    def forward(self, x):
        return self.pw(F.relu(self.dw(F.relu(self.conv0(x)))))


class Branches(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.b, self.c = nn.Conv2d(3, 4, 1), nn.Conv2d(3, 5, 3, padding=1), nn.Conv2d(9, 2, 1)

    def forward(self, x):
        return self.c(torch.cat([self.a(x), self.b(x)], 1))


class ConvFlattenLinear(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv, self.fc = nn.Conv2d(3, 2, 1), nn.Linear(2 * 4 * 4, 5)

    def forward(self, x):
        return self.fc(torch.flatten(F.relu(self.conv(x)), 1))


class SqueezeExcitation(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv0, self.fc1, self.fc2, self.out = (nn.Conv2d(3, 8, 1), nn.Conv2d(8, 2, 1), nn.Conv2d(2, 8, 1),
                                                    nn.Conv2d(8, 4, 1))

    def forward(self, x):
        y = self.conv0(x)
        s = torch.sigmoid(self.fc2(F.relu(self.fc1(F.adaptive_avg_pool2d(y, 1)))))
        return self.out(y * s)


class Attention(nn.Module):
    def __init__(self):
        super().__init__()
        self.q, self.k, self.v, self.o = nn.Linear(8, 4), nn.Linear(8, 4), nn.Linear(8, 3), nn.Linear(3, 8)

    def forward(self, x):
        scores = torch.softmax(self.q(x) @ self.k(x).transpose(-2, -1), -1)
        return self.o(torch.matmul(scores, self.v(x)))


MODELS = [
    (ConvBnReluConv, (1, 3, 6, 6), expect(
        (4, conv_chain("conv1") | BN1 | {"conv2.weight": 1, "conv2d#0": 1, "batch_norm#0": 1, "relu#0": 1}),
        (5, conv_chain("conv2") | {"conv2d#1": 1}))),
    (Residual, (1, 3, 6, 6), expect(
        (8, conv_chain("stem", "conv2") | {"conv1.weight": 1, "head.weight": 1, "conv2d#0": 1, "relu#0": 1,
                                          "conv2d#2": 1, "add#0": 1, "relu#2": 1}),
        (6, conv_chain("conv1") | {"conv2.weight": 1, "conv2d#1": 1, "relu#1": 1}),
        (2, conv_chain("head") | {"conv2d#3": 1}))),
    (Grouped, (1, 3, 6, 6), expect(
        (4, conv_chain("conv0") | {"grouped.weight": 1, "conv2d#0": 1}),  # positions shared by both groups
        (6, conv_chain("grouped") | {"conv2.weight": 1, "conv2d#1": 1}),
        (3, conv_chain("conv2") | {"conv2d#2": 1}))),
    (DepthwiseSeparable, (1, 3, 6, 6), expect(
        (8, conv_chain("conv0", "dw") | {"pw.weight": 1, "conv2d#0": 1, "relu#0": 1, "conv2d#1": 1, "relu#1": 1}),
        (5, conv_chain("pw") | {"conv2d#2": 1}))),
    (Branches, (1, 3, 6, 6), expect(
        (4, conv_chain("a") | {"c.weight": 1, "conv2d#0": 1, "cat#0": 1}),
        (5, conv_chain("b") | {"c.weight": 1, "conv2d#1": 1, "cat#0": 1}),
        (2, conv_chain("c") | {"conv2d#2": 1}))),
    (ConvFlattenLinear, (1, 3, 4, 4), expect(
        (2, conv_chain("conv") | {"fc.weight": 1, "conv2d#0": 1, "relu#0": 1, "flatten#0": 1}),
        (5, conv_chain("fc") | {"linear#0": 1}))),
    (SqueezeExcitation, (1, 3, 4, 4), expect(
        (8, conv_chain("conv0", "fc2") | {"fc1.weight": 1, "out.weight": 1, "conv2d#0": 1, "adaptive_avg_pool2d#0": 1,
                                         "conv2d#2": 1, "sigmoid#0": 1, "mul#0": 1}),
        (2, conv_chain("fc1") | {"fc2.weight": 1, "conv2d#1": 1, "relu#0": 1}),
        (4, conv_chain("out") | {"conv2d#3": 1}))),
    (Attention, (1, 6, 8), expect(
        (4, conv_chain("q", "k") | {"linear#0": 2, "linear#1": 2, "transpose#0": 1}),  # queries meet keys
        (3, conv_chain("v") | {"o.weight": 1, "linear#2": 2, "matmul#1": 2}),
        (8, conv_chain("o") | {"linear#3": 2}))),
]


@pytest.mark.parametrize("build, shape, groups", MODELS, ids=[m[0].__name__ for m in MODELS])
def test_hand_built_models_parse_to_their_groups(records_agree, pruning, with_statistics, build, shape, groups):
    model = build().eval()
    with_statistics(model)
    x = torch.randn(shape)
    graph, outputs, _ = tensor_trace_model(model, (x,))
    out = Trimweaver().find_prunable_groups(graph)
    assert describe(graph, out) == groups
    # without the first label of every inner group, the model computes what it computes with
    # those channels zeroed
    pruned, silenced, labels = pruning(model, out, outputs, lambda g: g.labels[:1])
    assert sum(p.numel() for p in pruned.parameters()) < sum(p.numel() for p in model.parameters())
    with torch.no_grad():
        torch.testing.assert_close(pruned(x), silenced(x))


def test_depthwise_group_count_follows_the_pruned_channels():
    model = DepthwiseSeparable().eval()
    graph, outputs, _ = tensor_trace_model(model, (torch.randn(1, 3, 6, 6),))
    out = Trimweaver().find_prunable_groups(graph)
    (link, pruner), = out.int_pruners.items()
    channels = out.channel_labels_by_nodes[[n for n in graph if getattr(n, "operation_name", "") == "conv2d"][1]][1]
    assert link == "dw.groups" and pruner.get_pruned_value(set(channels[:3])) == 5


# Normalisations across channels (layer norm) make a pruned model differ from one whose pruned
# channels are zero, so those architectures are only checked to run after pruning.
ACROSS_CHANNELS = {"convnext_tiny", "vit_b_16", "swin_t"}


def test_torchvision_architectures(consistent, records_agree, pruning, torchvision_model, architecture):
    name = architecture
    model, x = torchvision_model(name)
    with torch.no_grad():
        graph, outputs, _ = tensor_trace_model(model, (x,))
        out = Trimweaver().find_prunable_groups(graph)
        inner = [g for g in out.prunable_groups if not any(n in outputs for n in g.nodes)]
        assert inner  # every one of them has prunable channels inside
        consistent(type("Parsed", (), {"ops": [n for n in graph if is_operation_node(n)],
                                        "labels": lambda self, n: out.channel_labels_by_nodes[n]})())
        pruned, silenced, labels = pruning(model, out, outputs, lambda g: g.labels[: max(1, g.n_labels // 4)])
        y = pruned(x)
        assert y.shape == model(x).shape
        if name not in ACROSS_CHANNELS:
            torch.testing.assert_close(y, silenced(x), rtol=1e-4, atol=1e-5 * float(y.abs().max()))
