"""Architecture search optimizers: steps, the fresh-search reset, the validation model and the two
latency terms."""
import pytest
import torch

import kivo.optimize
from kivo.optimize.base import BaseSearchSpaceKivoOptimizer
from kivo.optimize.search import (KivoLagpinhuntOptimizer, KivoSearchOptimizer,
                                  KivoWeightedLatencyLossSearchOptimizer)

pytestmark = pytest.mark.usefixtures("one_thread")

X = torch.randn(2, 3, 6, 6)
LATENCIES = [[1.0, 2.0, 3.0], [1.0, 2.0, 3.0]]


def optimizer_of(cls, space, lr=0.1, **options):
    return cls(space, torch.optim.Adam(space.architecture_parameters(), lr=lr), **options)


def steps(optimizer, space, n, task=lambda out: out.pow(2).mean()):
    return [optimizer.step(lambda: task(space(X))) for _ in range(n)]


def expected_latency(space):
    return float(space.latency_expectation.detach() + space.constant_latency)


def test_classes_and_the_package():
    assert issubclass(KivoSearchOptimizer, BaseSearchSpaceKivoOptimizer)
    assert issubclass(KivoLagpinhuntOptimizer, KivoSearchOptimizer)
    assert issubclass(KivoWeightedLatencyLossSearchOptimizer, KivoSearchOptimizer)
    assert kivo.optimize.KivoLagpinhuntOptimizer is KivoLagpinhuntOptimizer


def test_a_step_trains_only_the_architecture_and_the_reset_goes_back_to_the_start(latency_space_factory):
    space = latency_space_factory([3, 3])
    weights = [p.detach().clone() for p in space.parameters() if all(p is not q for q in space.architecture_parameters())]
    optimizer = optimizer_of(KivoSearchOptimizer, space)
    losses = steps(optimizer, space, 3)
    assert all(not loss.requires_grad for loss in losses)
    assert all(block.calculate_architecture_gradients for block in space.search_blocks)
    assert any(p.abs().sum() > 0 for p in space.architecture_parameters()) and optimizer.state
    assert all(torch.equal(a, b) for a, b in zip(weights, [p for p in space.parameters()
                                                          if all(p is not q for q in space.architecture_parameters())]))
    optimizer.reset_search_state()
    assert all(torch.equal(p, torch.zeros(3)) and p.grad is None for p in space.architecture_parameters())
    assert not optimizer.state


def test_the_validation_model_is_the_most_probable_architecture(latency_space_factory):
    space = latency_space_factory([3, 3])
    optimizer = optimizer_of(KivoSearchOptimizer, space)
    space.search_blocks[0].set_block_parameters(torch.tensor([0.0, 2.0, 1.0]))
    assert optimizer.prepare_validation_model() == [1, 0] == space.forward_architecture_int
    assert not any(block.calculate_architecture_gradients for block in space.search_blocks)


def test_a_closure_is_required(latency_space_factory):
    optimizer = optimizer_of(KivoSearchOptimizer, latency_space_factory([2]))
    with pytest.raises(TypeError, match="closure"):
        optimizer.step()


@pytest.mark.parametrize("cls, options", [
    (KivoLagpinhuntOptimizer, dict(max_latency_value=3.0)), (KivoWeightedLatencyLossSearchOptimizer, dict(latency_loss_weight=1.0))])
def test_a_latency_term_needs_the_latency(latency_space_factory, cls, options):
    optimizer = optimizer_of(cls, latency_space_factory([2]), **options)
    with pytest.raises(RuntimeError, match="^Cannot calculate latency loss. Latency is not initialized.$"):
        steps(optimizer, optimizer.search_space, 1)


@pytest.mark.parametrize("bound, violated", [(3.0, True), (10.0, False)])
def test_the_multiplier_rises_only_while_the_bound_is_violated(latency_space_factory, bound, violated):
    space = latency_space_factory([3, 3], LATENCIES, constant=0.5)
    optimizer = optimizer_of(KivoLagpinhuntOptimizer, space, max_latency_value=bound, multiplier_lr=0.5)
    start = expected_latency(space)
    steps(optimizer, space, 20, task=lambda out: out.sum() * 0)
    assert optimizer.max_latency_value == bound
    assert (optimizer.latency_lagrangian_multiplier > 0) is violated
    assert (expected_latency(space) < start - 0.5) is violated
    optimizer.reset_search_state()
    assert optimizer.latency_lagrangian_multiplier == 0.0 and expected_latency(space) == pytest.approx(start)


def test_the_weighted_latency_term_favours_cheap_operations(latency_space_factory):
    space = latency_space_factory([3, 3], LATENCIES, constant=0.5)
    optimizer = optimizer_of(KivoWeightedLatencyLossSearchOptimizer, space, latency_loss_weight=2.0)
    steps(optimizer, space, 10, task=lambda out: out.sum() * 0)
    assert optimizer.latency_loss_weight == 2.0
    assert optimizer.prepare_validation_model() == [0, 0]
