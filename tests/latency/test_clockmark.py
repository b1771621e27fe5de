"""Time events: the state table, durations, trace events and the unit converters."""
import abc

import pytest
import torch

from kivo.latency.latency_estimator import clockmark
from kivo.latency.latency_estimator.clockmark import (CPUClockmark, CUDAClockmark, Clockmark, ms_to_us, s_to_ms,
                                                      s_to_us)

needs_cuda = pytest.mark.skipif(not torch.cuda.is_available(), reason="needs CUDA")
TRACE_KEYS = ["ph", "cat", "name", "pid", "tid", "ts", "dur", "args"]


def cpu_event(start=None, end=None, name=None):
    event = CPUClockmark()
    event._start, event._end = start, end
    if name is not None:
        event.name = name
    return event


def test_module_surface():
    assert clockmark.__all__ == ["Clockmark", "CPUClockmark", "CUDAClockmark", "ms_to_us", "s_to_ms", "s_to_us"]
    assert type(Clockmark) is abc.ABCMeta and Clockmark.__bases__ == (object,)
    assert Clockmark.__abstractmethods__ == {"measure_time", "measure_time_delta", "to_chrome_trace_event"}
    for kind in (CPUClockmark, CUDAClockmark):
        assert kind.__bases__ == (Clockmark,) and kind.__doc__ is None
        assert set(vars(kind)) - {"__module__", "__doc__", "__qualname__", "__abstractmethods__", "_abc_impl"} == {
            "measure_time", "measure_time_delta", "to_chrome_trace_event"}
    with pytest.raises(TypeError):
        Clockmark()
    with pytest.raises(TypeError):
        CPUClockmark(1)


@pytest.mark.parametrize("convert, value, expected", [
    (ms_to_us, 2, 2000.0), (s_to_ms, 3, 3000.0), (s_to_us, 1, 1000000.0), (s_to_us, 0.5, 500000.0)])
def test_converters_take_ints(convert, value, expected):
    result = convert(value)
    assert type(result) is float and result == expected


def test_a_new_event():
    event = CPUClockmark()
    assert (event._start, event._end, event._name) == (None, None, None)
    assert event.name == ""
    with pytest.raises(RuntimeError, match=r"^Cannot evaluate event: start: None, end: None$"):
        event.evaluate()


def test_name_is_a_str_or_none():
    event = CPUClockmark()
    event.name = "Conv2d"
    assert event.name == "Conv2d"
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        event.name = 3
    assert event.name == "Conv2d"
    event.name = None
    assert event.name == ""


# The state table: the action, and what it does in each state (None: the action succeeds).
@pytest.mark.parametrize("before, action, error", [
    ([], "record_start", None),
    ([], "record_end", None),
    (["record_start"], "record_start", "Event already started"),
    (["record_start"], "record_end", None),
    (["record_end"], "record_start", None),
    (["record_end"], "record_end", "Event already recorded"),
    (["record_start", "record_end"], "record_start", "Event already started"),
    (["record_start", "record_end"], "record_end", "Event already recorded"),
])
def test_state_table(before, action, error):
    event = CPUClockmark()
    for step in before:
        getattr(event, step)()
    readings = (event._start, event._end)
    if error is None:
        getattr(event, action)()
        field = "_start" if action == "record_start" else "_end"
        assert type(getattr(event, field)) is float
    else:
        with pytest.raises(RuntimeError, match=f"^{error}$"):
            getattr(event, action)()
        assert (event._start, event._end) == readings  # the stored readings stay


@pytest.mark.parametrize("start, end, text", [
    (1.5, None, "start: 1.5, end: None"), (None, 2.0, "start: None, end: 2.0")])
def test_evaluate_needs_both_readings(start, end, text):
    with pytest.raises(RuntimeError, match=f"^Cannot evaluate event: {text}$"):
        cpu_event(start, end).evaluate()


def test_end_before_start_and_zero_readings():
    event = CPUClockmark()
    event.record_end()
    with pytest.raises(RuntimeError, match="start: None"):
        event.evaluate()
    event.record_start()
    assert event.evaluate() < 0  # (end - start) * 1000, not clamped
    started_at_zero = cpu_event(start=0.0)
    with pytest.raises(RuntimeError, match="^Event already started$"):
        started_at_zero.record_start()  # 0.0 is a reading too


def test_durations_and_trace_event():
    event = cpu_event(2.0, 2.5, name="Conv2d")
    assert event.evaluate() == 500.0 and event.evaluate() == 500.0
    trace = event.to_chrome_trace_event(None)
    assert list(trace) == TRACE_KEYS
    assert trace == {"ph": "X", "cat": "uncategorized", "name": "Conv2d", "pid": 0, "tid": 0,
                     "ts": 2000000.0, "dur": 500000.0, "args": {}}
    other = event.to_chrome_trace_event(ref_time=object())  # the CPU kind ignores the reference
    assert other == trace and other["args"] is not trace["args"]
    assert cpu_event(1, 2).to_chrome_trace_event(None)["name"] == ""


def test_a_measured_interval_is_positive():
    event = CPUClockmark()
    event.record_start()
    sum(range(1000))
    event.record_end()
    assert event.evaluate() > 0.0
    assert CPUClockmark.measure_time_delta(1, 3) == 2000.0
    with pytest.raises(TypeError):
        CPUClockmark.measure_time_delta("1", 2)


def test_subclass_clock_runs_through_the_instance():
    class Fixed(CPUClockmark):
        readings = iter([10.0, 10.25])

        @staticmethod
        def measure_time():
            return next(Fixed.readings)

    event = Fixed()
    event.record_start()
    event.record_end()
    assert event.evaluate() == 250.0


@pytest.mark.parametrize("start, end, error", [(None, None, TypeError), (1.0, None, RuntimeError)])
def test_unfinished_events_do_not_export(start, end, error):
    with pytest.raises(error):
        cpu_event(start, end).to_chrome_trace_event(None)


def test_cuda_export_checks_the_reference_first():
    event = CUDAClockmark()
    assert event.name == ""
    with pytest.raises(TypeError, match=r"^Expected type of ref_time is torch.cuda.Event, got <class 'NoneType'> instead\.$"):
        event.to_chrome_trace_event(None)


@needs_cuda
def test_cuda_event():
    reference = torch.cuda.Event(enable_timing=True)
    reference.record()
    reference.synchronize()
    event = CUDAClockmark()
    event.name = "Linear"
    event.record_start()
    torch.ones(256, 256, device="cuda").matmul(torch.ones(256, 256, device="cuda"))
    event.record_end()
    assert isinstance(event._start, torch.cuda.Event) and event.evaluate() >= 0.0
    trace = event.to_chrome_trace_event(reference)
    assert list(trace) == TRACE_KEYS and trace["ts"] >= 0.0 and trace["name"] == "Linear"
