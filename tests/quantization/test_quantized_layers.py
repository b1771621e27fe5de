"""Quantized convolutions and linear layer: folded float equivalence, settings, errors, module
protocols and ONNX export checked with onnxruntime."""
import copy
import inspect

import onnxruntime as ort
import pytest
import torch
import torch.fx
import torch.nn as nn

from kivo.quantization.qnn.conv import BaseQuantizedConvNd, QuantizedConvNd, QuantizedConvTransposeNd
from kivo.quantization.qnn.linear import QuantizedLinear
from kivo.quantization.qnn.mockstepmint import MOCKSTEPMINT
from kivo.quantization.qnn.mocktier import Mocktier
from kivo.quantization.utils.common import QuantizationGranularity, QuantizationStrategy, QuantizationType
from test_mockstep_export import export, producers, run_with_dequantized_outputs

WEIGHT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.CHANNELWISE)
ACT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.LAYERWISE)


class MyConv2d(nn.Conv2d):
    pass


class MyConvTranspose2d(nn.ConvTranspose2d):
    pass


def batch_norm(channels, dim, affine=True):
    bn = getattr(nn, f"BatchNorm{dim}d")(channels, affine=affine)
    with torch.no_grad():
        bn.running_mean.uniform_(-1, 1)
        bn.running_var.uniform_(0.5, 2)
        if affine:
            bn.weight.uniform_(0.5, 1.5)
            bn.bias.uniform_(-1, 1)
    return bn.eval()


def quantizers_off(layer):
    for module in layer.modules():
        if hasattr(module, "quantization_enabled"):
            module.quantization_enabled = False
            module.calibration_enabled = False
    return layer


CONV_CASES = {
    "1d": (nn.Conv1d, dict(in_channels=4, out_channels=6, kernel_size=3), 1),
    "2d-no-bias": (nn.Conv2d, dict(in_channels=4, out_channels=6, kernel_size=3, bias=False), 2),
    "3d": (nn.Conv3d, dict(in_channels=4, out_channels=6, kernel_size=3, stride=2), 3),
    "groups-2": (nn.Conv2d, dict(in_channels=4, out_channels=6, kernel_size=3, groups=2), 2),
    "depthwise": (nn.Conv2d, dict(in_channels=4, out_channels=4, kernel_size=3, groups=4, bias=False), 2),
    "reflect": (nn.Conv2d, dict(in_channels=4, out_channels=6, kernel_size=3, padding=1, padding_mode="reflect"), 2),
    "same": (nn.Conv2d, dict(in_channels=4, out_channels=6, kernel_size=4, padding="same", dilation=2), 2),
    "subclass": (MyConv2d, dict(in_channels=4, out_channels=6, kernel_size=3), 2),
    "t1d": (nn.ConvTranspose1d, dict(in_channels=4, out_channels=6, kernel_size=3, stride=2, output_padding=1), 1),
    "t2d-groups-2": (nn.ConvTranspose2d, dict(in_channels=4, out_channels=6, kernel_size=3, stride=2, groups=2,
                                              output_padding=1, bias=False), 2),
    "t3d": (nn.ConvTranspose3d, dict(in_channels=2, out_channels=4, kernel_size=2, stride=2), 3),
}


def build(case, bn, activation=None, affine=True):
    conv_type, kwargs, dim = CONV_CASES[case]
    torch.manual_seed(0)
    conv = conv_type(**kwargs)
    norm = batch_norm(kwargs["out_channels"], dim, affine) if bn else None
    cls = QuantizedConvTransposeNd if case.startswith("t") else QuantizedConvNd
    layer = cls.from_float(float_conv=conv, float_batch_norm=norm, float_activation=activation,
                           quantization_type=WEIGHT_TYPE)
    x = torch.randn(2, kwargs["in_channels"], *([7] * dim))
    return conv, norm, layer, x


@pytest.mark.parametrize("case", list(CONV_CASES))
@pytest.mark.parametrize("bn", [False, True, "no-affine"])
def test_quantizers_off_equals_folded_float_layers(case, bn):
    activation = nn.ReLU()
    conv, norm, layer, x = build(case, bool(bn), activation, affine=bn != "no-affine")
    before = copy.deepcopy(conv.state_dict())
    quantizers_off(layer)
    expected = conv(x) if norm is None else norm(conv(x))
    assert torch.allclose(layer(x), torch.relu(expected), atol=1e-5)
    assert layer.activation is activation and type(layer.conv_layer) is type(conv)
    assert (layer.conv_layer.bias is None) == (conv.bias is None and not bn)
    assert all(torch.equal(before[k], v) for k, v in conv.state_dict().items())
    with torch.no_grad():
        layer.conv_layer.weight.add_(1.0)
    assert torch.equal(before["weight"], conv.weight)


@pytest.mark.parametrize("dim", [1, 2, 3])
@pytest.mark.parametrize("with_batch_and_channels", [False, True])
def test_transposed_output_size(dim, with_batch_and_channels):
    conv_type = getattr(nn, f"ConvTranspose{dim}d")
    conv = conv_type(3, 5, kernel_size=3, stride=2, padding=1)
    layer = quantizers_off(QuantizedConvTransposeNd.from_float(
        float_conv=conv, float_batch_norm=None, float_activation=None, quantization_type=WEIGHT_TYPE))
    assert layer.conv_transpose_func is getattr(torch.nn.functional, f"conv_transpose{dim}d")
    x = torch.randn(2, 3, *([4] * dim))
    size = [8] * dim
    requested = [2, 5, *size] if with_batch_and_channels else size
    out = layer(x, output_size=requested)
    assert list(out.shape[2:]) == size
    assert torch.allclose(out, conv(x, output_size=size), atol=1e-5)


def test_settings_copy_device_and_dtype():
    conv = nn.ConvTranspose2d(4, 6, 3, stride=2, padding=1, output_padding=1, dtype=torch.float64)
    kwargs = QuantizedConvTransposeNd._construct_kwargs(conv, True)
    assert list(kwargs) == ["in_channels", "out_channels", "kernel_size", "stride", "padding", "dilation", "groups",
                            "bias", "padding_mode", "device", "dtype", "output_padding"]
    assert kwargs["output_padding"] == (1, 1) and kwargs["dtype"] is torch.float64
    assert "output_padding" not in QuantizedConvNd._construct_kwargs(nn.Conv2d(2, 2, 1), False)
    layer = QuantizedConvTransposeNd.from_float(float_conv=conv, float_batch_norm=None, float_activation=None,
                                                quantization_type=WEIGHT_TYPE)
    assert layer.conv_layer.weight.dtype is torch.float64
    assert layer(torch.randn(1, 4, 5, 5, dtype=torch.float64)).dtype is torch.float64


def test_errors():
    with pytest.raises(ValueError) as caught:
        QuantizedConvNd.from_float(float_conv=nn.ConvTranspose2d(2, 2, 2), float_batch_norm=None,
                                   float_activation=None, quantization_type=WEIGHT_TYPE)
    assert str(caught.value) == (
        "Expected convolution_type is (<class 'torch.nn.modules.conv.Conv1d'>, <class 'torch.nn.modules.conv.Conv2d'>, "
        "<class 'torch.nn.modules.conv.Conv3d'>), got <class 'torch.nn.modules.conv.ConvTranspose2d'> instead")
    with pytest.raises(ValueError, match="Expected convolution_type is .*ConvTranspose1d.*got <class 'torch.nn"):
        QuantizedConvTransposeNd(nn.Conv2d, None, WEIGHT_TYPE, in_channels=2, out_channels=2, kernel_size=1)
    with pytest.raises(KeyError, match="MyConvTranspose2d"):
        QuantizedConvTransposeNd.from_float(float_conv=MyConvTranspose2d(2, 2, 2), float_batch_norm=None,
                                            float_activation=None, quantization_type=WEIGHT_TYPE)
    with pytest.raises(AttributeError):
        BaseQuantizedConvNd(nn.Conv2d, None, WEIGHT_TYPE, in_channels=2, out_channels=2, kernel_size=1)
    layer = QuantizedConvTransposeNd(nn.ConvTranspose2d, None, WEIGHT_TYPE, in_channels=2, out_channels=2,
                                     kernel_size=1)
    x = torch.randn(1, 2, 3, 3)
    layer.conv_layer.padding_mode = "reflect"
    with pytest.raises(ValueError, match="^Only `zeros` padding mode is supported for ConvTransposeNd$"):
        layer(x)
    layer.conv_layer.padding_mode = "zeros"
    layer.conv_layer.padding = "same"
    with pytest.raises(TypeError, match="^Expected padding type is tuple, got <class 'str'> instead$"):
        layer(x)
    bn = nn.BatchNorm2d(2, track_running_stats=False)
    with pytest.raises(ValueError, match="running statistics"):
        QuantizedConvNd.from_float(float_conv=nn.Conv2d(2, 2, 1), float_batch_norm=bn, float_activation=None,
                                   quantization_type=WEIGHT_TYPE)


def linear_layer(activation=None, bias=True):
    torch.manual_seed(0)
    float_linear = nn.Linear(5, 3, bias=bias)
    return float_linear, QuantizedLinear.from_float(float_linear=float_linear, float_activation=activation,
                                                    quantization_type=WEIGHT_TYPE)


@pytest.mark.parametrize("bias", [True, False])
def test_linear_quantizers_off_equals_float(bias):
    float_linear, layer = linear_layer(nn.ReLU(), bias)
    x = torch.randn(4, 5)
    assert torch.allclose(quantizers_off(layer)(x), torch.relu(float_linear(x)), atol=1e-5)
    assert layer.linear_layer is not float_linear and layer._coefmockunit.weight_mockstep.channel_axis == 0
    with torch.no_grad():
        layer.linear_layer.weight.add_(1.0)
    assert not torch.allclose(layer.linear_layer.weight, float_linear.weight)


LAYERS = {
    "conv": lambda: build("2d-no-bias", True, nn.ReLU())[2],
    "transposed": lambda: build("t2d-groups-2", False)[2],
    "linear": lambda: linear_layer(nn.ReLU())[1],
}


@pytest.mark.parametrize("name", list(LAYERS))
def test_module_protocols(name):
    layer = LAYERS[name]()
    x = torch.randn(2, 5) if name == "linear" else torch.randn(2, 4, 6, 6)
    assert isinstance(layer, Mocktier) and isinstance(layer, nn.Module)
    twin = copy.deepcopy(layer)
    assert torch.equal(twin(x), layer(x))
    fresh = LAYERS[name]()
    with torch.no_grad():
        for p in fresh.parameters():
            p.add_(0.25)
    fresh.load_state_dict(layer.state_dict())
    assert torch.equal(fresh(x), layer(x))
    concrete = {"output_size": None} if name == "transposed" else None
    traced = torch.fx.symbolic_trace(layer, concrete_args=concrete)
    assert torch.equal(traced(x), layer(x))


def test_marker_changes_no_signature():
    params = list(inspect.signature(QuantizedConvNd).parameters)
    assert params == ["convolution_type", "activation", "quantization_type", "conv_kwargs"]
    assert not isinstance(nn.Conv2d(1, 1, 1), Mocktier)


def calibrated_model(layer, x):
    model = nn.Sequential(MOCKSTEPMINT.create(quantization_type=ACT_TYPE, tensor_info=None), layer)
    for module in model.modules():
        if hasattr(module, "calibration_enabled"):
            module.calibration_enabled = True
    with torch.no_grad():
        for scale in (0.5, 1.0, 2.0):
            model(x * scale)
    for module in model.modules():
        if hasattr(module, "calibration_enabled"):
            module.calibration_enabled = False
    return model.eval()


@pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")
@pytest.mark.parametrize("name", ["conv", "linear"])
def test_export_reads_dequantized_input_and_per_axis_weight(name):
    torch.manual_seed(1)
    if name == "conv":
        layer = build("2d-no-bias", True, nn.ReLU())[2]
        x = torch.randn(2, 4, 8, 8)
        op_types = {"Conv"}
    else:
        layer = linear_layer(nn.ReLU())[1]
        x = torch.randn(4, 5)
        op_types = {"Gemm", "MatMul"}
    model = calibrated_model(layer, x)
    proto = export(model, x)
    graph = proto.graph
    by_output = producers(graph)
    (compute,) = [n for n in graph.node if n.op_type in op_types]
    input_dq, weight_dq = by_output[compute.input[0]], by_output[compute.input[1]]
    if weight_dq.op_type == "Transpose":
        weight_dq = by_output[weight_dq.input[0]]
    assert input_dq.op_type == "DequantizeLinear" and weight_dq.op_type == "DequantizeLinear"
    assert "weight_mockstep" in weight_dq.input[1] and "weight_mockstep" not in input_dq.input[1]
    dq_values = run_with_dequantized_outputs(proto, x)
    act_quantizer = model[0]
    weight_quantizer = layer._coefmockunit.weight_mockstep
    inner = layer.conv_layer if name == "conv" else layer.linear_layer
    with torch.no_grad():
        torch_input = act_quantizer(x)
        torch_weight = weight_quantizer(inner.weight)
        expected = model(x)
    input_step = act_quantizer.calc_scale().max().item()
    weight_step = weight_quantizer.calc_scale().max().item()
    assert weight_quantizer.calc_scale().numel() == inner.weight.shape[0]
    assert abs(dq_values[input_dq.output[0]] - torch_input.numpy()).max() <= input_step + 1e-6
    assert abs(dq_values[weight_dq.output[0]] - torch_weight.numpy()).max() <= weight_step + 1e-6
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = ort.InferenceSession(proto.SerializeToString(), options, providers=["CPUExecutionProvider"])
    (out,) = session.run([graph.output[0].name], {session.get_inputs()[0].name: x.numpy()})
    row_sum = torch_weight.abs().flatten(1).sum(1).max().item()
    assert abs(out - expected.numpy()).max() <= input_step * row_sum + 1e-5
