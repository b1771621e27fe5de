"""The calibrate-and-prune entry points: their wiring with stand-ins, then real resnet18 runs."""
import functools

import pytest
import torch
import torchvision
from torch.utils.data import DataLoader, TensorDataset
from torch.utils.flop_counter import FlopCounterMode

from kivo.pruning import gaugeandtrim as gt
from kivo.pruning.tagpicker import default_channel_search_step, default_min_channels_to_leave


pytestmark = pytest.mark.usefixtures("one_thread")


def count_macs(model, size=64):
    with torch.no_grad(), FlopCounterMode(display=False) as counter:
        model(torch.zeros(1, 3, size, size))
    return counter.get_total_flops() / 2


def loss_function(output, sample):
    return torch.nn.functional.cross_entropy(output, sample[1])


# ---- wiring ---------------------------------------------------------------------------------

class Calls:
    def __init__(self, monkeypatch):
        self.log = []
        self.pruned = torch.nn.Linear(1, 1)
        for name in ("calibrate_model_for_pruning", "prune_model", "tune_bn_stats"):
            monkeypatch.setattr(gt, name, self._recorder(name))

    def _recorder(self, name):
        def call(*args, **kwargs):
            assert args == ()  # everything by keyword
            self.log.append((name, kwargs))
            return {"calibrate_model_for_pruning": "record", "prune_model": self.pruned}.get(name)
        return call

    def named(self, name):
        return [kwargs for n, kwargs in self.log if n == name]


class Picker:
    def __init__(self, labels):
        self.labels, self.records = labels, []

    def select(self, trimledger):
        self.records.append(trimledger)
        return self.labels


@pytest.fixture
def calls(monkeypatch):
    return Calls(monkeypatch)


MODEL, LOADER = object(), object()


@pytest.mark.parametrize("finetune_bn,tuned", [(False, 0), (0, 0), (True, 1), (1, 1), ("yes", 1)])
def test_chain_by_keyword(calls, finetune_bn, tuned):
    picker = Picker([5, 3, 5, 1])
    out = gt.gaugeandtrim_model(picker, MODEL, LOADER, loss_function, finetune_bn=finetune_bn, calibration_steps=10,
                                calibration_epochs=3, show_tqdm=True)
    assert out is calls.pruned and picker.records == ["record"]
    assert calls.named("calibrate_model_for_pruning") == [dict(
        model=MODEL, dataloader=LOADER, loss_function=loss_function, n_steps=10, epochs=3,
        sample_to_n_samples=gt.default_sample_to_n_samples, sample_to_model_inputs=gt.default_sample_to_model_inputs,
        show_tqdm=True, entry_point="forward")]
    assert calls.named("prune_model") == [dict(model=MODEL, trimledger="record", prune_labels=[1, 3, 5],
                                               inplace=False)]
    assert calls.named("tune_bn_stats") == [dict(
        model=calls.pruned, dataloader=LOADER, reset_bns=True, set_momentums_none=True, n_steps=10, epochs=3,
        sample_to_model_inputs=gt.default_sample_to_model_inputs)] * tuned


@pytest.mark.parametrize("fn", ["gaugeandtrim_model", "gaugeandtrim_model_equal", "gaugeandtrim_model_optimal"])
def test_entry_point_checked_before_any_work(calls, monkeypatch, fn):
    built = []

    def make(*args, **kwargs):
        built.append(kwargs)
        return Picker([])

    monkeypatch.setattr(gt, "OptimalPruningTagpicker", make)
    monkeypatch.setattr(gt, "UniformPruningTagpicker", make)
    args = {"gaugeandtrim_model": (Picker([]), MODEL, LOADER, loss_function),
            "gaugeandtrim_model_equal": (MODEL, LOADER, loss_function),
            "gaugeandtrim_model_optimal": (MODEL, LOADER, loss_function, count_macs, 1.0)}[fn]
    with pytest.raises(TypeError) as err:
        getattr(gt, fn)(*args, entry_point=3)
    assert str(err.value) == "Argument 'entry_point' has incorrect type (expected str, got int)"
    assert calls.log == [] and built == []
    getattr(gt, fn)(*args, entry_point=None)
    assert calls.named("calibrate_model_for_pruning")[0]["entry_point"] is None


def test_equal_builds_the_uniform_selector(calls, monkeypatch):
    made = []

    class Uniform(Picker):
        def __init__(self, ratio):
            made.append(ratio)
            super().__init__([2])

    monkeypatch.setattr(gt, "UniformPruningTagpicker", Uniform)
    gt.gaugeandtrim_model_equal(MODEL, LOADER, loss_function)
    gt.gaugeandtrim_model_equal(MODEL, LOADER, loss_function, pruning_ratio=0)
    assert made == [0.5, 0.0] and type(made[1]) is float
    with pytest.raises(TypeError):
        gt.gaugeandtrim_model_equal(MODEL, LOADER, loss_function, pruning_ratio="half")
    with pytest.raises(TypeError):
        gt.gaugeandtrim_model_equal(MODEL, LOADER, loss_function, unknown=1)


def test_equal_refuses_a_ratio_of_one_before_calibrating(calls):
    with pytest.raises(ValueError, match=r"\[0, 1\)"):
        gt.gaugeandtrim_model_equal(MODEL, LOADER, loss_function, pruning_ratio=1)
    assert calls.log == []


def test_optimal_hands_its_options_to_the_selector(calls, monkeypatch):
    built = []

    def make(**kwargs):
        built.append(kwargs)
        return Picker([4])

    monkeypatch.setattr(gt, "OptimalPruningTagpicker", make)
    gt.gaugeandtrim_model_optimal(MODEL, LOADER, loss_function, count_macs, 7, seed=3, latency_penalty=10.0)
    assert built == [dict(model=MODEL, latency_calculation_function=count_macs, target_latency=7.0,
                          min_channels_to_leave_fn=default_min_channels_to_leave,
                          channel_search_step_fn=default_channel_search_step, n_search_steps=200, seed=3,
                          latency_penalty=10.0)]
    assert type(built[0]["target_latency"]) is float and calls.named("prune_model")[0]["prune_labels"] == [4]


# ---- real runs ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def resnet():
    torch.manual_seed(0)
    return torchvision.models.resnet18(weights=None, num_classes=10).eval()


@pytest.fixture(scope="module")
def loader():
    g = torch.Generator().manual_seed(1)
    data = TensorDataset(torch.randn(16, 3, 64, 64, generator=g), torch.randint(0, 10, (16,), generator=g))
    return DataLoader(data, batch_size=8)


def snapshot(model):
    return {k: v.clone() for k, v in model.state_dict().items()}, [p.requires_grad for p in model.parameters()]


def assert_unchanged(model, before, x, reference):
    state, flags = snapshot(model)
    assert state.keys() == before[0].keys() and all(torch.equal(state[k], before[0][k]) for k in state)
    assert flags == before[1]
    with torch.no_grad():
        assert torch.equal(model(x), reference)


def test_equal_half_leaves_a_quarter_of_the_macs(resnet, loader):
    x = torch.randn(2, 3, 64, 64)
    with torch.no_grad():
        reference = resnet(x)
    before = snapshot(resnet)
    pruned = gt.gaugeandtrim_model_equal(resnet, loader, loss_function, pruning_ratio=0.5, finetune_bn=True)
    assert pruned is not resnet
    with torch.no_grad():
        assert pruned(x).shape == (2, 10)
    ratio = count_macs(pruned) / count_macs(resnet)
    assert 0.2 < ratio < 0.33, ratio
    assert_unchanged(resnet, before, x, reference)


def test_optimal_reaches_half_the_macs_and_repeats_with_its_seed(resnet, loader, capsys):
    x = torch.randn(2, 3, 64, 64)
    with torch.no_grad():
        reference = resnet(x)
    before = snapshot(resnet)
    macs = functools.partial(count_macs, size=32)
    baseline = macs(resnet)
    runs = [gt.gaugeandtrim_model_optimal(resnet, loader, loss_function, macs, baseline / 2, n_search_steps=40,
                                          seed=11) for _ in range(2)]
    assert abs(macs(runs[0]) - baseline / 2) <= 0.05 * baseline / 2, macs(runs[0]) / baseline
    first, second = (m.state_dict() for m in runs)
    assert first.keys() == second.keys() and all(torch.equal(first[k], second[k]) for k in first)
    assert_unchanged(resnet, before, x, reference)


@pytest.mark.parametrize("fn", [gt.gaugeandtrim_model_equal, functools.partial(
    gt.gaugeandtrim_model_optimal, latency_calculation_function=lambda m: 1.0, target_latency=0.5, n_search_steps=2)],
    ids=["equal", "optimal"])
def test_a_nan_loss_is_refused_and_the_model_kept(resnet, loader, fn):
    x = torch.randn(2, 3, 64, 64)
    with torch.no_grad():
        reference = resnet(x)
    before = snapshot(resnet)
    with pytest.raises(ValueError, match="^The importance of [0-9]+ of [0-9]+ gated groups is not finite"):
        fn(resnet, loader, lambda out, sample: (out * float("nan")).sum())
    assert_unchanged(resnet, before, x, reference)
