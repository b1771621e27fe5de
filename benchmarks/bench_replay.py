"""Gate replay: gated forward+backward time over plain forward+backward time, resnet18, resnet50
and mobilenet_v2 on CPU with one thread, measured in the same run (goal: at most 1.2). The two
take turns; the ratio is the median of the rounds' ratios, so load on a shared machine that hits
one round hits both of its steps alike."""
import os
import statistics
import sys
import time

import torch
import torchvision

sys.path.insert(0, os.path.dirname(__file__))

from kivo.pruning import trimledger as tl  # noqa: E402
from kivo.pruning import valvewire as vw  # noqa: E402

torch.manual_seed(0)
torch.set_num_threads(1)
REPEAT = int(os.environ.get("BENCH_REPEAT", "9"))
SIZE = int(os.environ.get("BENCH_SIZE", "112"))


def plain_step(model, x):
    model(x).sum().backward()


def gated_step(model, record, x):
    args, kwargs = vw.prepare_args_for_prune_calibration((x,))
    with vw._replay_typed(model), vw.gate_insertion_context(record):
        out = model(*args, **kwargs)
    out.sum().backward()


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    profile = "--profile" in sys.argv
    for arch in ("resnet18", "resnet50", "mobilenet_v2"):
        model = getattr(torchvision.models, arch)(weights=None).eval()
        x = torch.randn(1, 3, SIZE, SIZE)
        record = tl.get_trimledger(model, (x,), {})
        plain_step(model, x)  # warm-up
        gated_step(model, record, x)
        plains, gateds = [], []
        for _ in range(REPEAT):
            plains.append(timed(lambda: plain_step(model, x)))
            gateds.append(timed(lambda: gated_step(model, record, x)))
        ratio = statistics.median(g / p for p, g in zip(plains, gateds))
        print(f"{arch:14s} plain {statistics.median(plains) * 1e3:8.1f} ms  "
              f"gated {statistics.median(gateds) * 1e3:8.1f} ms  "
              f"ratio {ratio:5.2f}  gates {len(record.gate_container)}  "
              f"ops {len(record.get_operation_nodes())}")
        if profile:
            import cProfile
            import pstats
            prof = cProfile.Profile()
            prof.runcall(gated_step, model, record, x)
            pstats.Stats(prof).sort_stats("tottime").print_stats(12)


if __name__ == "__main__":
    main()
