"""Batch-norm update strategies: the interface, the three public strategies and the pretrain
optimizer's default FairBNStrategyV2."""
import pytest
import torch
from torch import nn

from kivo.core.pretrain_utils import FairBNStrategyV2, meanvarplan
from kivo.core.pretrain_utils.meanvarplan import (
    BatchNormNoStrategy,
    BatchNormUpdateStrategy,
    FairMeanvarplanByMomentum,
    FairMeanvarplanByRunningStats,
    _fast_strategy_usage_error,
)

pytestmark = pytest.mark.usefixtures("one_thread")


USAGE = (
    "Incorrect BatchNormFastFairStrategy usage\n"
    "After start_step(), you should call step() exactly n times before calling end_step(), \n"
    "where n is equal to len(block) for every Choicecell in the search space."
)
STRATEGIES = [BatchNormNoStrategy, FairMeanvarplanByRunningStats, FairMeanvarplanByMomentum, FairBNStrategyV2]


class FakeSpace:
    """What the strategies read of a search space: the blocks' lengths and the batch norms."""

    def __init__(self, lengths, outer, block_bns=None):
        self.search_blocks = [list(range(n)) for n in lengths]
        self.per_scope_batch_norms = (outer, block_bns or [[[] for _ in range(n)] for n in lengths])


def batches(n, seed=0):
    g = torch.Generator().manual_seed(seed)
    return [torch.randn(16, 2, generator=g) * (k + 1) + k for k in range(n)]


def stats(bn):
    return bn.running_mean.clone(), bn.running_var.clone()


def run_step(strategy, bn, xs, indices=None):
    strategy.pretrain_step_start()
    for x in xs:
        strategy.pre_model_step(indices)
        bn(x)
        strategy.post_model_step(indices)
    strategy.pretrain_step_end()


def one_update_by_the_mean(bn, xs, momentum):
    """The statistics after one update by the mean of the batch values."""
    mean, var = stats(bn)
    batch_means = torch.stack([x.mean(0) for x in xs]).mean(0)
    batch_vars = torch.stack([x.var(0, unbiased=True) for x in xs]).mean(0)
    return (1 - momentum) * mean + momentum * batch_means, (1 - momentum) * var + momentum * batch_vars


def test_interface():
    assert _fast_strategy_usage_error == USAGE
    assert meanvarplan.__all__ == [
        "BatchNormUpdateStrategy", "BatchNormNoStrategy", "FairMeanvarplanByRunningStats", "FairMeanvarplanByMomentum"]
    with pytest.raises(TypeError):
        BatchNormUpdateStrategy()

    class Partial(BatchNormUpdateStrategy):
        def pretrain_step_start(self, training=True):
            pass

    with pytest.raises(TypeError):
        Partial()

    class Complete(Partial):
        pre_model_step = post_model_step = lambda self, indices=None: super(Partial, self).pre_model_step(indices)
        pretrain_step_end = lambda self: None

    strategy = Complete()
    assert strategy.search_space is None and strategy.pre_model_step() is None


@pytest.mark.parametrize("cls", STRATEGIES)
@pytest.mark.parametrize("hook", ["pretrain_step_start", "pre_model_step", "post_model_step", "pretrain_step_end"])
def test_hooks_before_init_raise(cls, hook):
    with pytest.raises(RuntimeError, match="^Meanvarplan is not initialized$"):
        getattr(cls(), hook)()


def test_momentum_table_and_restoring():
    bn = nn.BatchNorm1d(2, momentum=0.1)
    strategy = FairMeanvarplanByMomentum()
    strategy.init(FakeSpace([3, 3], [bn]))
    assert strategy.n == 3 and strategy.batch_norms == [bn] and strategy.original_momentums == [0.1]
    assert strategy.iteration is None
    strategy.pretrain_step_start()
    seen = []
    for _ in range(3):
        strategy.pre_model_step()
        seen.append(bn.momentum)
    assert seen == pytest.approx([0.1 / 2.8, 0.1 / 2.9, 0.1 / 3])
    strategy.pretrain_step_end()
    assert bn.momentum == 0.1 and strategy.iteration is None


@pytest.mark.parametrize("cls", [FairMeanvarplanByMomentum, FairMeanvarplanByRunningStats, FairBNStrategyV2])
@pytest.mark.parametrize("lengths", [[3, 3, 3], [1]])
def test_a_step_is_one_update_by_the_mean(cls, lengths):
    bn = nn.BatchNorm1d(2, momentum=0.1)
    bn(torch.randn(8, 2) + 3)  # an old value away from the start
    xs = batches(lengths[0])
    expected = one_update_by_the_mean(bn, xs, 0.1)
    strategy = cls()
    strategy.init(FakeSpace(lengths, [bn]))
    run_step(strategy, bn, xs, indices=[[0]] * len(lengths))
    for got, want in zip(stats(bn), expected):
        torch.testing.assert_close(got, want)
    assert bn.momentum == 0.1


@pytest.mark.parametrize(
    "sequence",
    [["start", "pre", "pre", "pre", "pre"], ["start", "pre", "pre", "end"], ["start", "start"]],
    ids=["n+1 models", "fewer than n", "two starts"],
)
def test_momentum_strategy_misuse(sequence):
    bn = nn.BatchNorm1d(2)
    strategy = FairMeanvarplanByMomentum()
    strategy.init(FakeSpace([3, 3], [bn]))
    calls = {"start": strategy.pretrain_step_start, "pre": strategy.pre_model_step, "end": strategy.pretrain_step_end}
    for name in sequence[:-1]:
        calls[name]()
    iteration = strategy.iteration
    with pytest.raises(RuntimeError) as error:
        calls[sequence[-1]]()
    assert str(error.value) == USAGE and strategy.iteration == iteration
    if sequence[-1] == "end":  # the step stays open
        with pytest.raises(RuntimeError, match="Incorrect BatchNormFastFairStrategy usage"):
            strategy.pretrain_step_start()


@pytest.mark.parametrize("lengths, found", [([3, 3, 4], "[3, 3, 4]"), ([], "[]")])
def test_momentum_strategy_refuses_uneven_blocks(lengths, found):
    space = FakeSpace(lengths, [nn.BatchNorm1d(2)])
    strategy = FairMeanvarplanByMomentum()
    with pytest.raises(ValueError) as error:
        strategy.init(space)
    assert str(error.value) == (
        "Block length mismatch\nAll blocks must have the same amount of operations. Found: " + found)
    assert strategy.search_space is space and strategy.n is None and strategy.efficient_momentums is None
    with pytest.raises(RuntimeError, match="^FairMeanvarplanByMomentum has no momentum table: its init failed$"):
        strategy.pretrain_step_start()
    assert strategy.iteration is None


def test_momentum_none_is_refused_by_the_momentum_strategy_only():
    space = FakeSpace([2, 2], [nn.BatchNorm1d(2, momentum=None)])
    with pytest.raises(ValueError, match="^None batch norm momentums are not supported for BatchNormFastFairStrategy$"):
        FairMeanvarplanByMomentum().init(space)
    for cls in (BatchNormNoStrategy, FairMeanvarplanByRunningStats, FairBNStrategyV2):
        cls().init(space)


@pytest.mark.parametrize("cls", STRATEGIES)
def test_a_step_without_training_changes_nothing(cls):
    bn = nn.BatchNorm1d(2, momentum=0.1)
    strategy = cls()
    strategy.init(FakeSpace([2, 2], [bn]))
    strategy.pretrain_step_start(training=False)
    for _ in range(5):
        strategy.pre_model_step([[0], [1]])
        assert bn.momentum == 0.1
        strategy.post_model_step([[0], [1]])
    strategy.pretrain_step_end()
    before = stats(bn)
    run_step(strategy, bn, batches(2), indices=[[0], [1]])  # the next step starts normally
    assert not torch.equal(before[0], bn.running_mean)


def test_strategies_without_outer_batch_norms():
    strategy = FairMeanvarplanByMomentum()
    strategy.init(FakeSpace([2, 2], []))
    assert strategy.efficient_momentums == [[], []]
    strategy.pretrain_step_start()
    strategy.pre_model_step()
    strategy.pre_model_step()
    strategy.pretrain_step_end()


def test_running_stats_strategy_passes_indices_on():
    op_bns = [[[nn.BatchNorm1d(2)] for _ in range(2)]]
    strategy = FairMeanvarplanByRunningStats()
    strategy.init(FakeSpace([2], [nn.BatchNorm1d(2)], op_bns))
    strategy.pretrain_step_start()
    accumulator = strategy.bn_accumulator
    strategy.post_model_step([[1]])
    assert accumulator.block_bn_props[0][1][0][0].n == 1 and accumulator.block_bn_props[0][0][0][0].n == 0
    with pytest.raises(TypeError):
        strategy.post_model_step(None)  # passed on to the accumulator unchanged
    strategy.pretrain_step_end()
    assert strategy.bn_accumulator is None


# -- FairBNStrategyV2 -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "lengths, momentum, form",
    [([3, 3], 0.1, True), ([3, 3, 4], 0.1, False), ([2, 2], None, False), ([], 0.1, False)],
    ids=["momentum", "uneven", "momentum-none", "no-blocks"],
)
def test_v2_picks_its_form(lengths, momentum, form):
    strategy = FairBNStrategyV2()
    strategy.init(FakeSpace(lengths, [nn.BatchNorm1d(2, momentum=momentum)]))
    assert strategy._momentum_form is form


def test_v2_cumulative_average_takes_one_batch_per_step():
    bn = nn.BatchNorm1d(2, momentum=None)
    strategy = FairBNStrategyV2()
    strategy.init(FakeSpace([3, 3], [bn]))
    first, second = batches(3, seed=1), batches(3, seed=2)
    run_step(strategy, bn, first)
    run_step(strategy, bn, second)
    assert bn.num_batches_tracked.item() == 2
    # A cumulative average of the two steps' mean batch values, as if each step were one batch.
    mean = lambda xs: torch.stack([x.mean(0) for x in xs]).mean(0)
    torch.testing.assert_close(bn.running_mean, (mean(first) + mean(second)) / 2)


def test_v2_accumulated_form_covers_the_operations_that_ran():
    outer, op = nn.BatchNorm1d(2, momentum=None), [nn.BatchNorm1d(2, momentum=0.5) for _ in range(2)]
    strategy = FairBNStrategyV2()
    strategy.init(FakeSpace([2], [outer], [[[op[0]], [op[1]]]]))
    xs = batches(3)
    expected = one_update_by_the_mean(op[0], xs[:2], 0.5)
    strategy.pretrain_step_start()
    for x, arch in zip(xs, [[[0]], [[0]], [[1]]]):
        strategy.pre_model_step(arch)
        outer(x)
        op[arch[0][0]](x)
        strategy.post_model_step(arch)
    strategy.pretrain_step_end()
    for got, want in zip(stats(op[0]), expected):
        torch.testing.assert_close(got, want)
    assert op[0].num_batches_tracked.item() == 1 and op[1].num_batches_tracked.item() == 1


@pytest.mark.parametrize("momentum", [0.1, None])
def test_v2_abandoned_step_is_undone(momentum):
    bn = nn.BatchNorm1d(2, momentum=momentum)
    strategy = FairBNStrategyV2()
    strategy.init(FakeSpace([3, 3], [bn]))
    before = stats(bn) + (bn.num_batches_tracked.clone(),)
    strategy.pretrain_step_start()
    strategy.pre_model_step([[0], [0]])
    bn(batches(1)[0])
    strategy._abandon_step()
    assert bn.momentum == momentum
    if momentum is None:
        for got, want in zip(stats(bn) + (bn.num_batches_tracked,), before):
            assert torch.equal(got, want)
    run_step(strategy, bn, batches(3))  # idle again: the next step works


def test_v2_misuse_raises_after_going_idle():
    bn = nn.BatchNorm1d(2, momentum=0.1)
    strategy = FairBNStrategyV2()
    strategy.init(FakeSpace([2, 2], [bn]))
    strategy.pretrain_step_start()
    strategy.pre_model_step()
    with pytest.raises(RuntimeError, match="Incorrect BatchNormFastFairStrategy usage"):
        strategy.pretrain_step_end()
    assert bn.momentum == 0.1 and strategy._momentum_strategy.iteration is None
    run_step(strategy, bn, batches(2))
