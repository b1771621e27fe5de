"""Gate replay: gated forward+backward time over plain forward+backward time, resnet18, resnet50
and mobilenet_v2 on CPU with one thread, measured in the same run (goal: at most 1.2)."""
import os
import sys

import torch
import torchvision

sys.path.insert(0, os.path.dirname(__file__))
from timing import best_time  # noqa: E402

from kivo.pruning import trimledger as tl  # noqa: E402
from kivo.pruning import valvewire as vw  # noqa: E402
from kivo.tensor_trace.tracing import cast_named_parameters, cast_named_tensors  # noqa: E402

torch.manual_seed(0)
torch.set_num_threads(1)
REPEAT = int(os.environ.get("BENCH_REPEAT", "5"))
SIZE = int(os.environ.get("BENCH_SIZE", "112"))


def plain_step(model, x):
    model(x).sum().backward()


def gated_step(model, record, x):
    args, kwargs = vw.prepare_args_for_prune_calibration((x,))
    with cast_named_parameters(model, to_type=vw.InsertGateParamTensor), \
            cast_named_tensors(model, to_type=vw.InsertValvewire):
        with vw.gate_insertion_context(record):
            out = model(*args, **kwargs)
    out.sum().backward()


def main():
    profile = "--profile" in sys.argv
    for arch in ("resnet18", "resnet50", "mobilenet_v2"):
        model = getattr(torchvision.models, arch)(weights=None).eval()
        x = torch.randn(1, 3, SIZE, SIZE)
        record = tl.get_trimledger(model, (x,), {})
        plain, gated = float("inf"), float("inf")
        for _ in range(REPEAT):  # interleaved, so load on the machine hits both alike
            plain = min(plain, best_time(lambda: plain_step(model, x), 1))
            gated = min(gated, best_time(lambda: gated_step(model, record, x), 1))
        print(f"{arch:14s} plain {plain * 1e3:8.1f} ms  gated {gated * 1e3:8.1f} ms  "
              f"ratio {gated / plain:5.2f}  gates {len(record.gate_container)}  "
              f"ops {len(record.get_operation_nodes())}")
        if profile:
            import cProfile
            import pstats
            prof = cProfile.Profile()
            prof.runcall(gated_step, model, record, x)
            pstats.Stats(prof).sort_stats("tottime").print_stats(12)


if __name__ == "__main__":
    main()
