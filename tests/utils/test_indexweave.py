"""Index mappings between tensors: the copy rule against explicit tensors and brute force, malformed
mappings, the dtype/device/in-place rules, and the channel choice by batch-norm variance."""
import itertools
import math
import random

import numpy as np
import pytest
import torch
import torch.nn as nn

from kivo.utils.weights_manipulation import indexweave
from kivo.utils.weights_manipulation.indexweave import get_mapping_from_bn, map_tensors


def bn_with_variances(variances, cls=nn.BatchNorm2d, track_running_stats=True):
    bn = cls(len(variances), track_running_stats=track_running_stats)
    if track_running_stats:
        bn.running_var.copy_(torch.tensor(variances))
    return bn


# --- channel choice -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "variances, dst_channels, expected",
    [
        ([0.5, 2.0, 1.0, 3.0], 2, [(1, 0), (3, 1)]),
        ([0.5, 2.0, 1.0, 3.0], 3, [(1, 0), (2, 1), (3, 2)]),
        ([0.5, 2.0, 1.0, 3.0], 4, [(0, 0), (1, 1), (2, 2), (3, 3)]),
        ([0.5, 2.0, 1.0, 3.0], 9, [(0, 0), (1, 1), (2, 2), (3, 3)]),
        ([math.nan, 1.0, 2.0, math.nan], 2, [(1, 0), (2, 1)]),
        ([1.0, math.nan, 0.5], 2, [(0, 0), (2, 1)]),
        ([math.nan, 0.0, math.nan], 2, [(0, 0), (1, 1)]),
        ([1.0, 1.0, 1.0, 1.0], 2, [(0, 0), (1, 1)]),
    ],
)
def test_get_mapping_from_bn_keeps_largest_variances_in_channel_order(variances, dst_channels, expected):
    bn = bn_with_variances(variances)
    before = bn.running_var.clone()
    mapping = get_mapping_from_bn(bn, dst_channels)
    assert mapping == expected
    assert all(type(i) is int for pair in mapping for i in pair)
    torch.testing.assert_close(bn.running_var, before, rtol=0, atol=0, equal_nan=True)


@pytest.mark.parametrize("cls", [nn.BatchNorm1d, nn.BatchNorm3d])
def test_get_mapping_from_bn_serves_every_dimensionality(cls):
    assert get_mapping_from_bn(bn_with_variances([0.5, 2.0, 1.0, 3.0], cls), 2) == [(1, 0), (3, 1)]


@pytest.mark.parametrize(
    "dst_channels, track_running_stats, message",
    [
        (0, True, "Number of destination channels must be > 0"),
        (-1, True, "Number of destination channels must be > 0"),
        (0, False, "Number of destination channels must be > 0"),
        (-1, False, "Number of destination channels must be > 0"),
        (2, False, "Batch norm's track_running_stats argument must be set to True to use pruning"),
        (9, False, "Batch norm's track_running_stats argument must be set to True to use pruning"),
    ],
)
def test_get_mapping_from_bn_errors(dst_channels, track_running_stats, message):
    bn = bn_with_variances([0.5, 2.0, 1.0, 3.0], track_running_stats=track_running_stats)
    with pytest.raises(ValueError) as info:
        get_mapping_from_bn(bn, dst_channels)
    assert str(info.value) == message


# --- the copy rule ------------------------------------------------------------------------------


def test_copy_rule_example_against_explicit_tensor():
    src = torch.arange(4 * 3 * 3 * 3, dtype=torch.float32).view(4, 3, 3, 3) + 1
    dst = torch.full((2, 3, 5, 5), 7.0)
    centre = [(0, 1), (1, 2), (2, 3)]
    result = map_tensors(src, dst, [[(1, 0), (3, 1)], None, centre, centre])
    expected = torch.zeros(2, 3, 5, 5)
    expected[0, :, 1:4, 1:4] = src[1]
    expected[1, :, 1:4, 1:4] = src[3]
    assert torch.equal(result, expected)
    assert torch.equal(dst, torch.full((2, 3, 5, 5), 7.0))


def brute_force(src, dst_shape, mapping):
    """Every destination element named by one pair per mapped dimension, element by element."""
    out = torch.zeros(dst_shape, dtype=src.dtype)
    per_dim = []
    for k in range(len(dst_shape)):
        entry = mapping[k] if k < len(mapping) else None
        per_dim.append([(i, i) for i in range(dst_shape[k])] if entry is None else entry)
    for combo in itertools.product(*per_dim):
        out[tuple(d for _, d in combo)] = src[tuple(s for s, _ in combo)]
    return out


@pytest.mark.parametrize("seed", range(6))
def test_copy_rule_matches_brute_force_on_random_mappings(seed):
    rng = random.Random(seed)
    n_dim = rng.randint(1, 4)
    src_shape = [rng.randint(1, 5) for _ in range(n_dim)]
    n_entries = rng.randint(0, n_dim) if rng.random() < 0.3 else n_dim  # dimensions without an entry: whole
    dst_shape, mapping = [], []
    for k, size in enumerate(src_shape):
        if k >= n_entries or rng.random() < 0.35:
            dst_shape.append(size)
            if k < n_entries:
                mapping.append(None)
            continue
        d_size = rng.randint(1, 5)
        dst_idx = rng.sample(range(d_size), rng.randint(1, d_size))
        mapping.append([(rng.randrange(size), d) for d in dst_idx])  # source indices may repeat
        dst_shape.append(d_size)
    src = torch.randn(src_shape)
    result = map_tensors(src, torch.empty(dst_shape), mapping)
    assert torch.equal(result, brute_force(src, dst_shape, mapping))


def test_repeated_source_index_and_numpy_indices():
    src = torch.tensor([1.0, 2.0, 3.0])
    assert map_tensors(src, torch.empty(3), [[(0, 0), (0, 1)]]).tolist() == [1.0, 1.0, 0.0]
    assert map_tensors(src, torch.empty(2), [[(np.int64(2), 0), (np.int32(1), 1)]]).tolist() == [3.0, 2.0]


@pytest.mark.parametrize(
    "mapping, error, message",
    [
        ([[]], ValueError, "at least one"),
        ([[(0, 0), (1, 0)]], RuntimeError, "Destination indices must be unique"),
        ([[(0,), (1,)]], ValueError, "is (source index, destination index)"),
        ([[(0, 0), (1,)]], ValueError, "is (source index, destination index)"),
        ([[(0, 0, 0), (1, 1, 1)]], ValueError, "is (source index, destination index)"),
        ([[(0, 0), (1, 1, 1)]], ValueError, "is (source index, destination index)"),
        ([[(-1, 0)]], ValueError, "non-negative"),
        ([[(0, 2), (1, -1)]], ValueError, "non-negative"),
        ([[(0.0, 0)]], TypeError, "integer"),
        ([None, None, [(0, 0)]], IndexError, "too many indices"),
        ([[(5, 0)]], IndexError, "out of bounds"),
    ],
)
def test_malformed_mappings_raise_and_leave_dst_unchanged(mapping, error, message):
    dst = torch.full((3, 3), 7.0)
    with pytest.raises(error) as info:
        map_tensors(torch.ones(3, 3), dst, mapping, inplace=True)
    assert message in str(info.value)
    assert torch.equal(dst, torch.full((3, 3), 7.0))


def test_private_helpers_split_and_shape_indices():
    assert indexweave._unpack_mapping(None) == (None, None)
    assert indexweave._unpack_mapping([(2, 0), (0, 1)]) == ([2, 0], [0, 1])
    assert indexweave._unpack_nd_mapping([None, [(1, 0)]]) == ([None, [1]], [None, [0]])
    column = indexweave.make_indices_broadcastable([3, 1], 2)
    assert column.shape == (2, 1, 1) and column.dtype == torch.int64
    assert indexweave.make_indices_broadcastable([3, 1], -1).shape == (2,)
    assert indexweave.make_indices_broadcastable(None, 2) == slice(None)
    assert indexweave._get_indices_from_mapping([], 2) == (slice(None), slice(None))


# --- dtype, device and in-place rules -----------------------------------------------------------


def test_no_mapping_always_writes_dst():
    src, dst = torch.tensor([[1.0, 2.0]]), torch.zeros(3, 2)
    assert map_tensors(src, dst, None) is dst
    assert torch.equal(dst, torch.tensor([[1.0, 2.0]] * 3))


@pytest.mark.parametrize("mapping", [[], [None], [None, None]])
def test_mapping_without_pairs_takes_the_whole_source(mapping):
    src, dst = torch.tensor([[1.0, 2.0]]), torch.zeros(3, 2)
    result = map_tensors(src, dst, mapping)
    assert result is not dst and torch.equal(result, src.expand(3, 2))
    assert torch.equal(dst, torch.zeros(3, 2))


def test_result_dtype_device_and_inplace():
    src = torch.arange(4, dtype=torch.float64)
    dst = torch.full((3,), 7.0)
    result = map_tensors(src, dst, [[(3, 0), (1, 2)]])
    assert result.dtype == torch.float64 and result.tolist() == [3.0, 0.0, 1.0]
    assert dst.tolist() == [7.0, 7.0, 7.0]
    assert map_tensors(src, dst, [[(3, 0), (1, 2)]], inplace=True) is dst
    assert dst.dtype == torch.float32 and dst.tolist() == [3.0, 0.0, 1.0]
    # The result lives where dst lives, whatever the source's device.
    assert map_tensors(src, torch.empty(3, device="meta"), [[(0, 0)]]).device.type == "meta"


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs CUDA")
def test_gpu_batch_norm_gives_the_host_mapping():
    bn = bn_with_variances([0.5, 2.0, 1.0, 3.0])
    assert get_mapping_from_bn(bn.cuda(), 2) == get_mapping_from_bn(bn.cpu(), 2)


def test_export_list():
    assert indexweave.__all__ == ["TDimensionMapping", "TIndexweave", "map_tensors", "get_mapping_from_bn"]
