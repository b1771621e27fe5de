"""The latency interface: four abstract read-only properties."""
import abc

import pytest
import torch

from kivo.core import lagaware
from kivo.core.lagaware import IOperationWithLatency

PROPERTIES = ["latency_expectation", "forward_latency_expectation", "loss_latency_expectation", "forward_latency"]


def test_module_and_class_surface():
    assert lagaware.__all__ == ["IOperationWithLatency"]
    assert lagaware.__doc__.startswith("Interface of operation with latency properties.")
    assert IOperationWithLatency.__doc__ == "An abstract class for every operation which latency should be tracked."
    assert type(IOperationWithLatency) is abc.ABCMeta and IOperationWithLatency.__bases__ == (object,)
    assert [k for k in vars(IOperationWithLatency) if not k.startswith("_")] == PROPERTIES
    assert IOperationWithLatency.__abstractmethods__ == set(PROPERTIES)
    with pytest.raises(TypeError, match="^Can't instantiate abstract class IOperationWithLatency"):
        IOperationWithLatency()


@pytest.mark.parametrize("name", PROPERTIES)
def test_property_is_read_only_and_its_base_getter_raises_bare_not_implemented(with_latency, name):
    prop = vars(IOperationWithLatency)[name]
    assert isinstance(prop, property) and prop.fset is None and prop.fdel is None
    assert prop.fget.__annotations__ == {"return": torch.Tensor}
    assert prop.__doc__

    def reach_base(self):
        return getattr(super(type(self), self), name)

    instance = with_latency(IOperationWithLatency, **{name: property(reach_base)})()
    with pytest.raises(NotImplementedError) as info:
        getattr(instance, name)
    assert info.value.args == ()
    with pytest.raises(AttributeError):
        setattr(instance, name, 1.0)
