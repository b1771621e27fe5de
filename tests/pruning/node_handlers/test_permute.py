import pytest
import torch


@pytest.mark.parametrize(
    "call, order",
    [
        (lambda m, x: x.permute(2, 0, 1), [2, 0, 1]),
        (lambda m, x: x.permute((2, 0, 1)), [2, 0, 1]),
        (lambda m, x: x.permute([2, 0, 1]), [2, 0, 1]),
        (lambda m, x: x.permute(dims=(2, 0, 1)), [2, 0, 1]),
        (lambda m, x: torch.permute(x, (2, 0, 1)), [2, 0, 1]),
        (lambda m, x: torch.permute(x, dims=(-1, 0, -2)), [2, 0, 1]),
        (lambda m, x: x.permute(0, 1, 2), [0, 1, 2]),
        (lambda m, x: x.transpose(0, 1), [1, 0, 2]),
        (lambda m, x: torch.transpose(x, dim0=0, dim1=1), [1, 0, 2]),
        (lambda m, x: x.transpose(-1, -2), [0, 2, 1]),
        (lambda m, x: x.transpose(1, 1), [0, 1, 2]),
    ],
)
def test_labels_move_with_their_dimensions(parse, call, order):
    parsed = parse(call, torch.randn(2, 3, 4))
    node = parsed.ops[-1]
    before = parsed.labels(node.args[0])
    out = parsed.labels(node)
    assert len(out) == 3 and all(out[i] is before[k] for i, k in enumerate(order))
    assert parsed.state.next_ch_label == 9  # nothing allocated


def test_dimension_without_labels_moves_like_any_other(parse):
    # a size-1 leaf dimension has no labels: (1, 5) permuted to (5, 1)
    parsed = parse(lambda m: m.p.permute(1, 0), params={"p": torch.randn(1, 5)})
    node = parsed.op("permute")
    labels = parsed.labels(node.args[0])
    assert labels[0] is None
    assert parsed.labels(node) == [labels[1], None] and parsed.labels(node)[0] is labels[1]
    assert all(parsed.state.is_prunable.values())
