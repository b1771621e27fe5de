"""Building the pruning info (trace + parse + gates) and pruning a third of every group, each over
the model's own forward time, for real networks at 224x224.

With --shares it also lists, for the torchvision architectures of the pruning tests (at their test
input sizes), the prunable groups and the share of parameters and of multiply-accumulates that
pruning a third of every group removes."""
import random
import sys
import warnings

import torch
import torchvision
from timing import best_time
from torch.utils.flop_counter import FlopCounterMode

from kivo.pruning.prune import prune_model
from kivo.pruning.trimledger import get_trimledger

MODELS = {
    "resnet50": lambda: torchvision.models.resnet50(weights=None),
    "vit_b_16": lambda: torchvision.models.vit_b_16(weights=None),
}

SHARES = {
    "resnet18": {}, "resnet50": {}, "resnext50_32x4d": {}, "wide_resnet50_2": {}, "mobilenet_v2": {},
    "mobilenet_v3_large": {}, "efficientnet_b0": {}, "efficientnet_v2_s": {}, "regnet_y_400mf": {},
    "densenet121": {}, "squeezenet1_1": {}, "shufflenet_v2_x1_0": {}, "mnasnet1_0": {}, "convnext_tiny": {},
    "vgg11_bn": {}, "googlenet": dict(aux_logits=False, init_weights=False),
    "inception_v3": dict(aux_logits=False, init_weights=False, size=75), "alexnet": {},
    "vit_b_16": dict(image_size=32, size=32), "swin_t": dict(size=32),
}


def third_of_every_group(ledger, seed=0):
    rng = random.Random(seed)
    labels = []
    for group in ledger.prunable_groups:
        n = group.n_labels
        labels += rng.sample(list(group.labels), min(n - 1, max(1, n // 3)))
    return sorted(labels)


def macs(model, x):
    with FlopCounterMode(display=False) as counter:
        model(x)
    return counter.get_total_flops() / 2


def n_params(model):
    return sum(p.numel() for p in model.parameters())


def timings():
    for name, build in MODELS.items():
        model = build().eval()
        x = torch.randn(1, 3, 224, 224)
        forward = best_time(lambda: model(x), 3)
        ledgers = []
        info = best_time(lambda: ledgers.append(get_trimledger(model, (x,), {})), 3, warm_up=False)
        ledger = ledgers[-1]
        labels = third_of_every_group(ledger)
        prune = best_time(lambda: prune_model(model=model, trimledger=ledger, prune_labels=labels, inplace=False), 3)
        print(f"{name:9s} pruning info / forward = {info / forward:.1f}  ({info * 1e3:.0f} ms vs {forward * 1e3:.0f} ms)")
        pruned = prune_model(model=model, trimledger=ledger, prune_labels=labels, inplace=False)
        print(f"{name:9s} prune_model / forward = {prune / forward:.2f}  ({prune * 1e3:.0f} ms; {len(labels)} labels "
              f"removed: {1 - n_params(pruned) / n_params(model):.1%} of the parameters, "
              f"{1 - macs(pruned, x) / macs(model, x):.1%} of the MACs)")


def shares():
    print(f"{'model':20s} {'groups':>6s} {'params removed':>15s} {'MACs removed':>13s}")
    for name, kwargs in SHARES.items():
        kwargs = dict(kwargs)
        size = kwargs.pop("size", 64)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = getattr(torchvision.models, name)(weights=None, **kwargs).eval()
        x = torch.randn(1, 3, size, size)
        ledger = get_trimledger(model, (x,), {})
        pruned = prune_model(model=model, trimledger=ledger, prune_labels=third_of_every_group(ledger))
        params = 1 - n_params(pruned) / n_params(model)
        removed = 1 - macs(pruned, x) / macs(model, x)
        print(f"{name:20s} {len(ledger.prunable_groups):6d} {params:14.1%} {removed:12.1%}")


torch.set_num_threads(1)
with torch.no_grad():
    timings()
    if "--shares" in sys.argv:
        shares()
