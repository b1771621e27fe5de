"""Latency initialisation of a search space ("mmac" from the operations' own reports, "mmac.thop"
with thop counting plain operations and the whole model) against one plain forward pass of the
search space, for 10 x 4 and 40 x 8 blocks x operations."""
import os
import sys

import torch
import torch.nn as nn

from kivo.latency import initialize_latency
from kivo.models import Arbornet, ConvBN
from kivo.models.operations import Choicebox

sys.path.insert(0, os.path.dirname(__file__))
from timing import best_time  # noqa: E402

torch.manual_seed(0)
torch.set_num_threads(1)
x = torch.randn(4, 8, 16, 16)
KERNELS = (1, 3, 5, 7, 9, 11, 13, 15)


def reporting(k):
    return ConvBN(8, 8, k, activation="relu")


def plain(k):
    return nn.Sequential(nn.Conv2d(8, 8, k, padding=k // 2, bias=False), nn.BatchNorm2d(8), nn.ReLU())


def build(blocks, operations, make):
    points = [Choicebox([make(k) for k in KERNELS[:operations]]) for _ in range(blocks)]
    space = Arbornet(nn.Sequential(ConvBN(8, 8, 3), *points, ConvBN(8, 8, 1)))
    space.sample_random_arch()
    space.eval()
    return space


def forward(space):
    with torch.no_grad():
        space(x)


for blocks, operations in ((10, 4), (40, 8)):
    for latency_type, make in (("mmac", reporting), ("mmac.thop", plain)):
        space = build(blocks, operations, make)
        t_forward = best_time(lambda: forward(space), 5)
        t_init = best_time(lambda: initialize_latency(latency_type, space, (x,)), 3)
        print(f"{blocks} x {operations} {latency_type}: initialize_latency {t_init * 1e3:.2f} ms, forward "
              f"{t_forward * 1e3:.2f} ms, ratio {t_init / t_forward:.2f}")
