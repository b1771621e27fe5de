"""Named modules: NamedMixin and the abstract NamedLatencyModule."""
import abc
import copy
import io
import pickle

import pytest
import torch
import torch.nn as nn

from kivo.core import taggedunit
from kivo.core.lagaware import IOperationWithLatency
from kivo.core.taggedunit import NamedLatencyModule, NamedMixin

LATENCY_PROPERTIES = ("latency_expectation", "forward_latency_expectation", "loss_latency_expectation", "forward_latency")


class Constant(NamedLatencyModule):
    """A complete subclass (module level, so pickle finds it)."""

    def __init__(self, name=None):
        super().__init__(name)
        self.scale = nn.Parameter(torch.full((1,), 2.0))

    def forward(self, x):
        return x * self.scale

    latency_expectation = forward_latency_expectation = property(lambda self: torch.tensor(1.0))
    loss_latency_expectation = forward_latency = property(lambda self: torch.tensor(2.0))


class MoreDerived(Constant):
    pass


def test_class_layout():
    assert NamedLatencyModule.__bases__ == (nn.Module, NamedMixin, IOperationWithLatency)
    assert type(NamedLatencyModule) is abc.ABCMeta  # from the interface
    assert NamedLatencyModule.__doc__.startswith("Named latency module.")
    assert NamedMixin.__bases__ == (object,)
    assert NamedMixin.__doc__ == "Base class for all classes that could have some custom class name."
    assert not hasattr(taggedunit, "__all__")
    assert NamedMixin().name == "NamedMixin"


@pytest.mark.parametrize("missing", [(), *[(p,) for p in LATENCY_PROPERTIES]])
def test_abstract_until_all_four_properties_exist(with_latency, missing):
    cls = NamedLatencyModule if missing == () else with_latency(NamedLatencyModule, missing=missing)
    with pytest.raises(TypeError, match="^Can't instantiate abstract class"):
        cls()


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: Constant(), "Constant"),
        (lambda: MoreDerived(), "MoreDerived"),
        (lambda: Constant("conv3x3"), "conv3x3"),
        (lambda: Constant(name="k"), "k"),
        (lambda: Constant(""), ""),
        (lambda: Constant(None), "Constant"),
    ],
)
def test_name_is_most_derived_class_unless_given(make, expected):
    module = make()
    assert module.name == expected and vars(module)["_name"] == expected


@pytest.mark.parametrize("value", [5, b"n", type("Str", (str,), {})("n")])
def test_name_of_wrong_type_is_refused_before_anything_is_initialised(value):
    message = f"Argument 'name' has incorrect type (expected str, got {type(value).__name__})"
    module = Constant.__new__(Constant)
    with pytest.raises(TypeError) as info:
        NamedLatencyModule.__init__(module, value)
    assert str(info.value) == message
    assert vars(module) == {}


def test_set_custom_name():
    module = Constant("first")
    module._set_custom_name(None)
    assert module.name is None
    module._set_custom_name("second")
    with pytest.raises(TypeError) as info:
        module._set_custom_name(3)
    assert str(info.value) == "Argument 'custom_name' has incorrect type (expected str, got int)"
    assert module.name == "second"
    with pytest.raises(AttributeError):
        module.name = "x"  # no setter


def test_copies_pickles_saves_and_traces():
    module = Constant("mine")
    for clone in (copy.deepcopy(module), pickle.loads(pickle.dumps(module))):
        assert type(clone) is Constant and clone.name == "mine" and clone.scale is not module.scale
    buffer = io.BytesIO()
    torch.save(module, buffer)
    buffer.seek(0)
    assert torch.load(buffer, weights_only=False).name == "mine"  # our own file, written just above
    fresh = Constant()
    fresh.load_state_dict(module.state_dict())
    assert list(fresh.state_dict()) == ["scale"]
    traced = torch.fx.symbolic_trace(module)
    x = torch.randn(3)
    torch.testing.assert_close(traced(x), module(x))
