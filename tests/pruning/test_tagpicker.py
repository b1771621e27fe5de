"""Label selectors, on records whose gate importances the tests set by hand."""
import functools
import logging
import math
import sys
import types
import warnings

import optuna
import pytest
import torch

from kivo.pruning import tagpicker as tp
from kivo.pruning.gate import ChannelGate, GroupSharedGate
from kivo.pruning.trimledger import ModelTrimledger


def make_record(*criteria_per_group):
    """A record with one channel gate per group; group g's labels start at 1000 * g, and the
    gate gradients are the given importances."""
    gates = {}
    for g, criteria in enumerate(criteria_per_group):
        labels = [1000 * g + i for i in range(len(criteria))]
        group_gate = GroupSharedGate(labels)
        group_gate.weight.grad = torch.tensor(criteria, dtype=torch.float32)
        channel_gate = ChannelGate([None, labels])
        channel_gate.add_channel_group(group_gate)
        gates[f"channel_gate_{g}"] = channel_gate
    fields = dict.fromkeys(
        ["graph", "prunable_groups", "unprunable_groups", "channel_labels_by_nodes", "node_users",
         "gate_names_by_locations", "prunable_group_gate_names", "gate_apply_info", "child_labels_by_parents",
         "int_pruners"])
    return ModelTrimledger(gate_container=torch.nn.ModuleDict(gates), **fields)


def descending(n):
    """Importances n, n-1, ..., 1: the lowest belong to the last labels."""
    return [float(n - i) for i in range(n)]


# ---- channel limits -------------------------------------------------------------------------

@pytest.mark.parametrize("n,kept", [(1, 1), (10, 10), (16, 16), (17, 16), (63, 16), (64, 16), (67, 16), (68, 17),
                                    (80, 20), (100, 25), (1000, 250)])
def test_default_min_channels_table(n, kept):
    assert tp.default_min_channels_to_leave(n) == kept


@pytest.mark.parametrize("kwargs,kept", [
    (dict(current_layer_channels=100, relative_min_channels=0.5), 50),
    (dict(current_layer_channels=100, absolute_min_channels=60), 60),
    (dict(current_layer_channels=40, absolute_min_channels=60), 40),
    (dict(current_layer_channels=3, absolute_min_channels=0), 0),
    (dict(current_layer_channels=77, relative_min_channels=1.0), 77),
])
def test_default_min_channels_bound_arguments(kwargs, kept):
    assert tp.default_min_channels_to_leave(**kwargs) == kept


def test_default_min_channels_refuses_text():
    with pytest.raises(TypeError):
        tp.default_min_channels_to_leave(10, 16, "0.5")


@pytest.mark.parametrize("n,step", [(1, 1), (32, 1), (64, 1), (65, 4), (512, 4)])
def test_default_channel_search_step(n, step):
    assert tp.default_channel_search_step(n) == step


@pytest.mark.parametrize("n,value,message", [
    (32, 0, '"min_channels_to_leave_fn" returns non-positive number of channels to leave for layer with 32 '
            'channels (return result: 0)'),
    (32, 33, '"min_channels_to_leave_fn" returns value larger than the number of channelsfor layer with 32 '
             'channels (return result: 33)'),
    (0, 0, '"min_channels_to_leave_fn" returns non-positive number of channels to leave for layer with 0 '
           'channels (return result: 0)'),
    (32, 32, None), (32, 1, None),
])
def test_validate_min_channels_result(n, value, message):
    if message is None:
        assert tp._validate_min_channels_to_leave_fn_result(n, value) is None
    else:
        with pytest.raises(ValueError) as err:
            tp._validate_min_channels_to_leave_fn_result(n, value)
        assert str(err.value) == message


# ---- base, top-k and uniform ----------------------------------------------------------------

def test_exports_and_abstract_classes():
    assert tp.__all__ == ["default_channel_search_step", "default_min_channels_to_leave", "PruningTagpicker",
                          "TopKPruningTagpicker", "UniformPruningTagpicker", "OptimalPruningTagpicker"]
    for cls in (tp.PruningTagpicker, tp.TopKPruningTagpicker):
        with pytest.raises(TypeError):
            cls()

    class Half(tp.PruningTagpicker):  # a user-defined selector needs only `select`
        def select(self, trimledger):
            self._labels = [1]
            return self._labels

    picker = Half()
    with pytest.raises(RuntimeError, match="^Labels were not calculated$"):
        picker.labels_for_pruning
    assert picker.select(None) == [1] and picker.labels_for_pruning == [1]


def test_uniform_fresh_state_and_group_counts():
    picker = tp.UniformPruningTagpicker(0.5)
    assert picker.pruning_cfg is None
    with pytest.raises(RuntimeError, match="Labels were not calculated"):
        picker.labels_for_pruning
    record = make_record(descending(7), descending(64), descending(1))
    labels = picker.select(record)
    assert picker.pruning_cfg == [0.5, 0.5, 0.5]
    # The lowest criteria are the last labels of each group, lowest first.
    assert labels == [6, 5, 4] + [1063 - i for i in range(32)]
    assert picker.labels_for_pruning is labels


def test_uniform_truncates_the_product():
    labels = tp.UniformPruningTagpicker(0.29).select(make_record(descending(100)))
    assert len(labels) == 28


@pytest.mark.parametrize("ratio", [1, 1.0, 1.5, -0.1, math.nan, math.inf])
def test_uniform_refuses_ratio_outside_unit_interval(ratio):
    with pytest.raises(ValueError, match=r"pruning_ratio must lie in \[0, 1\)"):
        tp.UniformPruningTagpicker(ratio)


def test_uniform_ratio_conversion_and_reassignment():
    picker = tp.UniformPruningTagpicker(0)
    assert type(picker.pruning_ratio) is float and picker.pruning_ratio == 0.0
    assert picker.select(make_record(descending(8))) == [] and picker.labels_for_pruning == []
    with pytest.raises(TypeError):
        tp.UniformPruningTagpicker("0.5")
    picker.pruning_ratio = 1
    with pytest.raises(ValueError):
        picker.select(make_record(descending(8)))
    assert picker.labels_for_pruning == []  # the earlier selection stays


def test_record_without_groups_selects_nothing():
    picker = tp.UniformPruningTagpicker(0.5)
    assert picker.select(make_record()) == []
    assert picker.pruning_cfg == [] and picker.labels_for_pruning == []


def test_second_selection_replaces_the_first():
    picker = tp.UniformPruningTagpicker(0.5)
    picker.select(make_record(descending(4), descending(4)))
    labels = picker.select(make_record(descending(2)))
    assert picker.pruning_cfg == [0.5] and labels == [1] and picker.labels_for_pruning == [1]


def test_labels_by_config_on_the_class():
    record = make_record([3.0, 1.0, 2.0], descending(5))
    assert tp.TopKPruningTagpicker.get_labels_by_config(record, [2, 0]) == [1, 2]
    with pytest.raises(ValueError, match="either be a sequence"):
        tp.TopKPruningTagpicker.get_labels_by_config(record, [1, 2.0])


# ---- latency-targeted selector --------------------------------------------------------------

class FakePruned:
    """What the fake pruning returns: how many channels are left."""
    def __init__(self, kept):
        self.kept = kept


@pytest.fixture
def fake_prune(monkeypatch):
    """A `kivo.pruning.prune` whose `prune_model` counts the channels left and records its calls;
    the latency of a model is its channel count, like a MAC count linear in the channels."""
    calls = []

    def prune_model(model, trimledger, prune_labels, inplace):
        assert inplace is False and isinstance(prune_labels, list)
        calls.append(list(prune_labels))
        return FakePruned(model.kept - len(set(prune_labels)))

    module = types.ModuleType("kivo.pruning.prune")
    module.prune_model = prune_model
    monkeypatch.setitem(sys.modules, "kivo.pruning.prune", module)
    return calls


def latency(model):
    return float(model.kept)


def optimal(record_channels, target, **kwargs):
    return tp.OptimalPruningTagpicker(FakePruned(record_channels), latency, target, **kwargs)


def test_optimal_construction_defaults_and_refusals():
    picker = optimal(10, 5)
    assert picker.n_search_steps == 200 and picker._latency_penalty == 300.0 and picker._show_progress_bar is False
    assert picker._seed == 1337 and picker._target_latency == 5.0 and type(picker._target_latency) is float
    assert picker.baseline_latency is None and picker.minimal_network_latency is None and picker.pruning_cfg is None
    assert picker._baseline_quality_score == 0.0 and picker._logging_callback is tp._logging_callback
    assert len(picker._study.trials) == 0
    assert isinstance(picker, tp.OptunaPruningTagpicker)
    optimal(10, 5, unknown_option=3)  # ignored
    with pytest.raises(TypeError):
        tp.OptimalPruningTagpicker(FakePruned(1), latency, 5, tp.default_min_channels_to_leave)
    with pytest.raises(TypeError):
        optimal(10, "5")
    for steps in (0, -3):
        with pytest.raises(ValueError, match="n_search_steps must be at least 1"):
            optimal(10, 5, n_search_steps=steps)


def test_search_space_of_two_entries_and_configs_within_it(fake_prune, capsys):
    record = make_record(descending(64), descending(128))
    minimal, maximal, steps = tp.OptimalPruningTagpicker._initialize_search_space(record)
    assert (minimal, maximal, steps) == ([0, 0], [48, 96], [1, 4])
    picker = optimal(192, 120.0, n_search_steps=12)
    picker.select(record)
    assert picker.baseline_latency == 192.0 and picker.minimal_network_latency == 48.0
    first, second = picker.pruning_cfg
    assert 0 <= first <= 48 and 0 <= second <= 96 and second % 4 == 0
    assert len(picker._study.trials) == 12
    for trial in picker._study.trials:
        assert set(trial.params) == {"prune_channels_num_0", "prune_channels_num_1"}
    # The smallest network gets its labels in entry order; every trial gets them ascending.
    assert fake_prune[0] == tp.TopKPruningTagpicker.get_labels_by_config(record, [48, 96])
    assert all(call == sorted(call) for call in fake_prune[1:]) and len(fake_prune) == 13
    out = capsys.readouterr().out
    assert "Trial 0 finished with best value: " in out and "Best trial:\n  Value:  " in out


def test_entry_that_keeps_all_its_channels_never_loses_one(fake_prune):
    record = make_record(descending(10), descending(40))
    picker = optimal(50, 30.0, n_search_steps=8)
    picker.select(record)
    assert picker._maximal_pruning_config == [0, 24] and picker.pruning_cfg[0] == 0


def test_search_approaches_the_target_and_repeats_with_the_seed(fake_prune, capsys):
    record = make_record(descending(64), descending(64), descending(32))
    results = []
    for _ in range(2):
        picker = optimal(160, 100.0, n_search_steps=60, seed=3)
        labels = picker.select(record)
        results.append(labels)
        assert abs(160 - len(set(labels)) - 100.0) <= 5.0
    assert results[0] == results[1]


def test_second_select_searches_a_new_study(fake_prune, capsys):
    picker = optimal(128, 80.0, n_search_steps=6)
    picker.select(make_record(descending(64), descending(64)))
    study = picker._study
    picker._baseline_model = FakePruned(64)
    picker._target_latency = 40.0
    labels = picker.select(make_record(descending(64)))
    assert picker._study is not study and len(picker._study.trials) == 6
    assert len(picker.pruning_cfg) == 1 and all(label < 64 for label in labels)


@pytest.mark.parametrize("target", [16.0, 15.9])
def test_target_at_or_below_the_smallest_network(fake_prune, capsys, target):
    record = make_record(descending(64))
    picker = optimal(64, target, n_search_steps=3)
    if target == 16.0:  # equal to the smallest network's 16 channels: searched
        picker.select(record)
        assert len(picker._study.trials) == 3
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = picker.select(record)
    assert [str(w.message) for w in caught] == [
        "Target latency value 15.9 is smaller than minimal network latency 16.0. Selecting the smallest network."]
    assert caught[0].category is UserWarning and caught[0].filename == __file__
    assert labels == tp.TopKPruningTagpicker.get_labels_by_config(record, [48])
    assert len(picker._study.trials) == 0 and picker.pruning_cfg is None
    with pytest.raises(RuntimeError, match="Labels were not calculated"):
        picker.labels_for_pruning


def test_baseline_below_the_smallest_network(fake_prune):
    record = make_record(descending(64))

    def inverted(model):  # a latency that grows when channels go
        return 100.0 - model.kept

    picker = tp.OptimalPruningTagpicker(FakePruned(64), inverted, 90.0, n_search_steps=3)
    with pytest.raises(RuntimeError) as err:
        picker.select(record)
    assert str(err.value) == ("Baseline latency value 36.0 is smaller than minimal network latency 84.0. "
                              "Please configure your device")
    assert len(picker._study.trials) == 0 and picker._maximal_pruning_config == [48]


def test_unusable_inputs_refused_before_the_search(fake_prune):
    picker = tp.OptimalPruningTagpicker(FakePruned(64), lambda m: 0.0, 0.0, n_search_steps=3)
    with pytest.raises(ValueError, match="baseline latency is 0"):
        picker.select(make_record(descending(64)))
    assert fake_prune == []
    picker = optimal(64, 50.0, n_search_steps=3)
    with pytest.raises(ValueError, match="total channel importance of the record is 0"):
        picker.select(make_record([0.0] * 64))
    assert len(picker._study.trials) == 0 and picker.pruning_cfg is None


def test_bad_channel_limit_stops_before_pruning(fake_prune):
    picker = optimal(64, 50.0, min_channels_to_leave_fn=lambda n: 0, n_search_steps=3)
    with pytest.raises(ValueError, match="non-positive number of channels"):
        picker.select(make_record(descending(64)))
    assert picker.baseline_latency == 64.0 and picker._maximal_pruning_config is None and fake_prune == []


def test_record_without_groups_is_not_searched(fake_prune):
    picker = optimal(64, 50.0, n_search_steps=3)
    assert picker.select(make_record()) == [] and picker.labels_for_pruning == [] and picker.pruning_cfg == []
    assert fake_prune == [] and picker.baseline_latency is None


def quadratic(model):
    """A latency that falls with the square of the channels left, as MACs do across a network."""
    return model.kept ** 2 / 224.0


def test_search_opens_with_uniform_shares_that_close_on_the_target(fake_prune, capsys):
    record = make_record(descending(64), descending(128), descending(32))
    picker = tp.OptimalPruningTagpicker(FakePruned(224), quadratic, 100.0, n_search_steps=30)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        picker.select(record)
    assert not [w for w in caught if "missed its target" in str(w.message)]
    trials = picker._study.trials
    shares = [t.user_attrs.get("uniform_share") for t in trials]
    opening = shares.index(None)
    assert 2 <= opening <= 8 and shares[opening:] == [None] * (len(trials) - opening)
    for trial in trials[:opening]:  # one share of its range for every entry, on the entry's step
        share = trial.user_attrs["uniform_share"]
        assert [trial.params[f"prune_channels_num_{i}"] for i in range(3)] == [
            int(high * share) // step * step for high, step in zip([48, 96, 16], [1, 4, 1])]
    assert abs(trials[opening - 1].user_attrs["latency"] - 100.0) <= 0.005 * 224
    assert abs(quadratic(FakePruned(224 - len(set(picker.labels_for_pruning)))) - 100.0) <= 0.05 * 100.0


@pytest.mark.parametrize("target, shares", [(300.0, [0.0]), (48.0, [1.0])])
def test_a_target_outside_the_range_opens_with_its_nearest_end(fake_prune, capsys, target, shares):
    picker = optimal(192, target, n_search_steps=4)
    picker.select(make_record(descending(64), descending(128)))
    assert [t.user_attrs.get("uniform_share") for t in picker._study.trials] == shares + [None] * 3


def test_a_missed_target_warns_once_with_what_to_change(fake_prune, capsys):
    def stepped(model):  # nothing lies between the two ends
        return 100.0 if model.kept > 40 else 10.0

    picker = tp.OptimalPruningTagpicker(FakePruned(64), stepped, 50.0, n_search_steps=10)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        picker.select(make_record(descending(64)))
    missed = [w for w in caught if "missed its target" in str(w.message)]
    assert len(missed) == 1 and missed[0].category is UserWarning and missed[0].filename == __file__
    reached = stepped(FakePruned(64 - len(set(picker.labels_for_pruning))))
    assert str(missed[0].message) == (
        f"The pruning search missed its target: target latency 50.0, reached {reached} (40.0% of the baseline "
        f"latency 100.0 away). " + ("More search steps (n_search_steps) may get closer." if reached < 50 else
                                    "More search steps (n_search_steps) or a min_channels_to_leave_fn that keeps "
                                    "fewer channels may get closer."))


@pytest.mark.parametrize("value", [math.nan, math.inf])
def test_a_trial_latency_that_is_not_finite_closes_the_bracket(fake_prune, capsys, value):
    def broken(model):  # the two ends measure, every candidate between them does not
        return float(model.kept) if model.kept in (64, 16) else value

    picker = tp.OptimalPruningTagpicker(FakePruned(64), broken, 40.0, n_search_steps=3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if math.isnan(value):
            with pytest.raises(ValueError):  # the failed first trial leaves no best value to report
                picker.select(make_record(descending(64)))
        else:
            picker.select(make_record(descending(64)))
    shares = [t.user_attrs.get("uniform_share") for t in picker._study.trials]
    assert shares[0] is not None and set(shares[1:]) <= {None}


@pytest.mark.parametrize("fails", [False, True])
def test_the_optimisation_library_is_quiet_during_a_search_only(fake_prune, capfd, caplog, fails):
    seen = []

    def measured(model):
        seen.append(optuna.logging.get_verbosity())
        if fails and len(seen) == 5:
            raise RuntimeError("device lost")
        return float(model.kept)

    previous = optuna.logging.get_verbosity()
    optuna.logging.set_verbosity(optuna.logging.INFO)
    try:
        picker = tp.OptimalPruningTagpicker(FakePruned(64), measured, 40.0, n_search_steps=6, show_progress_bar=True)
        if fails:
            with pytest.raises(RuntimeError, match="device lost"):
                picker.select(make_record(descending(64)))
        else:
            picker.select(make_record(descending(64)))
        assert optuna.logging.get_verbosity() == optuna.logging.INFO
    finally:
        optuna.logging.set_verbosity(previous)
    # Baseline and smallest network are measured before the search, every trial inside it.
    assert seen[:2] == [optuna.logging.INFO] * 2 and set(seen[2:]) == {optuna.logging.WARNING}
    lines = [r.getMessage() for r in caplog.records if r.name.startswith("optuna") and r.levelno < logging.WARNING]
    assert len(lines) == 1 and lines[0].startswith("A new study created")  # by the constructor
    err = capfd.readouterr().err
    assert ("pruning search: 100%" in err and "6/6 " in err) != fails


def test_logging_callback_prints_only_new_best_values(capsys):
    class Study:
        def __init__(self):
            self.user_attrs = {}
            self.best_value = 0.5

        def set_user_attr(self, key, value):
            self.user_attrs[key] = value

    study = Study()
    trial = types.SimpleNamespace(number=0, value=0.5, params={"prune_channels_num_0": 3})
    tp._logging_callback(study, trial)
    tp._logging_callback(study, types.SimpleNamespace(number=1, value=0.1, params={}))
    assert capsys.readouterr().out == (
        "Trial 0 finished with best value: 0.5 and parameters: {'prune_channels_num_0': 3}.\n")
    assert study.user_attrs == {"previous_best_value": 0.5}


def test_scores():
    assert tp.OptimalPruningTagpicker._compute_latency_score(FakePruned(70), latency, 100, 60) == pytest.approx(0.01)
    with pytest.raises(TypeError):
        tp.OptimalPruningTagpicker._compute_latency_score(FakePruned(70), latency, "100", 60)
    picker = optimal(4, 2.0)
    record = make_record([1.0], [3.0])
    picker._baseline_quality_score = 4.0
    assert picker._compute_quality_score(record, [1000]) == 0.25
    assert picker._compute_quality_score(record, [1000], normalized=False) == 1.0
