import numpy as np
import pytest
import torch

from kivo.logging.trackers import RunningMeanLogger


@pytest.mark.parametrize("momentum, values, expected", [
    (0.9, [10, 20], 11.0), (0.5, [4, 8], 6.0), (0, [3, 7, 9], 9.0), (1, [3, 7], 3.0),
])
def test_the_running_mean(momentum, values, expected):
    tracker = RunningMeanLogger(momentum)
    for value in values:
        tracker.running_value = value
    assert tracker.running_value == pytest.approx(expected) and isinstance(tracker.running_value, float)


def test_the_first_value_is_kept_itself_and_none_only_while_empty():
    tracker = RunningMeanLogger()
    assert tracker.running_value is None and tracker._momentum == 0.9
    tracker.running_value = None
    assert tracker.running_value is None
    first = 12345
    tracker.running_value = first
    assert tracker.running_value is first
    with pytest.raises(TypeError):
        tracker.running_value = None
    assert tracker.running_value is first
    with pytest.raises(TypeError):
        RunningMeanLogger("fast")
    assert RunningMeanLogger(1)._momentum == 1.0


@pytest.mark.parametrize("make", [torch.tensor, np.array])
def test_tensors_and_arrays_average_element_wise(make):
    tracker = RunningMeanLogger(0.5)
    tracker.running_value = make([0.0, 2.0])
    tracker.running_value = make([2.0, 4.0])
    assert np.allclose(np.asarray(tracker.running_value), [1.0, 3.0])
