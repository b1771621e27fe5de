"""Integer pruners follow label merges and count the channels left."""
import pytest

from kivo.pruning.numtrim import BaseIntPruner, ChannelCountIntPruner
from kivo.tensor_trace.numtrail import TraceableInt


@pytest.fixture
def pruner():
    return ChannelCountIntPruner(TraceableInt(3, link_in_model="head.split"), [4, 4, 9])


@pytest.mark.parametrize("labels, value", [({4}, 1), ({9}, 2), ({4, 9}, 0), (set(), 3), ({7}, 3), ([9, 9], 2)])
def test_pruned_values(pruner, labels, value):
    result = pruner.get_pruned_value(labels)
    assert result == value and type(result) is int
    assert pruner.get_pruned_value(labels_to_prune=labels) == value
    assert pruner._label_to_n_repeats == {4: 2, 9: 1}


@pytest.mark.parametrize(
    "old, new, counts",
    [(4, 9, {4: 2, 9: 3}), (4, 11, {4: 2, 9: 1, 11: 2}), (7, 11, {4: 2, 9: 1})],
)
def test_replace_label(pruner, old, new, counts):
    pruner.replace_label(old_label=old, new_label=new)
    assert pruner._label_to_n_repeats == counts


def test_value_and_base_class(pruner):
    assert pruner.value.link_in_model == "head.split" and pruner.value is pruner._value
    with pytest.raises(TypeError):
        BaseIntPruner(1)

    class Partial(BaseIntPruner):
        def replace_label(self, old_label, new_label):
            return BaseIntPruner.replace_label(self, old_label, new_label)

    with pytest.raises(TypeError):
        Partial(1)

    class Full(Partial):
        def get_pruned_value(self, labels_to_prune):
            return BaseIntPruner.get_pruned_value(self, labels_to_prune)

    full = Full(5)
    assert full.value == 5 and full.replace_label(1, 2) is None and full.get_pruned_value({1}) is None


def test_counting_reads_the_counts_once():
    p = ChannelCountIntPruner(10**6, [1000] * 300 + [2000] * 400)

    class Evil:
        def __contains__(self, label):  # user code between reading a count and adding it
            p._label_to_n_repeats[1000] = 7
            p._label_to_n_repeats[2000] = 9
            return True

    assert p.get_pruned_value(Evil()) == 10**6 - 700


@pytest.mark.parametrize(
    "counts, call, error",
    [
        ([(4, 2)], lambda p: p.get_pruned_value({4}), TypeError),
        ({4: "two"}, lambda p: p.replace_label(old_label=4, new_label=9), TypeError),
    ],
    ids=["counts-not-a-dict", "count-not-a-number"],
)
def test_malformed_counts_raise(pruner, counts, call, error):
    pruner._label_to_n_repeats = counts
    with pytest.raises(error):
        call(pruner)
