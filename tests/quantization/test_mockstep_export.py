"""ONNX export of fake quantizers: one QuantizeLinear/DequantizeLinear pair each, checked by onnx and
run by onnxruntime against the torch quantizers; state dicts before and after exports."""
import io

import numpy as np
import onnx
import onnxruntime as ort
import pytest
import torch
import torch.nn as nn

from kivo.quantization.qnn.mockstep import AsymmetricMockstep, SymmetricMockstep

from kivo.quantization.utils.common import TensorInfo
from test_mockstep import EXPORT_KEYS, Wrapper, calibrated

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")


def export(model, x, opset=13):
    buffer = io.BytesIO()
    torch.onnx.export(model, (x,), buffer, opset_version=opset, dynamo=False)
    return onnx.load_from_string(buffer.getvalue())


def producers(graph):
    return {out: node for node in graph.node for out in node.output}


def pairs(graph):
    by_output = producers(graph)
    found = [(by_output[n.input[0]], n) for n in graph.node if n.op_type == "DequantizeLinear"]
    assert all(q.op_type == "QuantizeLinear" for q, _ in found)
    return found


def constant_of(graph, name):
    """The stored value of `name`: an initializer or the output of a Constant node."""
    for init in graph.initializer:
        if init.name == name:
            return onnx.numpy_helper.to_array(init)
    node = producers(graph).get(name)
    assert node is not None and node.op_type == "Constant", f"{name} is computed, not stored"
    return onnx.numpy_helper.to_array(node.attribute[0].t)


def run_with_dequantized_outputs(model_proto, x):
    """Runs the model (optimisations off) with every DequantizeLinear output added as a graph output."""
    graph = model_proto.graph
    names = [dq.output[0] for _, dq in pairs(graph)]
    for name in names:
        graph.output.append(onnx.helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, None))
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = ort.InferenceSession(model_proto.SerializeToString(), options, providers=["CPUExecutionProvider"])
    outputs = session.run(names, {session.get_inputs()[0].name: x.numpy()})
    return dict(zip(names, outputs))


def by_input(graph, pair_list, name):
    return next(dq for q, dq in pair_list if q.input[0] == name)


def within_one_step(onnx_value, torch_value, scale):
    torch_value = torch_value.detach().numpy()
    diff = np.abs(onnx_value - torch_value)
    assert (diff <= np.asarray(scale) * 1.0001 + 1e-7).all()
    return float((diff > 1e-6).mean())


@pytest.fixture
def model_and_input():
    x = torch.randn(2, 3, 8, 8) * 2 + 0.5
    return calibrated(Wrapper().eval(), x), x


@pytest.mark.parametrize("flags", [(False, True), (False, False), (True, False)])
def test_wrapper_exports_one_pair_per_quantizer(model_and_input, flags):
    model, x = model_and_input
    for q in (model.input_quantizer, model.weight_quantizer):
        q.calibration_enabled, q.quantization_enabled = flags
    threshold = model.input_quantizer.threshold_max.clone()
    proto = export(model, x)
    onnx.checker.check_model(proto, full_check=True)
    graph = proto.graph
    assert sorted(n.op_type for n in graph.node if n.op_type != "Constant") == [
        "Conv", "DequantizeLinear", "DequantizeLinear", "QuantizeLinear", "QuantizeLinear"]
    assert torch.equal(model.input_quantizer.threshold_max, threshold)  # the flags are not read under export

    found = pairs(graph)
    weight_q, weight_dq = next((q, dq) for q, dq in found if q.input[0] != graph.input[0].name)
    act_q, act_dq = next((q, dq) for q, dq in found if q.input[0] == graph.input[0].name)
    attrs = {a.name: a.i for a in weight_q.attribute}
    assert attrs["axis"] == 0
    weight_scale = constant_of(graph, weight_q.input[1])
    weight_zero = constant_of(graph, weight_q.input[2])
    assert weight_scale.shape == (64,) and weight_zero.dtype == np.int8 and (weight_zero == 0).all()
    assert (weight_scale > 0).all()
    act_scale, act_zero = constant_of(graph, act_q.input[1]), constant_of(graph, act_q.input[2])
    assert act_scale.shape == () and act_zero.dtype == np.uint8
    assert weight_q.input[1:] == weight_dq.input[1:] and act_q.input[1:] == act_dq.input[1:]
    # The weight pair sits directly on the stored weight.
    constant_of(graph, weight_q.input[0])


def test_onnxruntime_matches_torch_within_one_step(model_and_input, capsys):
    model, x = model_and_input
    proto = export(model, x)
    graph = proto.graph
    found = pairs(graph)
    act_dq = by_input(graph, found, graph.input[0].name)
    weight_dq = next(dq for _, dq in found if dq is not act_dq)
    values = run_with_dequantized_outputs(proto, x)
    with torch.no_grad():
        torch_act = model.input_quantizer(x)
        torch_weight = model.weight_quantizer(model.conv.weight)
    act_share = within_one_step(values[act_dq.output[0]], torch_act, model.input_quantizer.calc_scale().item())
    weight_scale = model.weight_quantizer.calc_scale().detach().numpy()
    weight_share = within_one_step(values[weight_dq.output[0]], torch_weight, weight_scale)
    with capsys.disabled():
        print(f"\n  elements differing from torch: activation {act_share:.4%}, weight {weight_share:.4%}")


def test_narrow_weight_pair_sits_on_a_clipped_stored_copy():
    x = torch.randn(2, 3, 8, 8)
    model = calibrated(Wrapper(weight_bits=7).eval(), x)
    with torch.no_grad():
        model.weight_quantizer.alpha_threshold.fill_(0.5)
    weight_before = model.conv.weight.detach().clone()
    proto = export(model, x)
    onnx.checker.check_model(proto)
    graph = proto.graph
    assert not {"Clip", "Min", "Max", "Div", "Round", "Floor"} & {n.op_type for n in graph.node}
    found = pairs(graph)
    weight_q, weight_dq = next((q, dq) for q, dq in found if q.input[0] != graph.input[0].name)
    stored = constant_of(graph, weight_q.input[0])
    scale = model.weight_quantizer.calc_scale().detach().flatten().numpy()
    assert (np.abs(stored) <= 64 * scale[:, None, None, None] * 1.0001).all()
    assert torch.equal(model.conv.weight, weight_before)           # only the exported copy is clipped
    values = run_with_dequantized_outputs(proto, x)
    codes = np.round(values[weight_dq.output[0]] / scale[:, None, None, None])
    assert codes.min() >= -64 and codes.max() <= 63
    with torch.no_grad():
        within_one_step(values[weight_dq.output[0]], model.weight_quantizer(model.conv.weight), scale[:, None, None, None])


@pytest.mark.parametrize("bits", [7, 4])
def test_narrow_activation_pair_is_preceded_by_a_constant_clip(bits):
    x = torch.randn(2, 3, 8, 8) * 3
    model = calibrated(Wrapper(activation_bits=bits).eval(), x)
    proto = export(model, x * 2)
    graph = proto.graph
    clip = next(n for n in graph.node if n.op_type == "Clip")
    assert clip.input[0] == graph.input[0].name
    act_q, act_dq = next((q, dq) for q, dq in pairs(graph) if q.input[0] == clip.output[0])
    low, high = (float(constant_of(graph, name)) for name in clip.input[1:])
    q = model.input_quantizer
    scale, zero = q.calc_scale().item(), q.calc_zero_point().item()
    assert low == pytest.approx(-zero * scale, rel=1e-6) and high == pytest.approx((q._q_max - zero) * scale, rel=1e-6)
    values = run_with_dequantized_outputs(proto, x * 2)
    with torch.no_grad():
        within_one_step(values[act_dq.output[0]], q(x * 2), scale)


@pytest.mark.parametrize("make", [lambda: SymmetricMockstep(None, num_bits=9),
                                  lambda: AsymmetricMockstep(None, num_bits=9)])
def test_wider_than_eight_bits_is_refused_at_export(make):
    q = make()
    with pytest.raises(ValueError, match="at most 8 bits"):
        export(q, torch.randn(4))
    assert q.state_dict()[EXPORT_KEYS[0]].shape == (0,)


def test_opset_below_13_is_refused():
    with pytest.raises(ValueError, match="opset 13 or higher"):
        export(SymmetricMockstep(None), torch.randn(4), opset=12)


class MismatchedShapes(SymmetricMockstep):
    def calc_zero_point(self):
        return torch.zeros(1, dtype=torch.int8)


def test_mismatched_export_shapes():
    q = MismatchedShapes(TensorInfo(shape=(64, 3, 3, 3), channel_axis=0))
    message = "Shapes of quantization parameters: scale (torch.Size([64])) and zero point (torch.Size([1])) should be equal"
    with pytest.raises(ValueError) as error:
        export(q, torch.randn(64, 3, 3, 3))
    assert str(error.value) == message
    assert q.state_dict()[EXPORT_KEYS[0]].shape == (0,)


def test_state_dicts_round_trip_across_exports(model_and_input):
    model, x = model_and_input
    fresh_state = Wrapper().state_dict()
    export(model, x)
    exported = model.state_dict()
    assert exported["weight_quantizer." + EXPORT_KEYS[0]].shape == (64,)
    assert exported["input_quantizer." + EXPORT_KEYS[1]].dtype == torch.uint8

    fresh = Wrapper()
    fresh.load_state_dict(exported, strict=True)
    for key, value in fresh.state_dict().items():
        assert torch.equal(value, exported[key]) and value.dtype == exported[key].dtype
    assert list(fresh.state_dict()) == list(exported)

    model.load_state_dict(fresh_state, strict=True)
    assert model.state_dict()["weight_quantizer." + EXPORT_KEYS[0]].shape == (0,)
    with torch.no_grad():
        assert torch.isfinite(model(x)).all()


def test_failed_load_leaves_export_parameters(model_and_input):
    model, x = model_and_input
    export(model, x)
    state = {k: v.clone() for k, v in model.state_dict().items()}
    bad = Wrapper().state_dict()
    bad["weight_quantizer.threshold"] = torch.zeros(3)
    with pytest.raises(RuntimeError):
        model.weight_quantizer.load_state_dict(
            {k.split(".", 1)[1]: v for k, v in bad.items() if k.startswith("weight_quantizer.")})
    assert model.state_dict()["weight_quantizer." + EXPORT_KEYS[0]].shape == state["weight_quantizer." + EXPORT_KEYS[0]].shape
