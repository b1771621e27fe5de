"""The fake-quantized model end to end: a CNN rewritten by the convolution and linear patterns, float
equivalence with quantization off, the caller's model and leaf list untouched, leaves, groups,
errors, a real torchvision architecture and ONNX export run with onnxruntime."""
import copy
import io

import numpy as np
import onnx
import onnxruntime as ort
import pytest
import torch
import torch.fx as fx
import torchvision
from torch import nn

from kivo.graph.vertexcheck import ReluRelu6ActivationRule
from kivo.quantization import Mocknet
from kivo.quantization.distillation.modules import QuantDistillationModule
from kivo.quantization.graph.rewritebook import QuantizeConvTransformPattern, QuantizeLinearTransformPattern
from kivo.quantization.qnn.add import QuantizedAdd
from kivo.quantization.qnn.conv import QuantizedConvNd
from kivo.quantization.qnn.linear import QuantizedLinear
from kivo.quantization.qnn.mockstep import Mockstep
from kivo.quantization.qnn.mocktier import Mocktier
from kivo.quantization.utils.common import QuantizationGranularity, QuantizationStrategy, QuantizationType

WEIGHT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.CHANNELWISE)
ACT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.LAYERWISE)


def conv_patterns(rule):
    return [QuantizeConvTransformPattern(regular, dim, bn, act, WEIGHT_TYPE)
            for regular in (True, False) for dim in (1, 2, 3) for bn in (True, False) for act in (rule, None)]


def linear_patterns(rule):
    return [QuantizeLinearTransformPattern(rule, WEIGHT_TYPE), QuantizeLinearTransformPattern(None, WEIGHT_TYPE)]


def one_group():
    rule = ReluRelu6ActivationRule()
    return [tuple(conv_patterns(rule) + linear_patterns(rule))]


def randomised_bn(channels):
    bn = nn.BatchNorm2d(channels)
    with torch.no_grad():
        bn.running_mean.uniform_(-0.5, 0.5)
        bn.running_var.uniform_(0.5, 2)
        bn.weight.uniform_(0.5, 1.5)
        bn.bias.uniform_(-0.5, 0.5)
    return bn


class SmallCNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1, self.bn1, self.relu1 = nn.Conv2d(3, 8, 3, padding=1), randomised_bn(8), nn.ReLU()
        self.conv2, self.bn2, self.relu2 = nn.Conv2d(8, 8, 3, padding=1), randomised_bn(8), nn.ReLU()
        self.add = QuantizedAdd()
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(8, 5)

    def forward(self, x):
        y = self.relu1(self.bn1(self.conv1(x)))
        z = self.relu2(self.bn2(self.conv2(y)))
        return self.fc(torch.flatten(self.pool(self.add(y, z)), 1))


def all_quantizers_off(module):
    for m in module.modules():
        if isinstance(m, Mockstep):
            m.quantization_enabled = False
    return module


def state_of(model):
    return ({k: v.clone() for k, v in model.state_dict().items()}, [m.training for m in model.modules()],
            [id(m) for m in model.modules()])


def test_small_cnn_end_to_end():
    model = SmallCNN()
    model.bn2.eval()  # mixed modes: the copy takes the root's
    leaves = [nn.Dropout]
    before = state_of(model)
    net = Mocknet(model, one_group(), ACT_TYPE, leaves)
    after = state_of(model)
    assert all(torch.equal(before[0][k], after[0][k]) for k in before[0]) and before[1:] == after[1:]
    assert leaves == [nn.Dropout]

    gm = net.mocknet
    called = {n.target: gm.get_submodule(n.target) for n in gm.graph.nodes if n.op == "call_module"}
    kinds = [type(m) for m in called.values()]
    assert kinds.count(QuantizedConvNd) == 2 and kinds.count(QuantizedLinear) == 1
    assert not any(isinstance(m, (nn.Conv2d, nn.BatchNorm2d, nn.Linear)) for m in called.values())
    fq = sorted(t for t in called if t.startswith("kivo_modules.fq_"))
    assert fq == [f"kivo_modules.fq_{i}" for i in range(len(fq))] and len(fq) == 4  # x, y, z and the flattened pool
    for module in called.values():
        if isinstance(module, QuantizedConvNd):
            assert isinstance(module.activation, nn.ReLU)

    model.eval()
    net.eval()
    all_quantizers_off(net)
    x = torch.randn(2, 3, 8, 8)
    torch.testing.assert_close(net(x), model(x), atol=1e-5, rtol=1e-5)


def test_three_groups_see_earlier_layers_as_leaves():
    rule = ReluRelu6ActivationRule()
    groups = [tuple(conv_patterns(rule)), (), tuple(linear_patterns(rule) + conv_patterns(None))]
    net = Mocknet(SmallCNN(), groups, ACT_TYPE)
    kinds = [type(m) for m in net.mocknet.modules() if isinstance(m, Mocktier)]
    assert kinds.count(QuantizedConvNd) == 2 and kinds.count(QuantizedLinear) == 1
    # the lone-convolution patterns of the last group found nothing inside the quantized layers
    assert all(m.activation is not None for m in net.mocknet.modules() if isinstance(m, QuantizedConvNd))


class Marked(nn.Module):
    def __init__(self):
        super().__init__()
        self.block = nn.Sequential(nn.Conv2d(3, 4, 1), nn.ReLU())
        self.conv = nn.Conv2d(4, 4, 1)
        self.mark = QuantDistillationModule()

    def forward(self, x):
        return self.mark(self.conv(self.mark(self.block(x))))


def test_leaves_and_distillation_markers_stay_module_calls():
    model = Marked()
    leaves = [nn.Dropout, model.block]
    net = Mocknet(model, one_group(), ACT_TYPE, leaves)
    assert leaves[0] is nn.Dropout and leaves[1] is model.block and len(leaves) == 2
    own = net._leaf_modules
    assert own[0] is nn.Dropout and len(own) == 2 and own[1] is not model.block
    targets = [n.target for n in net.mocknet.graph.nodes if n.op == "call_module"]
    assert targets.count("block") == 1 and targets.count("mark") == 2
    assert net.mocknet.get_submodule("block") is own[1]
    assert isinstance(net.mocknet.get_submodule("block")[0], nn.Conv2d)  # not traced into


@pytest.mark.parametrize("model, groups, message", [
    (lambda: nn.Sequential(nn.ReLU(), nn.Sigmoid()), one_group, "Cannot find modules for quantization."),
    (lambda: nn.Sequential(nn.ReLU()), list, "Cannot find modules for quantization."),
])
def test_nothing_to_quantize(model, groups, message):
    with pytest.raises(RuntimeError) as info:
        Mocknet(model(), groups(), ACT_TYPE)
    assert str(info.value) == message


def test_empty_group_list_quantizes_the_model_s_own_layers():
    layer = QuantizedConvNd.from_float(float_conv=nn.Conv2d(2, 2, 1), float_batch_norm=None, float_activation=None,
                                       quantization_type=WEIGHT_TYPE)
    net = Mocknet(nn.Sequential(nn.ReLU(), layer), [], ACT_TYPE)
    targets = [n.target for n in net.mocknet.graph.nodes if n.op == "call_module"]
    assert targets == ["0", "kivo_modules.fq_0", "1"]


def test_eval_model_flags():
    net = Mocknet(SmallCNN().eval(), one_group(), ACT_TYPE)
    gm = net.mocknet
    assert net.training and not gm.training
    for node in gm.graph.nodes:
        if node.op == "call_module":
            assert gm.get_submodule(node.target).training == node.target.startswith("kivo_modules.fq_"), node.target
    net.eval()
    assert not any(m.training for m in net.modules())


def test_protocols_on_a_rewritten_model():
    model = SmallCNN()
    net = Mocknet(model, one_group(), ACT_TYPE, share_fq_modules=True)
    x = torch.randn(1, 3, 8, 8)
    net.eval()
    expected = net(x)
    torch.testing.assert_close(copy.deepcopy(net)(x), expected)
    other = Mocknet(model, one_group(), ACT_TYPE, share_fq_modules=True).eval()
    other.load_state_dict(net.state_dict())
    torch.testing.assert_close(other(x), expected)
    torch.testing.assert_close(fx.symbolic_trace(net.mocknet)(x), expected)


def calibrate(net, batches):
    net.enable_quantization_mode(False).enable_calibration_mode()
    with torch.no_grad():
        for x in batches:
            net(x)
    return net.enable_calibration_mode(False).enable_quantization_mode()


@pytest.mark.parametrize("arch", [torchvision.models.resnet18, torchvision.models.mobilenet_v2])
def test_real_architecture_exports_to_onnx(arch):
    model = arch(weights=None, num_classes=10).eval()
    net = Mocknet(model, one_group(), ACT_TYPE).eval()
    layers = [m for m in net.mocknet.modules() if isinstance(m, Mocktier)]
    float_convs = [m for m in model.modules() if isinstance(m, nn.Conv2d)]
    assert sum(isinstance(m, QuantizedConvNd) for m in layers) == len(float_convs)
    assert not any(isinstance(m, nn.BatchNorm2d) for m in net.mocknet.modules())
    x = torch.randn(2, 3, 64, 64)
    with torch.no_grad():
        off = all_quantizers_off(copy.deepcopy(net))(x)
        torch.testing.assert_close(off, model(x), atol=1e-4, rtol=1e-4)
    calibrate(net, [torch.randn(2, 3, 64, 64) for _ in range(2)])
    with torch.no_grad():
        expected = net(x).numpy()
    buffer = io.BytesIO()
    torch.onnx.export(net.mocknet, (x,), buffer, opset_version=13, dynamo=False)
    proto = onnx.load_from_string(buffer.getvalue())
    ops = [n.op_type for n in proto.graph.node]
    assert ops.count("QuantizeLinear") >= len(layers)
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = ort.InferenceSession(proto.SerializeToString(), options, providers=["CPUExecutionProvider"])
    (result,) = session.run(None, {session.get_inputs()[0].name: x.numpy()})
    # rounding at a quantization step may fall the other way in a few places
    assert np.mean(np.abs(result - expected)) < 0.05 * np.mean(np.abs(expected)) + 1e-3
