"""Checks on latency bounds."""

from typing import Any


def check_latency_value(value: float) -> None:
    """
    Raises TypeError unless `value` is a real number and ValueError unless it is finite and
    non-negative.
    """

def check_latency_is_achievable(latency_container: Any, value: float) -> None:
    """
    Raises ValueError when `value` is below the constant latency of `latency_container` plus
    the smallest operation latency of every search block (no architecture meets it).
    """

__all__: list = ['check_latency_value', 'check_latency_is_achievable']
