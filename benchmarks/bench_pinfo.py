"""Trace time and pruning-info build time (`get_trimledger`) over plain forward time with autograd,
side by side in one run: CPU, one thread, batch 1, 224x224, medians of interleaved rounds, a full
garbage collection before each call (so no call pays for the garbage of the one before).
Goal: trace at most 1.1 times the forward pass, and get_trimledger within the per-model ratio of
TARGET (a dependency-graph build measured once at those ratios of the forward pass).

`--memory` also reports the peak resident memory that get_trimledger adds on resnet50, measured in
a fresh process (the rise of the high-water mark over the memory held just before the call).
`--profile NAME` prints a cProfile of one get_trimledger of model NAME."""
import gc
import os
import statistics
import subprocess
import sys
import time

import torch
import torchvision

from kivo.pruning.trimledger import get_trimledger
from kivo.tensor_trace.tracing import tensor_trace_model

MODELS = tuple(os.environ.get("BENCH_MODELS", "resnet18,resnet50,mobilenet_v2,efficientnet_b0,vit_b_16,convnext_tiny,densenet121")
               .split(","))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
TARGET = {"resnet18": 1.01, "resnet50": 1.13, "mobilenet_v2": 1.28, "efficientnet_b0": 1.35,
          "vit_b_16": 1.06, "convnext_tiny": 1.19, "densenet121": 1.40}


def build(name):
    return getattr(torchvision.models, name)(weights=None).eval()


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def measure(name):
    model = build(name)
    x = torch.randn(1, 3, 224, 224)
    forward = lambda: model(x)  # noqa: E731
    trace = lambda: tensor_trace_model(model, (x,))  # noqa: E731
    pinfo = lambda: get_trimledger(model, (x,), {})  # noqa: E731
    for fn in (forward, trace, pinfo):
        fn()  # warm-up
    times = {"forward": [], "trace": [], "pinfo": []}
    for _ in range(ROUNDS):  # interleaved, so load on the machine hits all three alike
        times["forward"].append(timed(forward))
        times["trace"].append(timed(trace))
        times["pinfo"].append(timed(pinfo))
    return {k: statistics.median(v) for k, v in times.items()}


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes():
    # VmHWM belongs to this process image; getrusage's maxrss keeps the parent's peak across exec.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def memory_child():
    model = build("resnet50")
    x = torch.randn(1, 3, 224, 224)
    before = rss_bytes()
    get_trimledger(model, (x,), {})
    print(f"{(peak_rss_bytes() - before) / 2**20:.1f}")


def main():
    torch.set_num_threads(1)
    if "--memory-child" in sys.argv:
        memory_child()
        return
    if "--profile" in sys.argv:
        import cProfile
        import pstats
        name = sys.argv[sys.argv.index("--profile") + 1]
        model = build(name)
        x = torch.randn(1, 3, 224, 224)
        get_trimledger(model, (x,), {})
        prof = cProfile.Profile()
        prof.runcall(get_trimledger, model, (x,), {})
        pstats.Stats(prof).sort_stats("tottime").print_stats(25)
        return
    if "--no-header" not in sys.argv:
        print("| model | forward (ms) | trace (ms) | get_trimledger (ms) | trace / forward | get_trimledger / forward "
              "| target |")
        print("|---|---|---|---|---|---|---|")
    for name in MODELS:
        t = measure(name)
        print(f"| {name} | {t['forward'] * 1e3:.1f} | {t['trace'] * 1e3:.1f} | {t['pinfo'] * 1e3:.1f} | "
              f"{t['trace'] / t['forward']:.2f} | {t['pinfo'] / t['forward']:.2f} | {TARGET.get(name, float('nan')):.2f} |",
              flush=True)
    if "--memory" in sys.argv:
        out = subprocess.run([sys.executable, __file__, "--memory-child"], capture_output=True, text=True, check=True)
        print(f"peak memory added by get_trimledger on resnet50: {out.stdout.strip()} MiB")


if __name__ == "__main__":
    main()
