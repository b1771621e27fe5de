"""Quantization-aware training against float training of the same model in the same run: one step
(forward, backward, SGD step) at batch 8, 224x224, on CPU, for resnet18 (goal: 1.3 or less) and
mobilenet_v2; then the time `Gpumocknet` takes to build from resnet50."""
import time

import torch
import torch.nn.functional as F
import torchvision
from torch.utils.data import DataLoader, TensorDataset

from kivo.quantization.calibration.rangegauge import calibrate_quantized_model
from kivo.quantization.cpumocknet import Cpumocknet
from kivo.quantization.gpumocknet import Gpumocknet
from timing import interleaved_best_times

torch.manual_seed(0)
x = torch.randn(8, 3, 224, 224)
y = torch.randint(0, 1000, (8,))


def calibrated(qmodel):
    calibrate_quantized_model(qmodel.eval(), DataLoader(TensorDataset(x), batch_size=8))
    return qmodel.train()


def train_step(model):
    optimizer = torch.optim.SGD(model.parameters(), lr=1e-4)

    def step():
        loss = F.cross_entropy(model(x), y)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()

    return step


for name in ("resnet18", "mobilenet_v2"):
    model = getattr(torchvision.models, name)(weights=None)
    steps = {"float": train_step(model.train())}
    for scheme in (Gpumocknet, Cpumocknet):
        steps[scheme.__name__] = train_step(calibrated(scheme(model.eval())))
    best = interleaved_best_times(steps, rounds=3)
    for scheme in ("Gpumocknet", "Cpumocknet"):
        goal = " (goal <= 1.3)" if name == "resnet18" else ""
        print(f"{name} {scheme}: QAT step / float step = {best[scheme] / best['float']:.2f}{goal}"
              f"  ({best[scheme] * 1e3:.0f} ms vs {best['float'] * 1e3:.0f} ms)")

resnet50 = torchvision.models.resnet50(weights=None).eval()
start = time.perf_counter()
Gpumocknet(resnet50)
print(f"Gpumocknet(resnet50) built in {time.perf_counter() - start:.2f} s")
