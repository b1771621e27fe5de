"""Quantization patterns beyond convolutions and linear layers: additions and matrix products
rewritten in place, squeeze-and-excitation blocks, convolution-norm-SiLU chains and adaptive pooling
replaced by quantized layers, and a whole efficientnet fake-quantized with every block kind."""
import copy
import operator

import pytest
import torch
import torch.fx
import torch.nn as nn
import torch.nn.functional as F
import torchvision

from kivo.autogeneration.reshaper import reshaper
from kivo.graph.motifset import SEBlockMatchPattern
from kivo.graph.vertexcheck import AnyActivationRule
from kivo.quantization.graph import motifset
from kivo.quantization.graph.rewritebook import (
    QuantizableAddTransformPattern,
    QuantizableMatmulTransformPattern,
    QuantizeConv2dNormSiLUTransformPattern,
    QuantizeConv2dSiLUTransformPattern,
    QuantizeConvTransformPattern,
    QuantizedAdaptiveAvgPool2dTransformPattern,
    QuantizeLinearTransformPattern,
    QuantizeSEBlockPascalTransformPattern,
    QuantizeSEBlockTransformPattern,
    _UpdateOneNodeTransformPattern,
)
from kivo.quantization.mocknet import Mocknet
from kivo.quantization.qnn.adaptive_avg_pool2d import QuantizedAdaptiveAvgPool2d
from kivo.quantization.qnn.add import QuantizedAdd
from kivo.quantization.qnn.filtswishunit import QuantizedConv2dNormSiLU
from kivo.quantization.qnn.matmul import QuantizedMatmul
from kivo.quantization.qnn.mocktier import Mocktier
from kivo.quantization.qnn.se_block import QuantizedSEBlock, QuantizedSEBlockPascal
from test_quantized_layers import ACT_TYPE, WEIGHT_TYPE, quantizers_off


class Binary(nn.Module):
    def __init__(self, fn):
        super().__init__()
        self.fn = fn

    def forward(self, x, y):
        return self.fn(x, y)


def rewritten(model, patterns, leaf_modules=None):
    graph_module = reshaper(model=model, rewritebook=tuple(patterns), leaf_modules=leaf_modules,
                            keep_debug_names=True, error_if_patterns_not_found=False)
    return graph_module, {n.name: n.target for n in graph_module.graph.nodes if n.op == "call_module"}


ONE_NODE_CASES = {
    "two-inputs": (lambda x, y: x + y, QuantizableAddTransformPattern, {"add": QuantizedAdd}),
    "two-additions": (lambda x, y: (x + y) + x, QuantizableAddTransformPattern,
                      {"add": QuantizedAdd, "add_1": QuantizedAdd}),
    "torch-add-and-method": (lambda x, y: torch.add(x, y).add(y), QuantizableAddTransformPattern,
                             {"add": QuantizedAdd, "add_1": QuantizedAdd}),
    "tensor-plus-number": (lambda x, y: x + 2.0, QuantizableAddTransformPattern, {"add": QuantizedAdd}),
    "number-plus-tensor": (lambda x, y: 1 + x, QuantizableAddTransformPattern, {}),
    "alpha": (lambda x, y: torch.add(x, y, alpha=2), QuantizableAddTransformPattern, {}),
    "shape-arithmetic": (lambda x, y: x.reshape(x.shape[0] + 0, -1).sum() + y, QuantizableAddTransformPattern,
                         {"add_1": QuantizedAdd}),
    "matmul": (lambda x, y: x @ y.transpose(-1, -2), QuantizableMatmulTransformPattern, {"matmul": QuantizedMatmul}),
    "torch-matmul": (lambda x, y: torch.matmul(x, y), QuantizableMatmulTransformPattern, {"matmul": QuantizedMatmul}),
}


@pytest.mark.parametrize("case", list(ONE_NODE_CASES))
def test_one_node_patterns_on_traced_models(case):
    fn, pattern_class, expected = ONE_NODE_CASES[case]
    model = Binary(fn)
    x, y = torch.randn(2, 4, 4), torch.randn(2, 4, 4)
    graph_module, calls = rewritten(model, [pattern_class()])
    assert calls == {name: f"kivo_modules.{name}" for name in expected}
    for name, cls in expected.items():
        assert type(graph_module.get_submodule(f"kivo_modules.{name}")) is cls
    modules = [graph_module.get_submodule(target) for target in calls.values()]
    assert len({id(m) for m in modules}) == len(modules)
    assert torch.equal(graph_module(x, y), fn(x, y))


def traced_add():
    graph_module = torch.fx.symbolic_trace(Binary(operator.add))
    (node,) = [n for n in graph_module.graph.nodes if n.op == "call_function"]
    return graph_module, node


def test_one_node_call_keeps_the_node_and_honours_the_container():
    graph_module, node = traced_add()
    users, args = dict(node.users), node.args
    pattern = QuantizableAddTransformPattern()
    assert pattern(graph_module, {"add": node}, kivo_modules_target="quantized.inner", other=1) == {node}
    assert (node.op, node.target, node.name, node.args, dict(node.users)) == (
        "call_module", "quantized.inner.add", "add", args, users)
    assert isinstance(graph_module.quantized.inner.add, QuantizedAdd)
    graph_module.recompile()
    x, y = torch.randn(3), torch.randn(3)
    assert torch.equal(graph_module(x, y), x + y)
    assert pattern.pattern is pattern.pattern is QuantizableAddTransformPattern().pattern
    assert isinstance(pattern.pattern, motifset.QuantizableAddMatchPattern)
    assert isinstance(QuantizableMatmulTransformPattern().pattern, motifset.QuantizableMatmulMatchPattern)


def test_one_node_call_refuses_a_taken_label_with_the_graph_untouched():
    graph_module, node = traced_add()
    graph_module.add_module("kivo_modules", nn.Module())
    graph_module.kivo_modules.add_module("add", nn.Identity())
    code = graph_module.graph.python_code("self").src
    built = []
    pattern = _UpdateOneNodeTransformPattern(motifset.QuantizableAddMatchPattern(), "add",
                                             lambda n: built.append(n) or QuantizedAdd())
    with pytest.raises(RuntimeError) as caught:
        pattern(graph_module, {"add": node})
    assert str(caught.value) == 'KIVO module with label="add" already exists'
    assert not built and (node.op, node.target) == ("call_function", operator.add)
    assert graph_module.graph.python_code("self").src == code
    assert type(graph_module.kivo_modules.add) is nn.Identity


@pytest.mark.parametrize("argument", ["target_node_name", "kivo_modules_target"])
def test_one_node_argument_types_are_pinned(argument):
    graph_module, node = traced_add()
    with pytest.raises(TypeError) as caught:
        if argument == "target_node_name":
            _UpdateOneNodeTransformPattern(motifset.QuantizableAddMatchPattern(), 1, QuantizedAdd)
        else:
            QuantizableAddTransformPattern()(graph_module, {"add": node}, kivo_modules_target=1)
    assert str(caught.value) == f"Argument '{argument}' has incorrect type (expected str, got int)"
    assert node.op == "call_function"


class SEModel(nn.Module):
    """An activation, then a squeeze-and-excitation block on its output with a SiLU module and a
    sigmoid function as gate; `mean` picks how the squeeze is written."""

    def __init__(self, mean="module", anchor_activation=True):
        super().__init__()
        self.mean, self.anchor_activation = mean, anchor_activation
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.act = nn.ReLU()
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.reduce = nn.Conv2d(8, 2, 1)
        self.silu = nn.SiLU()
        self.expand = nn.Conv2d(2, 8, 1)

    def forward(self, x):
        x = self.conv(x)
        if self.anchor_activation:
            x = self.act(x)
        if self.mean == "module":
            s = self.pool(x)
        elif self.mean == "method":
            s = x.mean((2, 3), keepdim=True)
        else:
            s = F.adaptive_avg_pool2d(x, 1)
        return x * torch.sigmoid(self.expand(self.silu(self.reduce(s))))


@pytest.mark.parametrize("pascal", [False, True])
@pytest.mark.parametrize("mean", ["module", "method", "function"])
def test_se_block_becomes_one_quantized_block_fed_by_its_input(mean, pascal):
    torch.manual_seed(0)
    model = SEModel(mean).eval()
    x = torch.randn(2, 3, 8, 8)
    pattern_class = QuantizeSEBlockPascalTransformPattern if pascal else QuantizeSEBlockTransformPattern
    pattern = pattern_class(WEIGHT_TYPE, ACT_TYPE)
    assert (pattern._weight_quantization_type, pattern._act_quantization_type) == (WEIGHT_TYPE, ACT_TYPE)
    assert isinstance(pattern.pattern, SEBlockMatchPattern) and pattern.pattern is pattern.pattern
    assert pattern_class(WEIGHT_TYPE, ACT_TYPE).pattern is not pattern.pattern
    graph_module, calls = rewritten(model, [pattern])
    blocks = [m for m in graph_module.modules() if isinstance(m, (QuantizedSEBlock, QuantizedSEBlockPascal))]
    assert len(blocks) == 1 and type(blocks[0]) is (QuantizedSEBlockPascal if pascal else QuantizedSEBlock)
    (call,) = [n for n in graph_module.graph.nodes if n.op == "call_module" and n.target.startswith("kivo_modules")]
    assert len(call.args) == 1 and call.args[0].target == "act" and list(call.users)[0].op == "output"
    block = blocks[0]
    with torch.no_grad():
        assert torch.allclose(quantizers_off(graph_module)(x), model(x), atol=1e-6)
        y = torch.randn(2, 8, 5, 5)
        assert torch.allclose(block.gate(y), torch.sigmoid(y)) and torch.allclose(block.mean(y), y.mean((2, 3), True))


def test_se_block_on_no_activation_output_is_left_alone():
    graph_module, _ = rewritten(SEModel(anchor_activation=False), [QuantizeSEBlockTransformPattern(WEIGHT_TYPE, ACT_TYPE)])
    assert not [m for m in graph_module.modules() if isinstance(m, Mocktier)]


class ConvSiLU(nn.Module):
    def __init__(self, bn, functional):
        super().__init__()
        self.functional = functional
        self.conv = nn.Conv2d(3, 6, 3, padding=1)
        self.bn = nn.BatchNorm2d(6) if bn else nn.Identity()
        self.silu = nn.SiLU()
        self.pool = nn.AdaptiveAvgPool2d((1, 1))

    def forward(self, x):
        x = self.bn(self.conv(x))
        x = F.silu(x) if self.functional else self.silu(x)
        return self.pool(x).flatten(1)


def randomized_bn(model):
    with torch.no_grad():
        for bn in model.modules():
            if isinstance(bn, nn.BatchNorm2d):
                bn.running_mean.uniform_(-0.5, 0.5)
                bn.running_var.uniform_(0.5, 2.0)
                bn.weight.uniform_(0.5, 1.5)
                bn.bias.uniform_(-0.5, 0.5)
    return model.eval()


@pytest.mark.parametrize("bn", [True, False])
@pytest.mark.parametrize("functional", [False, True])
def test_conv_norm_silu_patterns(bn, functional):
    torch.manual_seed(0)
    model = randomized_bn(ConvSiLU(bn, functional))
    x = torch.randn(2, 3, 8, 8)
    patterns = [QuantizeConv2dNormSiLUTransformPattern(WEIGHT_TYPE, ACT_TYPE),
                QuantizeConv2dSiLUTransformPattern(weight_quantization_type=WEIGHT_TYPE, act_quantization_type=ACT_TYPE)]
    assert isinstance(patterns[0].pattern, motifset.Conv2dNormSiLUMatchPattern)
    assert isinstance(patterns[1].pattern, motifset.Conv2dSiLUMatchPattern)
    assert patterns[1]._act_quantization_type is ACT_TYPE and patterns[1].pattern is patterns[1].pattern
    graph_module, _ = rewritten(model, patterns)
    (unit,) = [m for m in graph_module.modules() if isinstance(m, QuantizedConv2dNormSiLU)]
    if bn:
        scale = model.bn.weight / (model.bn.running_var + model.bn.eps).sqrt()
        expected_bias = (model.conv.bias - model.bn.running_mean) * scale + model.bn.bias
    else:
        expected_bias = model.conv.bias
    assert torch.allclose(unit.q_conv.conv_layer.bias, expected_bias, atol=1e-6)
    with torch.no_grad():
        assert torch.allclose(quantizers_off(graph_module)(x), model(x), atol=1e-5)


def test_adaptive_pooling_becomes_a_marker_with_the_same_output():
    torch.manual_seed(0)
    model = ConvSiLU(True, False).eval()
    x = torch.randn(2, 3, 8, 8)
    pattern = QuantizedAdaptiveAvgPool2dTransformPattern()
    assert isinstance(pattern.pattern, motifset.AdaptiveAvgPool2dMatchPattern) and pattern.pattern is pattern.pattern
    graph_module, calls = rewritten(model, [pattern])
    (pool,) = [m for m in graph_module.modules() if isinstance(m, QuantizedAdaptiveAvgPool2d)]
    assert pool.output_size == (1, 1) and pool is not model.pool
    assert torch.equal(graph_module(x), model(x))
    # A later pass keeps quantized layers as leaves; the marker is not matched again.
    again, calls = rewritten(graph_module, [pattern], leaf_modules=[QuantizedAdaptiveAvgPool2d])
    assert [m for m in again.modules() if isinstance(m, QuantizedAdaptiveAvgPool2d)] == [pool]


@pytest.mark.parametrize("pattern, key", [
    (QuantizeSEBlockTransformPattern(WEIGHT_TYPE, ACT_TYPE), "mean"),
    (QuantizeConv2dSiLUTransformPattern(WEIGHT_TYPE, ACT_TYPE), "conv"),
    (QuantizedAdaptiveAvgPool2dTransformPattern(), "pool"),
], ids=["se", "conv-silu", "pool"])
def test_replacement_without_its_first_key_names_it(pattern, key):
    graph_module = torch.fx.symbolic_trace(ConvSiLU(True, False))
    with pytest.raises(KeyError, match=key):
        pattern._create_replacement_module(graph_module, {})


def efficientnet_groups():
    conv = [QuantizeConvTransformPattern(True, 2, bn, rule, WEIGHT_TYPE)
            for bn in (True, False) for rule in (AnyActivationRule(), None)]
    linear = [QuantizeLinearTransformPattern(rule, WEIGHT_TYPE) for rule in (AnyActivationRule(), None)]
    return [
        (QuantizeSEBlockTransformPattern(WEIGHT_TYPE, ACT_TYPE), QuantizeConv2dNormSiLUTransformPattern(WEIGHT_TYPE, ACT_TYPE),
         QuantizeConv2dSiLUTransformPattern(WEIGHT_TYPE, ACT_TYPE), *conv, *linear),
        (QuantizableAddTransformPattern(), QuantizedAdaptiveAvgPool2dTransformPattern()),
    ]


def test_efficientnet_is_fake_quantized_with_every_block_kind():
    torch.manual_seed(0)
    model = randomized_bn(torchvision.models.efficientnet_b0(weights=None))
    before = copy.deepcopy(model.state_dict())
    se_blocks = sum(type(m).__name__ == "SqueezeExcitation" for m in model.modules())
    conv_bn_silu = sum(isinstance(m, torchvision.ops.Conv2dNormActivation) and isinstance(m[-1], nn.SiLU)
                       for m in model.modules())
    residuals = sum(getattr(m, "use_res_connect", False) for m in model.modules())
    quantized = Mocknet(model, efficientnet_groups(), ACT_TYPE).eval()
    kinds = [type(m) for m in quantized.modules()]
    assert kinds.count(QuantizedSEBlock) == se_blocks == 16
    assert kinds.count(QuantizedConv2dNormSiLU) == conv_bn_silu
    assert kinds.count(QuantizedAdd) == residuals and kinds.count(QuantizedAdaptiveAvgPool2d) == 1
    float_calls = [n.target for n in quantized.mocknet.graph.nodes
                   if n.op == "call_module" and not n.target.startswith("kivo_modules")]
    assert float_calls == ["classifier.0"]  # the dropout alone stays a float call
    x = torch.randn(2, 3, 64, 64)
    with torch.no_grad():
        assert quantized(x).shape == (2, 1000)
        assert torch.allclose(quantizers_off(quantized)(x), model.eval()(x), rtol=1e-4, atol=1e-5)
    assert all(torch.equal(before[k], v) for k, v in model.state_dict().items())
