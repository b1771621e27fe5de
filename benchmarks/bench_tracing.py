"""Traced forward time over plain forward time, same run, batch 1 on CPU."""
import torch
import torchvision
from timing import best_time

from kivo.tensor_trace.tracing import tensor_trace_model

MODELS = {
    "resnet18": lambda: torchvision.models.resnet18(weights=None),
    "resnet50": lambda: torchvision.models.resnet50(weights=None),
    "mobilenet_v2": lambda: torchvision.models.mobilenet_v2(weights=None),
    "vit_b_16": lambda: torchvision.models.vit_b_16(weights=None),
}


torch.set_num_threads(1)  # steadier ratios on a shared machine
with torch.no_grad():
    for name, build in MODELS.items():
        model = build().eval()
        x = torch.randn(1, 3, 224, 224)
        plain = best_time(lambda: model(x), 5)
        traced = best_time(lambda: tensor_trace_model(model, (x,)), 5)
        print(f"{name:13s} traced / plain = {traced / plain:.2f}  ({traced * 1e3:.1f} ms vs {plain * 1e3:.1f} ms)")
