"""
Time events: timed intervals in milliseconds, and their Chrome trace form.
"""

from typing import Any

import torch.cuda
import torch.cuda.streams


def ms_to_us(ms: float) -> float:
    """Milliseconds to microseconds."""

def s_to_ms(s: float) -> float:
    """Seconds to milliseconds."""

def s_to_us(s: float) -> float:
    """Seconds to microseconds."""

class Clockmark:
    """
    Synchronisation markers that monitor the device's progress in order to measure timing
    accurately.

    One event measures one interval: `record_start` and `record_end` each take one reading of
    the kind's clock, once; `evaluate` gives the milliseconds between them and
    `to_chrome_trace_event` the event as one complete Chrome trace event (times in
    microseconds). Recording only stores the reading; conversion and any waiting for the
    device happen when the event is evaluated or exported.
    """

    def __init__(self) -> None: ...

    @property
    def name(self) -> str:
        """
        The display name of the event in a trace; the empty string while unset.
        """

    @name.setter
    def name(self, name: str | None) -> None: ...

    @staticmethod
    def measure_time() -> Any:
        """Takes one clock reading now."""

    @staticmethod
    def measure_time_delta(start: Any, end: Any) -> float:
        """Milliseconds from the reading `start` to the reading `end`."""

    def record_start(self) -> None:
        """
        Records the start reading. Raises RuntimeError if the event was already started.
        """

    def record_end(self) -> None:
        """
        Records the end reading. Raises RuntimeError if the event was already recorded.
        """

    def evaluate(self) -> float:
        """
        The duration in milliseconds. Raises RuntimeError while either reading is unset.
        """

    def to_chrome_trace_event(self, ref_time: Any) -> dict[str, Any]:
        """
        The event as one complete Chrome trace event ("ph" "X"), measured from
        `ref_time`, the reference point of the trace's time axis.
        """

    __abstractmethods__: frozenset = ...

class CPUClockmark(Clockmark):
    @staticmethod
    def measure_time() -> float: ...

    @staticmethod
    def measure_time_delta(start: float, end: float) -> float: ...

    def to_chrome_trace_event(self, ref_time: Any) -> dict[str, Any]: ...

    __abstractmethods__: frozenset = ...

class CUDAClockmark(Clockmark):
    @staticmethod
    def measure_time() -> torch.cuda.Event: ...

    @staticmethod
    def measure_time_delta(start: torch.cuda.streams.Event, end: torch.cuda.streams.Event) -> float: ...

    def to_chrome_trace_event(self, ref_time: torch.cuda.streams.Event) -> dict[str, Any]: ...

    __abstractmethods__: frozenset = ...

__all__: list = ['Clockmark', 'CPUClockmark', 'CUDAClockmark', 'ms_to_us', 's_to_ms', 's_to_us']
