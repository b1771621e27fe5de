"""Per-batch time of ConstantPixelplan(224) with the default resize function against a direct
F.interpolate of the same 64 x 3 x 480 x 640 batches to 168 x 224 (bilinear, the default method).
Goal: ratio 1.05 or less."""
import os
import sys
import warnings

import torch
import torch.nn.functional as F

from kivo.experimental.resolution_search import ConstantPixelplan, InterpolationUserWarning

sys.path.insert(0, os.path.dirname(__file__))
from timing import best_time  # noqa: E402

torch.manual_seed(0)
torch.set_num_threads(1)
BATCHES = [(torch.rand(64, 3, 480, 640), torch.arange(64)) for _ in range(4)]

with warnings.catch_warnings():
    warnings.simplefilter("ignore", InterpolationUserWarning)
    strategy = ConstantPixelplan(224)


def through_strategy():
    for images, _ in strategy(BATCHES):
        assert images.shape[2:] == (168, 224)


def direct():
    for images, _ in BATCHES:
        F.interpolate(images, (168, 224), mode="bilinear")


# Alternate the two so that drifts of a shared machine reach both alike.
t_strategy = t_direct = float("inf")
for _ in range(5):
    t_strategy = min(t_strategy, best_time(through_strategy, 2))
    t_direct = min(t_direct, best_time(direct, 2))
per_batch = len(BATCHES)
print(f"ConstantPixelplan(224): {t_strategy / per_batch * 1e3:.2f} ms per batch, F.interpolate "
      f"{t_direct / per_batch * 1e3:.2f} ms, ratio {t_strategy / t_direct:.3f} (goal <= 1.05)")
