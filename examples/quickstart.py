"""Channel pruning of a torchvision resnet18 in one call, twice: the same share of every group,
and a per-group search for half the multiply-accumulates.

Run with `make demo`. Nothing is downloaded: the network starts from random weights and the
calibration images are synthetic (torchvision's FakeData). On a real network, calibrate on a few
hundred validation images with the inference preprocessing.
"""
import os
import statistics
import time

import torch
import torchvision
from torch.utils.data import DataLoader
from torch.utils.flop_counter import FlopCounterMode
from torchvision.datasets import FakeData
from torchvision.transforms import ToTensor

from kivo.pruning import gaugeandtrim_model_equal, gaugeandtrim_model_optimal

SIZE = 112
THREADS = int(os.environ.get("KIVO_DEMO_THREADS", "2"))
OUT_DIR = os.environ.get("KIVO_DEMO_OUT", os.path.join("build", "demo"))


def count_macs(model: torch.nn.Module) -> float:
    """Millions of multiply-accumulates for one image."""
    with torch.no_grad(), FlopCounterMode(display=False) as counter:
        model(torch.zeros(1, 3, SIZE, SIZE))
    return counter.get_total_flops() / 2e6


def cpu_latency_ms(model: torch.nn.Module, runs: int = 15) -> float:
    x = torch.randn(1, 3, SIZE, SIZE)
    with torch.no_grad():
        model(x)
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            model(x)
            times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def report(name: str, model: torch.nn.Module) -> None:
    params = sum(p.numel() for p in model.parameters()) / 1e6
    print(f"{name:28s} {count_macs(model):9.1f} MMAC {params:7.2f} M params {cpu_latency_ms(model):8.2f} ms")


def loss_function(output, sample):
    return torch.nn.functional.cross_entropy(output, sample[1])


def main():
    torch.manual_seed(0)
    torch.set_num_threads(THREADS)

    model = torchvision.models.resnet18(weights=None, num_classes=10).eval()
    images = FakeData(size=32, image_size=(3, SIZE, SIZE), num_classes=10, transform=ToTensor(), random_offset=0)
    loader = DataLoader(images, batch_size=8)

    print(f"resnet18 at {SIZE}x{SIZE}, batch 1, CPU, {THREADS} threads")
    report("original", model)

    print("\n== Equal share: half the channels of every prunable group")
    equal = gaugeandtrim_model_equal(model, loader, loss_function, pruning_ratio=0.5, finetune_bn=True, show_tqdm=True)

    baseline = count_macs(model)
    print(f"\n== Search: per-group shares for {baseline / 2:.1f} MMAC (half the original)")
    optimal = gaugeandtrim_model_optimal(
        model, loader, loss_function, latency_calculation_function=count_macs, target_latency=baseline / 2,
        finetune_bn=True, show_tqdm=True, n_search_steps=100, show_progress_bar=True)

    print()
    report("original", model)
    report("equal share 0.5", equal)
    report("searched, half the MACs", optimal)

    os.makedirs(OUT_DIR, exist_ok=True)
    path = os.path.join(OUT_DIR, "resnet18_pruned.pt2")
    example = torch.randn(1, 3, SIZE, SIZE)
    torch.export.save(torch.export.export(optimal.eval(), (example,)), path)
    reloaded = torch.export.load(path).module()
    assert torch.allclose(reloaded(example), optimal(example), atol=1e-5)
    print(f"\nsaved the searched model to {path} (torch.export; load it with torch.export.load)")


if __name__ == "__main__":
    main()
