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
