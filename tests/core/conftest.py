"""Helpers shared by the search block tests."""
import pytest
import torch

LATENCY_PROPERTIES = ("latency_expectation", "forward_latency_expectation", "loss_latency_expectation", "forward_latency")


def _with_latency(base, name="Complete", missing=(), **members):
    """A subclass of `base` that defines the latency properties not listed in `missing`."""
    namespace = {p: property(lambda self: torch.tensor(1.0)) for p in LATENCY_PROPERTIES if p not in missing}
    namespace.update(members)
    return type(name, (base,), namespace)


@pytest.fixture
def with_latency():
    return _with_latency
