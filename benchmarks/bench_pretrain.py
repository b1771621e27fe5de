"""One pretraining step (N architectures: sample, broadcast, closure with forward + backward, the
batch-norm strategy's hooks, gradient averaging, the SGD update) against N x (forward + backward)
of the networks extracted for the same architectures, for the momentum and the running-statistics
batch-norm strategies and the default one; the search space's own N x (sample + forward + backward)
shows what of the ratio is the optimizer's."""
import os
import sys
import time

import torch
import torch.nn as nn

from kivo.core.pretrain_utils.meanvarplan import FairMeanvarplanByMomentum, FairMeanvarplanByRunningStats
from kivo.models import Arbornet
from kivo.models.operations import Choicebox
from kivo.optimize import KivoPretrainOptimizer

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


def fastest(fns, rounds=15):
    """The fastest call of each function, over interleaved rounds (fair on a shared machine)."""
    for fn in fns:
        fn()
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


for blocks in (10, 30):
    space = build(blocks)
    strategies = {"default": None, "momentum": FairMeanvarplanByMomentum(),
                  "running-stats": FairMeanvarplanByRunningStats()}
    optimizers = {}
    for name, strategy in strategies.items():
        opt = KivoPretrainOptimizer(space, torch.optim.SGD(space.parameters(), lr=1e-4),
                                    check_recommended_optimizations=False)
        if strategy is not None:
            strategy.init(space)
            opt._bn_strategy = strategy
        optimizers[name] = opt
    architectures = list(optimizers["default"]._sampler)
    nets = [space.get_network_by_indexes(arch).train() for arch in architectures]

    def baseline():
        for net in nets:
            net(x).square().mean().backward()

    def space_runs():  # the search space's own cost: N x (sample + forward + backward)
        for arch in architectures:
            space.sample(forward_indices=arch)
            space(x).square().mean().backward()

    def stepper(opt):
        def closure():
            opt.zero_grad()
            loss = space(x).square().mean()
            loss.backward()
            return loss

        return lambda: opt.step(closure)

    times = fastest([baseline, space_runs] + [stepper(opt) for opt in optimizers.values()])
    line = [f"{blocks} blocks, N={N}: extracted N x (fwd+bwd) {times[0] * 1e3:.2f} ms",
            f"search space N x (sample+fwd+bwd) {times[1] * 1e3:.2f} ms (ratio {times[1] / times[0]:.2f})"]
    for name, t in zip(optimizers, times[2:]):
        line.append(f"{name} step {t * 1e3:.2f} ms (ratio {t / times[0]:.2f}, {t / times[1]:.2f} of the space's)")
    print("; ".join(line))
