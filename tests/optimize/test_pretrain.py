"""The pretrain optimizer in one process: the step's arithmetic, the wrapped optimizer, errors."""
import copy
import logging

import pytest
import torch
from torch import nn
from torch.nn import functional as F

from kivo.core.optimizers import SGD
from kivo.core.pretrain_utils import FairBNStrategyV2
from kivo.optimize import KivoPretrainOptimizer
from kivo.optimize import pretrain as pretrain_module
from kivo.optimize.base import BaseSearchSpaceKivoOptimizer

pytestmark = pytest.mark.usefixtures("one_thread")

X = torch.randn(8, 3, 6, 6, generator=torch.Generator().manual_seed(1))
Y = torch.tensor([0, 1, 0, 1, 1, 0, 0, 1])


def pretrainer(space, lr=0.1, **kwargs):
    kwargs.setdefault("check_recommended_optimizations", False)
    return KivoPretrainOptimizer(space, SGD(space.parameters(), lr=lr), **kwargs)


def loss_closure(opt, space):
    def closure():
        opt.zero_grad()
        loss = F.cross_entropy(space(X), Y)
        loss.backward()
        return loss

    return closure


def grads(module):
    return {n: None if p.grad is None else p.grad.clone() for n, p in module.named_parameters()}


def test_one_step_gives_mean_outer_and_summed_operation_gradients(search_space_factory, caplog):
    space = search_space_factory(3, 3)
    reference = copy.deepcopy(space)
    opt = pretrainer(space, lr=0.0)
    with caplog.at_level(logging.DEBUG, logger="kivo.optimize.pretrain"):
        loss = opt.step(loss_closure(opt, space))
    architectures = opt._next_step_indices
    assert len(architectures) == 3 and sorted(a[0] for a in architectures) == [0, 1, 2]

    # The same three architectures by hand: gradients summed, outer ones divided by 3.
    reference.zero_grad(set_to_none=True)
    losses = []
    for arch in architectures:
        reference.sample(forward_indices=arch)
        step_loss = F.cross_entropy(reference(X), Y)
        step_loss.backward()
        losses.append(step_loss.item())
    outer = {id(p) for p in reference.per_scope_parameters[0]}
    expected = {}
    for name, p in reference.named_parameters():
        expected[name] = None if p.grad is None else (p.grad / 3 if id(p) in outer else p.grad)
    got = grads(space)
    assert got.keys() == expected.keys()
    for name in got:
        if expected[name] is None:
            assert got[name] is None, name
        else:
            torch.testing.assert_close(got[name], expected[name], msg=name)
    assert all(got[n] is None for n in got if n.endswith("_block_parameters"))
    assert loss.item() == pytest.approx(sum(losses) / 3, rel=1e-5)

    messages = [r.getMessage() for r in caplog.records if r.name == "kivo.optimize.pretrain"]
    assert len([m for m in messages if m.endswith("s to broadcast buffers")]) == 3
    assert len([m for m in messages if m.endswith("s to synchronize gradients")]) == 1
    assert all(m.startswith("Took ") for m in messages)


def test_loss_falls_on_a_fixed_batch(search_space_factory):
    space = search_space_factory(3, 3)
    opt = pretrainer(space, lr=0.2)
    losses = [opt.step(loss_closure(opt, space)).item() for _ in range(20)]
    assert losses[-1] < 0.85 * losses[0]


@pytest.mark.parametrize(
    "values, expected",
    [([3, 6, 9], 6.0), ([3.0, 6.0, 9.0], 6.0), ([None, None, None], None)],
    ids=["ints", "floats", "nothing"],
)
def test_returned_mean_of_plain_values(search_space_factory, values, expected):
    space = search_space_factory(3, 3)
    opt = pretrainer(space)
    it = iter(values)
    result = opt.step(lambda: next(it))
    assert result == expected and type(result) is type(expected)


def test_returned_mean_is_a_new_detached_tensor(search_space_factory):
    space = search_space_factory(3, 3)
    opt = pretrainer(space)
    returned = []

    def closure():
        opt.zero_grad()
        loss = F.cross_entropy(space(X), Y)
        loss.backward()
        returned.append((loss, loss.item()))
        return loss

    mean = opt.step(closure)
    assert mean.dim() == 0 and not mean.requires_grad and mean.grad_fn is None
    assert all(mean is not t for t, _ in returned)
    for tensor, value in returned:  # every closure's tensor keeps its own loss
        assert tensor.item() == value
    assert mean.item() == pytest.approx(sum(v for _, v in returned) / 3, rel=1e-6)


def test_wrapped_optimizer_zero_grad_and_scheduler(search_space_factory):
    space = search_space_factory(3, 3)
    inner = SGD(space.parameters(), lr=0.4)
    opt = KivoPretrainOptimizer(space, inner, check_recommended_optimizations=False)
    assert isinstance(opt, torch.optim.Optimizer) and isinstance(opt, BaseSearchSpaceKivoOptimizer)
    assert opt.search_space is space and opt._model is space
    assert opt.param_groups is inner.param_groups and opt.state_dict() == inner.state_dict()

    space.sample(forward_indices=[0, 0])
    F.cross_entropy(space(X), Y).backward()
    opt.zero_grad(set_to_none=False)
    with_grad = [p for p in space.parameters() if p.grad is not None]
    assert with_grad and all(torch.count_nonzero(p.grad) == 0 for p in with_grad)
    opt.zero_grad(set_to_none=True)
    assert all(p.grad is None for p in space.parameters())

    twin = copy.deepcopy(opt)  # the copy trains the copied space
    assert twin._model is not space and twin._bn_strategy.search_space is twin._model
    assert twin.param_groups[0]["params"][0] is next(twin._model.parameters())

    scheduler = torch.optim.lr_scheduler.StepLR(opt, step_size=1, gamma=0.5)
    opt.step(loss_closure(opt, space))
    scheduler.step()
    assert inner.param_groups[0]["lr"] == pytest.approx(0.2)


@pytest.mark.parametrize("average", [True, False])
def test_options_reach_their_places(search_space_factory, monkeypatch, average):
    space = search_space_factory(3, 3)
    opt = pretrainer(space, average_common_gradients=average, update_indices_on_every_kivo_step=True, custom=5)
    assert opt._options == {"custom": 5}
    assert opt._average_common_gradients is average and opt._update_indices_on_every_kivo_step is True
    assert isinstance(opt._bn_strategy, FairBNStrategyV2)
    assert type(opt._sampler).__name__ == "PermutationSampler" and len(opt._sampler) == 3
    divisions = []
    monkeypatch.setattr(pretrain_module, "fair_nas_average_common_gradients", lambda *a: divisions.append(a))
    opt._kivo_step(loss_closure(opt, space))
    assert divisions == ([(space, 3)] if average else [])
    assert opt._next_step_indices is None  # forgotten after every _kivo_step


def test_refusals(search_space_factory):
    space = search_space_factory(3, 3)
    calls = []
    opt = KivoPretrainOptimizer(space, SGD(space.parameters(), lr=0.1))
    with pytest.raises(RuntimeError) as error:
        opt.step(lambda: calls.append(1))
    assert str(error.value) == (
        '"output distribution" optimization is required. You should run '
        "search_space.initialize_output_distribution_optimization(...) and try again, or you can disable "
        "optimization checking in KivoPretrainOptimizer constructor (check_recommended_optimizations parameter)."
    )
    space.initialize_output_distribution_optimization(X)
    opt.step(loss_closure(opt, space))
    assert opt._check_recommended_optimizations is False

    space.eval()
    with pytest.raises(RuntimeError, match="^Search space model must be in training state$"):
        opt.step(lambda: calls.append(1))
    assert calls == [] and opt._bn_strategy._momentum_strategy.iteration is None


def test_sync_batch_norm_is_refused_with_async_samplers(search_space_factory):
    space = search_space_factory(3, 3)
    space.original_model[1] = nn.SyncBatchNorm(4)
    with pytest.raises(ValueError) as error:
        pretrainer(space)
    assert str(error.value) == (
        "Async samplers are not supported in the multi-gpu setup when search space has SyncBatchNorm layers. "
        "SyncBatchNorm layer found at: original_model.1"
    )
    pretrainer(space, async_samplers=False)


def outer_bn(space):
    return space.per_scope_batch_norms[0][0]


@pytest.mark.parametrize("momentum", [0.1, None], ids=["momentum-form", "accumulated-form"])
@pytest.mark.parametrize("failure", ["closure", "sample"])
def test_a_failed_step_leaves_the_strategy_idle(search_space_factory, momentum, failure):
    space = search_space_factory(3, 3, momentum=momentum)
    opt = pretrainer(space)
    opt.step(loss_closure(opt, space))
    bn = outer_bn(space)
    start = [bn.running_mean.clone(), bn.running_var.clone(), bn.num_batches_tracked.clone()]
    buffers, gradients = [b.clone() for b in space.buffers()], grads(space)
    runs = []

    def closure():
        runs.append(1)
        loss = loss_closure(opt, space)()  # moves the running statistics
        if failure == "closure" and len(runs) == 2:
            raise KeyError("boom")
        return loss

    if failure == "sample":
        opt._next_step_indices = [[0, 0], [7, 7], [1, 1]]
        with pytest.raises(ValueError, match="should be in range"):
            opt._kivo_step(closure)
    else:
        with pytest.raises(KeyError):
            opt.step(closure)
    assert runs == [1] or runs == [1, 1]
    assert opt._ignore_zero_grad is False
    # every statistic and gradient as at the start of the step, in both forms
    assert all(torch.equal(b, saved) for b, saved in zip(space.buffers(), buffers))
    after = grads(space)
    assert all((after[n] is None) if g is None else torch.equal(after[n], g) for n, g in gradients.items())
    strategy = opt._bn_strategy
    assert strategy._momentum_form is (momentum is not None)
    if momentum is None:
        assert strategy._step_records is None
        for value, saved in zip([bn.running_mean, bn.running_var, bn.num_batches_tracked], start):
            assert torch.equal(value, saved)
    else:
        assert strategy._momentum_strategy.iteration is None and bn.momentum == 0.1
    loss = opt.step(loss_closure(opt, space))  # the next step works
    assert torch.isfinite(loss)
    if momentum is None:
        assert bn.num_batches_tracked == start[2] + 1
