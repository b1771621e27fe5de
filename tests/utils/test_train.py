"""Training helpers: the safe evaluation context, groups, the experiment directory, checkpoint
records and the warm-up learning-rate scheduler."""
import copy
import inspect
import pickle
from pathlib import Path

import pytest
import torch
import torch.nn as nn

from kivo.utils import train
from kivo.utils.train import (
    Scheduler,
    WarmupScheduler,
    _ApplyAndRestoreLR,
    create_checkpoint,
    init_exp_dir,
    safe_eval_ctx,
    split_into_groups,
)


def flags(model):
    return [m.training for m in model.modules()]


@pytest.fixture
def mixed_model():
    """A network in training mode with one frozen block in evaluation mode."""
    model = nn.Sequential(
        nn.Conv2d(3, 4, 3),
        nn.Sequential(nn.BatchNorm2d(4), nn.ReLU(), nn.Dropout()),
        nn.Flatten(),
        nn.Linear(4 * 6 * 6, 2),
    )
    model[1].eval()
    return model


class Handle:
    def __init__(self, log, name, fail=None):
        self.log, self.name, self.fail = log, name, fail

    def remove(self):
        self.log.append(self.name)
        if self.fail:
            raise self.fail


# --- safe_eval_ctx ------------------------------------------------------------------------------


@pytest.mark.parametrize("per_module_state", [True, False])
def test_flags_and_hooks_restored_after_normal_exit_and_exception(mixed_model, per_module_state):
    before = flags(mixed_model)
    expected = before if per_module_state else [True] * len(before)
    seen = []
    for raise_inside in (False, True):
        mixed_model[1].eval()
        error = KeyError("inside")
        try:
            with safe_eval_ctx(mixed_model, per_module_state=per_module_state) as handles:
                assert handles == [] and not any(flags(mixed_model))
                handles.append(mixed_model[3].register_forward_hook(lambda *a: seen.append(1)))
                mixed_model(torch.zeros(1, 3, 8, 8))
                if raise_inside:
                    raise error
        except KeyError as caught:
            assert caught is error and raise_inside
        assert flags(mixed_model) == expected
        assert not mixed_model[3]._forward_hooks and len(handles) == 1  # removed, still listed
    assert len(seen) == 2
    mixed_model(torch.zeros(2, 3, 8, 8))
    assert len(seen) == 2


@pytest.mark.parametrize("change", ["insert", "remove"])
def test_flags_go_back_to_their_own_modules_when_the_block_changes_the_tree(change):
    model = nn.Sequential(nn.Linear(2, 2), nn.ReLU().eval(), nn.Linear(2, 2))
    kept = list(model)
    with safe_eval_ctx(model):
        if change == "insert":
            model.insert(0, nn.Identity().eval())
        else:
            del model[0]
    assert [m.training for m in kept] == [True, False, True] and model.training
    if change == "insert":
        assert model[0].training is False  # made inside the block: not ours to set


def test_handles_removed_once_in_order_before_flags():
    model = nn.Sequential(nn.Linear(2, 2), nn.ReLU())
    log = []

    class Checked(Handle):
        def remove(self):
            assert not model.training  # flags come back after the hooks are gone
            super().remove()

    with safe_eval_ctx(model) as handles:
        handles.extend(Checked(log, n) for n in "abc")
    assert log == ["a", "b", "c"] and model.training


def test_failing_remove_still_cleans_up_everything(monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda info: reported.append(info.exc_value))
    model = nn.Sequential(nn.Linear(2, 2), nn.Dropout())
    model[1].eval()
    log, first = [], RuntimeError("first")
    with pytest.raises(RuntimeError) as info:
        with safe_eval_ctx(model) as handles:
            handles += [Handle(log, "a", first), Handle(log, "b", ValueError("second")), Handle(log, "c")]
            raise KeyError("block")
    assert info.value is first and isinstance(info.value.__context__, KeyError)
    assert log == ["a", "b", "c"] and [str(e) for e in reported] == ["second"]
    assert flags(model) == [True, True, False]


def test_train_overrides_not_called_per_module():
    calls = []

    class Noisy(nn.Linear):
        def train(self, mode=True):
            calls.append(mode)
            return super().train(mode)

    model = nn.Sequential(Noisy(2, 2))
    with safe_eval_ctx(model):
        pass
    assert calls == [False] and model[0].training
    with safe_eval_ctx(model, False):
        pass
    assert calls == [False, False, True]


def test_flags_paired_by_position_when_the_block_adds_modules():
    model = nn.Sequential(nn.Linear(2, 2))
    with safe_eval_ctx(model):
        model.append(nn.Dropout().eval())  # beyond the recorded flags: keeps its own
    assert flags(model) == [True, True, False]
    with safe_eval_ctx(model):
        del model[1]  # surplus recorded flags are ignored
    assert flags(model) == [True, True]


def test_failed_entry_puts_flags_back():
    class Refuses(nn.Module):
        def train(self, mode=True):
            if not mode:
                raise RuntimeError("stays in training")
            return super().train(mode)

    model = nn.Sequential(nn.Linear(2, 2), Refuses())
    model[0].eval()
    ran = []
    with pytest.raises(RuntimeError, match="stays in training"):
        with safe_eval_ctx(model):
            ran.append(1)
    assert not ran and flags(model) == [True, False, True]


# --- split_into_groups --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "items, size, kwargs, expected",
    [
        (range(10), 3, {}, [[0, 1, 2], [3, 4, 5], [6, 7, 8], [9]]),
        (range(10), 3, {"drop_last": True}, [[0, 1, 2], [3, 4, 5], [6, 7, 8]]),
        (range(9), 3, {}, [[0, 1, 2], [3, 4, 5], [6, 7, 8]]),
        (range(9), 3, {"drop_last": True}, [[0, 1, 2], [3, 4, 5], [6, 7, 8]]),
        (range(5), 8, {}, [[0, 1, 2, 3, 4]]),
        (range(5), 8, {"drop_last": True}, []),
        ([], 3, {}, []),
        (iter(range(10)), 3, {"length": 7}, [[0, 1, 2], [3, 4, 5], [6, 7, 8, 9]]),
        (range(10), 3, {"length": 4}, [[0, 1, 2], [3, 4, 5, 6, 7, 8, 9]]),
        (range(10), 3, {"length": 6}, [[0, 1, 2], [3, 4, 5]]),
    ],
)
def test_groups(items, size, kwargs, expected):
    groups = [list(g) for g in split_into_groups(items, size, **kwargs)]
    assert groups == expected


def test_groups_are_lazy_slices_of_one_iterator():
    groups = split_into_groups(range(7), 2)
    assert inspect.isgenerator(groups)
    first, second = next(groups), next(groups)
    assert not isinstance(first, list)
    assert list(second) == [0, 1] and list(first) == [2, 3]  # drawn when iterated


def test_group_errors_come_at_the_first_request():
    def gen():
        yield 1

    groups = split_into_groups(gen(), 3)
    with pytest.raises(ValueError, match="^`iterable` must have `__len__` or `length` must be specified$"):
        next(groups)
    assert next(groups, "end") == "end"
    with pytest.raises(TypeError):
        next(split_into_groups(5, 2))
    with pytest.raises(ZeroDivisionError):
        next(split_into_groups(range(3), 0))


def test_negative_group_size_is_an_error():
    groups = split_into_groups(range(10), -1)
    with pytest.raises(ValueError, match="group_size must not be negative"):
        next(groups)


# --- init_exp_dir and create_checkpoint ---------------------------------------------------------


def test_experiment_directory_made_by_rank_zero_only(tmp_path):
    target = tmp_path / "a" / "b"
    assert init_exp_dir(1, target) is target and not (tmp_path / "a").exists()
    assert init_exp_dir(0, target) is target and target.is_dir()
    as_text = str(tmp_path / "c")
    assert init_exp_dir(0, as_text) is as_text and init_exp_dir(0, as_text) is as_text
    (tmp_path / "file").write_text("")
    with pytest.raises(FileExistsError):
        init_exp_dir(0, tmp_path / "file")


def make_run(lr=0.1, warmup=4, step_size=3):
    model = nn.Linear(3, 2)
    opt = torch.optim.SGD([{"params": [model.weight]}, {"params": [model.bias], "lr": lr * 2}], lr=lr, momentum=0.9)
    inner = torch.optim.lr_scheduler.StepLR(opt, step_size, gamma=0.5)
    return model, opt, inner, WarmupScheduler(inner, warmup_steps=warmup)


def train_steps(model, opt, sched, n):
    rates = []
    for _ in range(n):
        opt.zero_grad()
        model(torch.ones(1, 3)).sum().backward()
        opt.step()
        sched.step()
        rates.append([g["lr"] for g in opt.param_groups])
    return rates


def test_checkpoint_record_keys():
    model, opt, inner, _ = make_run()
    record = create_checkpoint(3, model, opt)
    assert list(record) == ["epoch", "model", "optimizer"] and record["epoch"] == 3
    record = create_checkpoint(epoch=3, model=model, optimizer=opt, scheduler=inner)
    assert list(record) == ["epoch", "model", "optimizer", "lr_scheduler"]
    assert record["lr_scheduler"]["step_size"] == 3


def test_saved_checkpoint_resumes_the_same_run(tmp_path):
    torch.manual_seed(0)
    model, opt, inner, sched = make_run()
    train_steps(model, opt, sched, 5)
    torch.save(create_checkpoint(5, model, opt, sched), tmp_path / "ckpt.pt")
    uninterrupted = train_steps(model, opt, sched, 6)

    record = torch.load(tmp_path / "ckpt.pt", weights_only=True)
    model2, opt2, inner2, sched2 = make_run(lr=0.7)  # a fresh run, other rates before loading
    model2.load_state_dict(record["model"])
    opt2.load_state_dict(record["optimizer"])
    sched2.load_state_dict(record["lr_scheduler"])
    assert record["epoch"] == 5 and sched2.scheduler is inner2 and inner2.optimizer is opt2
    assert train_steps(model2, opt2, sched2, 6) == uninterrupted
    assert torch.equal(model2.weight, model.weight) and inner2.get_last_lr() == inner.get_last_lr()


# --- WarmupScheduler ----------------------------------------------------------------------------


class Constant(torch.optim.lr_scheduler.LRScheduler):
    def get_lr(self):
        return [g["lr"] for g in self.optimizer.param_groups]


def constant_run(warmup, rates=(0.1,)):
    params = [nn.Parameter(torch.zeros(1)) for _ in rates]
    opt = torch.optim.SGD([{"params": [p], "lr": r} for p, r in zip(params, rates)])
    inner = Constant(opt)
    sched = WarmupScheduler(inner, warmup)
    opt.step()  # before the first scheduler step, as in training
    return opt, inner, sched


def lrs(opt):
    return [g["lr"] for g in opt.param_groups]


def test_linear_warmup_then_the_wrapped_rate():
    opt, inner, sched = constant_run(4, rates=(0.1, 0.3))
    assert isinstance(sched, Scheduler) and sched.last_epoch == 0 and inner._step_count == 1
    got = lrs(opt)
    for _ in range(5):
        sched.step()
        got += lrs(opt)
    scales = [0, 1 / 4, 2 / 4, 3 / 4, 1, 1]
    assert got == pytest.approx([rate * s for s in scales for rate in (0.1, 0.3)])
    assert inner.get_last_lr() == pytest.approx([0.1, 0.3])


def test_zero_warmup_follows_the_wrapped_scheduler():
    opt, inner, sched = constant_run(0)
    for _ in range(3):
        assert lrs(opt) == inner.get_last_lr()
        sched.step()


def test_fractional_first_scale():
    opt, _, sched = constant_run(3)
    sched.step()
    assert lrs(opt) == pytest.approx([0.1 / 3])


def test_multiplicative_decay_follows_its_unwrapped_schedule():
    def run(wrap):
        opt = torch.optim.SGD([nn.Parameter(torch.zeros(1))], lr=1.0)
        inner = torch.optim.lr_scheduler.MultiplicativeLR(opt, lambda e: 0.5)
        outer = WarmupScheduler(inner, 3) if wrap else inner
        opt.step()
        seen = []
        for _ in range(5):
            outer.step()
            seen.append((inner.get_last_lr()[0], lrs(opt)[0]))
        return seen

    wrapped, plain = run(True), run(False)
    assert [own for own, _ in wrapped] == [own for own, _ in plain]
    assert [applied for _, applied in wrapped] == pytest.approx(
        [own * min(k / 3, 1.0) for k, (own, _) in enumerate(wrapped, 1)]
    )


def test_step_with_epoch_reaches_both():
    opt, inner, sched = constant_run(10)
    with pytest.warns(UserWarning) as record:
        sched.step(5)
    assert {w.filename for w in record} == {__file__}  # the schedulers' warnings name this line
    assert sched.last_epoch == 5 and inner.last_epoch == 5 and lrs(opt) == pytest.approx([0.05])


def test_negative_warmup_changes_nothing():
    opt = torch.optim.SGD([nn.Parameter(torch.zeros(1))], lr=0.1)
    inner = Constant(opt)
    with pytest.raises(ValueError, match="^warmup_steps must be >= 0$"):
        WarmupScheduler(inner, -1)
    assert lrs(opt) == [0.1]


def test_failing_wrapped_step_leaves_rates_and_counters():
    opt, inner, sched = constant_run(4)
    sched.step()
    before, counters = lrs(opt), (sched.last_epoch, sched._step_count)

    def boom(epoch=None):
        raise RuntimeError("wrapped step failed")

    inner.step = boom
    with pytest.raises(RuntimeError, match="wrapped step failed"):
        sched.step()
    assert lrs(opt) == before and (sched.last_epoch, sched._step_count) == counters


def test_warmup_scheduler_survives_copy_and_pickle():
    opt, inner, sched = constant_run(4)
    sched.step()
    for clone in (copy.deepcopy(sched), pickle.loads(pickle.dumps(sched))):
        assert type(clone) is WarmupScheduler and clone.last_epoch == 1
        clone.step()
        assert [g["lr"] for g in clone.optimizer.param_groups] == pytest.approx([0.05])


# --- _ApplyAndRestoreLR -------------------------------------------------------------------------


@pytest.mark.parametrize("new_lr, during", [([1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 3.0]), ([1.0], [1.0, 0.2, 0.3])])
def test_apply_and_restore_pairs_groups_and_rates(new_lr, during):
    opt, _, _ = constant_run(0, rates=(0.1, 0.2, 0.3))
    switch = _ApplyAndRestoreLR(opt, new_lr)
    assert switch.saved_lr == [0.1, 0.2, 0.3] and switch.new_lr is new_lr
    opt.param_groups[0]["lr"] = 9.0  # saved at construction, not at entry
    with pytest.raises(KeyError, match="inside"):
        with switch as bound:
            assert bound is None and lrs(opt) == during
            raise KeyError("inside")
    assert lrs(opt) == [0.1, 0.2, 0.3]


def test_apply_and_restore_needs_lr_in_every_group():
    opt, _, _ = constant_run(0, rates=(0.1, 0.2))
    del opt.param_groups[1]["lr"]
    with pytest.raises(KeyError, match="lr"):
        _ApplyAndRestoreLR(opt, [1.0, 1.0])
    assert opt.param_groups[0]["lr"] == 0.1


def test_module_has_no_export_list():
    assert not hasattr(train, "__all__") and train.Scheduler is torch.optim.lr_scheduler._LRScheduler
