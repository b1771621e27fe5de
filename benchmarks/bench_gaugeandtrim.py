"""Channel pruning end to end (CPU).

1. resnet50, one thread: calibration time per batch over plain forward+backward time per batch,
   measured in the same run, and the time of the selectors.
2. The latency-targeted search at its default step count: resnet50 and mobilenet_v2 at 224 px with a
   multiply-accumulate count as the latency, for targets of 0.5, 0.7 and 0.9 of the unpruned count.
   The table gives the share reached and its distance from the target (goal: within 5% of it).

BENCH_PART=1 or 2 runs one part only; BENCH_SEARCH_STEPS sets the trials of part 2 (default 200).
"""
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
PART = os.environ.get("BENCH_PART", "")
SEARCH_STEPS = int(os.environ.get("BENCH_SEARCH_STEPS", "200"))
TARGETS = (0.5, 0.7, 0.9)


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


def timing_part():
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


class ShapeMacs:
    """Multiply-accumulates of one image through every convolution and linear layer, from the layers'
    own channel counts. Pruning channels leaves every spatial size as it was, so the output sizes are
    read once from the unpruned model and the count of a candidate needs no forward pass."""

    def __init__(self, model, size):
        self.spatial = {}
        hooks = [m.register_forward_hook(self._recorder(name)) for name, m in model.named_modules()
                 if isinstance(m, torch.nn.Conv2d)]
        with torch.no_grad():
            model(torch.zeros(1, 3, size, size))
        for h in hooks:
            h.remove()

    def _recorder(self, name):
        def hook(module, inputs, output):
            self.spatial[name] = output.shape[-2] * output.shape[-1]
        return hook

    def __call__(self, model):
        total = 0
        for name, m in model.named_modules():
            if isinstance(m, torch.nn.Conv2d):
                kh, kw = m.kernel_size
                total += self.spatial[name] * m.out_channels * (m.in_channels // m.groups) * kh * kw
            elif isinstance(m, torch.nn.Linear):
                total += m.in_features * m.out_features
        return float(total)


def target_part():
    size, batch = 224, 4
    print(f"\nlatency-targeted search, {SEARCH_STEPS} trials, MAC count at {size} px, default channel limits")
    print(f"{'model':14s} {'target':>6s} {'reached':>8s} {'off by':>8s} {'ok':>3s} {'time':>7s}")
    for name in ("resnet50", "mobilenet_v2"):
        torch.manual_seed(0)
        model = getattr(torchvision.models, name)(weights=None).eval()
        macs = ShapeMacs(model, size)
        assert abs(macs(model) - count_macs(model, size)) <= 1e-6 * macs(model)
        loader = [(torch.randn(batch, 3, size, size), torch.randint(0, 1000, (batch,))) for _ in range(2)]
        record = calibrate_model_for_pruning(model, loader, loss_function)
        baseline = macs(model)
        for share in TARGETS:
            picker = OptimalPruningTagpicker(model, macs, share * baseline, n_search_steps=SEARCH_STEPS)
            seconds, labels = timed(lambda: picker.select(record))
            pruned = prune_model(model=model, trimledger=record, prune_labels=sorted(set(labels)), inplace=False)
            reached = macs(pruned) / baseline
            off = (reached - share) / share
            print(f"{name:14s} {share:6.2f} {reached:8.3f} {off * 100:+7.1f}% {'yes' if abs(off) <= 0.05 else 'NO':>3s} "
                  f"{seconds:6.1f}s", flush=True)


def main():
    if PART in ("", "1"):
        timing_part()
    if PART in ("", "2"):
        target_part()


if __name__ == "__main__":
    main()
