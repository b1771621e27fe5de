"""Seeding and the cuDNN switches."""
import random

import numpy as np
import pytest
import torch

from kivo.utils.run import prepare_cuda, prepare_seed


def draw():
    return random.random(), float(np.random.rand()), torch.rand(1).item()


def test_prepare_seed_repeats_every_generator():
    prepare_seed(7)
    first = draw()
    prepare_seed(7)
    assert draw() == first
    prepare_seed(8)
    assert all(a != b for a, b in zip(draw(), first))


def test_a_seed_numpy_refuses_changes_no_generator():
    state = random.getstate(), torch.get_rng_state()
    with pytest.raises(ValueError):
        prepare_seed(-1)
    assert random.getstate() == state[0] and torch.equal(torch.get_rng_state(), state[1])


@pytest.fixture
def cudnn():
    c = torch.backends.cudnn
    saved = c.benchmark, c.deterministic
    yield c
    c.benchmark, c.deterministic = saved


@pytest.mark.parametrize("benchmark, deterministic", [(True, False), (False, True), (0, 1)])
def test_prepare_cuda_sets_both_switches(cudnn, benchmark, deterministic):
    assert prepare_cuda(benchmark=benchmark, deterministic=deterministic) is None
    assert (cudnn.benchmark, cudnn.deterministic) == (bool(benchmark), bool(deterministic))
