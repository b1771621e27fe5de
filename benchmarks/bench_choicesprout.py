"""Search-variant generation time (`generate_pruned_search_variants_model`) over `torch.fx.symbolic_trace`
plus `copy.deepcopy` of the same model, side by side in one run: CPU, one thread, best of interleaved
rounds. Goal: 10 or less for resnet50.

The search share is the time the subgraph search of all 38 patterns (26 fuse, 12 block) takes over
the traced model's graph, measured apart, over the generation time. The peak memory is the rise of
the high-water mark (VmHWM) over the memory held just before one generation, in a fresh process
per model (getrusage's maxrss keeps the parent's peak across exec).

    python benchmarks/bench_choicesprout.py [--no-memory]"""
import copy
import os
import subprocess
import sys

import torch
import torch.fx as fx
import torchvision
from torch import nn

import kivo.autogeneration.choicesprout as choicesprout
from kivo.autogeneration import generate_pruned_search_variants_model
from kivo.graph.midform import ModelMidform, find_pattern
from kivo.models.yolo.blocks import C3, BottleNecksSequence, Bottleneck, ConvBNActivation
from timing import interleaved_best_times, peak_rss_bytes, rss_bytes

MODELS = tuple(os.environ.get("BENCH_MODELS", "resnet50,mobilenet_v2,efficientnet_v2_s,yolo").split(","))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
GOAL = {"resnet50": 10.0}


def cba(c_in, c_out, kernel=1, stride=1):
    conv = nn.Conv2d(c_in, c_out, kernel, stride, kernel // 2, bias=False)
    return ConvBNActivation(conv, nn.BatchNorm2d(c_out), nn.SiLU())


def c3(c, n, skip):
    h = c // 2
    chain = BottleNecksSequence([Bottleneck(cba(h, h), cba(h, h, 3), skip) for _ in range(n)])
    return C3(cba(c, h), cba(c, h), cba(2 * h, c), chain)


def yolo_backbone():
    """A YOLO-style backbone: strided conv blocks, each followed by a C3 block of 1 to 3 bottlenecks."""
    layers = [cba(3, 32, 6, 2)]
    for c_in, c_out, n in ((32, 64, 1), (64, 128, 2), (128, 256, 3), (256, 512, 1)):
        layers += [cba(c_in, c_out, 3, 2), c3(c_out, n, True)]
    layers.append(c3(512, 1, False))
    return nn.Sequential(*layers).eval()


def build(name):
    return yolo_backbone() if name == "yolo" else getattr(torchvision.models, name)(weights=None).eval()


def search_time(model):
    """Every pattern's subgraph search over the traced model's graph, each match requested."""
    book = list(choicesprout.FUSE_PATTERNS)
    book += [entry(search_variant_descriptors=choicesprout.DEFAULT_SPEED_UP_SEARCH_SPACE)
             for entry in choicesprout.REWRITEBOOK]
    midform = ModelMidform(model=model, soft_tracing=False)
    steps = {"search": lambda: [list(find_pattern(midform, p.pattern)) for p in book]}
    return interleaved_best_times(steps, ROUNDS)["search"]


def measure(name):
    model = build(name)
    steps = {
        "generate": lambda: generate_pruned_search_variants_model(model),
        "baseline": lambda: (fx.symbolic_trace(model), copy.deepcopy(model)),
    }
    times = interleaved_best_times(steps, ROUNDS)
    times["search"] = search_time(model)
    return times


def memory_child(name):
    model = build(name)
    before = rss_bytes()
    generate_pruned_search_variants_model(model)
    print(f"{(peak_rss_bytes() - before) / 2**20:.1f}")


def main():
    torch.set_num_threads(1)
    if "--memory-child" in sys.argv:
        memory_child(sys.argv[sys.argv.index("--memory-child") + 1])
        return
    print("| model | generation (ms) | trace + deep copy (ms) | ratio | search share | peak memory (MiB) | goal |")
    print("|---|---|---|---|---|---|---|")
    for name in MODELS:
        t = measure(name)
        memory = "-"
        if "--no-memory" not in sys.argv:
            out = subprocess.run([sys.executable, __file__, "--memory-child", name], capture_output=True, text=True,
                                 check=True)
            memory = out.stdout.strip()
        print(f"| {name} | {t['generate'] * 1e3:.0f} | {t['baseline'] * 1e3:.0f} | {t['generate'] / t['baseline']:.1f} "
              f"| {t['search'] / t['generate']:.0%} | {memory} | {GOAL.get(name, float('nan')):.1f} |", flush=True)


if __name__ == "__main__":
    main()
