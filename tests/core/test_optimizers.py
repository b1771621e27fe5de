"""Search optimizers: torch's Adam and SGD with a gradient reset that zeroes or drops."""
import copy
import pickle

import pytest
import torch
import torch.nn as nn

from kivo.core import optimizers
from kivo.core.optimizers import SGD, Adam, _custom_zero_grad

OPTIMIZERS = [pytest.param(lambda ps: Adam(ps, lr=0.1), id="Adam"),
              pytest.param(lambda ps: SGD(ps, lr=0.1, momentum=0.9), id="SGD")]


def with_grads(make):
    a, b, untouched = (nn.Parameter(torch.ones(2)) for _ in range(3))
    optimizer = make([a, b, untouched])
    (a * 2 + b * 3).sum().backward()
    return optimizer, (a, b, untouched)


def test_surface():
    assert optimizers.__all__ == ["Adam", "SGD"]
    assert optimizers.__doc__.startswith("Optimizers with custom zero_grad method.")
    assert issubclass(Adam, torch.optim.Adam) and issubclass(SGD, torch.optim.SGD)
    assert Adam.__doc__ == "Adam with custom zero_grad function." and SGD.__doc__ == "SGD with custom zero_grad function."
    assert Adam.zero_grad.__doc__.startswith("Same zero_grad function except new mode.")


# (call, whether gradients are zeroed in place (True) or dropped (False))
RESETS = {
    "no argument": (lambda o: o.zero_grad(), True),
    "False by position": (lambda o: o.zero_grad(False), False),
    "normal_mode=False": (lambda o: o.zero_grad(normal_mode=False), False),
    "normal_mode=0": (lambda o: o.zero_grad(0), False),
    "normal_mode=None": (lambda o: o.zero_grad(None), False),
    "normal_mode=[]": (lambda o: o.zero_grad([]), False),
    "normal_mode=[0]": (lambda o: o.zero_grad([0]), True),
    "set_to_none=True": (lambda o: o.zero_grad(set_to_none=True), False),
    "set_to_none=False": (lambda o: o.zero_grad(set_to_none=False), True),
    "set_to_none decides": (lambda o: o.zero_grad(True, set_to_none=True), False),
    "set_to_none=False decides": (lambda o: o.zero_grad(False, set_to_none=False), True),
}


@pytest.mark.parametrize("make", OPTIMIZERS)
@pytest.mark.parametrize("reset", RESETS)
def test_resets(make, reset):
    call, zeroes = RESETS[reset]
    optimizer, (a, b, untouched) = with_grads(make)
    before = [a.grad, b.grad]
    assert call(optimizer) is None
    assert untouched.grad is None  # no gradient is created in either mode
    if zeroes:
        assert a.grad is before[0] and b.grad is before[1]
        assert a.grad.tolist() == [0.0, 0.0] and not a.grad.requires_grad
    else:
        assert a.grad is None and b.grad is None


@pytest.mark.parametrize("make", OPTIMIZERS)
def test_other_keywords_are_the_ordinary_type_error(make):
    optimizer, _ = with_grads(make)
    with pytest.raises(TypeError, match="unexpected keyword argument 'foreach'"):
        optimizer.zero_grad(foreach=True)
    with pytest.raises(TypeError):
        optimizer.zero_grad(True, True)  # set_to_none is keyword-only


@pytest.mark.filterwarnings("ignore:Using backward\\(\\) with create_graph")
def test_zeroing_detaches_a_gradient_with_history():
    p = nn.Parameter(torch.tensor([1.0, 2.0]))
    optimizer = SGD([p], lr=0.1)
    (p ** 3).sum().backward(create_graph=True)
    grad = p.grad
    assert grad.grad_fn is not None
    optimizer.zero_grad()
    assert p.grad is grad and grad.grad_fn is None and not grad.requires_grad and grad.tolist() == [0.0, 0.0]
    p.grad = None


def test_dropped_gradients_keep_unsampled_weights_out_of_the_momentum_step():
    def run(normal_mode):
        torch.manual_seed(0)
        ran, skipped = nn.Linear(2, 2), nn.Linear(2, 2)
        optimizer = SGD(list(ran.parameters()) + list(skipped.parameters()), lr=0.1, momentum=0.9)
        x = torch.randn(4, 2)
        (ran(x) + skipped(x)).sum().backward()
        optimizer.step()
        optimizer.zero_grad(normal_mode)
        before = skipped.weight.detach().clone()
        ran(x).sum().backward()  # the other operation was not sampled this time
        optimizer.step()
        return torch.equal(skipped.weight, before)

    assert run(False) is True
    assert run(True) is False  # a zeroed gradient still moves it through momentum


@pytest.mark.parametrize("make", OPTIMIZERS)
def test_a_step_after_dropping_moves_nothing(make):
    optimizer, params = with_grads(make)
    optimizer.step()
    optimizer.zero_grad(False)
    before = [p.detach().clone() for p in params]
    optimizer.step()
    assert all(torch.equal(p, q) for p, q in zip(params, before))


def test_added_groups_and_any_optimizer_like_object():
    first, added = nn.Parameter(torch.ones(1)), nn.Parameter(torch.ones(1))
    optimizer = Adam([first])
    optimizer.add_param_group({"params": [added]})
    (first + added).sum().backward()
    optimizer.zero_grad(False)
    assert first.grad is None and added.grad is None

    class Holder:
        param_groups = [{"params": [first]}]

    first.grad = torch.ones(1)
    _custom_zero_grad(Holder(), normal_mode=True)
    assert first.grad.tolist() == [0.0]
    Holder.param_groups = [{"lr": 0.1}]
    with pytest.raises(KeyError, match="params"):
        _custom_zero_grad(Holder(), True)


def test_optimizers_copy_pickle_and_keep_state():
    p = nn.Parameter(torch.ones(2))
    optimizer = Adam([p], lr=0.1)
    p.sum().backward()
    optimizer.step()
    for clone in (copy.deepcopy(optimizer), pickle.loads(pickle.dumps(optimizer))):
        assert type(clone) is Adam and clone.state_dict()["state"][0]["step"] == 1
    fresh = Adam([nn.Parameter(torch.ones(2))], lr=0.1)
    fresh.load_state_dict(optimizer.state_dict())
    assert fresh.param_groups[0]["lr"] == 0.1
