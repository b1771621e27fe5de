import numpy as np
import pytest
import torch
from torch import nn

from kivo.pruning import trimplan as tp
from kivo.pruning.gate import ChannelGate, GroupSharedGate
from kivo.pruning.trimledger import ModelTrimledger


def record_of(*channel_gates):
    container = nn.ModuleDict({f"channel_gate_{i}": g for i, g in enumerate(channel_gates)})
    return ModelTrimledger([], [], [], {}, {}, container, {}, [], [], {}, {})


def group(labels, grad):
    gate = GroupSharedGate(list(labels))
    gate.weight.grad = torch.tensor(grad, dtype=torch.float32)
    return gate


def channel_gate(*group_gates):
    labels = sorted({label for g in group_gates for label in g.labels})
    gate = ChannelGate([labels])
    for g in group_gates:
        gate.add_channel_group(g)
    return gate


@pytest.fixture
def two_pairs():
    """One channel gate carrying two group gates of 8 and 4 labels."""
    a = group(range(8), [-0.8, 0.1, 0.7, -0.2, 0.6, 0.3, 0.5, 0.4])
    b = group(range(10, 14), [0.4, -0.3, 0.2, 0.1])
    return record_of(channel_gate(a, b)), a, b


@pytest.mark.parametrize("config", [[1, 2], (3,), [True, False], [0.5, 0.25], [np.float64(0.3)], [], [0, 100]])
def test_valid_configs(config):
    assert tp.check_pruning_config(config) is None


SEQUENCE = "Pruning config should be a sequence"
KINDS = "Pruning config should either be a sequence with integer numbers or a sequence with float numbers"


@pytest.mark.parametrize("config, message", [
    (np.array([1, 2]), SEQUENCE),
    ({1, 2}, SEQUENCE),
    ({"a": 1}, SEQUENCE),
    (3, SEQUENCE),
    ([1, 2.0], KINDS),
    ([np.int64(1)], KINDS),
    (["a"], KINDS),
    ([None], KINDS),
    ([1, -1], "counts should not be negative, got -1 at index 1"),
    ([0.5, 1.0], r"ratios should be at least 0 and below 1, got 1.0 at index 1"),
    ([-0.1], "ratios should be at least 0 and below 1"),
    ([float("nan")], "ratios should be at least 0 and below 1"),
])
def test_invalid_configs(config, message, two_pairs):
    with pytest.raises(ValueError, match=message):
        tp.check_pruning_config(config)
    with pytest.raises(ValueError, match=message):
        tp.get_least_important_labels_by_config(two_pairs[0], config)


def test_criteria_and_walk(two_pairs):
    record, a, b = two_pairs
    crit = tp.get_gate_criteria(a)
    assert crit.dtype == np.float32 and crit.shape == (8,)
    np.testing.assert_allclose(crit, np.abs(a.weight.grad.numpy()))
    walk = list(tp.iterate_over_gate_criteria(record))
    assert [i for i, _, _ in walk] == [0, 1]
    assert walk[0][1] is a.labels and walk[1][1] is b.labels
    assert all(type(c) is float for c in walk[1][2])
    assert walk[1][2] == pytest.approx([0.4, 0.3, 0.2, 0.1])
    one = record_of(channel_gate(group([5], [-2.0])))
    assert tp.get_gate_criteria(one.gate_container.channel_gate_0.channel_group_gates[0]).shape == (1,)
    assert list(tp.iterate_over_gate_criteria(record_of())) == []


def test_walk_is_lazy_and_reads_gradients_anew(two_pairs):
    record, a, b = two_pairs
    b.weight.grad = None
    walk = tp.iterate_over_gate_criteria(record)
    assert next(walk)[0] == 0  # the pair without a gradient is not read yet
    with pytest.raises(AttributeError):
        next(walk)
    b.weight.grad = torch.ones(4)
    before = tp.get_criteria_label_dict(record)["gate_1_channels_4"]["criteria"]
    b.weight.grad += 1
    after = tp.get_criteria_label_dict(record)["gate_1_channels_4"]["criteria"]
    assert list(before) == [1, 1, 1, 1] and list(after) == [2, 2, 2, 2]


# Ascending criteria: labels 1 3 5 7 6 4 2 0 in the first pair, 13 12 11 10 in the second.
@pytest.mark.parametrize("config, expected", [
    ([0, 0], []),
    ([3, 1], [1, 3, 5, 13]),
    ([20, 0], [1, 3, 5, 7, 6, 4, 2, 0]),   # at or above the label count: all, least important first
    ([0.5, 0.5], [1, 3, 5, 7, 13, 12]),
    ([0.0, 0.99], [13, 12, 11]),
    ([], []),                               # an empty configuration selects nothing
    ([True, False], [1]),
])
def test_selection(two_pairs, config, expected):
    labels = tp.get_least_important_labels_by_config(two_pairs[0], config)
    assert labels == expected and all(type(x) is int for x in labels)


def test_ratio_products_truncate():
    record = record_of(channel_gate(group(range(90), np.linspace(0, 1, 90))), channel_gate(group(range(100, 107), np.linspace(0, 1, 7))))
    assert len(tp.get_least_important_labels_by_config(record, [0.7, 0.5])) == 62 + 3
    assert tp.get_least_important_labels_by_config(record, [0.7, 0.5])[-3:] == [100, 101, 102]
    with pytest.raises(IndexError):
        tp.get_least_important_labels_by_config(record, [1])
    assert tp.get_least_important_labels_by_config(record, [0, 0, 5]) == []  # entries beyond the pairs are ignored


def test_shared_group_gate_counts_once_per_pair():
    shared = group([1, 2, 3], [0.3, 0.1, 0.2])
    record = record_of(channel_gate(shared), channel_gate(shared))
    assert record.n_prunable_groups == 2
    assert tp.get_least_important_labels_by_config(record, [2, 3]) == [2, 3, 2, 3, 1]
    assert tp.get_total_remaining_importance_value(record, []) == pytest.approx(1.2)
    assert tp.get_total_remaining_importance_value(record, [2, 99]) == pytest.approx(1.0)
    assert tp.get_total_remaining_importance_value(record, [1, 2, 3]) == 0.0
    assert tp.get_total_remaining_importance_value(record_of(), [1]) == 0.0


def test_uniform_pruning(two_pairs):
    record = two_pairs[0]
    assert tp.get_labels_for_uniform_pruning(record) == tp.get_least_important_labels_by_config(record, [0.5, 0.5])
    assert tp.get_labels_for_uniform_pruning(record, 0) == []
    assert tp.get_labels_for_uniform_pruning(record_of(), 0.5) == []
    with pytest.raises(ValueError, match="below 1"):
        tp.get_labels_for_uniform_pruning(record, 1)
    with pytest.raises(TypeError):
        tp.get_labels_for_uniform_pruning(record, "0.5")


def test_readable_dictionaries(two_pairs):
    record, a, b = two_pairs
    public = tp.get_criteria_label_dict(record)
    assert list(public) == ["gate_0_channels_8", "gate_1_channels_4"]
    entry = public["gate_1_channels_4"]
    assert entry["criteria"].dtype == np.float64 and entry["label"].dtype == np.int64
    assert list(entry["label"]) == [10, 11, 12, 13]
    np.testing.assert_allclose(entry["criteria"], [0.4, 0.3, 0.2, 0.1], rtol=1e-6)
    by_name = tp._get_criteria_label_dict(record)
    assert list(by_name) == ["channel_gate_0_0", "channel_gate_0_1"]
    assert by_name["channel_gate_0_0"]["criteria"].dtype == np.float32
    by_name["channel_gate_0_0"]["criteria"][:] = 0  # a copy, not the gradient's memory
    assert a.weight.grad.abs().sum() > 0
    assert tp.get_criteria_label_dict(record_of()) == {} == tp._get_criteria_label_dict(record_of())


@pytest.mark.parametrize("bad", [float("nan"), float("inf")], ids=["nan", "inf"])
@pytest.mark.parametrize("select", [
    lambda r: tp.get_labels_for_uniform_pruning(r, 0.5),
    lambda r: tp.get_least_important_labels_by_config(r, [1, 1, 1]),
], ids=["uniform", "counts"])
def test_non_finite_importance_is_refused(bad, select):
    ok = group(range(3), [0.1, 0.2, 0.3])
    nan_a, nan_b = group(range(10, 13), [0.1, bad, 0.3]), group(range(20, 22), [bad, bad])
    record = record_of(channel_gate(ok), channel_gate(nan_a, nan_b))
    with pytest.raises(ValueError, match="^The importance of 2 of 3 gated groups is not finite"):
        select(record)
