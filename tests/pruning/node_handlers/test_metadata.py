import pytest
import torch


@pytest.mark.parametrize(
    "read, fixed",
    [
        (lambda p: p.dtype, set()),
        (lambda p: (p.device, p.is_cuda, p.requires_grad, p.ndim, p.dim()), set()),
        (lambda p: p.size(1), {1}),
        (lambda p: p.size(dim=-1), {2}),
        (lambda p: p.size(), {0, 1, 2}),
        (lambda p: p.shape, {0, 1, 2}),
    ],
    ids=["dtype", "device-and-flags", "size-dim", "size-negative-keyword", "size-all", "shape"],
)
def test_reads_fix_only_the_sizes_they_read(parse, read, fixed):
    def fn(m, x):
        read(m.p)
        return m.p + 1

    parsed = parse(fn, torch.randn(1), params={"p": torch.randn(2, 3, 4)})
    p = parsed.ops[-1].args[0]
    for d, entry in enumerate(parsed.labels(p)):
        assert [parsed.state.is_prunable[label] for label in entry] == [d not in fixed] * len(entry), d
    assert all(parsed.labels(n) == [] for n in parsed.ops[:-1])
