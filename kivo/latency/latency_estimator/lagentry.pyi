"""
The record of one measured item: its time events and its number of samples.
"""

from typing import Union

from kivo.latency.latency_estimator.clockmark import (
    Clockmark as Clockmark
)


class Lagentry:
    def __init__(self, n_samples: Union[float, int] = 1) -> None: ...

    def add_event(self, event: Clockmark) -> None:
        """Appends `event` to the record's events."""

    def total_time(self) -> float:
        """
        The summed duration of the record's events, in milliseconds (0 for none).
        """

    def total_samples(self) -> float:
        """The record's sample count as a float."""

    @property
    def clockmarks(self) -> list[Clockmark]:
        """
        The record's events in the order they were added: the record's own list, not a copy.
        """

__all__: list = ['Lagentry']
