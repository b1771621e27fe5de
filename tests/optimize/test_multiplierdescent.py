"""Lagrange-multiplier helpers."""
import pytest
import torch

from kivo.optimize import multiplierdescent
from kivo.optimize.multiplierdescent import (
    _AscentFunction,
    bdmm_upper_bound_lagrangian,
    clip_negative,
    clip_positive,
    make_gradient_ascent,
    mdmm_upper_bound_lagrangian,
)


def test_exports():
    assert multiplierdescent.__all__ == [
        "make_gradient_ascent", "clip_negative", "clip_positive", "mdmm_upper_bound_lagrangian",
        "bdmm_upper_bound_lagrangian"]


@pytest.mark.parametrize("clip, expected", [(clip_negative, [0.0, 0.0, 3.0]), (clip_positive, [-2.0, 0.0, 0.0])])
def test_clip_table(clip, expected):
    result = clip(torch.tensor([-2.0, 0.0, 3.0]))
    assert result.tolist() == expected
    if clip is clip_positive:
        assert torch.signbit(result[2])  # negative zero, equal to 0
    with pytest.raises(TypeError):
        clip(1.0)


def test_gradient_ascent():
    t = torch.tensor([1.0, 2.0], requires_grad=True)
    result = make_gradient_ascent(t)
    assert result.tolist() == [1.0, 2.0]
    (2 * result).sum().backward()
    assert t.grad.tolist() == [-2.0, -2.0]

    a, b = (torch.ones(2, requires_grad=True) for _ in range(2))
    out_a, out_b = _AscentFunction.apply(a, b)
    (3 * out_a + out_b).sum().backward()
    assert a.grad.tolist() == [-3.0, -3.0] and b.grad.tolist() == [-1.0, -1.0]
    with pytest.raises(RuntimeError, match="^Kwargs are not supported for autograd ascent$"):
        _AscentFunction.forward(None, a, scale=2)
    assert _AscentFunction.forward(None) == ()


@pytest.mark.parametrize(
    "lagrangian, extra, value, gradient",
    [(mdmm_upper_bound_lagrangian, (2.0,), 9.0, 4.5), (bdmm_upper_bound_lagrangian, (), 1.0, 0.5)],
    ids=["mdmm", "bdmm"],
)
def test_worked_example(lagrangian, extra, value, gradient):
    main = torch.tensor(5.0)
    constraint_loss = torch.tensor(3.0, requires_grad=True)
    multiplier = torch.tensor(0.5, requires_grad=True)
    result = lagrangian(main, constraint_loss, multiplier, 1.0, *extra)
    assert result.item() == pytest.approx(5.0 + value)
    result.backward()
    assert constraint_loss.grad.item() == pytest.approx(gradient)
    assert multiplier.grad.item() == pytest.approx(2.0)  # constraint_loss - constraint


@pytest.mark.parametrize("damping", [0.0, 1.0, 5.0])
def test_methods_agree_while_the_bound_holds(damping):
    args = torch.tensor(2.0), torch.tensor([0.2, 1.0]), torch.tensor(0.7, requires_grad=True), 1.0
    mdmm = mdmm_upper_bound_lagrangian(*args, damping)
    assert mdmm.shape == (2,)
    torch.testing.assert_close(mdmm, bdmm_upper_bound_lagrangian(*args))
    on_bound = bdmm_upper_bound_lagrangian(torch.tensor(2.0), torch.tensor(1.0), args[2], 1.0)
    on_bound.backward()
    assert on_bound.item() == 2.0 and args[2].grad.item() == 0.0
    with pytest.raises(TypeError):
        mdmm_upper_bound_lagrangian(torch.tensor(1.0), 2.0, torch.tensor(0.0), 1.0, damping)


def test_a_binding_constraint_is_met():
    # Minimise (x - 3)^2 under x <= 1: the multiplier ascends until the bound holds.
    x = torch.tensor(0.0, requires_grad=True)
    multiplier = torch.tensor(0.0, requires_grad=True)
    optimizer = torch.optim.SGD([x, multiplier], lr=0.05)
    for _ in range(2000):
        optimizer.zero_grad()
        loss = mdmm_upper_bound_lagrangian((x - 3) ** 2, x, make_gradient_ascent(multiplier), 1.0, 1.0)
        loss.backward()
        optimizer.step()
    assert x.item() == pytest.approx(1.0, rel=0.01)
    assert multiplier.item() == pytest.approx(4.0, rel=0.05)
