"""resnet18 readied for int8 engines by both schemes: calibrate, train a few steps, export to ONNX
with QuantizeLinear/DequantizeLinear pairs and check the file with onnxruntime.

Run: python examples/quantization.py
"""
import io

import numpy as np
import onnxruntime as ort
import torch
import torch.nn.functional as F
import torchvision
from torch.utils.data import DataLoader, TensorDataset

from kivo.quantization.calibration.rangegauge import calibrate_quantized_model
from kivo.quantization.cpumocknet import Cpumocknet
from kivo.quantization.gpumocknet import Gpumocknet


def calibrate(qmodel, batches):
    """Thresholds from the data, in eval mode."""
    loader = DataLoader(TensorDataset(torch.cat(batches)), batch_size=len(batches[0]))
    calibrate_quantized_model(qmodel.eval(), loader)


def train(qmodel, batches, labels, steps):
    """A few quantization-aware steps over the three parameter groups."""
    qmodel.train()
    optimizer = torch.optim.SGD([
        {"params": list(qmodel.regular_parameters()), "lr": 1e-3},
        {"params": list(qmodel.scale_factors()), "lr": 1e-4},
        {"params": list(qmodel.quantization_parameters()), "lr": 1e-4},
    ], momentum=0.9)
    losses = []
    for step in range(steps):
        loss = F.cross_entropy(qmodel(batches[step % len(batches)]), labels[step % len(labels)])
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    qmodel.eval()
    return losses


def export_and_compare(qmodel, x):
    """The largest difference between onnxruntime's logits and the fake-quantized model's."""
    buffer = io.BytesIO()
    torch.onnx.export(qmodel.mocknet, (x,), buffer, opset_version=13, dynamo=False,
                      input_names=["input"], output_names=["logits"])
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = ort.InferenceSession(buffer.getvalue(), options, providers=["CPUExecutionProvider"])
    (onnx_logits,) = session.run(None, {"input": x.numpy()})
    with torch.no_grad():
        torch_logits = qmodel(x).numpy()
    return float(np.abs(onnx_logits - torch_logits).max()), float(np.abs(torch_logits).max())


def run(resolution=224, batch_size=4, calibration_batches=8, train_steps=3, verbose=True):
    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None, num_classes=10).eval()
    batches = [torch.randn(batch_size, 3, resolution, resolution) for _ in range(calibration_batches)]
    labels = [torch.randint(0, 10, (batch_size,)) for _ in range(calibration_batches)]
    results = {}
    for name, qmodel in (("TensorRT-style (Gpumocknet)", Gpumocknet(model)),
                         ("OpenVINO-style (Cpumocknet)", Cpumocknet(model))):
        calibrate(qmodel, batches)
        losses = train(qmodel, batches, labels, train_steps)
        difference, scale = export_and_compare(qmodel, batches[0])
        results[name] = {"losses": losses, "difference": difference, "logit_scale": scale}
        if verbose:
            print(f"{name}: training losses {', '.join(f'{l:.3f}' for l in losses)}; "
                  f"onnxruntime agrees within {difference:.2e} (largest logit {scale:.2f})")
    return results


if __name__ == "__main__":
    run()
