"""Closed-form multiply-accumulate counts: every edge case as one table of calls and results."""
import inspect

import pytest

from kivo.latency import flopmeter
from kivo.latency.flopmeter import ceildiv, conv_mac_count, conv_out_spatial_size, mib_mac_count, rn_mac_count

CASES = [
    (ceildiv, (7, 2), {}, 4),
    (ceildiv, (8, 2), {}, 4),
    (ceildiv, (0, 3), {}, 0),
    (ceildiv, (-4, 3), {}, -1),
    (conv_out_spatial_size, (224, 3, 2, 1), {}, (112, 112)),
    (conv_out_spatial_size, ((7, 5), 3), {}, (5, 3)),
    (conv_out_spatial_size, ((7, 10), (3, 1), (2, 1), (1, 0)), {}, (4, 10)),
    (conv_out_spatial_size, (7, 3), {"dilation": 2}, (3, 3)),
    (conv_out_spatial_size, (2, 5), {}, (-2, -2)),
    (conv_out_spatial_size, (1, 3), {"stride": 2}, (0, 0)),
    (conv_out_spatial_size, (1, 5, 3), {}, (-1, -1)),
    (conv_mac_count, (224, 3, 2, 3), {"padding": 1, "out_channels": 32}, (10.838016, (112, 112))),
    (conv_mac_count, (224, 3, 2, 3), {"padding": 1, "out_channels": 32, "calculate_in_millions": False},
     (10838016.0, (112, 112))),
    (conv_mac_count, (56, 3, 1, 64), {"padding": 1}, (1.806336, (56, 56))),
    (conv_mac_count, (56, 3, 1, 64), {"padding": 1, "groups": 64}, (0.028224, (56, 56))),
    (conv_mac_count, (4, 1, 1, 3), {"groups": 2, "calculate_in_millions": False}, (24.0, (4, 4))),
    (conv_mac_count, (), {"spatial_size": (7, 7), "kernel_size": (1, 1), "stride": (1, 1), "in_channels": 320,
                          "out_channels": 1280}, (20.0704, (7, 7))),
    (conv_mac_count, (224, 3, 2), {"padding": 1, "in_channels": 3, "out_channels": 32}, (10.838016, (112, 112))),
    (mib_mac_count, (112, 3, None, 1, 32, 16), {"padding": 1}, 10.0352),
    (mib_mac_count, ((112, 112), 3, None, 1, 32, 16), {"padding": 1}, 10.0352),
    (mib_mac_count, (56, 3, 6, 2, 24, 32), {"padding": 1}, 15.466752),
    (mib_mac_count, (8, 3, 1, 1, 4, 4), {"padding": 1, "calculate_in_millions": False}, 4352.0),
    (mib_mac_count, (8, 3, None, 1, 4, 4), {"padding": 1, "calculate_in_millions": False}, 3328.0),
    (mib_mac_count, (4, 3, 0.5, 1, 5, 8), {"padding": 1, "calculate_in_millions": False}, 704.0),
    (mib_mac_count, (4, 3, 0.5, 1, 7, 8), {"padding": 1, "calculate_in_millions": False}, 1536.0),
    (mib_mac_count, (4, 3, 0.4, 1, 1, 8), {"padding": 1, "calculate_in_millions": False}, 0.0),
    (rn_mac_count, (56, 1, 3, 0.25, 1, 256, 256), {"padding": 0}, 481.36192),
    (rn_mac_count, (56, 1, 3, 0.25, 1, 256, 256), {"padding": 0, "calculate_in_millions": False}, 481361920.0),
    (rn_mac_count, (56, 3, 3, 0.5, 2, 64, 128), {"padding": 1}, 39.370751999999996),
]


@pytest.mark.parametrize("fn, args, kwargs, expected", CASES,
                         ids=[f"{c[0].__name__}{c[1]}{c[2] or ''}" for c in CASES])
def test_closed_form_counts(fn, args, kwargs, expected):
    result = fn(*args, **kwargs)
    assert result == expected  # exact: the counts divide each convolution before the sum
    assert type(result) is type(expected)
    if isinstance(expected, tuple) and isinstance(expected[0], float):
        assert type(result[0]) is float and all(type(v) is int for v in result[1])


def test_the_stem_sum_and_division_before_the_sum():
    count, hw = conv_mac_count(224, 3, 2, padding=1, in_channels=3, out_channels=32)
    assert count + mib_mac_count(hw, 3, None, 1, 32, 16, padding=1) == 20.873216
    assert rn_mac_count(56, 3, 3, 0.5, 2, 64, 128, padding=1) != 39370752 / 1e6


@pytest.mark.parametrize("call, error", [
    (lambda: ceildiv(3, 0), ZeroDivisionError),
    (lambda: conv_out_spatial_size(8, 3, stride=0), ZeroDivisionError),
    (lambda: conv_mac_count(8, 3, 1, 4, groups=0), ZeroDivisionError),
    (lambda: conv_mac_count(8, 3, 1, 4, groups=None), TypeError),
    (lambda: conv_mac_count(8, 3, 1, None), TypeError),
    (lambda: conv_mac_count(8, (1, 2, 3), 1, 4), ValueError),
    (lambda: conv_mac_count(8, 3, 1, 4, padding="same"), TypeError),
    (lambda: rn_mac_count(56, 1, 3, None, 1, 64, 64, padding=0), TypeError),
])
def test_failures_are_the_arithmetic_errors(call, error):
    with pytest.raises(error):
        call()


def test_interface():
    assert flopmeter.__all__ == ["conv_out_spatial_size", "conv_mac_count", "mib_mac_count", "rn_mac_count"]
    assert ceildiv.__doc__ is None
    assert conv_out_spatial_size.__doc__.startswith("Calculates output spatial size of convolution.")
    assert conv_mac_count.__doc__.startswith("Calculates number of multiply-accumulates and output shape of conv")
    assert mib_mac_count.__doc__.startswith("Calculates Mobile Inverted Bottleneck MAC operations.")
    assert rn_mac_count.__doc__.startswith("Calculates MAC for ResNet-v2 block.")
    params = inspect.signature(conv_mac_count).parameters
    assert list(params) == ["spatial_size", "kernel_size", "stride", "in_channels", "padding", "out_channels",
                            "groups", "calculate_in_millions"]
    assert [params[p].default for p in ("padding", "out_channels", "groups", "calculate_in_millions")] == [
        (0, 0), None, 1, True]
    assert inspect.signature(mib_mac_count).parameters["expand_ratio"].default is inspect.Parameter.empty
    assert inspect.signature(rn_mac_count).return_annotation is inspect.Signature.empty
