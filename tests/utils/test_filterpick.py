"""Kernel mappings: identity, centred growth, and the shrink window against a brute-force search."""
import itertools

import pytest
import torch

from kivo.utils.weights_manipulation import filterpick
from kivo.utils.weights_manipulation.filterpick import get_filterpick


def identity(size):
    return [(i, i) for i in range(size)]


@pytest.mark.parametrize(
    "src_shape, dst_shape, expected",
    [
        ([8, 4, 3, 3], [16, 4, 3, 3], [identity(3), identity(3)]),
        ([8, 8, 1, 3], [8, 8, 1, 3], [identity(1), identity(3)]),
        ([8, 8, 2, 5, 3], [4, 2, 2, 5, 3], [identity(2), identity(5), identity(3)]),
        ([16, 8], [32, 8], []),
    ],
)
def test_equal_kernels_map_to_themselves(src_shape, dst_shape, expected):
    assert get_filterpick(torch.randn(src_shape), torch.empty(dst_shape)) == expected


@pytest.mark.parametrize(
    "src_kernel, dst_kernel, offset",
    [((3, 3), (4, 4), 0), ((3, 3), (5, 5), 1), ((3, 3), (8, 8), 2), ((1, 1), (7, 7), 3), ((3,), (6,), 1),
     ((1, 1, 1, 1), (3, 3, 3, 3), 1), ((3, 3, 3), (5, 5, 5), 1)],
)
def test_growth_centres_the_source_kernel(src_kernel, dst_kernel, offset):
    # Channel counts and values play no part in growth.
    mapping = get_filterpick(torch.randn(8, 4, *src_kernel), torch.empty(16, 2, *dst_kernel))
    source = src_kernel[0]
    assert mapping == [[(i, offset + i) for i in range(source)]] * len(dst_kernel)


@pytest.mark.parametrize("src_shape, dst_shape", [([8, 8, 3, 5], [8, 8, 5, 5]), ([16, 8], [16, 8, 3, 3]),
                                                  ([8, 8, 5, 5], [8, 8, 3, 1])])
def test_non_square_kernel_change_is_a_runtime_error(src_shape, dst_shape):
    with pytest.raises(RuntimeError) as info:
        get_filterpick(torch.randn(src_shape), torch.empty(dst_shape))
    assert str(info.value) == "Kernel pruning works only with square convolution kernels"


def brute_force_starts(src, window):
    """Window starts of the largest sum of squares over all filters, the first in row-major order on ties."""
    squares = (src.double() ** 2).sum(dim=(0, 1))
    best, best_start = None, None
    for start in itertools.product(*(range(s - window + 1) for s in squares.shape)):
        block = squares[tuple(slice(s, s + window) for s in start)].sum().item()
        if best is None or block > best:
            best, best_start = block, start
    return best_start


@pytest.mark.parametrize(
    "kernel_dims, source, window, seed",
    [(1, 7, 3, 0), (1, 5, 2, 1), (2, 5, 3, 2), (2, 7, 3, 3), (2, 7, 1, 4), (2, 4, 3, 5), (3, 5, 3, 6), (3, 4, 2, 7)],
)
def test_shrink_takes_the_window_of_largest_norm(kernel_dims, source, window, seed):
    torch.manual_seed(seed)
    src = torch.randn(6, 3, *[source] * kernel_dims)
    starts = brute_force_starts(src, window)
    mapping = get_filterpick(src, torch.empty(6, 3, *[window] * kernel_dims))
    assert mapping == [[(s + j, j) for j in range(window)] for s in starts]


@pytest.mark.parametrize(
    "fill, expected_starts",
    [
        (lambda w: w.fill_(1.0), (0, 0)),  # all nine windows tie
        (lambda w: w[..., 4, 4].fill_(2.0), (2, 2)),
        (lambda w: w[..., :, 4].fill_(1.0), (0, 2)),  # three windows tie on column 4
    ],
)
def test_shrink_ties_go_to_the_first_window(fill, expected_starts):
    src = torch.zeros(4, 2, 5, 5)
    fill(src)
    mapping = get_filterpick(src, torch.empty(4, 2, 3, 3))
    assert mapping == [[(s + j, j) for j in range(3)] for s in expected_starts]


def test_shrink_one_dimension_to_its_end():
    src = torch.zeros(2, 2, 7)
    src[..., 6] = 1.0
    assert get_filterpick(src, torch.empty(2, 2, 3)) == [[(4, 0), (5, 1), (6, 2)]]


@pytest.mark.parametrize("dtype", [torch.float64, torch.float16, torch.bfloat16])
def test_shrink_works_for_any_source_dtype(dtype):
    torch.manual_seed(0)
    src = torch.randn(4, 3, 5, 5)
    src[:, :, 2:5, 1:4] *= 4  # one window stands out, so rounding cannot change the answer
    expected = [[(2, 0), (3, 1), (4, 2)], [(1, 0), (2, 1), (3, 2)]]
    assert get_filterpick(src.to(dtype), torch.empty(4, 3, 3, 3)) == expected


@pytest.mark.parametrize(
    "src_shape, dst_shape, message",
    [
        ([8, 4, 5, 5], [16, 4, 3, 3],
         "Have different number of channels.Got src with shape: torch.Size([8, 4, 5, 5]), "
         "dst with shape: torch.Size([16, 4, 3, 3])"),
        ([8, 4, 5, 5], [8, 2, 3, 3],
         "Have different number of channels.Got src with shape: torch.Size([8, 4, 5, 5]), "
         "dst with shape: torch.Size([8, 2, 3, 3])"),
        ([2, 2, 3, 3, 3, 3], [2, 2, 1, 1, 1, 1], "Kernel pruning of 4-dimensional convolution is not supported"),
    ],
)
def test_shrink_errors(src_shape, dst_shape, message):
    with pytest.raises(ValueError) as info:
        get_filterpick(torch.randn(src_shape), torch.empty(dst_shape))
    assert str(info.value) == message


def test_window_search_checks_square_kernels_itself():
    with pytest.raises(ValueError) as info:
        filterpick._get_subkernel_with_max_norm(torch.randn(8, 4, 5, 3), torch.empty(8, 4, 3, 3))
    assert str(info.value) == ("Works only with square convolution kernels.Got src with shape: "
                               "torch.Size([8, 4, 5, 3]), dst with shape: torch.Size([8, 4, 3, 3])")
    assert filterpick._get_subkernel_with_max_norm(torch.ones(1, 1, 4, 4), torch.empty(1, 1, 2, 2)) == [[0, 1], [0, 1]]
    assert set(filterpick._ND_CONV) == {1, 2, 3}
