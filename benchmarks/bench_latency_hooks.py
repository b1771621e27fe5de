"""What the estimator's timing hooks cost: a timed forward pass against the plain one, batch 1 on the
CPU, for torchvision resnet50 (model hooks only, and every module) and a 20-block search space
(search-operation hooks)."""
import os
import sys

import torch
import torch.nn as nn
from torchvision.models import resnet50

from kivo.latency.latency_estimator.estimator import PytorchLatencyEstimator
from kivo.models import Arbornet
from kivo.models.operations import Choicebox

sys.path.insert(0, os.path.dirname(__file__))
from timing import best_time  # noqa: E402

torch.manual_seed(0)
torch.set_num_threads(1)


def ratio(model, x, repeat, **options):
    with torch.no_grad():
        plain = best_time(lambda: model(x), repeat)
        estimator = PytorchLatencyEstimator(model, "cpu", **options)

        def timed():
            estimator.record_item(1)
            model(x)

        hooked = best_time(timed, repeat)
    for handle in estimator._registered_hooks:
        handle.remove()
    return plain, hooked, len(estimator._registered_hooks) // 2


def report(label, plain, hooked, pairs):
    print(f"{label}: plain {plain * 1e3:.2f} ms, timed {hooked * 1e3:.2f} ms ({pairs} hook pairs), "
          f"ratio {hooked / plain:.3f}")


net = resnet50(weights=None).eval()
image = torch.randn(1, 3, 224, 224)
report("resnet50, model hooks", *ratio(net, image, 5))
report("resnet50, every module", *ratio(net, image, 5, trace_all_modules=True))

points = [Choicebox([nn.Sequential(nn.Conv2d(8, 8, k, padding=k // 2), nn.BatchNorm2d(8), nn.ReLU())
                     for k in (1, 3, 5)]) for _ in range(20)]
space = Arbornet(nn.Sequential(*points)).eval()
space.sample([0] * 20)
report("20-block search space, search-operation hooks", *ratio(space, torch.randn(1, 8, 16, 16), 20))
