"""Checks on latency bounds."""
import numpy as np
import pytest

from kivo.latency import Arborlagbox
from kivo.latency.utils import check_latency_is_achievable, check_latency_value


@pytest.mark.parametrize("value, error", [
    (0, None), (0.0, None), (3.5, None), (np.float32(2.0), None), (True, None),
    (-0.5, ValueError), (float("nan"), ValueError), (float("inf"), ValueError),
    ("1.0", TypeError), (None, TypeError), ([1.0], TypeError),
])
def test_check_latency_value(value, error):
    if error is None:
        assert check_latency_value(value) is None
    else:
        with pytest.raises(error):
            check_latency_value(value)


@pytest.mark.parametrize("constant, blocks, bound, achievable", [
    (1.0, [[2.0, 4.0], [1.0, 3.0, 5.0]], 4.0, True),   # the smallest latency itself
    (1.0, [[2.0, 4.0], [1.0, 3.0, 5.0]], 3.999, False),
    (2.5, [], 2.5, True),
    (2.5, [], 2.4, False),
    (0.0, [[1.0], []], 10.0, False),                    # an empty block has no latency at all
])
def test_check_latency_is_achievable(constant, blocks, bound, achievable):
    container = Arborlagbox("mmac", constant, blocks)
    if achievable:
        assert check_latency_is_achievable(container, bound) is None
    else:
        with pytest.raises(ValueError):
            check_latency_is_achievable(container, bound)


def test_the_message_names_the_smallest_latency():
    with pytest.raises(ValueError, match=r"^Latency 3\.0 is not achievable: the smallest latency of the search "
                                         r"space is 4\.0$"):
        check_latency_is_achievable(Arborlagbox("mmac", 1.0, [[2.0, 4.0], [1.0, 3.0]]), 3)
