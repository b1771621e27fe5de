"""The architecture-search example, run with its smallest settings."""
import importlib.util
import itertools
from pathlib import Path

import numpy as np
import pytest
import torch

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "architecture_search.py"


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("architecture_search", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def result(example):
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        yield example.run(steps=3, batch_size=8, verbose=False)
    finally:
        torch.set_num_threads(threads)


def test_both_selections_meet_the_bound_and_exact_is_the_most_probable(example, result):
    space, container, bound = result["search_space"], result["container"], result["bound"]
    probabilities = [p.detach() for p in space.architecture_probabilities]
    # Not uniform in any block: otherwise every architecture is as probable as another, and the
    # comparisons below could not fail.
    assert all(float(p.max() - p.min()) > 0.05 for p in probabilities)
    for arch in (result["exact"], result["greedy"]):
        assert len(arch) == 4 and example.architecture_latency(container, arch) <= bound + 1e-9
    feasible = [arch for arch in itertools.product(range(3), repeat=4)
                if example.architecture_latency(container, arch) <= bound + 1e-9]
    best = max(example.log_probability(space, arch) for arch in feasible)
    assert example.log_probability(space, result["exact"]) == pytest.approx(best, abs=1e-6)
    assert example.log_probability(space, result["greedy"]) <= best + 1e-6
    assert len(feasible) < 3 ** 4  # the bound excludes some architectures


def test_constant_latency_is_the_stem_and_head_reports(result):
    space, sample = result["search_space"], result["sample"][:1]
    stem, head = space.original_model[0], space.original_model[-1]
    features = torch.nn.Sequential(*list(space.original_model)[:-1])
    space.sample(result["exact"])
    with torch.no_grad():
        head_input = features(sample)
    expected = stem.latency_mmac((sample,)) + head.latency_mmac((head_input,))
    assert result["container"].constant_latency == pytest.approx(expected)


def test_extracted_and_frozen_networks_give_the_search_space_output(example, result):
    space, network, sample, arch = result["search_space"], result["network"], result["sample"], result["exact"]
    space.eval()
    space.sample(arch)
    with torch.no_grad():
        expected = space(sample)
        assert torch.allclose(network(sample), expected, atol=1e-5)
        frozen = example.build_frozen(arch)
        frozen.load_state_dict(network.state_dict(), strict=True)
        assert torch.allclose(frozen.eval()(sample), expected, atol=1e-5)


def test_pretraining_loss_falls_on_a_fixed_batch(example):
    torch.manual_seed(0)
    space = example.build_search_space()
    images, labels = next(iter(example.synthetic_loader(8, 8)))
    space.initialize_output_distribution_optimization(images[:2])
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        losses = example.pretrain(space, [(images, labels)] * 8, lr=0.02)
    finally:
        torch.set_num_threads(threads)
    assert np.mean(losses[-2:]) < losses[0]
