"""Mapped in-place writes: every destination element rewritten, dtype conversion, refused writes."""
import pytest
import torch

from kivo.utils.weights_manipulation.coefweave import apply_mapping_1d, apply_mapping_2d, apply_mapping_4d, apply_nd_mapping

SRC4 = torch.arange(1.0, 1 + 4 * 3 * 3 * 3).view(4, 3, 3, 3)


def expected_4d():
    out = torch.zeros(2, 3, 5, 5)
    out[0, :, 1:4, 1:4] = SRC4[1]
    out[1, :, 1:4, 1:4] = SRC4[3]
    return out


CENTRE = [(0, 1), (1, 2), (2, 3)]


@pytest.mark.parametrize(
    "apply, src, dst_shape, mappings, expected",
    [
        (apply_mapping_4d, SRC4, (2, 3, 5, 5), ([(1, 0), (3, 1)], None, CENTRE, CENTRE), expected_4d()),
        (apply_nd_mapping, SRC4, (2, 3, 5, 5), ([[(1, 0), (3, 1)], None, CENTRE, CENTRE],), expected_4d()),
        (apply_mapping_2d, torch.arange(1.0, 13).view(4, 3), (3, 3), ([(3, 0), (1, 2)], None),
         torch.tensor([[10.0, 11, 12], [0, 0, 0], [4, 5, 6]])),
        # Kernel dimensions after the two channel dimensions are taken whole.
        (apply_mapping_2d, SRC4, (1, 3, 3, 3), ([(2, 0)], None), SRC4[2:3]),
        (apply_mapping_1d, torch.tensor([1.0, 2, 3, 4]), (3,), ([(3, 0), (1, 2)],), torch.tensor([4.0, 0, 2])),
        (apply_mapping_1d, torch.tensor([5.0]), (3,), (None,), torch.tensor([5.0, 5, 5])),
        (apply_nd_mapping, torch.tensor([[1.0, 2]]), (2, 2), (None,), torch.tensor([[1.0, 2], [1, 2]])),
    ],
)
def test_every_destination_element_is_rewritten(apply, src, dst_shape, mappings, expected):
    dst = torch.full(dst_shape, 7.0)
    assert apply(src, dst, *mappings) is None
    assert torch.equal(dst, expected)


def test_values_take_the_destination_dtype():
    dst = torch.zeros(3, dtype=torch.float16)
    apply_mapping_1d(torch.tensor([0.1, 0.2, 0.3]), dst, [(2, 0)])
    assert dst.dtype == torch.float16 and dst.tolist() == [torch.tensor(0.3, dtype=torch.float16).item(), 0.0, 0.0]


@pytest.mark.parametrize("mapping", [[(0, 0)], None])
def test_a_parameter_that_records_gradients_is_refused_and_unchanged(mapping):
    dst = torch.nn.Parameter(torch.full((3,), 7.0))
    with pytest.raises(RuntimeError):
        apply_mapping_1d(torch.ones(3), dst, mapping)
    assert torch.equal(dst.detach(), torch.full((3,), 7.0))


def test_failed_mapping_leaves_dst_unchanged():
    dst = torch.full((3,), 7.0)
    with pytest.raises(RuntimeError, match="Destination indices must be unique"):
        apply_mapping_1d(torch.ones(3), dst, [(0, 0), (1, 0)])
    with pytest.raises(RuntimeError):  # sizes that do not broadcast
        apply_mapping_1d(torch.ones(2), dst, None)
    assert torch.equal(dst, torch.full((3,), 7.0))
