"""A search space generated from an ordinary model in one call.

A torchvision resnet18 becomes a search-variant model: every basic block turns into a choice point
whose variants are the block at widths 1.0, 0.75, 0.5, 0.25 (and a plain skip where the block has no
downsample branch), initialised from the block's own weights. Wrapped in Arbornet it is a search
space; a few random architectures are sampled and run, and the fixed network at width 0.5 is
extracted and compared with the source model in parameters and CPU time.

    python examples/search_space.py [--samples N] [--size S]
"""
import argparse
import time

import torch
import torchvision

from kivo.autogeneration import generate_pruned_search_variants_model
from kivo.models import Arbornet
from kivo.models.operations import Choicebox

HALF_WIDTH = 2  # the variant of width 0.5 in the default descriptors


def parameter_count(model):
    return sum(p.numel() for p in model.parameters())


def cpu_time_ms(model, x, repeats=5):
    """The best of a few timed passes after one warm-up."""
    with torch.no_grad():
        model(x)
        best = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            model(x)
            best = min(best, time.perf_counter() - start)
    return best * 1e3


def describe(generated):
    """Each choice point with its variants, as parameter counts in thousands."""
    points = [m for m in generated.modules() if isinstance(m, Choicebox)]
    for index, point in enumerate(points):
        sizes = ", ".join(f"{parameter_count(v) / 1e3:.0f}k" for v in point.search_variants)
        print(f"  choice point {index}: {len(point.search_variants)} variants ({sizes} parameters)")


def run(samples=3, size=64, verbose=True):
    source = torchvision.models.resnet18(weights=None).eval()
    generated = generate_pruned_search_variants_model(source)
    if verbose:
        print("resnet18 as a search-variant model:")
        describe(generated)
    space = Arbornet(generated).eval()  # the choice points' variants become search blocks in place
    x = torch.randn(1, 3, size, size)
    with torch.no_grad():
        for _ in range(samples):
            space.sample_random_arch()
            output = space(x)
            if verbose:
                print(f"  sampled {space.forward_architecture_int}: output {tuple(output.shape)}")
    arch = [HALF_WIDTH] * len(space.choiceboxs)
    network = space.get_network_by_indexes(arch)
    result = dict(source=source, space=space, network=network,
                  source_params=parameter_count(source), network_params=parameter_count(network),
                  source_ms=cpu_time_ms(source, x), network_ms=cpu_time_ms(network, x))
    if verbose:
        print(f"width 0.5 network: {result['network_params'] / 1e6:.2f}M parameters "
              f"({result['network_params'] / result['source_params']:.2f} of the source), "
              f"{result['network_ms']:.1f} ms against {result['source_ms']:.1f} ms on the CPU")
    return result


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=3, help="random architectures to sample and run")
    parser.add_argument("--size", type=int, default=64, help="input height and width")
    args = parser.parse_args()
    run(samples=args.samples, size=args.size)
