"""Batch-norm utilities: detection, momentums, statistics re-estimation, replacement, affine sharing."""
import copy
import itertools
import logging
import warnings

import pytest
import torch
import torch.nn as nn
import torchvision
from tqdm.auto import tqdm as real_tqdm

from kivo.utils import batch_norm as bnu
from kivo.utils.batch_norm import (
    is_bn,
    model_get_bn_momentums,
    model_reset_bn,
    model_set_bn_momentum,
    model_set_bn_momentums,
    replace_batch_norms,
    replace_batch_norms_wrapper,
    reset_bn,
    share_affine_for_last_batchnorms,
    tune_bn_stats,
)


def conv_bn(c_in=3, c_out=4, *after):
    return nn.Sequential(nn.Conv2d(c_in, c_out, 3, padding=1), nn.BatchNorm2d(c_out), *after)


def bn_state(model):
    """Everything tuning may touch: buffers, momentums and every module's mode."""
    buffers = {k: v.clone() for k, v in model.state_dict().items() if "running" in k or "num_batches" in k}
    momentums = [m.momentum for m in model.modules() if is_bn(m)]
    modes = [m.training for m in model.modules()]
    return buffers, momentums, modes


def assert_same_state(a, b):
    assert a[0].keys() == b[0].keys()
    for k in a[0]:
        assert torch.equal(a[0][k], b[0][k]), k
    assert a[1:] == b[1:]


# --- detection, reset and momentum ----------------------------------------------------------------


class MyBN(nn.BatchNorm2d):
    pass


@pytest.mark.parametrize(
    "module, expected",
    [
        (nn.BatchNorm1d(3), True),
        (nn.BatchNorm2d(3), True),
        (nn.BatchNorm3d(3), True),
        (nn.SyncBatchNorm(3), True),
        (MyBN(3), True),
        (nn.Conv2d(3, 3, 1), False),
        (nn.LayerNorm(3), False),
        (nn.Identity(), False),
        (nn.Sequential(nn.BatchNorm2d(3)), False),
    ],
    ids=lambda v: type(v).__name__ if isinstance(v, nn.Module) else str(v),
)
def test_is_bn(module, expected):
    assert is_bn(module) is expected


def test_reset_bn():
    conv = nn.Conv2d(3, 3, 1)
    before = copy.deepcopy(conv.state_dict())
    assert reset_bn(conv) is None
    assert all(torch.equal(before[k], v) for k, v in conv.state_dict().items())

    bn = nn.BatchNorm2d(3)
    for _ in range(3):
        bn(torch.randn(4, 3, 2, 2) + 5)
    model_reset_bn(nn.Sequential(nn.Sequential(bn)))
    assert torch.equal(bn.running_mean, torch.zeros(3)) and torch.equal(bn.running_var, torch.ones(3))
    assert bn.num_batches_tracked.item() == 0


@pytest.mark.parametrize("momentum", [None, 0.01])
def test_model_set_bn_momentum_touches_batch_norms_only(momentum):
    model = nn.Sequential(nn.BatchNorm1d(2), nn.Linear(2, 2), nn.Sequential(nn.BatchNorm2d(2)))
    if momentum is None:
        model_set_bn_momentum(model)
    else:
        model_set_bn_momentum(model, momentum)
    assert model[0].momentum == momentum and model[2][0].momentum == momentum
    assert not hasattr(model[1], "momentum") and not hasattr(model, "momentum")


def test_momentums_round_trip_and_shared_module_counts_once():
    shared = nn.BatchNorm2d(2, momentum=0.2)
    model = nn.Sequential(nn.BatchNorm2d(2, momentum=0.1), shared, nn.BatchNorm2d(2, momentum=None))
    model.add_module("again", shared)
    assert list(model_get_bn_momentums(model)) == [0.1, 0.2, None]
    saved = model_get_bn_momentums(model)
    model_set_bn_momentum(model, None)  # read before: the iterator still holds the old values
    model_set_bn_momentums(model, saved)
    assert [m.momentum for m in model] == [0.1, 0.2, None, 0.2]


def test_model_set_bn_momentums_value_count():
    model = nn.Sequential(*(nn.BatchNorm1d(1, momentum=0.9) for _ in range(3)))
    with pytest.raises(TypeError):
        model_set_bn_momentums(model, [0.1, 0.2, 0.3])
    with pytest.raises(StopIteration):
        model_set_bn_momentums(model, iter([0.1, 0.2]))
    assert [m.momentum for m in model] == [0.1, 0.2, 0.9]
    values = iter([1, 2, 3, 4])
    model_set_bn_momentums(model, values)
    assert [m.momentum for m in model] == [1, 2, 3] and list(values) == [4]
    # Without batch norms nothing is taken, so anything is accepted.
    assert list(model_get_bn_momentums(nn.Linear(1, 1))) == []
    model_set_bn_momentums(nn.Linear(1, 1), [1])


def test_bare_batch_norm_is_reached_by_model_functions():
    bn = nn.BatchNorm2d(2)
    bn(torch.randn(3, 2, 2, 2) + 1)
    model_reset_bn(bn)
    assert bn.num_batches_tracked.item() == 0
    model_set_bn_momentum(bn, 0.3)
    assert list(model_get_bn_momentums(bn)) == [0.3]
    model_set_bn_momentums(bn, iter([None]))
    assert bn.momentum is None


# --- statistics re-estimation ---------------------------------------------------------------------


class Counter(nn.Module):
    """Records the id of every batch it sees; holds one batch norm."""

    def __init__(self):
        super().__init__()
        self.bn = nn.BatchNorm1d(1)
        self.seen = []
        self.grad_enabled = []

    def forward(self, x):
        self.seen.append(int(x[0, 0]))
        self.grad_enabled.append(torch.is_grad_enabled())
        return self.bn(x)


class BarRecorder(real_tqdm):
    made = []

    def __init__(self, *args, **kwargs):
        BarRecorder.made.append((kwargs["total"], kwargs["disable"]))
        super().__init__(*args, **kwargs)


@pytest.fixture
def bars(monkeypatch):
    BarRecorder.made = []
    monkeypatch.setattr(bnu, "tqdm", BarRecorder)
    return BarRecorder.made


def batches(n):
    return [(torch.full((2, 1), float(i)), i) for i in range(n)]


@pytest.mark.parametrize(
    "n_steps, epochs, n, passes, log, totals",
    [
        (None, 1, 100, 100, "1.000 epochs (100 steps)", [100]),
        (20, 1, 100, 20, "1 epochs (20 steps)", [20]),
        (20, 3, 100, 60, "3 epochs (20 steps)", [20, 20, 20]),
        (None, 2, 100, 200, "2.000 epochs (200 steps)", [100, 100]),
        (500, 1, 100, 100, "1 epochs (500 steps)", [100]),
        (0, 1, 100, 100, "1 epochs (0 steps)", [0]),
        (-1, 1, 100, 100, "1 epochs (-1 steps)", [-1]),
        (None, 0, 100, 0, "0.000 epochs (0 steps)", []),
        (5, 1, 0, 0, "1 epochs (5 steps)", [0]),
    ],
)
def test_passes_log_line_and_bar_totals(bars, caplog, n_steps, epochs, n, passes, log, totals):
    model = Counter().eval()
    with caplog.at_level(logging.INFO, logger="kivo.utils.batch_norm"):
        tune_bn_stats(model, batches(n), n_steps=n_steps, epochs=epochs, verbose=1)
    assert len(model.seen) == passes
    per_epoch = n if n_steps is None or n_steps <= 0 else min(n_steps, n)
    assert model.seen == list(range(per_epoch)) * epochs  # every epoch starts at the first batch
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        ("kivo.utils.batch_norm", f"BatchNorm tuning for {log}.")
    ]
    assert bars == [(t, False) for t in totals]
    assert model.training is False and not any(model.grad_enabled)
    assert torch.is_grad_enabled()


@pytest.mark.parametrize("verbose, disabled", [(0, True), (0.0, True), (False, True), (1, False), (2, False), (-1, False)])
def test_verbose_switches_the_bar(bars, verbose, disabled):
    tune_bn_stats(Counter(), batches(2), verbose=verbose)
    assert bars == [(2, disabled)]


def test_default_bar_is_disabled(bars):
    tune_bn_stats(Counter(), batches(3), n_steps=2)
    assert bars == [(2, True)]


def test_cumulative_statistics_equal_direct_computation():
    torch.manual_seed(1)
    model = nn.Sequential(nn.Conv2d(3, 5, 3), nn.BatchNorm2d(5, momentum=0.3), nn.ReLU(), nn.Flatten(),
                          nn.Linear(5 * 4 * 4, 6), nn.BatchNorm1d(6, momentum=0.05))
    data = [(torch.randn(4, 3, 6, 6) * (i + 1) + i, None) for i in range(7)]
    with torch.no_grad():
        conv_out = [model[0](x) for x, _ in data]
        lin_out = [model[4](model[3](model[2](model[1].train()(y)))) for y in conv_out]
    model_reset_bn(model)  # the direct pass above updated model[1]

    model.eval()
    tune_bn_stats(model, data, reset_bns=True, set_momentums_none=True)

    def expected(outs, dims):
        mean = torch.stack([o.mean(dims) for o in outs]).mean(0)
        var = torch.stack([o.var(dims, unbiased=True) for o in outs]).mean(0)
        return mean, var

    for bn, outs, dims in [(model[1], conv_out, (0, 2, 3)), (model[5], lin_out, (0,))]:
        mean, var = expected(outs, dims)
        torch.testing.assert_close(bn.running_mean, mean)
        torch.testing.assert_close(bn.running_var, var)
        assert bn.num_batches_tracked.item() == len(data)
    assert [model[1].momentum, model[5].momentum] == [0.3, 0.05]
    assert not model.training


def test_cumulative_average_continues_from_stored_counts():
    bn = nn.BatchNorm1d(1, momentum=None)
    first, second = [torch.randn(8, 1) + 3 for _ in range(2)], [torch.randn(8, 1) - 2 for _ in range(3)]
    for x in first:
        bn(x)
    bn.momentum = 0.5
    tune_bn_stats(bn, [(x,) for x in second], set_momentums_none=True)
    torch.testing.assert_close(bn.running_mean, torch.stack([x.mean(0) for x in first + second]).mean(0))
    assert bn.momentum == 0.5 and bn.num_batches_tracked.item() == 5


def test_modes_of_every_module_come_back():
    frozen = nn.BatchNorm1d(1)
    model = nn.Sequential(nn.Linear(1, 1), frozen, nn.Dropout()).train()
    frozen.eval()  # kept in evaluation mode inside a training model
    model[2].eval()
    seen = []
    frozen.register_forward_pre_hook(lambda m, _: seen.append(m.training))
    tune_bn_stats(model, batches(2))
    assert seen == [True, True]  # every batch norm is re-estimated
    assert [m.training for m in model.modules()] == [True, True, False, False]


class FailsOnFifth(nn.Module):
    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(nn.Linear(1, 2), nn.BatchNorm1d(2, momentum=0.2), nn.BatchNorm1d(2).eval())
        self.calls = 0

    def forward(self, x):
        self.calls += 1
        if self.calls == 5:
            raise RuntimeError("fifth batch")
        return self.body(x)


@pytest.mark.parametrize("reset, none", [(False, False), (True, True)])
def test_error_leaves_the_model_as_it_was(reset, none):
    model = FailsOnFifth().eval()
    model.body(torch.randn(4, 1))
    model.body[1].train()(torch.randn(4, 2) + 2)
    before = bn_state(model)
    with pytest.raises(RuntimeError, match="fifth batch"):
        tune_bn_stats(model, [(torch.randn(4, 1),)] * 8, reset, none)
    assert_same_state(bn_state(model), before)
    assert model.calls == 5


@pytest.mark.parametrize(
    "make_loader, extra, error",
    [
        (lambda: [], {}, ValueError),  # empty, no step count
        (lambda: iter(batches(3)), {}, TypeError),  # no length
        (lambda: batches(3), {"sample_to_model_inputs": lambda s: ((s[0],), None)}, TypeError),
        (lambda: batches(3), {"epochs": 1.5}, TypeError),
    ],
    ids=["empty", "no-len", "none-kwargs", "float-epochs"],
)
def test_refused_calls_change_nothing(make_loader, extra, error):
    model = FailsOnFifth().train()
    model.body(torch.randn(4, 1) + 1)
    model.body[2].eval()
    before = bn_state(model)
    with pytest.raises(error):
        tune_bn_stats(model, make_loader(), reset_bns=True, set_momentums_none=True, **extra)
    assert_same_state(bn_state(model), before)


def test_converter_and_keyword_inputs():
    class TwoInputs(nn.Module):
        def __init__(self):
            super().__init__()
            self.bn = nn.BatchNorm1d(1)

        def forward(self, x, *, shift):
            return self.bn(x + shift)

    model = TwoInputs()
    data = [{"x": torch.randn(4, 1), "s": float(i)} for i in range(3)]
    tune_bn_stats(model, data, True, True, sample_to_model_inputs=lambda d: ([d["x"]], {"shift": d["s"]}))
    expected = torch.stack([(d["x"] + d["s"]).mean(0) for d in data]).mean(0)
    torch.testing.assert_close(model.bn.running_mean, expected)


def test_tuning_a_torchvision_model():
    model = torchvision.models.resnet18(weights=None, num_classes=3).eval()
    bns = [m for m in model.modules() if is_bn(m)]
    data = [(torch.randn(2, 3, 32, 32), 0) for _ in range(2)]
    tune_bn_stats(model, data, reset_bns=True, set_momentums_none=True, n_steps=2)
    assert all(bn.num_batches_tracked.item() == 2 and bn.momentum == 0.1 for bn in bns)
    assert not any(m.training for m in model.modules())


# --- replacement ----------------------------------------------------------------------------------


def tree():
    return nn.Sequential(
        nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4, eps=1e-3, momentum=0.3),
        nn.Sequential(nn.BatchNorm1d(5, momentum=None), nn.ReLU()), nn.BatchNorm3d(6, affine=False),
    )


def batch_norms_of(model):
    return [m for m in model.modules() if is_bn(m)]


def test_tree_without_batch_norms_is_returned_unchanged():
    model = nn.Sequential(nn.Conv2d(1, 1, 1), nn.Sequential(nn.ReLU()))
    children = list(model.modules())
    assert replace_batch_norms(model, bn_constructor=None) is model
    assert list(model.modules()) == children


def test_base_replacement_keeps_settings_and_shares_state():
    model = tree()
    originals = batch_norms_of(model)
    spatial = {nn.BatchNorm1d: (), nn.BatchNorm2d: (2, 2), nn.BatchNorm3d: (2, 2, 2)}
    for bn in originals:
        bn(torch.randn(2, bn.num_features, *spatial[type(bn)]) + 1)
    assert replace_batch_norms_wrapper(model) is model
    replaced = batch_norms_of(model)
    for old, new in zip(originals, replaced, strict=True):
        assert new is not old and type(new) is type(old)
        for attr in ("num_features", "eps", "momentum", "affine", "track_running_stats"):
            assert getattr(new, attr) == getattr(old, attr)
        for attr in ("weight", "bias", "running_mean", "running_var", "num_batches_tracked"):
            assert getattr(new, attr) is getattr(old, attr)


@pytest.mark.parametrize(
    "settings, check",
    [
        ({"momentum": None}, lambda new, old: new.momentum is None),
        ({"eps": 0.5}, lambda new, old: new.eps == 0.5),
        ({"affine": False}, lambda new, old: new.weight is None and new.bias is None and not new.affine),
        ({"track_running_stats": False}, lambda new, old: new.running_mean is None and new.weight is old.weight),
    ],
    ids=["momentum-none", "eps", "affine-false", "no-stats"],
)
def test_explicit_settings_reach_every_replacement(settings, check):
    model = tree()
    originals = batch_norms_of(model)
    replace_batch_norms(model, bnu.make_base_bn, **settings)
    for old, new in zip(originals, batch_norms_of(model), strict=True):
        assert check(new, old)
    if "affine" in settings:
        assert not any(p is originals[0].weight for p in model.parameters())


@pytest.mark.parametrize(
    "switches, kind",
    [({"use_sync": True}, nn.SyncBatchNorm), ({"remove_batch_norm": True}, nn.Identity),
     ({"remove_batch_norm": True, "use_sync": True}, nn.Identity)],
    ids=["sync", "remove", "remove-over-sync"],
)
def test_wrapper_switches(switches, kind):
    model = tree()
    replace_batch_norms_wrapper(model, **switches)
    made = [model[1], model[2][0], model[3]]
    assert all(type(m) is kind for m in made)
    if kind is nn.SyncBatchNorm:
        assert [m.ddp_gpu_size for m in made] == [1, 1, 1]
        assert [m.num_features for m in made] == [4, 5, 6]
    else:
        assert list(model.buffers()) == [] and len(list(model.parameters())) == 2  # the convolution's


def test_batch_norm_root_is_replaced_by_a_new_object():
    bn = nn.BatchNorm2d(3)
    new = replace_batch_norms_wrapper(bn, momentum=0.7)
    assert new is not bn and bn.momentum == 0.1 and new.momentum == 0.7
    assert new.weight is bn.weight and new.running_var is bn.running_var


def test_extra_keyword_arguments_are_deep_copied_per_call():
    calls = []

    def constructor(cls, num_features, **kwargs):
        calls.append(kwargs)
        return bnu.make_base_bn(cls, num_features, **{k: v for k, v in kwargs.items() if k != "tag"})

    tag = {"seen": []}
    given = {"tag": tag}
    replace_batch_norms(tree(), constructor, **given)
    assert given == {"tag": tag} and tag == {"seen": []}
    assert [c["tag"] == tag and c["tag"] is not tag for c in calls] == [True] * 3
    assert len({id(c["tag"]) for c in calls}) == 3
    assert [c["momentum"] for c in calls] == [0.3, None, 0.1]  # each original's own


class SharedNorm(nn.Module):
    """One batch norm under two names, and a block held by two parents."""

    def __init__(self):
        super().__init__()
        self.bn = nn.BatchNorm2d(3)
        self.conv = nn.Conv2d(3, 3, 1)
        self.bn_again = self.bn
        self.block = nn.Sequential(nn.BatchNorm2d(3))
        self.outer = nn.Sequential(self.block)

    def forward(self, x):
        return self.outer(self.block(self.bn_again(self.conv(self.bn(x)))))


@pytest.mark.parametrize("remove", [False, True])
def test_a_module_under_two_names_is_replaced_under_both_and_stays_one_module(remove):
    model = SharedNorm()
    original = model.bn
    replace_batch_norms_wrapper(model, remove_batch_norm=remove)
    assert model.bn is model.bn_again and model.bn is not original
    assert isinstance(model.bn, nn.Identity if remove else nn.BatchNorm2d)
    assert model.outer[0] is model.block  # the shared block is walked once and stays shared
    assert isinstance(model.block[0], nn.Identity if remove else nn.BatchNorm2d)
    assert not any(isinstance(m, nn.BatchNorm2d) for m in model.modules()) if remove else True
    model(torch.randn(1, 3, 2, 2))


def test_failing_constructor_leaves_the_tree_as_it_was():
    model = tree()
    before = list(model.modules())
    made = []

    def constructor(cls, num_features, **kwargs):
        if len(made) == 2:
            raise RuntimeError("no more")
        made.append(bnu.make_base_bn(cls, num_features, **kwargs))
        return made[-1]

    with pytest.raises(RuntimeError, match="no more"):
        replace_batch_norms(model, constructor)
    assert list(model.modules()) == before
    with pytest.raises(TypeError):
        replace_batch_norms(model)  # no constructor
    assert list(model.modules()) == before


def test_constructors_and_private_helpers():
    with pytest.raises(IndexError):
        bnu.make_base_bn()
    assert type(bnu.remove_bn(nn.BatchNorm2d, 3, eps=1.0)) is nn.Identity
    kwargs = {}
    bn = nn.BatchNorm2d(3, eps=0.25)
    bnu._add_kwarg_parameter(bn, kwargs, "eps", bnu._DefaultParameter)
    bnu._add_kwarg_parameter(bn, kwargs, "momentum", None)
    assert kwargs == {"eps": 0.25, "momentum": None}
    dest = nn.BatchNorm2d(3, affine=False)
    bnu._transfer_class_attribute(bn, dest, "weight")  # dest has no weight: nothing happens
    bnu._transfer_class_attribute(bn, dest, "running_mean")
    bnu._transfer_class_attribute(bn, dest, "missing")
    assert dest.weight is None and dest.running_mean is bn.running_mean


def test_replacing_in_a_torchvision_model():
    model = torchvision.models.mobilenet_v2(weights=None, num_classes=3).eval()
    x = torch.randn(1, 3, 32, 32)
    expected = model(x)
    replace_batch_norms_wrapper(model, momentum=0.01)
    assert all(bn.momentum == 0.01 for bn in batch_norms_of(model))
    torch.testing.assert_close(model.eval()(x), expected)  # new layers start in training mode
    replace_batch_norms_wrapper(model, remove_batch_norm=True)
    assert batch_norms_of(model) == [] and model(x).shape == (1, 3)


# --- last batch norm of an operation --------------------------------------------------------------


def hooks_of(module):
    return sum(len(m._forward_hooks) for m in module.modules())


def test_last_batch_norm_is_found_in_the_callers_operation():
    op = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU(), nn.Conv2d(4, 4, 1), nn.BatchNorm2d(4)).eval()
    x = torch.randn(2, 3, 6, 6)
    bn, name, out = bnu._get_last_batch_norm(op, (x,), {})
    assert bn is op[4] and name == "4"
    torch.testing.assert_close(out, op(x))
    assert not out.requires_grad and hooks_of(op) == 0


class Reordered(nn.Module):
    """`second` is registered first but runs last, and runs twice."""

    def __init__(self):
        super().__init__()
        self.second = nn.BatchNorm1d(2)
        self.first = nn.BatchNorm1d(2)
        self.hidden = [nn.BatchNorm1d(2)]  # not registered: no hook, never reported

    def forward(self, x):
        y = self.second(self.first(x)) * 3
        return self.hidden[0](self.second(y))


def test_order_of_execution_decides():
    op = Reordered().eval()
    x = torch.randn(3, 2)
    bn, name, out = bnu._get_last_batch_norm(op, [x], {})
    assert bn is op.second and name == "second"
    torch.testing.assert_close(out, op.second(op.second(op.first(x)) * 3))


class ReplacesItsBatchNorm(nn.Module):
    def __init__(self):
        super().__init__()
        self.bn = nn.BatchNorm1d(2)

    def forward(self, x):
        out = self.bn(x)
        self.bn = nn.Identity()  # runs on the probe's copy only
        return out


def test_unnamed_last_batch_norm_warns_at_the_callers_line():
    op = ReplacesItsBatchNorm()
    with pytest.warns(RuntimeWarning, match="^Unable to find last batch norm layer\nYou probably") as record:
        assert bnu._get_last_batch_norm(op, (torch.randn(3, 2),), {}) == (None, None, None)
    assert record[0].filename == __file__
    assert is_bn(op.bn)


def test_operation_without_batch_norm_and_batch_norm_operation():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert bnu._get_last_batch_norm(nn.ReLU(), (torch.randn(2),), {}) == (None, None, None)
    bn = nn.BatchNorm1d(2)
    found, name, _ = bnu._get_last_batch_norm(operation=bn, operation_args=(torch.randn(3, 2),), operation_kwargs={})
    assert found is bn and name == ""


def test_probing_in_training_mode_leaves_statistics_alone():
    op = conv_bn().train()
    before = copy.deepcopy(op.state_dict())
    bnu._get_last_batch_norm(op, (torch.randn(2, 3, 4, 4),), {})
    bnu._get_operation_output_with_substituted_bn_output(op, (torch.randn(2, 3, 4, 4),), {}, "1", torch.zeros(2, 4, 4, 4))
    assert all(torch.equal(v, before[k]) for k, v in op.state_dict().items())


def test_in_place_activation_output_is_captured_not_copied():
    op = conv_bn(3, 4, nn.ReLU(inplace=True)).eval()
    _, _, out = bnu._get_last_batch_norm(op, (torch.randn(2, 3, 4, 4),), {})
    assert out.min() >= 0


class Raises(nn.Module):
    def __init__(self):
        super().__init__()
        self.bn = nn.BatchNorm1d(2)
        self.fail = True

    def forward(self, x):
        x = self.bn(x)
        if self.fail:
            raise ValueError("boom")
        return x


def test_failing_probe_leaves_no_hook():
    op = Raises()
    with pytest.raises(ValueError, match="boom"):
        bnu._get_last_batch_norm(op, (torch.randn(3, 2),), {})
    assert hooks_of(op) == 0
    op.fail = False
    assert bnu._get_last_batch_norm(op, (torch.randn(3, 2),), {})[0] is op.bn


def test_bad_arguments_of_the_probes():
    op = conv_bn()
    x = (torch.randn(1, 3, 4, 4),)
    for probe in (lambda: bnu._get_last_batch_norm(op, x, None),
                  lambda: bnu._get_operation_output_with_substituted_bn_output(op, x, None, "1", torch.zeros(1))):
        with pytest.raises(TypeError, match=r"^argument after \*\* must be a mapping, not NoneType$"):
            probe()
    assert hooks_of(op) == 0

    class NoCopy(nn.Module):
        def __deepcopy__(self, memo):
            raise AssertionError("copied")

    with pytest.raises(TypeError, match=r"^Argument 'last_bn_name' has incorrect type \(expected str, got int\)$"):
        bnu._get_operation_output_with_substituted_bn_output(NoCopy(), x, {}, 1, torch.zeros(1))


def test_substituted_output():
    op = nn.Sequential(nn.BatchNorm1d(2), nn.Sigmoid())
    template = torch.zeros(3, 2)
    out = bnu._get_operation_output_with_substituted_bn_output(op, (torch.randn(3, 2),), {}, "0", template)
    torch.testing.assert_close(out, torch.full((3, 2), 0.5))
    op = nn.Sequential(nn.BatchNorm1d(2), nn.ReLU(inplace=True))
    template = -torch.ones(3, 2)
    out = bnu._get_operation_output_with_substituted_bn_output(op, (torch.randn(3, 2),), {}, "0", template)
    assert torch.equal(out, torch.zeros(3, 2)) and torch.equal(template, -torch.ones(3, 2))
    assert hooks_of(op) == 0


T = torch.tensor
NAN = float("nan")


@pytest.mark.parametrize(
    "outputs, rtol, masks",
    [
        ([T(1.0), T(5.0), T(1.0)], 0.0, [[True, False, True], [False, True, False]]),
        ([T(1.0), T(1.08), T(1.17)], 0.1, [[True, True, False], [False, True, True]]),
        ([T(1.0), T(2.0)], 0.6, [[True, True]]),
        ([T(2.0), T(1.0)], 0.6, [[True, False], [True, True]]),
        ([torch.zeros(3), T([0.0, 1e-9, 0.0])], 0.0, [[True, True]]),
        ([torch.zeros(3), T([0.0, 1e-6, 0.0])], 0.0, [[True, False], [False, True]]),
        ([], 0.0, [[]]),
        # An output that is not close to itself is covered by its own mask, so the masks end.
        ([T(NAN)], 0.0, [[False]]),
        ([T(NAN), T(1.0), T([1.0, NAN])], 0.0, [[False, False, False], [False, True, False], [False, False, False]]),
    ],
    ids=["a-b-a", "chain", "asym-1", "asym-2", "atol-in", "atol-out", "empty", "nan", "nan-mixed"],
)
def test_closeness_masks(outputs, rtol, masks):
    gen = bnu._group_mask_closeness_generator(outputs) if rtol == 0.0 else bnu._group_mask_closeness_generator(outputs, rtol)
    assert list(itertools.islice(gen, 10)) == masks  # bounded: a generator that never ends fails, not hangs


def test_closeness_generator_errors():
    with pytest.raises(TypeError):
        bnu._group_mask_closeness_generator([T(1.0)], "x")
    gen = bnu._group_mask_closeness_generator([torch.zeros(2), torch.zeros(3)])
    with pytest.raises(RuntimeError):
        next(gen)
    assert list(gen) == []
    gen = bnu._group_mask_closeness_generator(5)  # not examined before the first request
    with pytest.raises(TypeError):
        next(gen)


# --- sharing affine parameters --------------------------------------------------------------------


class Shift(nn.Module):
    """Forgets its input and returns `c`: places outputs at chosen distances."""

    def __init__(self, c):
        super().__init__()
        self.c = c

    def forward(self, x):
        return x * 0 + self.c


def op(channels=4, *after, affine=True):
    return nn.Sequential(nn.Conv2d(3, channels, 3, padding=1), nn.BatchNorm2d(channels, affine=affine), *after)


def no_bn():
    return nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.ReLU())


class NaNAfter(nn.Module):
    def forward(self, x):
        return x * float("nan")


# The warning numbers are the rows of the table of warnings; groups are the indexes of the operations
# whose last batch norms end up holding one weight and bias.
W = {
    0: "Unable to find last batch norm layer",
    1: "Detected search block without batch norms",
    2: "Detected search block with both operations with and without batch norms",
    3: "Detected search block with only non-affine",
    4: "Detected search block in which different choice options have last batch norm layers with mixed affine",
    5: "Detected search block in which different choice options have last batch norm layers with different number",
    6: "To stabilize search space training",
}


@pytest.mark.parametrize(
    "make_ops, warned, groups",
    [
        (lambda: [], [1], []),
        (lambda: [no_bn(), nn.ReLU()], [1], []),
        (lambda: [no_bn(), op(4, nn.ReLU())], [2], []),
        (lambda: [op(affine=False), op(affine=False)], [3], []),
        (lambda: [no_bn(), op(affine=False)], [2, 3], []),
        (lambda: [op(4, nn.ReLU()), op(4, nn.ReLU(), affine=False)], [4], []),
        (lambda: [op(16, nn.ReLU()), op(16, nn.ReLU()), op(32, nn.ReLU())], [5], [[0, 1]]),
        (lambda: [op(4, nn.ReLU()), op(4, nn.ReLU())], [], [[0, 1]]),
        (lambda: [op(4, nn.ReLU()), op(4)], [6], []),
        (lambda: [op(4, Shift(0.0)), op(4, Shift(0.8e-8)), op(4, Shift(1.6e-8))], [6], [[0, 1, 2]]),
        (lambda: [op(4, nn.ReLU()), op(4, nn.ReLU()), op(4, NaNAfter())], [6], [[0, 1]]),
        (lambda: [op(4, NaNAfter()), op(4, NaNAfter())], [6], []),
        (lambda: [ReplacesItsBatchNorm()], [0, 1], []),
    ],
    ids=["empty", "none", "some-none", "non-affine", "none-and-non-affine", "mixed-affine", "channels",
         "same-after", "differ-after", "overlap", "nan-one", "nan-all", "unnamed"],
)
def test_sharing_table(make_ops, warned, groups):
    ops = [o.eval() for o in make_ops()]
    x = torch.randn(2, 2) if ops and isinstance(ops[0], ReplacesItsBatchNorm) else torch.randn(2, 3, 5, 5)
    before = [copy.deepcopy(o.state_dict()) for o in ops]
    own = [(o[1].weight, o[1].bias) if isinstance(o, nn.Sequential) and is_bn(o[1]) else None for o in ops]
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        assert share_affine_for_last_batchnorms(ops, x) is None
    assert [next(k for k, text in W.items() if str(r.message).startswith(text)) for r in record] == warned
    assert all(r.category is RuntimeWarning and r.filename == __file__ for r in record)

    in_group = {i: g[0] for g in groups for i in g}
    for i, pair in enumerate(own):
        if pair is None:
            continue
        source = in_group.get(i, i)
        assert ops[i][1].weight is own[source][0] and ops[i][1].bias is own[source][1]
    for o, sd in zip(ops, before):  # values of the first of a group; nothing else changed
        assert hooks_of(o) == 0
        for k, v in o.state_dict().items():
            if "running" in k or "num_batches" in k:
                assert torch.equal(v, sd[k])


def test_shared_parameters_are_aliases():
    ops = [op(4, nn.ReLU()).eval() for _ in range(2)]
    first = ops[0][1]
    share_affine_for_last_batchnorms(ops, torch.randn(1, 3, 4, 4))
    second = ops[1][1]
    with torch.no_grad():
        first.weight.add_(1.0)
    assert torch.equal(second.weight, first.weight)
    assert dict(second.named_parameters())["weight"] is first.weight


def test_keyword_inputs_reach_the_probes():
    class Keyed(nn.Module):
        def __init__(self):
            super().__init__()
            self.bn = nn.BatchNorm1d(2)

        def forward(self, *, x):
            return torch.relu(self.bn(x))

    ops = [Keyed().eval(), Keyed().eval()]
    share_affine_for_last_batchnorms(ops, x=torch.randn(3, 2))
    assert ops[1].bn.weight is ops[0].bn.weight


class FailsOnSecondCall(nn.Module):
    calls = 0

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 32, 1)
        self.bn = nn.BatchNorm2d(32)

    def forward(self, x):
        type(self).calls += 1
        if type(self).calls == 2:  # the probe passes; the substituted run fails
            raise RuntimeError("second call")
        return self.bn(self.conv(x))


def test_failure_in_a_later_group_shares_nothing():
    FailsOnSecondCall.calls = 0
    ops = [op(16, nn.ReLU()).eval(), op(16, nn.ReLU()).eval(), FailsOnSecondCall().eval()]
    weights = [ops[0][1].weight, ops[1][1].weight]
    with warnings.catch_warnings(), pytest.raises(RuntimeError, match="second call"):
        warnings.simplefilter("ignore")
        share_affine_for_last_batchnorms(ops, torch.randn(1, 3, 4, 4))
    assert [ops[0][1].weight, ops[1][1].weight] == weights and ops[1][1].weight is weights[1]


def test_sharing_inverted_residual_blocks():
    from torchvision.models.mobilenetv2 import InvertedResidual

    ops = [InvertedResidual(8, 8, 1, expand_ratio=e).eval() for e in (2, 4, 6)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        share_affine_for_last_batchnorms(ops, torch.randn(1, 8, 6, 6))
    last = [o.conv[-1] for o in ops]
    assert all(is_bn(bn) for bn in last)
    assert last[1].weight is last[0].weight and last[2].bias is last[0].bias


def test_share_and_discard_helpers():
    bns = [nn.BatchNorm2d(3) for _ in range(3)]
    with torch.no_grad():
        for i, bn in enumerate(bns):
            bn.weight.fill_(i)
    bnu._share_affine_parameters([])  # nothing to share
    bnu._share_affine_parameters(bns[:1])
    bnu._share_affine_parameters(bns)
    assert all(bn.weight is bns[0].weight and bn.bias is bns[0].bias for bn in bns)
    bns[0].bias.requires_grad_(False)

    bnu._discard_share_affine_parameters(bns)
    weights = [bn.weight for bn in bns]
    assert len({id(w) for w in weights + [bn.bias for bn in bns]}) == 6
    for bn in bns:
        assert type(bn.weight) is nn.Parameter and type(bn.bias) is nn.Parameter
        assert torch.equal(bn.weight, torch.zeros(3)) and bn.weight.requires_grad and not bn.bias.requires_grad
        assert set(dict(bn.named_parameters())) == {"weight", "bias"}
        assert bn.weight.grad_fn is None


def test_channel_checks_and_grouping():
    bns = [nn.BatchNorm2d(c) for c in (8, 16, 8)]
    assert bnu._check_last_bns_num_features([]) and bnu._check_last_bns_num_features(bns[:1])
    assert not bnu._check_last_bns_num_features([nn.BatchNorm2d(c) for c in (16, 16, 32)])
    groups = bnu._group_by_last_bns_num_features(bns, ["a", "b", "c"], ["na", "nb", "nc"], [1, 2, 3])
    assert [g.keys() == {8, 16} for g in groups] == [True] * 4
    assert groups[0][8] == [bns[0], bns[2]] and groups[0][16] == [bns[1]]
    assert groups[1] == {8: ["a", "c"], 16: ["b"]} and groups[2] == {8: ["na", "nc"], 16: ["nb"]}
    assert groups[3] == {8: [1, 3], 16: [2]}
    assert len({id(lst) for g in groups for lst in g.values()}) == 8


def test_module_surface():
    assert bnu.__all__ == [
        "is_bn", "reset_bn", "model_reset_bn", "model_set_bn_momentum", "tune_bn_stats",
        "share_affine_for_last_batchnorms", "make_sync_bn", "make_base_bn", "remove_bn",
        "replace_batch_norms", "replace_batch_norms_wrapper",
    ]
    assert bnu.BatchNorm is torch.nn.modules.batchnorm._BatchNorm
    assert bnu._LOGGER is logging.getLogger("kivo.utils.batch_norm")
    assert bnu._DefaultParameter.__mro__ == (bnu._DefaultParameter, object)
