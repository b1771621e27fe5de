import copy
import math

import pytest
import torch
from torch import nn

from kivo.latency import LatencyMixin
from kivo.models.mobilenet import heads
from kivo.models.mobilenet.heads import ArcfaceHead, MobileNetBaseHead
from kivo.models.mobilenet.stems import MobileNetBaseStem, MobileNetCifarStem


@pytest.mark.parametrize("make, size, expected", [
    (MobileNetBaseStem, 224, 20.873216),
    (MobileNetBaseStem, 225, 21.247616),
    (MobileNetCifarStem, 32, 1.703936),
    (lambda: MobileNetCifarStem(strides=(2, 2)), 224, 13.346816),
    (lambda: MobileNetBaseStem(strides=(2, 2)), 224, 13.346816),
    (lambda: MobileNetBaseStem(kernel_sizes=(5, 5)), 224, 46.563328),
    (lambda: MobileNetBaseStem(width_multiplier=0.5), 224, 8.830976),
    (lambda: MobileNetBaseStem(in_channels=1), 224, 13.647872),
])
def test_stem_mac_counts(make, size, expected):
    stem = make()
    x = torch.randn(1, stem.in_channels, size, size)
    assert stem.latency_mmac((x,)) == pytest.approx(expected, abs=1e-9)
    assert stem.latency_mmac((x.expand(8, -1, -1, -1),)) == pytest.approx(expected, abs=1e-9)
    assert stem(x).shape[1] == stem.mib_output


@pytest.mark.parametrize("width, channels", [(1.0, (32, 16)), (0.75, (24, 16)), (0.5, (16, 8)), (0.35, (16, 8)),
                                             (0.25, (8, 8)), (1.4, (48, 24))])
def test_stem_channel_rounding(width, channels):
    stem = MobileNetBaseStem(width_multiplier=width)
    assert (stem.conv_output, stem.mib_output) == channels
    assert stem.stem[0].conv.out_channels == channels[0] and stem.stem[1].project.conv.out_channels == channels[1]


@pytest.mark.parametrize("kwargs, error", [({"output_channels": (32, 16, 8)}, ValueError),
                                           ({"strides": (1,)}, ValueError), ({"kernel_sizes": 3}, TypeError),
                                           ({"width_multiplier": "x"}, TypeError), ({"colour": 1}, TypeError)])
def test_stem_refuses_bad_arguments(kwargs, error):
    with pytest.raises(error):
        MobileNetBaseStem(**kwargs)
    with pytest.raises(TypeError):
        MobileNetBaseStem(3)


def test_head_layout_and_mac_count():
    head = MobileNetBaseHead(320)
    assert isinstance(head, LatencyMixin)
    assert (head.last_channels, head.num_classes, len(head.head)) == (1280, 1000, 4)
    assert isinstance(head.head[3], nn.Linear) and isinstance(head.head[0].activation, nn.ReLU6)
    x = torch.randn(2, 320, 7, 7)
    assert head(x).shape == (2, 1000)
    assert head.latency_mmac((x,)) == pytest.approx(21.41312, abs=1e-9)
    head.num_classes = 10
    assert head.latency_mmac((x,)) == pytest.approx(20.0704 + (49 * 1280 + 12800) / 1e6)
    assert head.head[-1].out_features == 1000


@pytest.mark.parametrize("kwargs, children, last", [
    ({"dropout_rate": 0.2}, 5, 1280), ({"width_multiplier": 0.33}, 4, 424), ({"width_multiplier": 0.0}, 4, 8),
])
def test_head_options(kwargs, children, last):
    head = MobileNetBaseHead(64, **kwargs)
    assert len(head.head) == children and head.last_channels == last and head.head[-1].in_features == last
    assert head.bottleneck_channels == 64
    if children == 5:
        assert isinstance(head.head[3], nn.Dropout) and head.head[3].p == 0.2


@pytest.mark.parametrize("args, kwargs", [((64, 8), {}), ((64,), {"activation": 3}), ((64,), {"dropout_rate": 2.0}),
                                          ((64,), {"width": 1.0})])
def test_head_refuses_bad_arguments(args, kwargs):
    with pytest.raises((TypeError, ValueError), match="activation" if "activation" in kwargs else None):
        MobileNetBaseHead(*args, **kwargs)


def test_head_uses_the_conv_bn_relu_block_the_installed_torchvision_offers():
    block = heads.ConvBNReLU(8, 16, 1, 1, 1, norm_layer=None)
    assert [type(m) for m in block] == [nn.Conv2d, nn.BatchNorm2d, nn.ReLU6] and block[0].bias is None
    assert list(ArcfaceHead(8, last_channels=16, num_classes=3).state_dict()) == [
        "weight", "vectorizer.0.0.weight", "vectorizer.0.1.weight", "vectorizer.0.1.bias",
        "vectorizer.0.1.running_mean", "vectorizer.0.1.running_var", "vectorizer.0.1.num_batches_tracked"]


class FixedCosine(nn.Module):
    """Stands in for the vectorizer: embeddings whose cosine with class 0's vector is given."""

    def __init__(self, cosines):
        super().__init__()
        self.cosines = torch.as_tensor(cosines, dtype=torch.float32)

    def forward(self, x):
        return torch.stack([self.cosines, (1 - self.cosines ** 2).clamp(min=0).sqrt()], dim=1)


def arcface_with(cosines):
    head = ArcfaceHead(4, last_channels=2, num_classes=2)
    with torch.no_grad():
        head.weight.copy_(torch.tensor([[1.0, 0.0], [0.0, 1.0]]))
    head.vectorizer = FixedCosine(cosines)
    return head


@pytest.mark.parametrize("cosine, expected, tol", [(0.0, -30.6832, 1e-3), (0.5, 1.5102, 1e-3),
                                                   (1.0, 56.1653, 0.05), (1.0000001, 56.1653, 0.05),
                                                   (-1.0, -71.8347, 0.05)])
def test_arcface_labelled_scores(cosine, expected, tol):
    head = arcface_with([cosine])
    head.weight.requires_grad_(True)
    scores = head(torch.zeros(1, 4, 1, 1), torch.tensor([0]))
    assert scores[0, 0].item() == pytest.approx(expected, abs=tol)
    assert scores[0, 1].item() == pytest.approx(64 * head.vectorizer(None)[0, 1].item(), abs=1e-4)
    scores[0, 0].backward()
    assert torch.isfinite(head.weight.grad).all()


def test_arcface_without_labels_and_label_forms():
    head = arcface_with([0.3, -0.2])
    x = torch.zeros(2, 4, 1, 1)
    cosine = nn.functional.linear(nn.functional.normalize(head.vectorizer(x), 2, -1), head.weight)
    assert torch.allclose(head(x), 64 * cosine)
    scores = [head(x, labels) for labels in (torch.tensor([0, 1]), torch.tensor([[0], [1]]), torch.tensor([0.0, 1.0]))]
    assert all(torch.equal(s, scores[0]) and s.dtype == torch.float32 for s in scores)
    head.eval()
    assert torch.equal(head(x, torch.tensor([0, 1])), scores[0])


@pytest.mark.parametrize("x, expected", [(0.0, 1.0), (math.pi / 2, 0.0), (math.pi, -1.0), (1.5 * math.pi, -2.0),
                                         (2 * math.pi, -3.0)])
def test_corrected_cos(x, expected):
    assert ArcfaceHead.corrected_cos(torch.tensor([x], dtype=torch.float64)).item() == pytest.approx(expected, abs=1e-9)


def test_real_arcface_head_runs():
    head = ArcfaceHead(8, last_channels=16, num_classes=5)
    x = torch.randn(3, 8, 4, 4)
    scores = head(x, torch.tensor([0, 4, 2]))
    assert scores.shape == (3, 5) and torch.isfinite(scores).all()


@pytest.mark.parametrize("make", [lambda: MobileNetBaseStem(), lambda: MobileNetBaseHead(16, num_classes=4)])
def test_stems_and_heads_trace_and_deep_copy(make):
    module = make().eval()
    x = torch.randn(1, 3 if isinstance(module, MobileNetBaseStem) else 16, 32, 32)
    traced = torch.fx.symbolic_trace(module)
    clone = copy.deepcopy(module)
    assert torch.allclose(traced(x), module(x)) and torch.allclose(clone(x), module(x))
    assert clone.latency_mmac((x,)) == module.latency_mmac((x,))


def test_block_model_constant_latency_is_the_stem_and_head_reports(one_thread):
    from kivo.latency import initialize_latency
    from kivo.models import Arbornet
    from kivo.models.cellforge import build_simple_block_model

    stem, head = MobileNetCifarStem(), MobileNetBaseHead(40, last_channels=64, num_classes=10)
    space = Arbornet(build_simple_block_model(16, ["mib_k=3_e=3", "mib_k=5_e=6"], [24, 40], [1, 1], [2, 2],
                                              stem=stem, head=head))
    x = torch.randn(1, 3, 32, 32)
    container = initialize_latency("mmac", space, (x,))
    expected = stem.latency_mmac((x,)) + head.latency_mmac((torch.zeros(1, 40, 8, 8),))
    assert container.latency_type == "mmac" and space.constant_latency == pytest.approx(expected)
    assert all(value > 0 for block in container.operations_latencies for value in block)
