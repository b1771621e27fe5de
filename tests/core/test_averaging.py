"""Gradient and tensor averaging and the running-statistics accumulators, in one process (the
multi-process cases run in tests/optimize/test_pretrain_group.py)."""
import pytest
import torch
from torch import nn

from kivo.core.pretrain_utils import averaging
from kivo.core.pretrain_utils.averaging import (
    BatchNormAccumulator,
    _Accumulator,
    average_outer_gradients,
    barrier_average_gradients,
    barrier_average_tensor,
    check_accumulator,
)

pytestmark = pytest.mark.usefixtures("one_thread")


APPLIED = "^Trying to work with accumulator which was applied already$"


class Scoped(nn.Module):
    """Two outer parameters and one block parameter, as a search space lists them."""

    def __init__(self, scopes=None):
        super().__init__()
        self.a, self.b, self.inner = (nn.Parameter(torch.ones(2)) for _ in range(3))
        self.scopes = scopes

    @property
    def per_scope_parameters(self):
        return self.scopes if self.scopes is not None else ([self.a, self.b], [self.inner])


def test_module_exports():
    assert averaging.__all__ == [
        "BatchNormAccumulator", "average_outer_gradients", "barrier_average_gradients", "barrier_average_tensor"]


@pytest.mark.parametrize("function", [average_outer_gradients, barrier_average_gradients])
@pytest.mark.parametrize("divisor", [1, 4])
def test_outer_gradients_are_divided(function, divisor):
    model = Scoped()
    model.a.grad = torch.tensor([4.0, 8.0])
    model.inner.grad = torch.tensor([4.0, 8.0])
    grad = model.a.grad
    function(model, divisor)
    assert model.a.grad is grad  # in place
    assert model.a.grad.tolist() == [4.0 / divisor, 8.0 / divisor]
    assert model.b.grad is None and model.inner.grad.tolist() == [4.0, 8.0]


@pytest.mark.parametrize("function", [average_outer_gradients, barrier_average_gradients])
def test_a_scope_pair_of_three_items_changes_nothing(function):
    model = Scoped(scopes=([], [], []))
    model.a.grad = torch.ones(2)
    with pytest.raises(ValueError, match="too many values to unpack"):
        function(model, 2)
    assert model.a.grad.tolist() == [1.0, 1.0]


@pytest.mark.parametrize("count, expected", [(1, [2.0, 4.0]), (4, [0.5, 1.0])])
def test_barrier_average_tensor_without_a_group(count, expected):
    t = torch.tensor([2.0, 4.0])
    barrier_average_tensor(t, count) if count != 1 else barrier_average_tensor(t)
    assert t.tolist() == expected


def bn_space(*op_counts, track=True):
    outer = nn.BatchNorm1d(2)
    blocks = [[[nn.BatchNorm1d(2, track_running_stats=track)] for _ in range(n)] for n in op_counts]
    space = type("Space", (), {})()
    space.per_scope_batch_norms = ([outer], blocks)
    return space, outer, blocks


def set_mean(bn, value):
    bn.running_mean.fill_(value)


def test_accumulated_values_give_their_mean_and_restore_the_start():
    space, outer, blocks = bn_space(2, 2)
    acc = BatchNormAccumulator(space)
    assert len(acc.all_bn_props) == 5 and acc.all_bn_props[0] is acc.outer_bn_props[0]
    used, unused = blocks[0][0][0], blocks[0][1][0]
    set_mean(unused, 7.0)  # a value never accumulated is kept
    for value in (2.0, 4.0):
        set_mean(outer, value)
        set_mean(used, value)
        acc.accumulate([[0], [1]])
        assert outer.running_mean.tolist() == [0.0, 0.0] and used.running_mean.tolist() == [0.0, 0.0]
    acc.apply()
    assert outer.running_mean.tolist() == [3.0, 3.0] and used.running_mean.tolist() == [3.0, 3.0]
    assert unused.running_mean.tolist() == [7.0, 7.0]
    for call in (lambda: acc.accumulate([[0], [0]]), acc.apply):
        with pytest.raises(RuntimeError, match=APPLIED):
            call()


def test_accumulate_edge_cases():
    space, outer, blocks = bn_space(2, 2)
    acc = BatchNormAccumulator(space)
    mean_of = lambda b, op: acc.block_bn_props[b][op][0][0]
    acc.accumulate([[1, 1]])  # twice for one block, nothing for the second
    assert mean_of(0, 1).n == 2 and mean_of(1, 0).n == 0 and acc.outer_bn_props[0][0].n == 1
    acc.accumulate([[0], [0], [5]])  # the extra entry is ignored
    assert mean_of(0, 0).n == 1 and mean_of(1, 0).n == 1
    acc.accumulate([1, 0])  # an architecture as a sampler gives it: one index per block
    assert mean_of(0, 1).n == 3 and mean_of(1, 0).n == 2
    counts = [a.n for pair in acc.all_bn_props for a in pair]
    with pytest.raises(IndexError):
        acc.accumulate([[0], [2]])
    with pytest.raises(TypeError):
        acc.accumulate(None)
    assert [a.n for pair in acc.all_bn_props for a in pair] == counts  # nothing changed


def test_untracked_batch_norms_and_empty_spaces():
    space, _, blocks = bn_space(2, track=False)
    acc = BatchNormAccumulator(space)
    assert acc.block_bn_props == [[[], []]] and len(acc.all_bn_props) == 1
    empty = type("Space", (), {"per_scope_batch_norms": ([], [])})()
    acc = BatchNormAccumulator(empty)
    acc.accumulate([])
    acc.apply()
    with pytest.raises(ValueError):
        BatchNormAccumulator(type("Space", (), {"per_scope_batch_norms": ([],)})())


def test_single_accumulator_lifecycle():
    t = torch.tensor([1.0])
    acc = _Accumulator(t)
    assert acc.is_valid and acc.n == 0 and acc.accumulator.tolist() == [0.0]
    t.fill_(5.0)
    acc.accumulate()
    t.fill_(9.0)
    acc.reset()  # neither restores the tensor nor changes the start value
    assert t.tolist() == [9.0] and acc.start_value.tolist() == [1.0] and acc.n == 0
    acc.apply()  # nothing accumulated: the tensor keeps its value
    assert t.tolist() == [9.0] and not acc.is_valid
    for method in ("accumulate", "apply", "reset", "barrier_average"):
        with pytest.raises(RuntimeError, match=APPLIED):
            getattr(acc, method)()
    acc._set_tensor_to_init_val()
    assert t.tolist() == [1.0]


def test_check_accumulator_wraps_and_drops_the_result():
    def probe(self, x, y=0):
        """Probe doc."""
        calls.append((x, y))
        return "dropped"

    calls = []
    wrapped = check_accumulator(probe)
    assert wrapped.__name__ == "probe" and wrapped.__doc__ == "Probe doc."
    acc = _Accumulator(torch.zeros(1))
    assert wrapped(acc, 1, y=2) is None and calls == [(1, 2)]
    acc.apply()
    with pytest.raises(RuntimeError, match=APPLIED):
        wrapped(acc, 3)
    assert calls == [(1, 2)]
