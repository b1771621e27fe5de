"""Channel pruning end to end on resnet50 (CPU, one thread): calibration time per batch over plain
forward+backward time per batch, measured in the same run, and the time of the selectors."""
import os
import sys
import time

import optuna
import torch
import torchvision
from torch.utils.flop_counter import FlopCounterMode

sys.path.insert(0, os.path.dirname(__file__))
from timing import best_time  # noqa: E402

from kivo.pruning.calibrate import calibrate_model_for_pruning  # noqa: E402
from kivo.pruning.prune import prune_model  # noqa: E402
from kivo.pruning.tagpicker import OptimalPruningTagpicker, UniformPruningTagpicker  # noqa: E402

torch.manual_seed(0)
torch.set_num_threads(int(os.environ.get("BENCH_THREADS", "1")))
SIZE = int(os.environ.get("BENCH_SIZE", "112"))
BATCH = int(os.environ.get("BENCH_BATCH", "8"))
STEPS = int(os.environ.get("BENCH_STEPS", "4"))
TRIALS = int(os.environ.get("BENCH_TRIALS", "10"))


def loss_function(output, sample):
    return torch.nn.functional.cross_entropy(output, sample[1])


def count_macs(model, size=64):
    with torch.no_grad(), FlopCounterMode(display=False) as counter:
        model(torch.zeros(1, 3, size, size))
    return counter.get_total_flops() / 2


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    model = torchvision.models.resnet50(weights=None).eval()
    loader = [(torch.randn(BATCH, 3, SIZE, SIZE), torch.randint(0, 1000, (BATCH,))) for _ in range(STEPS + 1)]

    def plain_step():
        for p in model.parameters():
            p.grad = None
        loss_function(model(loader[0][0]), loader[0]).backward()

    plain = best_time(plain_step, 3)
    for p in model.parameters():
        p.grad = None

    # One step holds the trace, the parse and the gate placement; the rest are gated steps.
    first, _ = timed(lambda: calibrate_model_for_pruning(model, loader[:1], loss_function, n_steps=1))
    total, record = timed(lambda: calibrate_model_for_pruning(model, loader, loss_function))
    per_batch = (total - first) / STEPS
    print(f"resnet50 {SIZE}x{SIZE} batch {BATCH}: plain fwd+bwd {plain * 1e3:8.1f} ms/batch, "
          f"calibration {per_batch * 1e3:8.1f} ms/batch, ratio {per_batch / plain:5.2f}; "
          f"first step (trace, parse, gates) {first:6.2f} s; {record.n_prunable_groups} gate pairs")

    uniform_time, labels = timed(lambda: UniformPruningTagpicker(0.5).select(record))
    prune_time, _ = timed(lambda: prune_model(model=model, trimledger=record, prune_labels=sorted(set(labels)),
                                              inplace=False))
    print(f"uniform select {uniform_time * 1e3:8.1f} ms ({len(labels)} labels); prune_model {prune_time:6.2f} s")

    picker = OptimalPruningTagpicker(model, count_macs, count_macs(model) / 2, n_search_steps=TRIALS)
    search_time, _ = timed(lambda: picker.select(record))
    per_trial = search_time / (TRIALS + 2)
    print(f"optimal select {search_time:6.2f} s for {TRIALS} trials: {per_trial:6.2f} s per pruned and measured "
          f"candidate ({per_trial / prune_time:5.2f} x one prune_model)")


if __name__ == "__main__":
    main()
