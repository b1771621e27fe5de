"""Both schemes on real torchvision networks: the rewritten structure, calibration and a few
quantization-aware training steps, ONNX export with QuantizeLinear/DequantizeLinear pairs and
onnxruntime agreeing with the fake-quantized model."""
import io

import numpy as np
import onnx
import onnxruntime as ort
import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F
import torchvision
from torch.utils.data import DataLoader, TensorDataset

from kivo.quantization.calibration.rangegauge import calibrate_quantized_model
from kivo.quantization.cpumocknet import Cpumocknet
from kivo.quantization.gpumocknet import Gpumocknet
from kivo.quantization.qnn.adaptive_avg_pool2d import QuantizedAdaptiveAvgPool2d
from kivo.quantization.qnn.add import QuantizedAdd
from kivo.quantization.qnn.conv import QuantizedConvNd
from kivo.quantization.qnn.linear import QuantizedLinear
from kivo.quantization.qnn.mockstep import Mockstep


SCHEMES = {"gpu": Gpumocknet, "cpu": Cpumocknet}
RESIDUAL_ADDS = {"resnet18": 8, "mobilenet_v2": 10}
# One quantization step; the slack is float32 rounding of values up to 255 steps from zero.
ONE_STEP = 1 + 1e-4


def calibrate(qmodel, batches):
    loader = DataLoader(TensorDataset(torch.cat(batches)), batch_size=len(batches[0]))
    calibrate_quantized_model(qmodel.eval(), loader)
    assert qmodel.is_full_mockstep_enabled and not qmodel.is_full_calibration_enabled
    return qmodel


def train(qmodel, steps, x, y):
    qmodel.train()
    optimizer = torch.optim.SGD([{"params": list(qmodel.regular_parameters())},
                                 {"params": list(qmodel.scale_factors())},
                                 {"params": list(qmodel.quantization_parameters())}], lr=1e-3, momentum=0.9)
    for _ in range(steps):
        loss = F.cross_entropy(qmodel(x), y)
        assert torch.isfinite(loss)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
    return qmodel.eval()


@pytest.fixture(scope="module", params=[(a, s) for a in RESIDUAL_ADDS for s in SCHEMES], ids=lambda p: "-".join(p))
def trained(request):
    arch, scheme = request.param
    torch.manual_seed(0)
    model = getattr(torchvision.models, arch)(weights=None, num_classes=10).eval()
    qmodel = SCHEMES[scheme](model)
    x = torch.randn(4, 3, 64, 64)
    calibrate(qmodel, [torch.randn(4, 3, 64, 64) for _ in range(8)])
    before = [p.detach().clone() for p in qmodel.quantization_parameters()]
    train(qmodel, 3, x, torch.randint(0, 10, (4,)))
    after = list(qmodel.quantization_parameters())
    assert any(p.grad is not None and float(p.grad.abs().sum()) > 0 for p in after)
    # The untrained mobilenet_v2 passes gradients of about 1e-10 to its thresholds, too small to
    # change them at this learning rate.
    assert any(not torch.equal(b, a) for b, a in zip(before, after)) or arch == "mobilenet_v2"
    return arch, scheme, model, qmodel, x


def test_structure(trained):
    arch, scheme, model, qmodel, _ = trained
    graph_module = qmodel.mocknet
    called = [graph_module.get_submodule(n.target) for n in graph_module.graph.nodes if n.op == "call_module"]
    assert not any(isinstance(m, nn.modules.batchnorm._BatchNorm) for m in graph_module.modules())
    assert not any(isinstance(m, (nn.Conv2d, nn.Linear)) for m in called)
    convs = [m for m in called if isinstance(m, QuantizedConvNd)]
    assert len(convs) == sum(isinstance(m, nn.Conv2d) for m in model.modules())
    assert any(isinstance(c.activation, (nn.ReLU, nn.ReLU6)) for c in convs)
    assert sum(isinstance(m, QuantizedAdd) for m in called) == RESIDUAL_ADDS[arch]
    assert sum(isinstance(m, QuantizedLinear) for m in called) == 1
    if arch == "resnet18":  # its pooling is a module; only the TensorRT-style scheme marks it
        assert sum(isinstance(m, QuantizedAdaptiveAvgPool2d) for m in called) == (scheme == "gpu")


def test_state_dict_reloads_without_pickled_code(trained):
    _, scheme, model, qmodel, x = trained
    buffer = io.BytesIO()
    torch.save(qmodel.state_dict(), buffer)
    buffer.seek(0)
    again = SCHEMES[scheme](model)
    again.load_state_dict(torch.load(buffer, weights_only=True))
    with torch.no_grad():
        torch.testing.assert_close(again.eval()(x), qmodel(x), rtol=0, atol=0)


def exported(qmodel, x):
    buffer = io.BytesIO()
    torch.onnx.export(qmodel.mocknet, (x,), buffer, opset_version=13, dynamo=False,
                      input_names=["input"], output_names=["logits"])
    proto = onnx.load_from_string(buffer.getvalue())
    onnx.checker.check_model(proto)
    return proto


def run_onnx(proto, x, extra_outputs, optimise=False):
    proto = onnx.load_from_string(proto.SerializeToString())
    known = {o.name for o in proto.graph.output}
    for name in extra_outputs:
        if name not in known:
            proto.graph.output.append(onnx.ValueInfoProto(name=name))
    options = ort.SessionOptions()
    if not optimise:
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = ort.InferenceSession(proto.SerializeToString(), options, providers=["CPUExecutionProvider"])
    names = ["logits", *extra_outputs]
    return dict(zip(names, session.run(names, {"input": x.numpy()})))


def fed_by_input(nodes):
    """Names of the tensors that depend on the model's input (nodes come in topological order)."""
    from_input = {"input"}
    for node in nodes:
        if any(i in from_input for i in node.input):
            from_input.update(node.output)
    return from_input


def test_export_and_onnxruntime(trained):
    arch, scheme, _, qmodel, x = trained
    proto = exported(qmodel, x)
    nodes = proto.graph.node
    producer = {o: n for n in nodes for o in n.output}
    quantizers = [m for m in qmodel.mocknet.modules() if isinstance(m, Mockstep)]
    assert sum(n.op_type == "QuantizeLinear" for n in nodes) == len(quantizers)
    for node in nodes:
        if node.op_type in ("Conv", "Gemm"):
            assert [producer[i].op_type for i in node.input[:2]] == ["DequantizeLinear"] * 2
    # Weight quantizers are the QuantizeLinear nodes that do not depend on the model's input.
    from_input = fed_by_input(nodes)
    typed = onnx.shape_inference.infer_shapes(proto).graph
    elem_type = {v.name: v.type.tensor_type.elem_type for v in [*typed.value_info, *typed.input, *typed.output]}
    elem_type.update({i.name: i.data_type for i in proto.graph.initializer})
    weight_codes = []
    for node in nodes:
        if node.op_type == "QuantizeLinear":
            is_weight = node.input[0] not in from_input
            if is_weight:
                weight_codes.append(node.output[0])
            expected_type = onnx.TensorProto.UINT8 if scheme == "cpu" and not is_weight else onnx.TensorProto.INT8
            assert elem_type[node.output[0]] == expected_type
    assert len(weight_codes) == sum(isinstance(m, (QuantizedConvNd, QuantizedLinear)) for m in qmodel.mocknet.modules())
    if scheme == "cpu":  # 7-bit weights
        codes = run_onnx(proto, x, weight_codes)
        assert all(codes[c].min() >= -64 and codes[c].max() <= 63 for c in weight_codes)

    gemm = next(n for n in nodes if n.op_type == "Gemm")
    features, weight = gemm.input[0], gemm.input[1]
    seen = {}
    linear = next(m for m in qmodel.mocknet.modules() if isinstance(m, QuantizedLinear))
    handle = linear.register_forward_pre_hook(lambda m, args: seen.setdefault("features", args[0].detach()))
    try:
        with torch.no_grad():
            expected = qmodel(x).numpy()
    finally:
        handle.remove()
    for optimise in (False, True):
        out = run_onnx(proto, x, [features, weight], optimise)
        input_difference = float(np.abs(out[features] - seen["features"].numpy()).max())
        row_sum = float(np.abs(out[weight]).sum(axis=1 if out[weight].shape[1] == out[features].shape[1] else 0).max())
        logits_difference = float(np.abs(out["logits"] - expected).max())
        print(f"{arch}/{scheme} optimise={optimise}: classifier input {input_difference:.3g}, "
              f"logits {logits_difference:.3g}")
        if not optimise:
            assert logits_difference <= input_difference * row_sum + 1e-5


@pytest.mark.parametrize("scheme, kinds", [("pascal", ("QuantizedSEBlockPascal", "QuantizedConv2dNormSiLU")),
                                           ("default", ("QuantizedSEBlock",))])
def test_efficientnet_blocks(scheme, kinds):
    model = torchvision.models.efficientnet_b0(weights=None, num_classes=10).eval()
    qmodel = Gpumocknet(model, quantization_scheme=scheme)
    names = {type(m).__name__ for m in qmodel.mocknet.modules()}
    assert set(kinds) <= names
    x = torch.randn(2, 3, 64, 64)
    calibrate(qmodel, [x])
    exported(qmodel, x)


class MatmulBias(nn.Module):
    def __init__(self):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(8, 4))
        self.bias = nn.Parameter(torch.randn(4))

    def forward(self, x):
        return x @ self.weight + self.bias


@pytest.mark.parametrize("scheme", SCHEMES)
def test_matmul_with_parameters_becomes_a_quantized_linear(scheme):
    qmodel = SCHEMES[scheme](MatmulBias())
    calls = [qmodel.mocknet.get_submodule(n.target) for n in qmodel.mocknet.graph.nodes if n.op == "call_module"]
    assert sum(isinstance(m, QuantizedLinear) for m in calls) == 1


SCALE_SUFFIX = "._Mockstep__scale_onnx_export_parameter"


def activation_pairs(proto, qmodel):
    """(QuantizeLinear, DequantizeLinear, quantizer, call index, scale) for every activation quantizer
    call. The exporter names each pair's scale initializer after its quantizer's path in the model,
    so the name maps a node to its module exactly; a quantizer called twice has one pair per call,
    in call order."""
    nodes = proto.graph.node
    from_input = fed_by_input(nodes)
    initializers = {i.name: onnx.numpy_helper.to_array(i) for i in proto.graph.initializer}
    dequantizer = {n.input[0]: n for n in nodes if n.op_type == "DequantizeLinear"}
    pairs, calls = [], {}
    for q in nodes:
        if q.op_type != "QuantizeLinear" or q.input[0] not in from_input:
            continue
        assert q.input[1].endswith(SCALE_SUFFIX) and q.input[1] in initializers
        module = qmodel.mocknet.get_submodule(q.input[1][:-len(SCALE_SUFFIX)])
        scale = initializers[q.input[1]]
        torch.testing.assert_close(torch.from_numpy(scale), module.calc_scale().detach(), rtol=0, atol=0)
        pairs.append((q, dequantizer[q.output[0]], module, calls.get(module, 0), scale))
        calls[module] = calls.get(module, 0) + 1
    return pairs, calls


def test_every_activation_quantizer_agrees_with_onnxruntime(trained):
    arch, scheme, _, qmodel, x = trained
    proto = exported(qmodel, x)
    pairs, call_counts = activation_pairs(proto, qmodel)
    seen = {m: [] for m in call_counts}
    # Cloned: the networks' in-place activations would overwrite what a hook merely keeps.
    handles = [m.register_forward_hook(lambda m, args, out: seen[m].append((args[0].clone(), out.clone())))
               for m in seen]
    try:
        with torch.no_grad():
            qmodel(x)
    finally:
        for handle in handles:
            handle.remove()
    assert {m: len(c) for m, c in seen.items()} == call_counts
    names = [name for q, dq, *_ in pairs for name in (q.input[0], dq.output[0])]
    for optimise in (False, True):
        out = run_onnx(proto, x, names, optimise)
        worst, differing, total, layer_by_layer = 0.0, 0, 0, []
        for q, dq, module, call, scale in pairs:
            entered, produced = seen[module][call]
            steps = np.abs(out[dq.output[0]] - produced.numpy()) / scale
            worst = max(worst, float(steps.max()))
            differing += int((steps > 0.5).sum())
            total += steps.size
            if optimise or steps.max() <= ONE_STEP:
                continue
            # Further off only where the tensor entering this pair already differed upstream: the
            # torch quantizer applied to that very tensor must then agree within one step.
            assert not np.array_equal(out[q.input[0]], entered.numpy()), q.input[1]
            again = module.calc_fake_quantized_value(torch.from_numpy(out[q.input[0]])).numpy()
            assert (np.abs(out[dq.output[0]] - again) / scale).max() <= ONE_STEP, q.input[1]
            layer_by_layer.append(q.input[1][:-len(SCALE_SUFFIX)])
        print(f"{arch}/{scheme} optimise={optimise}: {len(pairs)} activation quantizer calls, largest difference "
              f"{worst:.3g} steps, differing codes {differing / total:.3g} ({differing}/{total}), "
              f"compared layer by layer: {layer_by_layer or 'none'}")
