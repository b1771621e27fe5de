"""The simple gates: weighted and unweighted sums over chosen operations."""
import numpy as np
import pytest
import torch
import torch.nn as nn

from kivo.core import gates
from kivo.core.gates import darts_gate, nas_gate, subsample_gate, unweighted_gate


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
    assert gates.__all__ == ["darts_gate", "subsample_gate", "unweighted_gate", "nas_gate"]
    assert gates.__doc__.startswith("Core NAS gates.")
    assert gates._NAS_GATE_OPERATION_OUTPUT_0_ID == 6
    assert type(gates._KIVO_TENSOR_VARIABLE) is object
    assert darts_gate.__doc__.startswith("Gate that applies weighted sum of all operations.")
    assert subsample_gate.__doc__.startswith("Gate that applies weighted sum of some operations.")
    assert unweighted_gate.__doc__.startswith("Gate that applies sum of some operations.")
    assert nas_gate.__doc__.startswith("Generalized proxyless gate.")
    assert issubclass(gates._NASGateImpl, torch.autograd.Function)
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


# -- the generalised gate ---------------------------------------------------------------------------

class Affine(nn.Module):
    """a * x - t with a learnt scale a; logs every call's extra arguments, grad mode and autocast."""

    def __init__(self, a, log):
        super().__init__()
        self.a = nn.Parameter(torch.tensor(float(a)))
        self.log, self.index = log, len(log)
        log.append([])

    def forward(self, x, *extra):
        autocast = torch.is_autocast_enabled("cuda")
        self.log[self.index].append((extra[:-1], torch.is_grad_enabled(), autocast))
        return self.a * x - extra[-1]


def affine_ops(n):
    log = []
    return [Affine(i + 1, log) for i in range(n)], log


def test_nas_gate_against_the_weighted_sum_reference():
    n, k = 4, 2
    ops, log = affine_ops(n)
    marker = object()
    x = torch.tensor([1.0, -2.0, 0.5], requires_grad=True)
    t = torch.tensor([0.25, 0.5, -1.0], requires_grad=True)
    w = torch.tensor([0.3, -0.2, 0.1, 0.4], requires_grad=True)
    fw = torch.softmax(w[[k]], 0).detach().requires_grad_()  # would take a gradient if the gate gave one
    bw = torch.softmax(w, 0)
    bw.retain_grad()
    y = nas_gate(ops, fw, np.array([k]), bw, np.arange(n), x, None, marker, t)
    torch.testing.assert_close(y, fw * ops[k](x, None, marker, t).detach())
    log[k].pop()  # the reference call above

    g = torch.tensor([1.0, 10.0, -3.0])
    y.backward(g)
    # k ran once, forward, under autograd; every other operation once, in the backward pass, without a graph.
    assert [len(calls) for calls in log] == [1] * n
    assert log[k][0][1] is True and all(log[i][0][1] is False for i in range(n) if i != k)
    for calls in log:  # non-tensor inputs are the same objects, at the same positions
        assert calls[0][0][0] is None and calls[0][0][1] is marker

    w_ref = w.detach().clone().requires_grad_()
    with torch.no_grad():
        outputs = [op(x, None, marker, t) for op in ops]
    sum(p * o for p, o in zip(torch.softmax(w_ref, 0), outputs)).backward(g)
    torch.testing.assert_close(w.grad, w_ref.grad)
    torch.testing.assert_close(bw.grad, torch.stack([(g * o).sum() for o in outputs]))
    assert fw.grad is None
    assert [op.a.grad is None for op in ops] == [i != k for i in range(n)]
    torch.testing.assert_close(ops[k].a.grad, fw[0].detach() * (g * x).sum().detach())
    # the tensor inputs come back in their order: x is scaled, t subtracted
    torch.testing.assert_close(x.grad, fw[0].detach() * 3.0 * g)
    torch.testing.assert_close(t.grad, -fw[0].detach() * g)


def test_nas_gate_without_backward_map_runs_nothing_in_backward():
    ops, log = affine_ops(3)
    x = torch.ones(2, requires_grad=True)
    y = nas_gate(ops, torch.tensor([0.5]), [1], None, None, x, torch.zeros(2))
    y.sum().backward()
    assert [len(calls) for calls in log] == [0, 1, 0]
    torch.testing.assert_close(ops[1].a.grad, torch.tensor(1.0))
    torch.testing.assert_close(x.grad, torch.full((2,), 1.0))


def test_nas_gate_weights_go_by_position_and_repeated_forward_indices_accumulate():
    ops, log = affine_ops(3)
    x = torch.tensor([1.0, 2.0], requires_grad=True)
    zero = torch.zeros(2)
    fw = torch.tensor([0.25, 0.125, 0.5])
    y = nas_gate(ops, fw, [1, 2, 1], None, None, x, zero)
    # the forward value as specified: each position's weight times the operation's output
    torch.testing.assert_close(y, (0.25 + 0.5) * 2 * x + 0.125 * 3 * x)
    assert [len(calls) for calls in log] == [0, 2, 1]
    g = torch.tensor([1.0, -1.0])
    y.backward(g)
    # operation 1's output gets the sum of its positions' weights times g, not the last one's alone
    torch.testing.assert_close(ops[1].a.grad, 0.75 * (g * x).sum().detach())
    torch.testing.assert_close(x.grad, (0.75 * 2 + 0.125 * 3) * g)


def test_nas_gate_reads_a_negative_index_as_the_list_of_outputs_does():
    ops, log = affine_ops(3)
    x = torch.ones(2)
    bw = torch.tensor([0.5, 0.5], requires_grad=True)
    y = nas_gate(ops, torch.tensor([0.5]), [-1], bw, [-1, 0], x, torch.zeros(2))
    y.sum().backward()
    # the last operation ran forward, gets its gradient, and its saved output serves the backward weight
    assert [len(calls) for calls in log] == [1, 0, 1]
    torch.testing.assert_close(ops[2].a.grad, torch.tensor(1.0))
    torch.testing.assert_close(bw.grad, torch.tensor([6.0, 2.0]))


def test_nas_gate_runs_a_backward_only_operation_once_per_backward_pass():
    ops, log = affine_ops(3)
    x = torch.tensor([1.0, 2.0])
    bw = torch.tensor([0.2, 0.3, 0.5], dtype=torch.float64, requires_grad=True)
    y = nas_gate(ops, torch.tensor([1.0]), [1], bw, [0, 2, 0], x, torch.zeros(2))
    y.sum().backward(retain_graph=True)
    assert [len(calls) for calls in log] == [1, 1, 1]
    assert bw.grad.dtype == torch.float64 and bw.grad.shape == bw.shape
    assert bw.grad[0] == bw.grad[2] == 3.0
    # outputs computed in the backward pass are not kept: a second pass runs them again
    y.sum().backward()
    assert [len(calls) for calls in log] == [2, 1, 2]


def test_nas_gate_edge_results_and_errors():
    ops, log = affine_ops(2)
    x = torch.ones(2)
    assert nas_gate(ops, torch.ones(0), np.array([], dtype=np.int64), None, None, x, x) == 0

    class Broken(nn.Module):
        def forward(self, *inputs):
            raise ValueError("broken operation")

    bw = torch.tensor([0.5, 0.5], requires_grad=True)
    y = nas_gate([ops[0], Broken()], torch.tensor([1.0]), [0], bw, [0, 1], x.requires_grad_(), x)
    with pytest.raises(ValueError, match="broken operation"):
        y.sum().backward()
    assert not torch.is_autocast_enabled("cuda")
    with pytest.raises(TypeError, match="backward_map"):
        nas_gate(ops, torch.ones(1), [0], None)
    with pytest.raises(IndexError):
        nas_gate(ops, torch.ones(1), [2], None, None, x, x)


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs CUDA")
@pytest.mark.parametrize("autocast_in_forward", [True, False])
def test_nas_gate_recomputes_under_the_forward_autocast_setting(autocast_in_forward):
    ops, log = affine_ops(2)
    ops = [op.cuda() for op in ops]
    x = torch.ones(4, device="cuda")
    bw = torch.tensor([0.5, 0.5], device="cuda", requires_grad=True)
    with torch.autocast("cuda", enabled=autocast_in_forward):
        y = nas_gate(ops, torch.ones(1, device="cuda"), [0], bw, [0, 1], x, x)
    with torch.autocast("cuda", enabled=not autocast_in_forward):
        y.float().sum().backward()
    assert log[1][0][2] is autocast_in_forward
