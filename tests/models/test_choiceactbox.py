"""The searchable operations container: wrappers, policy, options, the plain alternatives."""
import copy
import pickle

import pytest
import torch
import torch.nn as nn

import kivo.models.operations as operations
from kivo.core import ChoiceactWithConstantLatency, Choicecell
from kivo.models.operations import choiceactbox
from kivo.models.operations.choiceactbox import SearchableOperationsContainer


def linears(n):
    return [nn.Linear(3, 3) for _ in range(n)]


def test_module_surface():
    assert choiceactbox.__all__ == ["SearchableOperationsContainer"]
    assert operations.SearchableOperationsContainer is SearchableOperationsContainer
    assert "not applied" in SearchableOperationsContainer.__doc__


@pytest.mark.parametrize("n, options, policy", [
    (2, {}, (1, 1, 2)),
    (3, {"arch_fw": 2}, (1, 2, 2)),
    (4, {"arch_fw": 3, "arch_bw": 4}, (1, 3, 4)),
])
def test_block_of_wrapped_alternatives(n, options, policy):
    alternatives = linears(n)
    container = SearchableOperationsContainer(iter(alternatives), **options)
    block = container.base_search_block
    assert type(block) is Choicecell and len(block) == n
    for wrapper, alternative in zip(block.operations, alternatives):
        assert type(wrapper) is ChoiceactWithConstantLatency
        assert wrapper.operation_instance is alternative
        assert wrapper.constant_latency.item() == -1.0
        assert wrapper.name == "ChoiceactWithConstantLatency"  # no operation name given: the class name
    assert block._sampler._policy.operations_count == n and block._sampler._policy.policy == policy
    assert container.activation is None


def test_activation_option_is_built_and_kept():
    container = SearchableOperationsContainer(linears(2), activation="relu")
    assert type(container.activation) is nn.ReLU and container.activation is container._modules["activation"]
    other = SearchableOperationsContainer(linears(2), activation="relu")
    assert other.activation is not container.activation
    with pytest.raises(KeyError, match="'ReLU'"):
        SearchableOperationsContainer(linears(2), activation="ReLU")
    # Kept, not applied: the output is the block's.
    x = torch.randn(2, 3) - 5.0
    container.base_search_block.sample([0])
    assert torch.allclose(container(x), container.get_op_by_index(0)(x))


# (alternatives, options, error, message)
REFUSED = [
    (2, {"disable_checks": True}, ValueError, r"^Got unknown options \{'disable_checks': True\}$"),
    (2, {"width": 2, "arch_fw": 1, "depth": "x"}, ValueError, r"^Got unknown options \{'width': 2, 'depth': 'x'\}$"),
    (2, {"arch_fw": 9, "other": 1}, ValueError, "^Got unknown options"),  # unknown options come first
    (1, {}, ValueError, "Number of operations should be at least 2 to make choice during NAS, got: 1"),
    (0, {}, ValueError, "Number of operations should be at least 2 to make choice during NAS, got: 0"),
    (3, {"arch_bw": 1}, ValueError, r"Number of backward paths in block should be in range of \[2, operations_count\]"),
    (3, {"arch_fw": 4}, ValueError, r"Number of forward paths in block should be in range of \[1, operations_count\]"),
    (3, {"arch_fw": "2"}, TypeError, "Policy_values should be an iterable over int's"),
    (2, {"arch_bw": 1, "activation": "ReLU"}, ValueError, "backward paths"),  # the policy before the activation
]


@pytest.mark.parametrize("n, options, error, message", REFUSED)
def test_refused_construction(n, options, error, message):
    with pytest.raises(error, match=message):
        SearchableOperationsContainer(linears(n), **options)


def test_get_op_by_index_returns_the_very_alternative():
    alternatives = linears(3)
    container = SearchableOperationsContainer(alternatives)
    for i in (0, 1, 2):
        assert container.get_op_by_index(i) is alternatives[i]
    assert container.get_op_by_index(-1) is alternatives[-1]
    with pytest.raises(IndexError):
        container.get_op_by_index(3)


def test_forward_is_the_block_s():
    container = SearchableOperationsContainer(linears(3))
    x = torch.randn(4, 3)
    block = container.base_search_block
    for i in range(3):
        block.sample([i])
        assert torch.equal(container(x), block(x))
        assert torch.allclose(container(x), container.get_op_by_index(i)(x))
    with pytest.raises(TypeError):
        container(x=x)


class Branch(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 1)
        self.bn = nn.BatchNorm2d(4)

    def forward(self, x):
        return self.bn(self.conv(x))


def test_share_affine_gets_a_plain_list_and_returns_none(monkeypatch):
    container = SearchableOperationsContainer([Branch(), Branch()])
    calls = []
    real = choiceactbox.share_affine_for_last_batchnorms
    monkeypatch.setattr(choiceactbox, "share_affine_for_last_batchnorms",
                        lambda ops, *args, **kwargs: calls.append((ops, args, kwargs)) or "ignored")
    x = torch.randn(1, 3, 4, 4)
    assert container.share_affine_for_last_batchnorms(x, 2, key="k") is None
    (ops, args, kwargs), = calls
    assert type(ops) is list and ops == list(container.base_search_block.operations)
    assert args == (x, 2) and kwargs == {"key": "k"}
    # With the real utility the two last batch norms end up sharing their affine parameters.
    monkeypatch.setattr(choiceactbox, "share_affine_for_last_batchnorms", real)
    container.share_affine_for_last_batchnorms(x)
    first, second = (container.get_op_by_index(i).bn for i in (0, 1))
    assert first.weight is second.weight and first.bias is second.bias


def test_state_dict_copy_and_pickle():
    container = SearchableOperationsContainer(linears(2), activation="silu")
    assert set(container.state_dict()) == {"base_search_block._block_parameters",
                                           "base_search_block._operations.0._operation.weight",
                                           "base_search_block._operations.0._operation.bias",
                                           "base_search_block._operations.1._operation.weight",
                                           "base_search_block._operations.1._operation.bias"}
    x = torch.randn(2, 3)
    for clone in (copy.deepcopy(container), pickle.loads(pickle.dumps(container))):
        assert type(clone.activation) is nn.SiLU
        clone.base_search_block.sample([1])
        assert torch.allclose(clone(x), container.get_op_by_index(1)(x))
        assert clone.get_op_by_index(1) is not container.get_op_by_index(1)
