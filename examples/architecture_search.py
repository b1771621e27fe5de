"""Architecture search end to end on the CPU.

A block model of inverted bottlenecks becomes a search space; every operation is pretrained together
on synthetic 32 x 32 images; each operation's cost is counted in multiply-accumulates; then the most
probable architecture under a latency bound is chosen exactly and greedily, and the fixed network of
that architecture is extracted and run.

    python examples/architecture_search.py [--steps N] [--latency cpu]
"""
import argparse
import itertools

import numpy as np
import torch
import torchvision
from torch import nn
from torch.utils.data import DataLoader
from tqdm.auto import tqdm

from kivo.core.optimizers import SGD
from kivo.latency import initialize_latency, max_latency, min_latency
from kivo.models import Arbornet
from kivo.models.cellforge import build_frozen_simple_block_model, build_simple_block_model
from kivo.models.mobilenet.heads import MobileNetBaseHead
from kivo.models.mobilenet.stems import MobileNetCifarStem
from kivo.optimize import KivoPretrainOptimizer
from kivo.utils.search.arborseed import init_search_space_distribution
from kivo.utils.search.topchooser import get_best_arch, solve_multiple_choice_knapsack_greedy

SEARCH_OPS = ["mib_k=3_e=3", "mib_k=5_e=3", "mib_k=3_e=6"]
NUM_CLASSES = 10
STAGES = dict(blocks_out_channels=[24, 40], blocks_count=[2, 2], blocks_stride=[2, 2])


def stem_and_head():
    return MobileNetCifarStem(), MobileNetBaseHead(40, last_channels=256, num_classes=NUM_CLASSES)


def build_search_space():
    stem, head = stem_and_head()
    return Arbornet(build_simple_block_model(16, SEARCH_OPS, **STAGES, stem=stem, head=head))


def build_frozen(arch):
    """The chosen network made directly from its operation strings."""
    stem, head = stem_and_head()
    return build_frozen_simple_block_model(16, [SEARCH_OPS[i] for i in arch], **STAGES, stem=stem, head=head)


def synthetic_loader(n_images, batch_size, seed=0):
    data = torchvision.datasets.FakeData(size=n_images, image_size=(3, 32, 32), num_classes=NUM_CLASSES,
                                         transform=torchvision.transforms.ToTensor(), random_offset=seed)
    return DataLoader(data, batch_size=batch_size, shuffle=False)


def pretrain(search_space, batches, lr=0.02):
    """A few pretraining steps; every step runs each operation of every block once. Returns the losses."""
    search_space.train()
    optimizer = KivoPretrainOptimizer(search_space, SGD(search_space.parameters(), lr=lr, momentum=0.9))
    criterion = nn.CrossEntropyLoss()
    losses = []
    for images, labels in tqdm(batches, desc="pretraining", leave=False):
        def closure():
            optimizer.zero_grad()
            loss = criterion(search_space(images), labels)
            loss.backward()
            return loss

        losses.append(float(optimizer.step(closure)))
    return losses


def log_probability(search_space, arch):
    return sum(float(torch.log(p[i])) for p, i in zip(search_space.architecture_probabilities, arch))


def architecture_latency(container, arch):
    return container.constant_latency + sum(block[i] for block, i in zip(container.operations_latencies, arch))


def parameter_count(module):
    return sum(p.numel() for p in module.parameters())


def run(steps=20, latency_type="mmac", batch_size=16, n_batches=4, verbose=True):
    torch.manual_seed(0)
    say = print if verbose else (lambda *args: None)
    search_space = build_search_space()
    # Random images with random labels: only a few batches, seen again and again, can be learnt.
    batches = list(synthetic_loader(n_batches * batch_size, batch_size))
    sample = batches[0][0]

    # The alternatives of every block share the scale and shift of their last batch norm.
    search_space.initialize_output_distribution_optimization(sample[:2])
    losses = pretrain(search_space, list(itertools.islice(itertools.cycle(batches), steps)), lr=0.02)
    say(f"pretraining loss: {losses[0]:.3f} -> {losses[-1]:.3f} over {len(losses)} steps")

    search_space.eval()
    container = initialize_latency(latency_type, search_space, (sample[:1],))
    say(f"\nlatency per block and operation ({latency_type}):\n{container}")
    low, high = min_latency(search_space), max_latency(search_space)
    # A bound below the expected latency of uniform choices, so the starting distribution leans
    # towards the cheaper operations (at a bound above it every choice stays equally probable, and
    # any architecture that fits is as good as another).
    bound = low + (high - low) / 4
    say(f"\nlatency from {low:.3f} to {high:.3f}; bound {bound:.3f}")

    # A starting distribution whose expected latency meets the bound.
    init_search_space_distribution(search_space, bound)
    exact = list(get_best_arch(search_space, bound))
    costs = [np.log(p.detach().numpy()) for p in search_space.architecture_probabilities]
    weights = [np.asarray(block, dtype=float) for block in container.operations_latencies]
    greedy = list(solve_multiple_choice_knapsack_greedy(costs, weights, bound - container.constant_latency))
    for name, arch in (("exact", exact), ("greedy", greedy)):
        say(f"{name:>6}: {arch}  latency {architecture_latency(container, arch):.3f}  "
            f"log-probability {log_probability(search_space, arch):.3f}")
    gap = log_probability(search_space, exact) - log_probability(search_space, greedy)
    say("greedy found the most probable architecture too" if gap <= 1e-9 else
        f"greedy's choice is {gap:.3f} less probable (log) than the exact one")

    network = search_space.get_network_by_indexes(exact).eval()
    largest = [int(np.argmax(block)) for block in container.operations_latencies]
    largest_network = search_space.get_network_by_indexes(largest)
    with torch.no_grad():
        logits = network(sample)
    say(f"\nextracted network: output {tuple(logits.shape)}, {parameter_count(network):,} parameters "
        f"(largest architecture {parameter_count(largest_network):,}), "
        f"{architecture_latency(container, exact):.3f} against {architecture_latency(container, largest):.3f} "
        f"{latency_type}")
    return dict(search_space=search_space, container=container, bound=bound, exact=exact, greedy=greedy,
                network=network, losses=losses, sample=sample)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=40, help="pretraining steps")
    parser.add_argument("--latency", default="mmac", choices=["mmac", "cpu"], help="latency type")
    args = parser.parse_args()
    torch.set_num_threads(min(2, torch.get_num_threads()))
    run(steps=args.steps, latency_type=args.latency)


if __name__ == "__main__":
    main()
