"""The mixin of modules that report their own latency."""

from typing import Any


class LatencyMixin:
    """
    Base of modules that report their own latency (a second base beside torch.nn.Module).

    A subclass reports multiply-accumulates through `latency_mmac`; the calculators call
    `forward_latency` with the positional inputs of one forward call.
    """

    def forward_latency(self, inputs: tuple[Any, ...], latency_type: str) -> float:
        """
        The module's latency of `latency_type` for one call with the positional `inputs`.

        "mmac" gives `latency_mmac(inputs)`; any other type raises NotImplementedError.
        """

    def latency_mmac(self, inputs: tuple[Any, ...]) -> float:
        """
        Millions of multiply-accumulates of one sample for the positional `inputs`; subclasses
        define it.
        """

__all__: list = ['LatencyMixin']
