"""Initial operation distribution of a search space under a latency bound."""
import math

import numpy as np
import pytest
import torch

from kivo.latency import Arborlagbox
from kivo.utils.search import arborseed
from kivo.utils.search.arborseed import (apply_probability_distribution,
                                         create_search_space_initial_probability_distribution_with_maximal_min_probability
                                         as initial_distribution, init_search_space_distribution, invert_softmax)

LATENCIES = [[1.0, 2.0, 3.0], [2.0, 2.0, 8.0]]
EPS = 1e-6  # the floor below which probabilities are clamped before the logarithm


def expected_latency(p, constant=1.0, latencies=LATENCIES):
    return constant + float((np.asarray(p) * np.asarray(latencies)).sum())


def softmax_rows(space):
    return np.array([p.numpy() for p in space.architecture_probabilities], dtype=float)


def test_module_surface():
    assert arborseed.__all__ == ["create_search_space_initial_probability_distribution_with_maximal_min_probability",
                                 "invert_softmax", "apply_probability_distribution", "init_search_space_distribution"]


@pytest.mark.parametrize("bound, rows", [
    (7.0, [[1 / 3] * 3, [1 / 3] * 3]),                   # the uniform distribution meets it exactly
    (100.0, [[1 / 3] * 3, [1 / 3] * 3]),
    (6.0, [[5 / 9, 2 / 9, 2 / 9], [5 / 9, 2 / 9, 2 / 9]]),  # first of two equally fast operations raised
    (4.0, [[1.0, 0.0, 0.0], [1.0, 0.0, 0.0]]),            # the minimal latency
])
def test_initial_distribution(bound, rows):
    p = initial_distribution(Arborlagbox("mmac", 1.0, LATENCIES), bound)
    assert isinstance(p, np.ndarray) and p.dtype == np.float64
    np.testing.assert_allclose(p, rows, atol=1e-12)
    assert expected_latency(p) == pytest.approx(min(bound, 7.0))


def test_one_operation_per_block_gives_ones():
    np.testing.assert_array_equal(initial_distribution(Arborlagbox("mmac", 0.0, [[2.0], [3.0]]), 5.0), [[1.0], [1.0]])


@pytest.mark.parametrize("container, bound, error, message", [
    (Arborlagbox("mmac", 1.0, LATENCIES), 3.9, ValueError, "not achievable"),
    (Arborlagbox("mmac", 1.0, LATENCIES), -1.0, ValueError, "finite non-negative"),
    (Arborlagbox("mmac", 1.0, LATENCIES), float("inf"), ValueError, "finite non-negative"),
    (Arborlagbox("mmac", 1.0, LATENCIES), "7", TypeError, "must be real number"),
    (Arborlagbox("mmac", 1.0, [[1.0, 2.0], [1.0]]), 9.0, ValueError, "same|operation latencies"),
    (Arborlagbox("mmac", 1.0, []), 9.0, ValueError, "at least one search block"),
])
def test_initial_distribution_refusals(container, bound, error, message):
    with pytest.raises(error, match=message):
        initial_distribution(container, bound)


def test_invert_softmax():
    logits = invert_softmax(np.array([0.5, 0.25, 0.25]))
    np.testing.assert_allclose(logits, [2 / 3 * math.log(2), -1 / 3 * math.log(2), -1 / 3 * math.log(2)])
    np.testing.assert_allclose(torch.softmax(torch.tensor(logits), 0).numpy(), [0.5, 0.25, 0.25])
    p = np.array([[0.5, 0.5], [0.9, 0.1]])
    assert invert_softmax(p, axis=None).mean() == pytest.approx(0.0)
    np.testing.assert_allclose(invert_softmax(p, 1).mean(axis=1), [0.0, 0.0], atol=1e-15)
    assert not np.allclose(invert_softmax(p), invert_softmax(p, axis=1))


@pytest.mark.parametrize("p, error, message", [
    ([[0.5, 0.5]], TypeError, "^Expected probabilities to be numpy.ndarray$"),
    (np.array([0.5, 0.5]), ValueError, "^Probabilities should be a 2-D array with at least one row and column$"),
    (np.zeros((0, 3)), ValueError, "^Probabilities should be a 2-D array with at least one row and column$"),
    (np.array([[0.5, 0.500011]]), ValueError, "^Probability values within each row should add up to 1$"),
    (np.array([[np.nan, 1.0]]), ValueError, "^Probability values within each row should add up to 1$"),
    (np.array([[-0.1, 0.5]]), ValueError, r"^Probability values should be in range \[0, 1\]$"),
    (np.array([[1.5, -0.5]]), ValueError, r"^Probability values should be in range \[0, 1\]$"),
    (np.array([[0.5, 0.500009]]), None, None),
])
def test_probability_matrix_check(p, error, message):
    if error is None:
        assert arborseed._check_is_valid_probability_matrix(p) is None
    else:
        with pytest.raises(error, match=message):
            arborseed._check_is_valid_probability_matrix(p)


@pytest.fixture
def space(latency_space_factory):
    return latency_space_factory([3, 3], latencies=LATENCIES, constant=1.0)


def test_apply_writes_zero_mean_logits_into_the_very_parameters(space):
    parameters = list(space.architecture_parameters())
    optimizer = torch.optim.SGD(parameters, lr=0.1)
    rows = np.array([[0.5, 0.25, 0.25], [0.1, 0.2, 0.7]])
    apply_probability_distribution(space, rows)
    assert list(space.architecture_parameters()) == parameters
    assert optimizer.param_groups[0]["params"][0] is parameters[0]
    np.testing.assert_allclose(softmax_rows(space), rows, atol=1e-6)
    for parameter in parameters:
        assert parameter.dtype == torch.float32 and parameter.requires_grad and parameter.grad_fn is None
        assert float(parameter.detach().mean()) == pytest.approx(0.0, abs=1e-6)


@pytest.mark.parametrize("rows, error, message", [
    (np.full((3, 3), 1 / 3), ValueError,
     r"^Number of blocks in the search space is not equal to the number of probability vectors in "
     r"theprobability array \(2 != 3\)$"),
    (np.full((2, 4), 0.25), ValueError,
     r"^Probability vector size mismatch for block #0 \(expected length 3, but got 4\)$"),
    (np.array([[0.5, 0.5, 0.5], [0.2, 0.2, 0.6]]), ValueError, "add up to 1"),
    ([[1 / 3] * 3] * 2, TypeError, "numpy.ndarray"),
])
def test_apply_refusals_change_no_weight(space, rows, error, message):
    before = [p.detach().clone() for p in space.architecture_parameters()]
    with pytest.raises(error, match=message):
        apply_probability_distribution(space, rows)
    assert all(torch.equal(a, b) for a, b in zip(before, space.architecture_parameters()))
    with pytest.raises(TypeError, match="^Expected search space to be an instance of Arbornet$"):
        apply_probability_distribution(torch.nn.Linear(2, 2), np.full((2, 3), 1 / 3))


def test_uneven_blocks_are_refused(latency_space_factory):
    uneven = latency_space_factory([3, 2], latencies=[[1, 2, 3], [1, 2]], constant=0.0)
    with pytest.raises(ValueError, match="same number of operations"):
        apply_probability_distribution(uneven, np.full((2, 3), 1 / 3))
    with pytest.raises(ValueError, match="same number of operations"):
        init_search_space_distribution(uneven, 10.0)


@pytest.mark.parametrize("bound, rows", [
    (7.0, [[1 / 3] * 3] * 2),
    (6.0, [[5 / 9, 2 / 9, 2 / 9]] * 2),
])
def test_init_search_space_distribution(space, bound, rows):
    init_search_space_distribution(space, bound)
    probabilities = softmax_rows(space)
    np.testing.assert_allclose(probabilities, rows, atol=1e-6)
    assert expected_latency(probabilities) == pytest.approx(bound, abs=1e-5)


def test_a_bound_at_the_minimal_latency_writes_finite_weights(space):
    init_search_space_distribution(space, 4.0)  # p_min = 1, p_other = 0
    for parameter in space.architecture_parameters():
        assert torch.isfinite(parameter).all()
    # Clamping to [EPS, 1] and renormalising moves at most (operations - 1) * EPS of probability.
    np.testing.assert_allclose(softmax_rows(space), [[1, 0, 0], [1, 0, 0]], atol=2 * EPS + 1e-7)
    apply_probability_distribution(space, np.array([[0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]))
    assert all(torch.isfinite(p).all() for p in space.architecture_parameters())
    assert [int(p.argmax()) for p in space.architecture_parameters()] == [1, 2]


@pytest.mark.parametrize("target, bound, error, message", [
    ("plain module", 6.0, TypeError, "^Expected search space to be an instance of Arbornet$"),
    ("uninitialised", 6.0, RuntimeError, "^Expected search space with the initialized latency$"),
    ("space", 3.0, ValueError, "not achievable"),
    ("space", -2.0, ValueError, "finite non-negative"),
    ("space", "6", TypeError, "must be real number"),
    ("plain module", "6", TypeError, "must be real number"),  # the bound is converted first
])
def test_init_refusals_write_nothing(space, latency_space_factory, target, bound, error, message):
    subject = {"plain module": torch.nn.Linear(2, 2), "uninitialised": latency_space_factory([3, 3]),
               "space": space}[target]
    before = [p.detach().clone() for p in subject.parameters()]
    with pytest.raises(error, match=message):
        init_search_space_distribution(subject, bound)
    assert all(torch.equal(a, b) for a, b in zip(before, subject.parameters()))
