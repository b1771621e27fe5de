"""What every rank of a pretraining test group runs: `python pretrain_workers.py SCENARIO` (see the
group fixtures in tests/conftest.py). A scenario writes its rank's JSON record; the tests compare them."""
import json
import os
import sys
import time
from datetime import timedelta
from pathlib import Path

import torch
import torch.distributed as dist
from torch import nn
from torch.nn import functional as F

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from conftest import make_search_space  # noqa: E402  (tests/conftest.py)

from kivo.core.optimizers import SGD  # noqa: E402
from kivo.core.pretrain_utils.averaging import barrier_average_gradients, barrier_average_tensor  # noqa: E402
from kivo.core.pretrain_utils.meanvarplan import FairMeanvarplanByRunningStats  # noqa: E402
from kivo.distributed import multirank as mr  # noqa: E402
from kivo.optimize import KivoPretrainOptimizer  # noqa: E402


def values(t):
    return t.detach().flatten().tolist()


def grads_of(model):
    return {n: None if p.grad is None else values(p.grad) for n, p in model.named_parameters()}


class Scoped(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.b, self.c = (nn.Parameter(torch.zeros(2)) for _ in range(3))

    @property
    def per_scope_parameters(self):
        return [self.a], [self.b, self.c]


def pretrain_group():
    mr.init_torch(seed=0, backend="gloo", timeout=timedelta(seconds=30))
    torch.set_num_threads(1)
    rank = dist.get_rank()
    record = {}

    # Pretraining steps with async samplers: each rank draws its own architectures and batch.
    space = make_search_space(3, 3)
    opt = KivoPretrainOptimizer(space, SGD(space.parameters(), lr=0.1), check_recommended_optimizations=False)
    g = torch.Generator().manual_seed(100 + rank)
    x, y = torch.randn(8, 3, 6, 6, generator=g), torch.randint(0, 2, (8,), generator=g)
    seen = []

    def closure():
        seen.append([values(b) for b in space.buffers()])
        opt.zero_grad()
        loss = F.cross_entropy(space(x), y)
        loss.backward()
        return loss

    steps = []
    for _ in range(2):
        seen.clear()
        opt.step(closure)
        steps.append({"archs": opt._next_step_indices, "grads": grads_of(space), "buffers": list(seen)})
    record["steps"] = steps
    record["weights"] = [values(p) for p in space.parameters()]

    # The running-statistics strategy averages every accumulator over the ranks at the step's end.
    strategy = FairMeanvarplanByRunningStats()
    strategy.init(space)
    opt._bn_strategy = strategy
    opt.step(closure)
    record["stats_after_accumulated_step"] = [
        values(bn.running_mean) + values(bn.running_var)
        for bn in space.modules() if isinstance(bn, nn.BatchNorm2d)]

    # A gradient on one rank only: the same collectives on both, so both finish.
    scoped = Scoped()
    if rank == 0:
        scoped.a.grad = torch.tensor([4.0, 8.0])
        scoped.b.grad = torch.tensor([2.0, 2.0])
    started = time.monotonic()
    barrier_average_gradients(scoped, 2)
    record["one_rank_seconds"] = time.monotonic() - started
    record["one_rank_grads"] = grads_of(scoped)

    t = torch.tensor([rank + 1.0, 3.0])
    barrier_average_tensor(t, sampling_count=3)
    record["tensor_sampling_3"] = values(t)

    divided = Scoped()
    divided.a.grad = torch.tensor([2.0, 6.0]) if rank == 0 else torch.tensor([4.0, 10.0])
    barrier_average_gradients(divided, 2)
    record["divisor_2"] = values(divided.a.grad)
    return record


SCENARIOS = {f.__name__: f for f in (pretrain_group,)}

if __name__ == "__main__":
    result = SCENARIOS[sys.argv[1]]()
    with open(os.environ["KIVO_TEST_RESULT"], "w") as f:
        json.dump(result, f)
