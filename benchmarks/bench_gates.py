"""Generalised gate (forward 1, backward all) against the full weighted sum and the one-operation
subsample gate: forward+backward time and peak memory, N convolution operations on CPU, one run."""
import contextlib
import os
import sys

import numpy as np
import torch
import torch.nn as nn
from torch.profiler import ProfilerActivity, profile

from kivo.core.gates import darts_gate, nas_gate, subsample_gate
from timing import interleaved_best_times

torch.manual_seed(0)
torch.set_num_threads(1)
x = torch.randn(8, 32, 32, 32, requires_grad=True)


def step_nas(ops, w):
    fw = torch.softmax(w[[0]], 0).detach()
    bw = torch.softmax(w, 0)
    nas_gate(ops, fw, np.array([0]), bw, np.arange(len(ops)), x).sum().backward()


def step_darts(ops, w):
    darts_gate(ops, x, torch.softmax(w, 0)).sum().backward()


def step_subsample(ops, w):
    subsample_gate(ops, x, torch.softmax(w, 0), np.array([0])).sum().backward()


@contextlib.contextmanager
def quiet_stderr():
    """The profiler's C++ side logs every start and stop to the process's stderr."""
    sys.stderr.flush()
    saved = os.dup(2)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def peak_bytes(fn):
    """Peak of the CPU memory torch allocates during one call, beyond what was held before it."""
    with quiet_stderr(), profile(activities=[ProfilerActivity.CPU], profile_memory=True) as prof:
        fn()
    # Every allocation and free, in time order (the summarised events fold them into their ops).
    events = sorted((e for e in prof.profiler.kineto_results.events() if e.name() == "[memory]"),
                    key=lambda e: e.start_ns())
    held = peak = 0
    for e in events:
        held += e.nbytes()
        peak = max(peak, held)
    return peak


print(f"{'N':>2}  {'time nas/darts':>14}  {'time nas/subsample':>18}  {'peak nas/darts':>14}  {'peak nas/subsample':>18}"
      f"  {'nas ms':>7}  {'nas MiB':>7}")
for n in (2, 4, 8):
    ops = [nn.Conv2d(32, 32, 3, padding=1) for _ in range(n)]
    w = torch.zeros(n, requires_grad=True)
    steps = {name: (lambda s=s: s(ops, w)) for name, s in
             (("nas", step_nas), ("darts", step_darts), ("subsample", step_subsample))}
    times = interleaved_best_times(steps, rounds=25)
    peaks = {name: peak_bytes(fn) for name, fn in steps.items()}
    print(f"{n:>2}  {times['nas'] / times['darts']:>14.2f}  {times['nas'] / times['subsample']:>18.2f}"
          f"  {peaks['nas'] / peaks['darts']:>14.2f}  {peaks['nas'] / peaks['subsample']:>18.2f}"
          f"  {times['nas'] * 1e3:>7.1f}  {peaks['nas'] / 2**20:>7.1f}")
