"""One pretraining step (N architectures: sample, broadcast, closure with forward + backward, the
batch-norm strategy's hooks, gradient averaging, the SGD update) against N x (forward + backward)
of the networks extracted for the same architectures, for the momentum and the running-statistics
batch-norm strategies and the default one."""
import os
import sys

import torch
import torch.nn as nn

from kivo.core.pretrain_utils.meanvarplan import FairMeanvarplanByMomentum, FairMeanvarplanByRunningStats
from kivo.models import Arbornet
from kivo.models.operations import Choicebox
from kivo.optimize import KivoPretrainOptimizer

sys.path.insert(0, os.path.dirname(__file__))
from timing import best_time  # noqa: E402

torch.manual_seed(0)
torch.set_num_threads(1)
x = torch.randn(4, 8, 16, 16)
N = 3


def build(blocks):
    layers = [nn.Conv2d(8, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU()]
    for _ in range(blocks):
        layers.append(Choicebox([nn.Sequential(nn.Conv2d(8, 8, k, padding=k // 2), nn.BatchNorm2d(8), nn.ReLU())
                                 for k in (1, 3, 5)[:N]]))
    space = Arbornet(nn.Sequential(*layers))
    space.train()
    return space


for blocks in (10, 30):
    space = build(blocks)
    opt = KivoPretrainOptimizer(space, torch.optim.SGD(space.parameters(), lr=1e-4),
                                check_recommended_optimizations=False)
    architectures = list(opt._sampler)
    nets = [space.get_network_by_indexes(arch).train() for arch in architectures]

    def closure():
        opt.zero_grad()
        loss = space(x).square().mean()
        loss.backward()
        return loss

    def baseline():
        for net in nets:
            net(x).square().mean().backward()

    t_base = best_time(baseline, 5)
    line = [f"{blocks} blocks, N={N}: extracted N x (fwd+bwd) {t_base * 1e3:.2f} ms"]
    for name, strategy in (("default", None), ("momentum", FairMeanvarplanByMomentum()),
                           ("running-stats", FairMeanvarplanByRunningStats())):
        if strategy is not None:
            strategy.init(space)
            opt._bn_strategy = strategy
        t = best_time(lambda: opt.step(closure), 5)
        line.append(f"{name} step {t * 1e3:.2f} ms (ratio {t / t_base:.2f})")
    print("; ".join(line))
