"""Helpers of the latency estimator."""

from collections.abc import Sequence
from typing import Any, Union

from kivo.latency.latency_estimator.clockmark import (
    Clockmark as Clockmark
)


def get_clockmark(latency_type: str) -> Clockmark:
    """
    A new, unstarted time event of the kind for the latency type: CPUClockmark for "cpu",
    CUDAClockmark for "cuda". Any other value raises NotImplementedError.
    """

def get_total_time(records: list[Any]) -> float:
    """
    The summed `total_time` of the records (Lagentry), in milliseconds; 0.0 for none.
    """

def default_get_base_samples(inputs: Sequence[Any], keyword_inputs: Union[dict[str, Any], None] = None) -> int:
    """
    The number of samples of one forward call: the size of the first dimension of the first
    positional input. The keyword inputs are not looked at.
    """

__all__: list = ['get_clockmark', 'get_total_time', 'default_get_base_samples']
