"""The block operation sampler: draws by sizes, distinctness and the subset rule; given lists."""
import copy
import pickle
import re

import numpy as np
import pytest
import torch

from kivo.core import samplers
from kivo.core.choicerule import NasForwardBackwardPolicy
from kivo.core.samplers import BlockOperationSampler

RANGE = "All indices in forward_indices should be in range of [0, operations_count - 1]."


def make_sampler(count, sizes):
    return BlockOperationSampler(NasForwardBackwardPolicy(count, *sizes))


def state(sampler):
    """Everything a sample stores, for before/after comparisons."""
    return {k: vars(sampler)[k] for k in ("_weights", "_forward_indices", "_backward_indices",
                                          "_forward_indices_np", "_backward_indices_np")}


def check_stored(sampler, weights):
    """Tensors are int64 on the weights' device, each beside an equal int64 array."""
    for name in ("forward", "backward"):
        tensor, array = vars(sampler)[f"_{name}_indices"], getattr(sampler, f"{name}_indices")
        assert (tensor is None) == (array is None)
        if tensor is not None:
            assert tensor.dtype == torch.int64 and tensor.device == weights.device and tensor.dim() == 1
            assert isinstance(array, np.ndarray) and array.dtype == np.int64
            assert array.tolist() == tensor.tolist()
            ws = getattr(sampler, f"{name}_weights")
            torch.testing.assert_close(ws, torch.softmax(weights[tensor], 0))


def is_subset(a, b):
    return set(a) <= set(b)


# (count, policy sizes, architecture mode, given forward, given backward, what must hold of the
# forward and backward lists). Draws are random, so each case runs on several seeds.
CASES = {
    "normal (1,1,2)": (2, (1, 1, 2), False, None, None,
                       lambda f, b: len(f) == 1 and f[0] in (0, 1) and b is None),
    "arch (1,1,2)": (2, (1, 1, 2), True, None, None,
                     lambda f, b: sorted(b) == [0, 1] and len(f) == 1 and is_subset(f, b)),
    "arch (3,3,3)": (3, (3, 3, 3), True, None, None, lambda f, b: sorted(f) == [0, 1, 2] and f == b),
    "arch (1,1,4)": (4, (1, 1, 4), True, None, None,
                     lambda f, b: sorted(b) == [0, 1, 2, 3] and len(f) == 1 and is_subset(f, b)),
    "arch (1,3,2)": (4, (1, 3, 2), True, None, None,
                     lambda f, b: len(set(f)) == len(f) == 3 and len(set(b)) == len(b) == 2 and is_subset(b, f)),
    "normal given [2, 2]": (3, (1, 1, 2), False, [2, 2], None, lambda f, b: f == [2, 2] and b is None),
    "normal given (1, 0)": (3, (1, 1, 2), False, (1, 0), None, lambda f, b: f == [1, 0] and b is None),
    "normal given array": (3, (1, 1, 2), False, np.array([2], dtype=np.int32), None, lambda f, b: f == [2]),
    # Lists given in architecture mode are used; a missing one is drawn to keep the subset rule.
    "arch given forward [2]": (3, (1, 1, 2), True, [2], None,
                               lambda f, b: f == [2] and len(set(b)) == len(b) == 2 and 2 in b),
    "arch given backward [0, 2]": (3, (1, 1, 2), True, None, [0, 2],
                                   lambda f, b: b == [0, 2] and len(f) == 1 and f[0] in (0, 2)),
    "arch given both": (3, (1, 1, 2), True, [1], [0, 2], lambda f, b: f == [1] and b == [0, 2]),
    "arch given forward longer": (3, (1, 1, 2), True, [0, 1, 2], None,
                                  lambda f, b: f == [0, 1, 2] and len(set(b)) == len(b) == 2 and is_subset(b, f)),
    "arch given forward repeated": (3, (1, 1, 2), True, [2, 2], None,
                                    lambda f, b: f == [2, 2] and len(set(b)) == 2 and 2 in b),
    "arch given backward as long": (3, (1, 1, 2), True, None, [1], lambda f, b: f == b == [1]),
    "arch given forward (3,3,3)": (3, (3, 3, 3), True, [0], None,
                                   lambda f, b: f == [0] and b[0] == 0 and sorted(b) == [0, 1, 2]),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("seed", range(6))
def test_sample_table(case, seed):
    count, sizes, arch, forward, backward, holds = CASES[case]
    torch.manual_seed(seed)
    sampler = make_sampler(count, sizes)
    weights = torch.randn(count, requires_grad=True)
    sampler.sample(weights, arch, forward, backward)
    f = sampler.forward_indices.tolist()
    b = None if sampler.backward_indices is None else sampler.backward_indices.tolist()
    assert holds(f, b), (f, b)
    check_stored(sampler, weights)
    assert vars(sampler)["_weights"] is weights
    if not arch:
        assert sampler.backward_weights is None


@pytest.mark.parametrize(
    "sizes, arch, forward, backward, error, message",
    [
        ((1, 1, 2), False, None, [0], ValueError, "Cannot sample backward weights in normal mode."),
        ((1, 1, 2), False, [], [0], ValueError, "Cannot sample backward weights in normal mode."),
        ((1, 1, 2), False, [], None, ValueError, "Number of forward operations should be at least 1, but found: 0."),
        ((1, 1, 2), True, [], None, ValueError, "Number of forward operations should be at least 1, but found: 0."),
        ((1, 1, 2), True, [0], [], ValueError, "Number of backward operations should be at least 1, but found: 0."),
        ((1, 1, 2), False, [3], None, ValueError, RANGE),
        ((1, 1, 2), False, [0, -1], None, ValueError, RANGE),
        ((1, 1, 2), True, None, [5], ValueError, RANGE),
        ((1, 1, 2), False, 2, None, TypeError, "object of type 'int' has no len()"),
        ((1, 1, 2), True, None, [[0, 1]], ValueError,
         "Indices should be a one-dimensional sequence of operation positions, got shape (1, 2)."),
        # A draw of more positions than the weights hold fails in torch; nothing is stored.
        ((1, 1, 3), True, None, None, RuntimeError, None),
    ],
)
def test_refused_samples_leave_the_previous_one_whole(sizes, arch, forward, backward, error, message):
    sampler = make_sampler(3, sizes)
    weights = torch.zeros(3)
    sampler.sample(weights, True)
    before = state(sampler)
    short = torch.zeros(2)  # only the last case gets this far
    with pytest.raises(error, match=None if message is None else f"^{re.escape(message)}$"):
        sampler.sample(short, arch, forward, backward)
    after = state(sampler)
    assert all(after[k] is before[k] for k in before)


def test_new_sampler_and_the_policy_count():
    policy = NasForwardBackwardPolicy(3, 1, 1, 2)
    sampler = BlockOperationSampler(policy)
    assert vars(sampler)["_policy"] is policy and samplers.__all__ == ["BlockOperationSampler"]
    assert sampler.operations_count == 3
    for name in ("forward_indices", "backward_indices", "forward_weights", "backward_weights"):
        assert getattr(sampler, name) is None
        with pytest.raises(AttributeError):
            setattr(sampler, name, None)
    with pytest.raises(ValueError, match=re.escape(RANGE)):
        sampler.sample(torch.zeros(5), False, [4])
    policy._operations_count = 5  # the block grew
    assert sampler.operations_count == 5
    sampler.sample(torch.zeros(5), False, [4])
    assert sampler.forward_indices.tolist() == [4]


def test_zero_weights_give_equal_shares():
    sampler = make_sampler(2, (1, 1, 2))
    weights = torch.zeros(2, requires_grad=True)
    sampler.sample(weights, False)
    assert sampler.forward_weights.tolist() == [1.0]
    sampler.sample(weights, True)
    assert sampler.backward_weights.tolist() == [0.5, 0.5] and sampler.forward_weights.tolist() == [1.0]
    sampler.sample(weights, False, [1, 1])
    assert sampler.forward_weights.tolist() == [0.5, 0.5]


def test_shared_tensor_when_sizes_are_equal():
    sampler = make_sampler(3, (3, 3, 3))
    sampler.sample(torch.zeros(3), True)
    assert vars(sampler)["_forward_indices"] is vars(sampler)["_backward_indices"]
    torch.testing.assert_close(sampler.forward_weights, sampler.backward_weights)


def test_reset_and_normal_after_arch():
    sampler = make_sampler(4, (1, 1, 4))
    weights = torch.randn(4)
    sampler.sample(weights, True)
    backward = sampler.backward_indices
    sampler.reset_forward_indices()
    assert sampler.forward_indices is None and sampler.forward_weights is None
    assert sampler.backward_indices is backward and sampler.backward_weights is not None
    sampler.sample(weights, False)
    assert sampler.backward_indices is None and sampler.backward_weights is None
    assert len(sampler.forward_indices) == 1


def test_weights_follow_gradients_and_later_changes():
    sampler = make_sampler(3, (1, 1, 2))
    weights = torch.zeros(3, requires_grad=True)
    sampler.sample(weights, True, [0], [0, 2])
    (sampler.backward_weights * torch.tensor([1.0, -1.0])).sum().backward()
    assert weights.grad[1] == 0 and weights.grad[0] > 0 > weights.grad[2]
    with torch.no_grad():
        weights[2] = 10.0
    assert sampler.backward_weights[1] > 0.99  # recomputed at every read


def test_given_array_is_copied():
    sampler = make_sampler(3, (1, 1, 2))
    given = np.array([1, 2], dtype=np.int64)
    sampler.sample(torch.zeros(3), False, given)
    given[0] = 99
    assert sampler.forward_indices.tolist() == [1, 2]


def test_sampler_copies():
    sampler = make_sampler(4, (1, 1, 2))
    sampler.sample(torch.randn(4), True)
    for clone in (copy.deepcopy(sampler), pickle.loads(pickle.dumps(sampler))):
        assert clone.forward_indices.tolist() == sampler.forward_indices.tolist()
        assert clone.backward_indices.tolist() == sampler.backward_indices.tolist()
        torch.testing.assert_close(clone.backward_weights, sampler.backward_weights)
        assert clone.operations_count == 4


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs CUDA")
@pytest.mark.parametrize("forward", [None, [1]])
def test_weights_on_gpu(forward):
    sampler = make_sampler(3, (1, 1, 2))
    weights = torch.randn(3, device="cuda")
    sampler.sample(weights, True, forward)
    check_stored(sampler, weights)
