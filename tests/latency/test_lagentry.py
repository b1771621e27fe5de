"""Item latency records: sample counts, summed durations and the shared event list."""
import pytest

from kivo.latency.latency_estimator import lagentry
from kivo.latency.latency_estimator.clockmark import CPUClockmark
from kivo.latency.latency_estimator.lagentry import Lagentry


def finished(ms):
    event = CPUClockmark()
    event._start, event._end = 1.0, 1.0 + ms / 1000.0
    return event


def test_defaults():
    assert lagentry.__all__ == ["Lagentry"] and Lagentry.__bases__ == (object,) and Lagentry.__doc__ is None
    record = Lagentry()
    assert record.total_samples() == 1.0 and type(record.total_samples()) is float
    total = record.total_time()
    assert total == 0 and type(total) is int
    assert record.clockmarks == []
    with pytest.raises(TypeError):
        Lagentry(1, 2)


@pytest.mark.parametrize("n_samples, expected", [(3, 3.0), (2.5, 2.5), ("4", 4.0)])
def test_sample_counts(n_samples, expected):
    record = Lagentry(n_samples=n_samples)
    assert record._n_samples is n_samples  # stored unchanged
    assert record.total_samples() == expected


@pytest.mark.parametrize("n_samples, error", [(None, TypeError), ("x", ValueError)])
def test_sample_counts_that_do_not_convert(n_samples, error):
    with pytest.raises(error):
        Lagentry(n_samples).total_samples()


def test_total_time():
    record = Lagentry()
    record.add_event(finished(0.5))
    record.add_event(finished(1.5))
    assert record.total_time() == pytest.approx(2.0)
    twice = finished(1.5)
    record = Lagentry()
    record.add_event(twice)
    record.add_event(twice)
    assert record.total_time() == pytest.approx(3.0)  # one event added twice counts twice


def test_the_events_are_the_records_own_list():
    record = Lagentry()
    events = record.clockmarks
    events.append(finished(1.0))
    assert record.clockmarks is events and record.total_time() == pytest.approx(1.0)
    events.clear()
    assert record.total_time() == 0


def test_an_unfinished_event_fails_the_total():
    record = Lagentry()
    record.add_event(finished(1.0))
    record.add_event(CPUClockmark())
    with pytest.raises(RuntimeError, match="^Cannot evaluate event: start: None, end: None$"):
        record.total_time()
