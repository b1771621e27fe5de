"""One search-space step (sample + forward + backward) against forward + backward of the network
extracted for that architecture, for 20 and 50 blocks of three convolutions, and extraction time."""
import os
import sys

import torch
import torch.nn as nn

from kivo.models import Arbornet
from kivo.models.operations import Choicebox

sys.path.insert(0, os.path.dirname(__file__))
from timing import best_time  # noqa: E402

torch.manual_seed(0)
torch.set_num_threads(1)
x = torch.randn(4, 8, 16, 16)


def build(blocks):
    points = [Choicebox([nn.Sequential(nn.Conv2d(8, 8, k, padding=k // 2), nn.BatchNorm2d(8), nn.ReLU())
                         for k in (1, 3, 5)]) for _ in range(blocks)]
    return Arbornet(nn.Sequential(*points))


for blocks in (20, 50):
    space = build(blocks)
    space.sample_random_arch()
    arch = space.forward_architecture_int
    net = space.get_network_by_indexes(arch)

    def space_step():
        space.sample(arch)
        space(x).sum().backward()

    def net_step():
        net(x).sum().backward()

    t_space = best_time(space_step, 5)
    t_net = best_time(net_step, 5)
    t_extract = best_time(lambda: space.get_network_by_indexes(arch), 3)
    print(f"{blocks} blocks: search-space step {t_space * 1e3:.2f} ms, extracted network {t_net * 1e3:.2f} ms, "
          f"ratio {t_space / t_net:.2f}; extraction {t_extract * 1e3:.2f} ms")
