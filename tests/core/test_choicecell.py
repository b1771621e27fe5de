"""The search block: construction, sampling, forward modes, probabilities, latency, rescaling, extending."""
import copy
import math
import pickle
import subprocess
import sys

import numpy as np
import pytest
import torch
import torch.nn as nn

from kivo.core import choicecell
from kivo.core.choiceact import ChoiceactWithConstantLatency
from kivo.core.choicecell import Choicecell, choicecell_running_stats_update
from kivo.core.choicerule import NasForwardBackwardPolicy
from kivo.core.optimizers import Adam

FORWARD_MISSING = "Forward indices should be initialized before search block forward method."
BACKWARD_MISSING = "Backward indices should be initialized when search block is in architecture training mode."
NOT_ONE = "Normal forward mode is available only when there is only one forward index."
MAP_LENGTH = "The length of the forward_map should be equal to 1"


def wrapped(*latencies, make=lambda: nn.Conv2d(2, 2, 3, padding=1)):
    return [ChoiceactWithConstantLatency(make(), latency=lat) for lat in latencies]


@pytest.fixture
def block():
    return Choicecell(wrapped(1.0, 2.0, 3.0))


@pytest.fixture
def x():
    return torch.randn(2, 2, 5, 5)


def set_weights(block, values):
    with torch.no_grad():
        block._block_parameters.copy_(torch.tensor(values))


class Logged(nn.Module):
    """x * (index + 1); appends (index, grad mode) to a shared log at every call."""

    def __init__(self, index, log):
        super().__init__()
        self.index, self.log = index, log
        self.bn = nn.BatchNorm1d(2)

    def forward(self, x):
        self.log.append((self.index, torch.is_grad_enabled()))
        return self.bn(x) * (self.index + 1)


# -- construction -------------------------------------------------------------------------------------

def test_defaults_of_a_new_block():
    block = Choicecell(wrapped(1.0, 2.0))
    policy = block._sampler._policy
    assert (policy.operations_count, policy.policy) == (2, (1, 1, 2))
    weights = block._block_parameters
    assert isinstance(weights, nn.Parameter) and weights.dtype == torch.float32 and weights.requires_grad
    assert weights.tolist() == [0.0, 0.0]
    assert (block.normal_forward, block.bn_update_mode, block.rescale_parameter) == (False, False, True)
    assert block.forward_indices is None and block.backward_indices is None and block._saved_block_parameters is None
    assert len(block) == 2 and block.name == "Choicecell" and block.calculate_architecture_gradients is False
    assert list(block.state_dict()) == ["_block_parameters"] + [f"_operations.{i}._operation.{p}"
                                                                for i in range(2) for p in ("weight", "bias")]
    assert choicecell.__all__ == ["Choicecell"]


def test_initial_weights_are_copied():
    given = torch.tensor([1.0, 2.0, 3.0], dtype=torch.float64)
    block = Choicecell(wrapped(1, 2, 3), initial_block_parameters=given, rescale=0, name="cell")
    given.add_(1)
    assert block._block_parameters.dtype == torch.float64 and block._block_parameters.tolist() == [1.0, 2.0, 3.0]
    assert block._block_parameters.requires_grad and block.name == "cell"
    assert block.rescale_parameter == 0 and type(block.rescale_parameter) is int  # stored unchanged


class Recording(Choicecell):
    """Records every attribute the constructor sets, to show that a refused block built nothing."""

    def __setattr__(self, name, value):
        vars(self).setdefault("set_names", []).append(name)
        super().__setattr__(name, value)


@pytest.mark.parametrize("operations, kwargs, error, match", [
    (3, {"name": 5}, TypeError, r"Argument 'name' has incorrect type \(expected str, got int\)"),
    (1, {}, ValueError, "Number of operations should be at least 2"),
    (None, {}, TypeError, "has no len"),
    (3, {"policy": NasForwardBackwardPolicy(4, 1, 1, 2)}, ValueError,
     r"The policy's operations_count \(4\) should be equal to the number of operations \(3\)\."),
    (3, {"initial_block_parameters": torch.zeros(2)}, ValueError,
     r"initial_block_parameters should hold one weight per operation \(3\), got shape \(2,\)\."),
    (3, {"initial_block_parameters": torch.zeros(3, 1)}, ValueError, r"got shape \(3, 1\)"),
])
def test_refused_construction_builds_nothing(operations, kwargs, error, match):
    operations = iter(wrapped(1, 2)) if operations is None else wrapped(*range(operations))
    block = Recording.__new__(Recording)
    with pytest.raises(error, match=match):
        block.__init__(operations, **kwargs)
    assert "set_names" not in vars(block)


def test_construction_errors_of_the_parts():
    with pytest.raises(TypeError):  # nn.ModuleList refuses a non-module
        Choicecell([nn.ReLU(), "relu"], policy=NasForwardBackwardPolicy(2, 1, 1, 2))
    with pytest.raises(AttributeError):  # nothing to clone
        Choicecell(wrapped(1, 2), initial_block_parameters=[0.0, 0.0])


def test_accessors(block):
    assert block.get_op_by_index(-1) is block.operations[2] and block.operations is block._operations
    assert block.operation_names == ["ChoiceactWithConstantLatency"] * 3
    named = Choicecell([ChoiceactWithConstantLatency(nn.ReLU(), "relu"), ChoiceactWithConstantLatency(nn.Tanh())])
    assert named.operation_names == ["relu", "ChoiceactWithConstantLatency"]
    with pytest.raises(IndexError):
        block.get_op_by_index(3)
    own = block._module_architecture_parameters()
    assert own == [block._block_parameters] and own[0] is block._block_parameters
    assert list(block.architecture_parameters()) == [block._block_parameters]
    for prop, setter in (("normal_forward", "do_normal_forward"), ("rescale_parameter", "rescale"),
                         ("bn_update_mode", "mode")):
        getattr(Choicecell, prop).fset(block)  # the setter's default applies when called directly
        assert getattr(block, prop) is True
        setattr(block, prop, 0)
        assert getattr(block, prop) == 0 and type(getattr(block, prop)) is int


# -- sampling and forward ---------------------------------------------------------------------------

def test_sample_returns_the_block_and_snapshots_the_weights(block):
    assert block.sample() is block
    set_weights(block, [1.0, 2.0, 3.0])
    assert block._saved_block_parameters.tolist() == [0.0, 0.0, 0.0]
    assert not block._saved_block_parameters.requires_grad
    block.reset_forward_indices()
    assert block.forward_indices is None


def test_forward_needs_the_right_sample(block, x):
    with pytest.raises(RuntimeError, match=FORWARD_MISSING):
        block(x)
    block.sample()
    block.enable_arch_mode()
    with pytest.raises(RuntimeError, match=BACKWARD_MISSING):
        block(x)
    with pytest.raises(TypeError, match="unexpected keyword"):
        block(x=x)
    block.sample()
    block(x)
    block.reset_forward_indices()
    with pytest.raises(RuntimeError, match=FORWARD_MISSING):
        block(x)


def test_normal_forward_calls_the_one_operation(x):
    block = Choicecell(wrapped(1, 2, 3), policy=NasForwardBackwardPolicy(3, 1, 2, 2))
    block.sample(forward_indices=[1])
    block.normal_forward = True
    block.bn_update_mode = True  # normal forward comes first
    out = block(x)
    torch.testing.assert_close(out, block.operations[1](x))
    out.sum().backward()
    assert block._block_parameters.grad is None and out.grad_fn.name() != "_NASGateImplBackward"
    block.enable_arch_mode()
    block.sample()
    with pytest.raises(ValueError, match=NOT_ONE):
        block(x)


def test_batch_norm_update_mode_bypasses_the_gate():
    log = []
    block = Choicecell([Logged(i, log) for i in range(3)])
    block.enable_arch_mode()
    block.sample(forward_indices=[1], backward_indices=[0, 1, 2])
    block.bn_update_mode = True
    x = torch.randn(4, 2)
    out = block(x)
    assert log == [(0, False), (1, True), (2, False)]
    assert out.grad_fn.name() != "_NASGateImplBackward"
    torch.testing.assert_close(out, block.operations[1](x))


@pytest.mark.parametrize("forward_map, backward_map, calls, result", [
    ([1], [0, 1, 2], [(0, False), (1, True), (2, False)], 1),
    (np.array([3]), np.array([0, 1]), [(0, False), (1, False), (3, True)], 3),
    ([0], [0, 0], [(0, True), (0, True)], 0),
])
def test_running_stats_update_runs_the_backward_set(forward_map, backward_map, calls, result):
    log = []
    ops = [Logged(i, log) for i in range(4)]
    x = torch.randn(4, 2) * 3 + 1
    out = choicecell_running_stats_update(ops, forward_map, backward_map, x)
    assert log == calls
    for index in {i for i, _ in calls}:  # every run operation's batch norm moved
        assert not torch.equal(ops[index].bn.running_mean, torch.zeros(2))
    assert out.requires_grad and out.grad_fn is not None
    log.clear()
    torch.testing.assert_close(out, ops[result](x))


@pytest.mark.parametrize("forward_map, backward_map, error, match", [
    ([0, 1], [0, 1], ValueError, MAP_LENGTH),
    ([], [0, 1], ValueError, MAP_LENGTH),
    ([0], None, TypeError, "not iterable"),
])
def test_running_stats_update_refuses_before_running_anything(forward_map, backward_map, error, match):
    log = []
    with pytest.raises(error, match=match):
        choicecell_running_stats_update([Logged(i, log) for i in range(2)], forward_map, backward_map, torch.ones(2, 2))
    assert log == []


# -- probabilities and latency ----------------------------------------------------------------------

def test_probabilities():
    block = Choicecell(wrapped(1, 2, 3, 4))
    torch.testing.assert_close(block.probabilities(), torch.full((4,), 0.25))
    set_weights(block, [0.0, 1.0, 2.0, 3.0])
    chosen = np.array([2, 0])
    probs = block.probabilities(chosen)
    torch.testing.assert_close(probs, torch.softmax(torch.tensor([2.0, 0.0]), 0))
    assert chosen.tolist() == [2, 0] and probs.device == block._block_parameters.device
    torch.testing.assert_close(block.probabilities(indices=torch.tensor([1, 1])), torch.tensor([0.5, 0.5]))
    with pytest.raises(TypeError) as info:
        block.probabilities([0, 1])
    assert str(info.value) == "Invalid indices type: <class 'list'>.\nExpected one of (torch.Tensor, numpy.ndarray)"
    block.probabilities(np.array([0, 2]))[0].backward()
    assert block._block_parameters.grad[[1, 3]].tolist() == [0.0, 0.0]


def test_latency_expectations(block):
    expected = block.latency_expectation
    assert expected.dim() == 0 and expected.item() == pytest.approx(2.0)
    set_weights(block, [0.0, 5.0, math.log(3)])
    block.enable_arch_mode()
    block.sample(forward_indices=[2], backward_indices=[0, 2])
    loss = block.loss_latency_expectation
    assert loss.item() == pytest.approx(0.25 * 1 + 0.75 * 3)
    loss.backward()
    assert block._block_parameters.grad[1] == 0.0 and block._block_parameters.grad[0] != 0.0
    assert block.forward_latency_expectation.item() == pytest.approx(3.0)  # probability 1
    assert block.forward_latency.item() == 3.0


def test_latency_properties_without_their_index_set_fail(block):
    for prop in ("forward_latency_expectation", "forward_latency", "loss_latency_expectation"):
        with pytest.raises(TypeError):
            getattr(block, prop)
    block.sample()  # normal mode: forward indices only
    block.forward_latency
    with pytest.raises(TypeError):
        block.loss_latency_expectation
    block.operations[0].reset_latency(1)
    block.operations[0]._latency = torch.tensor([1.0])  # not 0-dimensional: stacking fails
    with pytest.raises(RuntimeError):
        block.latency_expectation


# -- rescaling, setting and extending the weights ------------------------------------------------------

def arch_sampled(block, forward, backward):
    block.enable_arch_mode()
    return block.sample(forward_indices=forward, backward_indices=backward)


def test_rescale_worked_example(block):
    arch_sampled(block, [0], [0, 1])
    weights = block._block_parameters
    set_weights(block, [1.0, -1.0, 0.0])
    block.rescale()
    assert block._block_parameters is weights
    torch.testing.assert_close(weights.detach(), torch.tensor([0.5662, -1.4338, 0.0]), atol=1e-4, rtol=0)
    torch.testing.assert_close(block.probabilities().detach(), torch.tensor([0.5872, 0.0795, 0.3333]), atol=1e-4, rtol=0)
    assert weights.grad_fn is None and weights.is_leaf
    loss = block.probabilities().sum()
    assert loss.grad_fn.next_functions[0][0].next_functions[0][0].name() == "torch::autograd::AccumulateGrad"


def test_rescale_is_stable_for_large_weights():
    block = Choicecell(wrapped(1, 2, 3), initial_block_parameters=torch.tensor([100.0, 100.0, -100.0]))
    assert torch.isinf(torch.exp(torch.tensor(100.0)))  # the ratio of exponentials would overflow
    arch_sampled(block, [1], [0, 1])
    set_weights(block, [101.0, 98.0, -100.0])
    block.rescale()
    before, after = [100.0, 100.0], [101.0, 98.0]
    shift = math.log(sum(map(math.exp, before))) - math.log(sum(map(math.exp, after)))
    expected = torch.tensor([101.0 + shift, 98.0 + shift, -100.0])
    assert torch.isfinite(block._block_parameters).all()
    torch.testing.assert_close(block._block_parameters.detach(), expected)


def test_rescale_leaves_the_weights_when_off_or_when_every_operation_was_sampled(block):
    arch_sampled(block, [0], [0, 1])
    set_weights(block, [1.0, -1.0, 0.0])
    block.rescale_parameter = False
    block.rescale()
    assert block._block_parameters.tolist() == [1.0, -1.0, 0.0]
    full = Choicecell(wrapped(1, 2, 3), policy=NasForwardBackwardPolicy(3, 1, 1, 3))
    arch_sampled(full, None, None)
    set_weights(full, [1.0, -1.0, 0.0])
    full.rescale()
    assert full._block_parameters.tolist() == [1.0, -1.0, 0.0]


def test_rescale_without_backward_indices_changes_nothing(block):
    block.sample()
    set_weights(block, [1.0, 2.0, 3.0])
    with pytest.raises(TypeError):
        block.rescale()
    assert block._block_parameters.tolist() == [1.0, 2.0, 3.0]


def test_set_block_parameters(block):
    weights = block._block_parameters
    block.set_block_parameters(torch.tensor([1.0, 2.0, 3.0], dtype=torch.float64))
    assert block._block_parameters is weights and weights.dtype == torch.float32 and weights.tolist() == [1, 2, 3]
    block.set_block_parameters(torch.tensor([7.0], requires_grad=True))
    assert weights.tolist() == [7.0, 7.0, 7.0] and weights.grad_fn is None
    with pytest.raises(RuntimeError):
        block.set_block_parameters(torch.zeros(2))
    assert weights.tolist() == [7.0, 7.0, 7.0]


def test_extend_grows_weights_policy_and_snapshot(block, x):
    weights = block._block_parameters
    set_weights(block, [0.5, -0.5, 1.0])
    block.extend(wrapped(4.0, 5.0))
    assert len(block) == 5 and block._block_parameters is weights
    assert weights.tolist() == [0.5, -0.5, 1.0, 0.0, 0.0] and weights.requires_grad
    policy = block._sampler._policy
    assert (policy.operations_count, policy.policy) == (5, (1, 1, 2))
    assert block._saved_block_parameters.tolist() == weights.tolist()
    set_weights(block, [0.0] * 5)
    assert block._saved_block_parameters.tolist() == [0.5, -0.5, 1.0, 0.0, 0.0]
    block.extend(())
    assert len(block) == 5 and weights.tolist() == [0.0] * 5 and policy.operations_count == 5
    assert "optimizer" in Choicecell.extend.__doc__


def test_extend_drops_the_stale_gradient(block, x):
    arch_sampled(block, None, None)
    block(x).sum().backward()
    assert block._block_parameters.grad.shape == (3,)
    block.extend(wrapped(4.0))
    assert block._block_parameters.grad is None
    block.sample(backward_indices=[0, 3])
    block(x).sum().backward()  # the next backward pass works
    assert block._block_parameters.grad.shape == (4,)


def test_extend_refuses_a_non_module_and_keeps_the_block(block):
    set_weights(block, [1.0, 2.0, 3.0])
    with pytest.raises(TypeError, match="is not a Module subclass"):
        block.extend([ChoiceactWithConstantLatency(nn.ReLU()), "relu"])
    assert len(block) == 3 and block._block_parameters.tolist() == [1.0, 2.0, 3.0]
    assert block._sampler._policy.operations_count == 3
    with pytest.raises(TypeError):
        block.extend(iter(wrapped(1.0)))  # a sequence with a length


# -- an architecture step, copies ---------------------------------------------------------------------

def test_architecture_step_on_a_block_of_three_convolutions(block, x):
    # Model-parameter step: one operation runs and the block weights get nothing.
    calls = []
    for op in block.operations:
        op.register_forward_hook(lambda module, args, out: calls.append((module, torch.is_grad_enabled())))
    block.sample()
    block(x).sum().backward()
    assert len(calls) == 1 and block._block_parameters.grad is None

    # Architecture step with (1, 1, 2).
    block.enable_arch_mode()
    block.sample()
    sampled, forward = set(block.backward_indices.tolist()), block.forward_indices.tolist()
    assert len(sampled) == 2 and set(forward) <= sampled
    unsampled = ({0, 1, 2} - sampled).pop()
    p_was = block.probabilities()[unsampled].item()
    optimizer = Adam(block.architecture_parameters(), lr=0.1)
    calls.clear()
    loss = (block(x) ** 2).mean() + 0.5 * block.loss_latency_expectation
    loss.backward()
    # the forward operation ran forward; the other backward operation once, in the backward pass, without a graph
    other = (sampled - set(forward)).pop()
    assert calls == [(block.operations[forward[0]], True), (block.operations[other], False)]
    grad = block._block_parameters.grad
    assert grad[unsampled] == 0 and all(grad[i] != 0 for i in sampled)
    optimizer.step()
    block.rescale()
    assert block.probabilities()[unsampled].item() == pytest.approx(p_was, abs=1e-6)


def test_blocks_copy_with_sampler_policy_and_snapshot(block, x):
    arch_sampled(block, [2], [0, 2])
    set_weights(block, [0.1, 0.2, 0.3])
    for clone in (copy.deepcopy(block), pickle.loads(pickle.dumps(block))):
        assert clone._sampler is not block._sampler and clone._sampler._weights is clone._block_parameters
        assert clone._sampler._policy is not block._sampler._policy
        assert clone._sampler._policy.policy == (1, 1, 2)
        assert clone.backward_indices.tolist() == [0, 2] and clone.calculate_architecture_gradients
        assert clone._saved_block_parameters.tolist() == [0.0, 0.0, 0.0]
        torch.testing.assert_close(clone(x), block(x))
        set_weights(clone, [1.0, 1.0, 1.0])
        assert block._block_parameters.tolist() == pytest.approx([0.1, 0.2, 0.3])
    restored = Choicecell(wrapped(1, 2, 3))
    restored.load_state_dict(block.state_dict())
    assert restored._block_parameters.tolist() == pytest.approx([0.1, 0.2, 0.3])


def test_kivo_core_re_exports_without_import_cycles():
    # A fresh interpreter, so no import done by another test can hide a cycle.
    code = (
        "import kivo.core.choicecell as cc, kivo.core.choiceact as ca, kivo.core.choicerule as cr\n"
        "from kivo.core import (Choicecell, NasForwardBackwardPolicy, SimpleSamplePolicy,\n"
        "                       ChoiceactWithConstantLatency, Choiceunit, SearchSpace, nas_gate)\n"
        "import kivo.core.choiceunit, kivo.core.search_space, kivo.core.gates\n"
        "assert Choicecell is cc.Choicecell and ChoiceactWithConstantLatency is ca.ChoiceactWithConstantLatency\n"
        "assert NasForwardBackwardPolicy is cr.NasForwardBackwardPolicy and SimpleSamplePolicy is cr.SimpleSamplePolicy\n"
        "assert Choiceunit is kivo.core.choiceunit.Choiceunit and nas_gate is kivo.core.gates.nas_gate\n"
        "assert SearchSpace is kivo.core.search_space.SearchSpace\n"
        "import kivo.core.optimizers\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
