"""Batch-norm re-tuning of a search space."""
import pytest
import torch
from torch.utils.data import DataLoader, TensorDataset

from kivo.experimental import meanvarrefresh
from kivo.experimental.meanvarrefresh import bn_tune_regime, enable_search_space_bn_tune_regime, tune_search_space_bns
from kivo.utils.feedtonet import default_sample_to_model_inputs

pytestmark = pytest.mark.usefixtures("one_thread")


def loader(batches):
    data = TensorDataset(torch.randn(4 * batches, 3, 5, 5), torch.zeros(4 * batches, dtype=torch.long))
    return DataLoader(data, batch_size=4)


def sampled_space(factory):
    space = factory(3, 3)
    for block in space.search_blocks:
        block.enable_arch_mode()
        block.sample(forward_indices=[0], backward_indices=[0, 2])
    return space


def batches_seen(space):
    return [[op.operation_instance[1].num_batches_tracked.item() for op in block.operations] for block in space.search_blocks]


def test_module_interface():
    assert meanvarrefresh.__all__ == ["tune_search_space_bns", "bn_tune_regime", "enable_search_space_bn_tune_regime"]
    assert meanvarrefresh.tune_search_space_bns.__defaults__ == (20, default_sample_to_model_inputs)


# Block 0 is in update mode before the call: a search step switches it off afterwards, any other call
# leaves it alone (so it refreshes its backward operations anyway).
@pytest.mark.parametrize(
    "is_search_step, expected", [(True, [[5, 0, 5], [5, 0, 5]]), (False, [[5, 0, 5], [5, 0, 0]])])
def test_retuning_refreshes_the_sampled_operations(search_space_factory, is_search_step, expected):
    space = sampled_space(search_space_factory)
    space.search_blocks[0].bn_update_mode = True  # off afterwards, whatever it was
    space.eval()
    tune_search_space_bns(space, is_search_step, loader(5))
    assert batches_seen(space) == expected
    assert [b.bn_update_mode for b in space.search_blocks] == ([False, False] if is_search_step else [True, False])
    assert not space.training and all(bn.momentum == 0.1 for bn in space.modules() if isinstance(bn, torch.nn.BatchNorm2d))


@pytest.mark.parametrize("steps, used", [(20, 5), (None, 5), (3, 3)])
def test_tune_steps(search_space_factory, steps, used):
    space = sampled_space(search_space_factory)
    tune_search_space_bns(space, True, loader(5), tune_steps=steps)
    assert batches_seen(space)[0] == [used, 0, used]


def test_an_error_during_retuning_leaves_the_space_as_before(search_space_factory):
    space = sampled_space(search_space_factory)
    space.search_blocks[1].operations[1].operation_instance[1].momentum = 0.3
    space.original_model[1].eval()
    flags = [m.training for m in space.modules()]
    momentums = [m.momentum for m in space.modules() if isinstance(m, torch.nn.BatchNorm2d)]

    def failing(sample):
        if failing.calls == 2:
            raise KeyError("bad sample")
        failing.calls += 1
        return default_sample_to_model_inputs(sample)

    failing.calls = 0
    with pytest.raises(KeyError):
        tune_search_space_bns(space, True, loader(5), sample_to_model_inputs=failing)
    assert [m.training for m in space.modules()] == flags
    assert [m.momentum for m in space.modules() if isinstance(m, torch.nn.BatchNorm2d)] == momentums
    assert [b.bn_update_mode for b in space.search_blocks] == [False, False]


def test_regime_context_and_switch(search_space_factory):
    space = search_space_factory(2, 2)
    regime = bn_tune_regime(space, True)
    with pytest.raises(ValueError):
        with regime as value:
            assert value is None and all(b.bn_update_mode for b in space.search_blocks)
            raise ValueError
    assert not any(b.bn_update_mode for b in space.search_blocks)
    with bn_tune_regime(object(), False):  # the flag false touches no block
        pass
    enable_search_space_bn_tune_regime(space, 0)
    assert [b.bn_update_mode for b in space.search_blocks] == [0, 0]
    enable_search_space_bn_tune_regime(space)
    assert [b.bn_update_mode for b in space.search_blocks] == [True, True]
