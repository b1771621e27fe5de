"""What the estimator's timing hooks cost: a timed forward pass against the plain one, batch 1 on the
CPU, for torchvision resnet50 (model hooks only, and every module) and a 20-block search space
(search-operation hooks). The plain and the timed model are copies of one model, called in turn, so
both see the same load of a shared machine; each time is the best of its rounds."""
import copy
import time

import torch
import torch.nn as nn
from torchvision.models import resnet50

from kivo.latency.latency_estimator.estimator import PytorchLatencyEstimator
from kivo.models import Arbornet
from kivo.models.operations import Choicebox

torch.manual_seed(0)
torch.set_num_threads(1)


def once(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare(model, x, rounds, make=PytorchLatencyEstimator, **options):
    timed_model = copy.deepcopy(model)
    estimator = make(timed_model, "cpu", **options)

    def timed():
        estimator.record_item(1)
        timed_model(x)

    plain, hooked = [], []
    with torch.no_grad():
        model(x), timed()  # warm-up
        for _ in range(rounds):
            plain.append(once(lambda: model(x)))
            hooked.append(once(timed))
    return min(plain), min(hooked), len(estimator._registered_hooks) // 2


def report(label, plain, hooked, pairs):
    print(f"{label}: plain {plain * 1e3:.2f} ms, timed {hooked * 1e3:.2f} ms ({pairs} hook pairs), "
          f"ratio {hooked / plain:.3f}")


net = resnet50(weights=None).eval()
image = torch.randn(1, 3, 224, 224)
report("resnet50, model hooks", *compare(net, image, 15))
report("resnet50, every module", *compare(net, image, 15, trace_all_modules=True))

points = [Choicebox([nn.Sequential(nn.Conv2d(8, 8, k, padding=k // 2), nn.BatchNorm2d(8), nn.ReLU())
                     for k in (1, 3, 5)]) for _ in range(20)]
space = Arbornet(nn.Sequential(*points)).eval()
space.sample([0] * 20)
sample = torch.randn(1, 8, 16, 16)
report("20-block search space, search-operation hooks", *compare(space, sample, 200))


# For scale: what PyTorch's hook dispatch alone costs, with do-nothing hooks on the same modules.
class NoOpHooks:
    def __init__(self, model, latency_type):
        self._registered_hooks = []
        for module in [model] + [op for block in model.search_blocks for op in block.operations]:
            self._registered_hooks.append(module.register_forward_hook(lambda *args: None))
            self._registered_hooks.append(module.register_forward_pre_hook(lambda *args: None))

    def record_item(self, n):
        pass


report("20-block search space, do-nothing hooks (PyTorch's dispatch alone)", *compare(space, sample, 200, NoOpHooks))
