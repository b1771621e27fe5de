"""Quantized squeeze-and-excitation blocks and convolution-norm-SiLU: children, float equivalence with
the quantizers passing through, quantizer ownership, argument handling, module protocols and ONNX
export checked with onnxruntime; the matrix-product marker."""
import copy

import onnxruntime as ort
import pytest
import torch
import torch.fx
import torch.nn as nn

from kivo.quantization.qnn.conv import QuantizedConvNd
from kivo.quantization.qnn.filtswishunit import QuantizedConv2dNormSiLU
from kivo.quantization.qnn.matmul import QuantizedMatmul
from kivo.quantization.qnn.mockstep import Mockstep
from kivo.quantization.qnn.mocktier import Mocktier
from kivo.quantization.qnn.se_block import QuantizedSEBlock, QuantizedSEBlockPascal
from test_mockstep_export import export, pairs
from test_quantized_layers import ACT_TYPE, WEIGHT_TYPE, batch_norm, calibrated_model, quantizers_off

CHANNELWISE_MESSAGE = "^Tensor info cannot be None in case of channelwise quantization.$"


def se_parts(seed=0):
    torch.manual_seed(seed)
    return dict(mean=nn.AdaptiveAvgPool2d(1), conv_reduce=nn.Conv2d(8, 3, 1), act=nn.SiLU(),
                conv_expand=nn.Conv2d(3, 8, 1), gate=nn.Sigmoid())


def se_block(cls=QuantizedSEBlock, seed=0):
    parts = se_parts(seed)
    return parts, cls(**parts, act_quantization_type=ACT_TYPE, weight_quantization_type=WEIGHT_TYPE)


def silu_unit(bn=True, seed=0):
    torch.manual_seed(seed)
    conv = nn.Conv2d(8, 6, 3, padding=1)
    norm = batch_norm(6, 2) if bn else None
    return conv, norm, QuantizedConv2dNormSiLU(float_conv=conv, float_batch_norm=norm,
                                               weight_quantization_type=WEIGHT_TYPE, act_quantization_type=ACT_TYPE)


def float_se(parts, x):
    return x * parts["gate"](parts["conv_expand"](parts["act"](parts["conv_reduce"](parts["mean"](x)))))


LAYERS = {
    "se": lambda: se_block()[1],
    "se-pascal": lambda: se_block(QuantizedSEBlockPascal)[1],
    "conv-bn-silu": lambda: silu_unit()[2],
    "conv-silu": lambda: silu_unit(bn=False)[2],
}
CHILDREN = {
    "se": ["mean", "fq_mean", "conv_reduce", "fq_conv_reduce", "conv_expand", "fq_conv_expand", "gate", "fq_gate"],
    "se-pascal": ["mean", "conv_reduce", "act", "conv_expand", "gate", "fq_gate"],
    "conv-bn-silu": ["q_conv", "sigmoid", "fq_conv", "fq_sigmoid"],
    "conv-silu": ["q_conv", "sigmoid", "fq_conv", "fq_sigmoid"],
}


@pytest.mark.parametrize("name", list(LAYERS))
def test_children_and_float_equivalence(name):
    layer = LAYERS[name]()
    assert [n for n, _ in layer.named_children()] == CHILDREN[name]
    assert isinstance(layer, Mocktier) and isinstance(layer, nn.Module)
    x = torch.randn(2, 8, 6, 6)
    if name.startswith("se"):
        parts, layer = se_block(QuantizedSEBlock if name == "se" else QuantizedSEBlockPascal)
        expected = float_se(parts, x)
    else:
        conv, norm, layer = silu_unit(bn=name == "conv-bn-silu")
        expected = nn.functional.silu(conv(x) if norm is None else norm(conv(x)))
    with torch.no_grad():
        assert torch.allclose(quantizers_off(layer)(x), expected, atol=1e-5)


def test_se_blocks_hold_the_float_modules_they_need():
    parts, block = se_block()
    assert block.mean is parts["mean"] and block.gate is parts["gate"] and not hasattr(block, "act")
    assert block.conv_reduce.activation is parts["act"] and block.conv_expand.activation is None
    assert isinstance(block.conv_reduce, QuantizedConvNd) and block.conv_reduce.conv_layer is not parts["conv_reduce"]
    # The weight type (channelwise here) reaches the convolutions: one range per output channel.
    assert block.conv_reduce._coefmockunit.weight_mockstep.channel_axis == 0
    assert all(q.channel_axis is None for q in (block.fq_mean, block.fq_gate))
    parts, pascal = se_block(QuantizedSEBlockPascal)
    assert all(getattr(pascal, k) is v for k, v in parts.items())
    assert [type(m) for m in pascal.modules() if isinstance(m, Mockstep)] == [type(pascal.fq_gate)]


def test_quantizers_are_never_shared():
    _, one = se_block()
    _, two = se_block()
    quantizers = [m for block in (one, two) for m in block.modules() if isinstance(m, Mockstep)]
    assert len(quantizers) == 12 and len({id(q) for q in quantizers}) == 12
    untouched = copy.deepcopy(two.state_dict())
    for q in one.modules():
        if isinstance(q, Mockstep):
            q.calibration_enabled = True
    with torch.no_grad():
        one(torch.randn(2, 8, 6, 6) * 3)
    assert all(torch.equal(untouched[k], v) for k, v in two.state_dict().items())
    thresholds = [one.get_submodule(n).threshold.item() for n in ("fq_mean", "fq_conv_reduce", "fq_conv_expand", "fq_gate")]
    assert len(set(thresholds)) == 4


class Doubling(nn.Module):
    def forward(self, x):
        return 2 * x


@pytest.mark.parametrize("bn", [True, False])
def test_sigmoid_reads_the_quantized_convolution_output(bn):
    conv, norm, unit = silu_unit(bn)
    assert unit.q_conv.activation is None and (unit.q_conv.conv_layer.bias is not None)
    quantizers_off(unit).fq_conv = Doubling()
    x = torch.randn(2, 8, 5, 5)
    with torch.no_grad():
        c = 2 * (conv(x) if norm is None else norm(conv(x)))
        assert torch.allclose(unit(x), c * torch.sigmoid(c), atol=1e-5)


def test_arguments():
    parts = se_parts()
    positional = list(parts.values())
    block = QuantizedSEBlock(*positional, ACT_TYPE, WEIGHT_TYPE)  # activation type sixth, weight type seventh
    assert block.conv_reduce._coefmockunit.weight_mockstep.channel_axis == 0
    QuantizedSEBlockPascal(*positional, ACT_TYPE, weight_quantization_type=WEIGHT_TYPE, other=1)
    with pytest.raises(TypeError):
        QuantizedSEBlockPascal(*positional, ACT_TYPE, WEIGHT_TYPE)
    with pytest.raises(TypeError):
        QuantizedSEBlock(**parts, act_quantization_type=ACT_TYPE)
    with pytest.raises(TypeError):
        QuantizedSEBlock(**parts, act_quantization_type=ACT_TYPE, weight_quantization_type=WEIGHT_TYPE, other=1)
    conv, norm = nn.Conv2d(2, 2, 1), nn.BatchNorm2d(2)
    unit = QuantizedConv2dNormSiLU(conv, norm, WEIGHT_TYPE, ACT_TYPE)
    assert unit.q_conv._coefmockunit.weight_mockstep.channel_axis == 0
    for bad in ((conv, norm, WEIGHT_TYPE), (conv, norm, WEIGHT_TYPE, ACT_TYPE, None)):
        with pytest.raises(TypeError):
            QuantizedConv2dNormSiLU(*bad)
    with pytest.raises(TypeError):
        QuantizedConv2dNormSiLU(conv, norm, WEIGHT_TYPE, ACT_TYPE, extra=1)


@pytest.mark.parametrize("build", [
    lambda: QuantizedSEBlock(**se_parts(), act_quantization_type=WEIGHT_TYPE, weight_quantization_type=WEIGHT_TYPE),
    lambda: QuantizedSEBlockPascal(**se_parts(), act_quantization_type=WEIGHT_TYPE),
    lambda: QuantizedConv2dNormSiLU(nn.Conv2d(2, 2, 1), None, ACT_TYPE, WEIGHT_TYPE),
], ids=["se", "se-pascal", "conv-norm-silu"])
def test_channelwise_activation_type_is_refused(build):
    with pytest.raises(ValueError, match=CHANNELWISE_MESSAGE):
        build()


@pytest.mark.parametrize("name", list(LAYERS))
def test_module_protocols(name):
    layer = LAYERS[name]().eval()
    x = torch.randn(2, 8, 6, 6)
    with torch.no_grad():
        reference = layer(x)
        assert torch.equal(copy.deepcopy(layer)(x), reference)
        traced = torch.fx.symbolic_trace(layer)
        assert torch.equal(traced(x), reference)
        fresh = LAYERS[name]().eval()
        for p in fresh.parameters():
            p.add_(0.25)
        fresh.load_state_dict(layer.state_dict())
        assert torch.equal(fresh(x), reference)


@pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")
@pytest.mark.parametrize("name", list(LAYERS))
def test_export_has_one_pair_per_quantizer_and_runs(name):
    torch.manual_seed(2)
    x = torch.randn(2, 8, 6, 6)
    model = calibrated_model(LAYERS[name](), x)
    quantizers = [m for m in model.modules() if isinstance(m, Mockstep)]
    proto = export(model, x)
    assert len(pairs(proto.graph)) == len(quantizers)
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = ort.InferenceSession(proto.SerializeToString(), options, providers=["CPUExecutionProvider"])
    (out,) = session.run(None, {session.get_inputs()[0].name: x.numpy()})
    with torch.no_grad():
        expected = model(x)
    # A rounding tie may land one step apart in a few elements; nowhere does it cost more than two steps.
    diff = abs(out - expected.numpy())
    assert (diff > 1e-5).mean() < 0.02
    assert diff.max() <= 2 * max(q.calc_scale().max().item() for q in quantizers)


@pytest.mark.parametrize("shapes", [((3, 4), (4, 5)), ((2, 3, 4), (4,)), ((2, 1, 3, 4), (5, 4, 2)), ((4,), (4,))])
def test_matmul_marker_computes_torch_matmul(shapes):
    a, b = (torch.randn(s) for s in shapes)
    marker = QuantizedMatmul()
    assert isinstance(marker, Mocktier) and not marker.state_dict()
    assert torch.equal(marker(a, b), torch.matmul(a, b))
    assert torch.equal(torch.fx.symbolic_trace(copy.deepcopy(marker))(a, b), torch.matmul(a, b))
    with pytest.raises(TypeError):
        marker(a, b, out=None)
