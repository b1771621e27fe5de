"""Operation wrappers: the wrapped module, the constant latency buffer, documentation, tracing."""
import copy
import pickle

import pytest
import torch
import torch.fx
import torch.nn as nn

from kivo.core import choiceact
from kivo.core.choiceact import ChoiceactWithConstantLatency, ChoiceactWrapper
from kivo.core.lagaware import IOperationWithLatency

LATENCY_PROPERTIES = ("latency_expectation", "forward_latency_expectation", "loss_latency_expectation", "forward_latency")

FIVE = ("constant_latency",) + LATENCY_PROPERTIES


class Pair(nn.Module):
    def forward(self, x, y):
        return x * 2 + y, x - y


def test_module_surface():
    assert choiceact.__all__ == ["ChoiceactWrapper", "ChoiceactWithConstantLatency"]
    assert choiceact.__doc__ == "Base classes to implement for operations that will be selected during search process."
    assert choiceact._OVERRIDE_LATENCY_DOCSTRING == (
        "\n    This method is overriden and will return constant float value that defines operation"
        "\n    latency.\n    ")
    with pytest.raises(TypeError, match="abstract"):
        ChoiceactWrapper(nn.ReLU())


def test_documentation_of_the_latency_properties_is_the_interface_s_plus_the_override():
    for name in LATENCY_PROPERTIES:
        expected = getattr(IOperationWithLatency, name).__doc__ + choiceact._OVERRIDE_LATENCY_DOCSTRING
        assert getattr(ChoiceactWithConstantLatency, name).__doc__ == expected
    choiceact._update_docstrings()  # assigns, so a second run gives the same texts
    assert ChoiceactWithConstantLatency.forward_latency.__doc__ == (
        IOperationWithLatency.forward_latency.__doc__ + choiceact._OVERRIDE_LATENCY_DOCSTRING)
    assert ChoiceactWithConstantLatency.reset_latency.__doc__.startswith("Reset latency value.")


def test_defaults_and_state_dict():
    conv = nn.Conv2d(2, 3, 1)
    op = ChoiceactWithConstantLatency(conv)
    assert op.name == "ChoiceactWithConstantLatency" and op.operation_instance is conv
    latency = op.constant_latency
    assert latency.dim() == 0 and latency.dtype == torch.float32 and latency.device.type == "cpu"
    assert latency.item() == 0.0
    assert list(op.state_dict()) == ["_operation.weight", "_operation.bias"]
    assert [name for name, _ in op.named_buffers()] == ["_latency"]
    assert ChoiceactWithConstantLatency(nn.ReLU(), "relu", 3).name == "relu"
    assert ChoiceactWithConstantLatency(nn.ReLU(), latency=3).constant_latency.item() == 3.0
    assert ChoiceactWithConstantLatency(nn.ReLU(), latency=torch.tensor([1.5])).constant_latency.item() == 1.5


@pytest.mark.parametrize("kwargs, match", [
    ({"operation_name": 5}, r"Argument 'operation_name' has incorrect type \(expected str, got int\)"),
    ({"latency": "fast"}, "real number"),
])
def test_bad_arguments_are_refused(kwargs, match):
    with pytest.raises(TypeError, match=match):
        ChoiceactWithConstantLatency(nn.ReLU(), **kwargs)


def test_the_five_properties_return_the_one_buffer():
    op = ChoiceactWithConstantLatency(nn.ReLU(), latency=2.0)
    values = [getattr(op, p) for p in FIVE]
    assert all(v is op._latency for v in values)
    values[0].add_(1)
    assert op.forward_latency.item() == 3.0


def test_reset_latency_replaces_the_buffer():
    op = ChoiceactWithConstantLatency(nn.ReLU(), latency=2.0)
    before = op.latency_expectation
    op.reset_latency(5)
    assert before.item() == 2.0 and op.latency_expectation.item() == 5.0 and op.latency_expectation is not before
    assert "_latency" not in op.state_dict() and op._non_persistent_buffers_set == {"_latency"}
    op.double()
    op.reset_latency(-1)
    assert op.constant_latency.dtype == torch.float64 and op.constant_latency.item() == -1.0
    with pytest.raises(TypeError):
        op.reset_latency("slow")
    assert op.constant_latency.item() == -1.0


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs CUDA")
def test_reset_latency_follows_the_device():
    op = ChoiceactWithConstantLatency(nn.ReLU()).cuda()
    op.reset_latency(4)
    assert op.constant_latency.device.type == "cuda"


def test_forward_is_the_wrapped_module_s():
    op = ChoiceactWithConstantLatency(Pair())
    seen = []
    op.operation_instance.register_forward_hook(lambda module, args, out: seen.append(args))
    x, y = torch.ones(2), torch.full((2,), 3.0)
    out = op(x, y)
    assert len(out) == 2 and torch.equal(out[0], x * 2 + y) and len(seen) == 1
    with pytest.raises(TypeError, match="unexpected keyword"):
        op(x, y=y)


def test_wrappers_trace_with_fx_inside_a_model():
    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = ChoiceactWithConstantLatency(nn.Conv2d(2, 2, 3, padding=1), latency=1.0)
            self.pair = ChoiceactWithConstantLatency(Pair(), "pair")

        def forward(self, x):
            a, b = self.pair(self.conv(x), x)
            return a * b

    model = Model()
    traced = torch.fx.symbolic_trace(model)
    called = [n.target for n in traced.graph.nodes if n.op == "call_module"]
    assert called == ["conv._operation"]  # torch.nn layers stay leaves; Pair is traced through
    x = torch.randn(1, 2, 4, 4)
    torch.testing.assert_close(traced(x), model(x))


def test_wrappers_copy_and_pickle_with_their_latency():
    op = ChoiceactWithConstantLatency(nn.Linear(2, 2), "lin", latency=4.0)
    for clone in (copy.deepcopy(op), pickle.loads(pickle.dumps(op))):
        assert type(clone) is ChoiceactWithConstantLatency and clone.name == "lin"
        assert clone.constant_latency.item() == 4.0 and clone.constant_latency is not op.constant_latency
        torch.testing.assert_close(clone.operation_instance.weight, op.operation_instance.weight)
