"""Convolution and linear quantization patterns: the builder chosen by the float module's class,
the float modules handed over, fused results equal to the float chains, and errors."""
import pytest
import torch
import torch.fx as fx
import torch.nn.functional as F
from torch import nn

from kivo.autogeneration.reshaper import reshaper
from kivo.graph.rewritebook.base import SimpleSubgraphTransformPattern
from kivo.graph.vertexcheck import ReluRelu6ActivationRule
from kivo.quantization.graph.motifset import ConvNdBatchNormNdActivationMatchPattern, LinearActivationMatchPattern
from kivo.quantization.graph.rewritebook import QuantizeConvTransformPattern, QuantizeLinearTransformPattern
from kivo.quantization.qnn.conv import QuantizedConvNd, QuantizedConvTransposeNd
from kivo.quantization.qnn.linear import QuantizedLinear
from kivo.quantization.qnn.mockstep import Mockstep
from kivo.quantization.utils.common import QuantizationGranularity, QuantizationStrategy, QuantizationType

WEIGHT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.CHANNELWISE)
RULE = ReluRelu6ActivationRule()


def batch_norm(channels, dim):
    bn = getattr(nn, f"BatchNorm{dim}d")(channels)
    with torch.no_grad():
        bn.running_mean.uniform_(-1, 1)
        bn.running_var.uniform_(0.5, 2)
        bn.weight.uniform_(0.5, 1.5)
        bn.bias.uniform_(-1, 1)
    return bn


class Chain(nn.Module):
    def __init__(self, conv, bn=None, act=None):
        super().__init__()
        self.conv, self.bn, self.act = conv, bn, act

    def forward(self, x):
        x = self.conv(x)
        if self.bn is not None:
            x = self.bn(x)
        return F.relu(x) if self.act == "function" else (self.act(x) if self.act is not None else x)


def quantizers_off(module):
    for m in module.modules():
        if isinstance(m, Mockstep):
            m.quantization_enabled = False
    return module


# model, pattern arguments (regular, dimension, bn, rule), expected layer class, input shape
CASES = {
    "conv2d": (lambda: Chain(nn.Conv2d(3, 4, 3)), (True, 2, False, None), QuantizedConvNd, (1, 3, 6, 6)),
    "conv2d-bn-relu": (lambda: Chain(nn.Conv2d(3, 4, 3), batch_norm(4, 2), nn.ReLU()), (True, 2, True, RULE),
                       QuantizedConvNd, (1, 3, 6, 6)),
    "conv1d-bn": (lambda: Chain(nn.Conv1d(3, 4, 3), batch_norm(4, 1)), (True, 1, True, None), QuantizedConvNd, (1, 3, 7)),
    "conv3d-relu6": (lambda: Chain(nn.Conv3d(2, 3, 1), None, nn.ReLU6()), (True, 3, False, RULE), QuantizedConvNd,
                     (1, 2, 3, 3, 3)),
    "transposed2d-bn-relu": (lambda: Chain(nn.ConvTranspose2d(3, 4, 3, stride=2), batch_norm(4, 2), nn.ReLU()),
                             (False, 2, True, RULE), QuantizedConvTransposeNd, (1, 3, 5, 5)),
    "relu-function": (lambda: Chain(nn.Conv2d(3, 4, 1), batch_norm(4, 2), "function"), (True, 2, True, RULE),
                      QuantizedConvNd, (1, 3, 4, 4)),
}


@pytest.mark.parametrize("make, args, layer_class, shape", CASES.values(), ids=CASES.keys())
def test_conv_chain_becomes_one_quantized_layer(make, args, layer_class, shape):
    model = make().eval()
    pattern = QuantizeConvTransformPattern(*args, WEIGHT_TYPE)
    result = reshaper(model=model, rewritebook=[pattern])
    layers = list(result.kivo_modules.children())
    assert len(layers) == 1 and type(layers[0]) is layer_class
    assert [n.op for n in result.graph.nodes] == ["placeholder", "call_module", "output"]
    layer = layers[0]
    if args[3] is None:
        assert layer.activation is None
    else:
        assert isinstance(layer.activation, nn.Module)
        if model.act != "function":
            assert layer.activation is model.act
    x = torch.randn(shape)
    torch.testing.assert_close(quantizers_off(result)(x), model(x), atol=1e-5, rtol=1e-5)


def test_unmatched_chain_parts_stay():
    model = Chain(nn.Conv2d(3, 4, 3), batch_norm(4, 2), nn.ReLU()).eval()
    result = reshaper(model=model, rewritebook=[QuantizeConvTransformPattern(True, 2, False, None, WEIGHT_TYPE)],
                      error_if_patterns_not_found=False)
    # the convolution's output feeds the batch norm only, so the lone-convolution pattern still matches it
    modules = [type(result.get_submodule(n.target)) for n in result.graph.nodes if n.op == "call_module"]
    assert modules == [QuantizedConvNd, nn.BatchNorm2d, nn.ReLU]


def test_linear_pattern():
    model = nn.Sequential(nn.Linear(4, 3), nn.ReLU(), nn.Linear(3, 2))
    result = reshaper(model=model, rewritebook=[QuantizeLinearTransformPattern(RULE, WEIGHT_TYPE),
                                               QuantizeLinearTransformPattern(None, WEIGHT_TYPE)])
    layers = [result.get_submodule(n.target) for n in result.graph.nodes if n.op == "call_module"]
    assert [type(layer) for layer in layers] == [QuantizedLinear, QuantizedLinear]
    assert layers[0].activation is model[1] and layers[1].activation is None
    x = torch.randn(5, 4)
    torch.testing.assert_close(quantizers_off(result)(x), model(x))


def test_replacement_module_reads_the_mapping():
    model = Chain(nn.Conv2d(3, 4, 3), batch_norm(4, 2), nn.ReLU())
    gm = fx.symbolic_trace(model)
    nodes = {n.name: n for n in gm.graph.nodes}
    pattern = QuantizeConvTransformPattern(True, 2, True, RULE, WEIGHT_TYPE)
    assert pattern.pattern is pattern.pattern
    assert isinstance(pattern.pattern, ConvNdBatchNormNdActivationMatchPattern)
    assert isinstance(pattern, SimpleSubgraphTransformPattern)
    first = pattern._create_replacement_module(gm, {"conv": nodes["conv"], "bn": nodes["bn"], "activation": nodes["act"]})
    second = pattern._create_replacement_module(gm, {"conv": nodes["conv"]})  # keys, not the flags, decide
    assert first is not second and second.activation is None and first.activation is model.act
    x = torch.randn(1, 3, 5, 5)
    torch.testing.assert_close(quantizers_off(first)(x), model.eval()(x), atol=1e-5, rtol=1e-5)
    torch.testing.assert_close(quantizers_off(second)(x), model.conv(x))
    linear = QuantizeLinearTransformPattern(None, WEIGHT_TYPE)
    assert isinstance(linear.pattern, LinearActivationMatchPattern)


def test_call_rewrites_one_match_in_place():
    model = Chain(nn.Conv2d(3, 4, 3), batch_norm(4, 2), nn.ReLU()).eval()
    gm = fx.symbolic_trace(model)
    nodes = {n.name: n for n in gm.graph.nodes}
    pattern = QuantizeConvTransformPattern(True, 2, True, RULE, WEIGHT_TYPE)
    replaced = pattern(gm, {"conv": nodes["conv"], "bn": nodes["bn"], "activation": nodes["act"]})
    assert {n.name for n in replaced} == {"conv", "bn", "act"}
    gm.recompile()
    (call,) = [n for n in gm.graph.nodes if n.op == "call_module"]
    assert isinstance(gm.get_submodule(call.target), QuantizedConvNd) and call.target.startswith("kivo_modules.")
    x = torch.randn(1, 3, 5, 5)
    torch.testing.assert_close(quantizers_off(gm)(x), model(x), atol=1e-5, rtol=1e-5)


def test_conv_node_of_another_class_is_refused():
    gm = fx.symbolic_trace(nn.Sequential(nn.Linear(2, 2)))
    node = next(n for n in gm.graph.nodes if n.op == "call_module")
    pattern = QuantizeConvTransformPattern(True, 2, False, None, WEIGHT_TYPE)
    with pytest.raises(ValueError) as info:
        pattern._create_replacement_module(gm, {"conv": node})
    assert str(info.value) == (
        "Expected type of float_conv is <class 'torch.nn.modules.conv._ConvNd'> or "
        "<class 'torch.nn.modules.conv._ConvTransposeNd'>, got <class 'torch.nn.modules.linear.Linear'> instead")


def test_constructor_arguments_are_required():
    with pytest.raises(TypeError):
        QuantizeConvTransformPattern(True, 2, True, RULE)
    with pytest.raises(TypeError):
        QuantizeLinearTransformPattern(RULE)
    pattern = QuantizeConvTransformPattern(regular=False, dimension=1, bn=False, activation_rule=None,
                                           quantization_type=WEIGHT_TYPE)
    assert pattern._quantization_type is WEIGHT_TYPE and list(pattern.pattern.graph.nodes) == ["conv"]
