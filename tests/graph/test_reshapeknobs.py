import math

import numpy as np
import pytest

from kivo.graph.reshapeknobs import TransformationParameters as TP

W = "Width multiplier must be a positive float or numpy.float32 (got {} of type {})"
K = "Kernel_size must be a positive integer or None (got {})"
D = "depth multiplier must be a positive float or numpy.float32 less or equal then 1.0(got {} of type {})"


@pytest.mark.parametrize("kwargs, stored", [
    ({}, (1.0, None, 1.0)),
    ({"width_mult": 0.0}, (0.0, None, 1.0)),
    ({"width_mult": np.float32(0.5)}, (0.5, None, 1.0)),
    ({"width_mult": np.float32(0.1)}, (0.10000000149011612, None, 1.0)),
    ({"width_mult": np.float64(2.5)}, (2.5, None, 1.0)),
    ({"kernel_size": 3}, (1.0, 3, 1.0)),
    ({"kernel_size": True}, (1.0, True, 1.0)),
    ({"depth_mult": 0.0}, (1.0, None, 0.0)),
    ({"depth_mult": np.float32(1.0)}, (1.0, None, 1.0)),
])
def test_accepted(kwargs, stored):
    p = TP(**kwargs)
    assert (p.width_mult, p.kernel_size, p.depth_mult) == stored
    assert type(p.width_mult) is float and type(p.depth_mult) is float
    assert p.kernel_size is stored[1]


@pytest.mark.parametrize("args, error, message", [
    ((-0.25,), ValueError, W.format(-0.25, float)),
    ((1,), ValueError, W.format(1, int)),
    ((True,), ValueError, W.format(True, bool)),
    ((math.nan,), ValueError, W.format(math.nan, float)),
    ((math.inf,), ValueError, W.format(math.inf, float)),
    ((1.0, 0), ValueError, K.format(0)),
    ((1.0, -3), ValueError, K.format(-3)),
    ((1.0, 3.0), ValueError, K.format(3.0)),
    ((1.0, False), ValueError, K.format(False)),
    ((1.0, np.int64(3)), ValueError, K.format(3)),  # a NumPy integer is no int
    ((1.0, "3"), TypeError, None),                    # the comparison with 0 fails first
    ((1.0, None, 1.0000001), ValueError, D.format(1.0000001, float)),
    ((1.0, None, math.nan), ValueError, D.format(math.nan, float)),
    ((1.0, None, math.inf), ValueError, D.format(math.inf, float)),
    ((1.0, None, 1), ValueError, D.format(1, int)),
    ((1, 0, 2.0), ValueError, W.format(1, int)),       # the first failure, in order width, kernel, depth
    ((1.0, 0, 2.0), ValueError, K.format(0)),
])
def test_refused(args, error, message):
    with pytest.raises(error) as caught:
        TP(*args)
    if message is not None:
        assert str(caught.value) == message


def test_text_and_identity():
    text = "TransformationParameters(width_mult=1.0, kernel_size=None, depth_mult=1.0)"
    assert str(TP()) == repr(TP()) == text
    assert str(TP(np.float32(0.1), 5, 1e-05)) == \
        "TransformationParameters(width_mult=0.10000000149011612, kernel_size=5, depth_mult=1e-05)"
    a, b = TP(0.5), TP(0.5)
    assert a != b and len({a: 1, b: 2}) == 2
    with pytest.raises(AttributeError):
        a.width_mult = 0.25
