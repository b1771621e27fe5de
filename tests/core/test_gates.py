"""The simple gates: weighted and unweighted sums over chosen operations."""
import numpy as np
import pytest
import torch
import torch.nn as nn

from kivo.core import gates
from kivo.core.gates import darts_gate, subsample_gate, unweighted_gate


class Scale(nn.Module):
    """Multiplies by a constant and counts its calls."""

    def __init__(self, factor):
        super().__init__()
        self.factor, self.calls = factor, 0

    def forward(self, x):
        self.calls += 1
        return x * self.factor


@pytest.fixture
def operations():
    return nn.ModuleList([Scale(1.0), Scale(2.0), Scale(3.0)])


@pytest.fixture
def x():
    return torch.tensor([1.0, -2.0])


def test_surface():
    assert gates.__all__ == ["darts_gate", "subsample_gate", "unweighted_gate"]
    assert gates.__doc__.startswith("Core NAS gates.")
    assert gates._NAS_GATE_OPERATION_OUTPUT_0_ID == 6
    assert type(gates._KIVO_TENSOR_VARIABLE) is object
    assert darts_gate.__doc__.startswith("Gate that applies weighted sum of all operations.")
    assert subsample_gate.__doc__.startswith("Gate that applies weighted sum of some operations.")
    assert unweighted_gate.__doc__.startswith("Gate that applies sum of some operations.")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'forward_map'"):
        unweighted_gate([], torch.zeros(1))


def test_weights_outside_the_map_get_zero_gradient(operations, x):
    weights = torch.tensor([0.5, 0.25, 2.0], requires_grad=True)
    out = subsample_gate(operations, x, weights, [2, 0, 2])
    torch.testing.assert_close(out, 2.0 * 3 * x + 0.5 * 1 * x + 2.0 * 3 * x)
    grad_out = torch.tensor([1.0, 10.0])
    out.backward(grad_out)
    # Each listed operation: the output gradient times its output, once per occurrence.
    expected = [(grad_out * x).sum(), 0.0, 2 * (grad_out * 3 * x).sum()]
    torch.testing.assert_close(weights.grad, torch.tensor(expected))
    assert [op.calls for op in operations] == [1, 0, 2]  # only the listed ones run


def test_darts_gate_weights_every_operation(operations, x):
    weights = torch.tensor([1.0, 0.0, -1.0], requires_grad=True)
    out = darts_gate(operations, x, weights)
    torch.testing.assert_close(out, x - 3 * x)
    out.sum().backward()
    torch.testing.assert_close(weights.grad, torch.tensor([1.0, 2.0, 3.0]) * x.sum())


def test_unweighted_gate_adds_outputs_without_multiplying(x):
    class Opaque:
        """An output that can only be added: a weight would fail on it."""

        def __init__(self, v):
            self.v = v

        def __radd__(self, other):
            return Opaque(other + self.v)

        def __add__(self, other):
            return Opaque(self.v + other.v)

    ops = [lambda _: Opaque(1), lambda _: Opaque(10)]
    assert unweighted_gate(ops, x, [1, 0, 1]).v == 21


@pytest.mark.parametrize("forward_map", [[], (), np.array([], dtype=np.int64)])
def test_empty_map_and_no_operations_give_integer_zero(operations, x, forward_map):
    weights = torch.ones(3)
    for result in (subsample_gate(operations, x, weights, forward_map), unweighted_gate(operations, x, forward_map),
                   darts_gate([], x, weights)):
        assert type(result) is int and result == 0


@pytest.mark.parametrize("as_map", [list, tuple, lambda m: np.array(m, dtype=np.int64), lambda m: iter(m)])
def test_maps_of_every_kind_agree(operations, x, as_map):
    weights = torch.tensor([0.1, 0.2, 0.3])
    expected = 0.3 * 3 * x + 0.1 * x  # weights by operation index, not map position
    torch.testing.assert_close(subsample_gate(operations, x, weights, as_map([2, 0])), expected)
    torch.testing.assert_close(unweighted_gate(operations, x, as_map([2, 0])), 4 * x)


def test_reordering_the_map_changes_only_the_order_of_additions(operations, x):
    weights = torch.tensor([0.1, 0.2, 0.3])
    torch.testing.assert_close(subsample_gate(operations, x, weights, [0, 1, 2]),
                               subsample_gate(operations, x, weights, [2, 0, 1]))


def test_errors_pass_through(operations, x):
    with pytest.raises(IndexError):
        subsample_gate(operations, x, torch.ones(3), [3])
    with pytest.raises(IndexError):
        subsample_gate(operations, x, torch.ones(1), [1])  # the weights must cover every used index
    with pytest.raises(RuntimeError):
        unweighted_gate([lambda t: t, lambda t: torch.ones(3)], x, [0, 1])  # shapes that do not broadcast
