"""Whole traced models through the parser with every handler registered."""
import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F
import torchvision
from torchvision.models.convnext import CNBlockConfig, ConvNeXt
from torchvision.models.vision_transformer import VisionTransformer

from kivo.pruning.graph_parsing.parser.trimweaver import Trimweaver
from kivo.tensor_trace.tracing import tensor_trace_model


def _kinds(nodes):
    return sorted(n.unique_name.rsplit("_", 1)[0] for n in nodes)


class BatchNormOfParameter(nn.Module):
    def __init__(self):
        super().__init__()
        self.p = nn.Parameter(torch.randn(1, 8, 1, 1))
        self.bn = nn.BatchNorm2d(8)

    def forward(self, x):
        return F.relu(self.bn(self.p))


def test_batch_norm_of_a_parameter_is_one_prunable_group():
    model = BatchNormOfParameter().eval()
    graph, _, _ = tensor_trace_model(model, (torch.randn(1),))
    out = Trimweaver().find_prunable_groups(graph)
    (group,) = out.prunable_groups
    assert group.n_labels == 8 and out.unprunable_groups == []
    assert _kinds(group.nodes) == ["operation_node_batch_norm", "operation_node_relu"] + ["parameter_node"] * 5
    links = {link for n in group.nodes if hasattr(n, "links_to_tensor_in_model") for link in n.links_to_tensor_in_model}
    assert links == {"p", "bn.weight", "bn.bias", "bn.running_mean", "bn.running_var"}


class TinyBlock(nn.Module):
    def __init__(self, vocab=20, d=16):
        super().__init__()
        self.embed = nn.Embedding(vocab, d)
        self.norm1 = nn.LayerNorm(d)
        self.drop = nn.Dropout(0.1)
        self.norm2 = nn.LayerNorm(d)
        self.gain = nn.Parameter(torch.ones(d))

    def forward(self, idx):
        x = self.norm1(self.embed(idx))  # (B, T, D)
        x = self.drop(F.gelu(x))
        x = torch.clamp(x, max=self.gain)
        x = self.norm2(x).transpose(1, 2)  # (B, D, T)
        return x.mean(-1)


def test_transformer_block_ties_the_embedding_channels_together():
    model = TinyBlock().eval()
    graph, _, _ = tensor_trace_model(model, (torch.randint(0, 20, (2, 5)),))
    out = Trimweaver().find_prunable_groups(graph)
    (channels,) = out.prunable_groups
    # the table's rows belong to the weight alone and are addressed by index: not prunable
    (rows,) = [g for g in out.unprunable_groups if g.n_labels == 20]
    assert _kinds(rows.nodes) == ["parameter_node"]
    assert _kinds(channels.nodes) == sorted(
        ["operation_node_" + k for k in ("embedding", "layer_norm", "gelu", "dropout", "clamp", "layer_norm",
                                         "transpose", "mean")] + ["parameter_node"] * 6)
    mean = [n for n in graph if getattr(n, "operation_name", None) == "mean"][0]
    assert out.channel_labels_by_nodes[mean] == [None, sorted(channels.labels)]
    assert all(not g.nodes - {n for n in graph if type(n).__name__ == "KivoPlaceholderNode"}
               for g in out.unprunable_groups if g is not rows)  # besides the rows, only the indices


@pytest.mark.parametrize(
    "build, shape",
    [
        (torchvision.models.resnet18, (1, 3, 32, 32)),
        (torchvision.models.mobilenet_v3_small, (1, 3, 32, 32)),
    ],
)
def test_torchvision_models_record_one_entry_per_dimension(parse, consistent, build, shape):
    parsed = parse(None, torch.randn(shape), module=build(weights=None).eval())
    consistent(parsed)
    bn = [n for n in parsed.ops if n.operation_name == "batch_norm"]
    assert bn and all(parsed.labels(n) is parsed.labels(n.args[0]) for n in bn)


@pytest.mark.parametrize(
    "build, shape",
    [
        (lambda: torchvision.models.mobilenet_v3_small(weights=None), (1, 3, 64, 64)),
        (lambda: ConvNeXt([CNBlockConfig(16, 32, 1), CNBlockConfig(32, None, 1)]), (1, 3, 64, 64)),
        (lambda: VisionTransformer(32, 16, num_layers=2, num_heads=2, hidden_dim=32, mlp_dim=64), (1, 3, 32, 32)),
    ],
)
def test_parsed_state_index_agrees_with_the_records(parse, records_agree, build, shape):
    records_agree(parse(None, torch.randn(shape), module=build().eval()).state)
