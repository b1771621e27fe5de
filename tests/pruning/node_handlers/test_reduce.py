import pytest
import torch

from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.node_handlers.reduce import (
    _preprocess_dim,
    _unary_reduce_first_arg_is_dim,
    unary_reduce_handler,
)
from kivo.pruning.graph_parsing.weftledger import TrimweaverState

N = None  # a reduced dimension kept under keepdim, without labels

# For an input of shape (2, 3, 4, 5) with labels [L0, L1, L2, L3]: the input dimensions whose
# labels the output records, in order (N: no labels).
CASES = [
    (lambda x: torch.sum(x, 1), [0, 2, 3]),
    (lambda x: x.mean(1), [0, 2, 3]),
    (lambda x: torch.amax(x, 1), [0, 2, 3]),
    (lambda x: x.amin(dim=1), [0, 2, 3]),
    (lambda x: torch.prod(x, 1), [0, 2, 3]),
    (lambda x: torch.logsumexp(x, 1), [0, 2, 3]),
    (lambda x: x.nansum(1), [0, 2, 3]),
    (lambda x: torch.nanmean(x, 1), [0, 2, 3]),
    (lambda x: torch.sum(x, (2, 3), True), [0, 1, N, N]),
    (lambda x: torch.sum(x), []),
    (lambda x: torch.mean(x, dim=-1, keepdim=True), [0, 1, 2, N]),
    (lambda x: torch.std(x, dim=-1, keepdim=True), [0, 1, 2, N]),
    (lambda x: torch.norm(x, dim=-1, keepdim=True), [0, 1, 2, N]),
    (lambda x: torch.norm(x, 2, 1), [0, 2, 3]),
    (lambda x: torch.norm(x, "fro", (0, 1), True), [N, N, 2, 3]),
    (lambda x: torch.std(x, True), []),
    (lambda x: torch.var(x, 1, True, True), [0, N, 2, 3]),
    (lambda x: torch.std(x, (1, 3)), [0, 2]),
    (lambda x: x.var(2), [0, 1, 3]),
    (lambda x: torch.sum(x, (3, 1)), [0, 2]),
    (lambda x: torch.sum(x, ()), []),  # no dimension given reduces them all
    # the order of a norm is never a dimension: a float, inf, None, or linalg.norm's own layout
    (lambda x: torch.norm(x, 2.5, 1), [0, 2, 3]),
    (lambda x: x.norm(float("inf"), 3), [0, 1, 2]),
    (lambda x: torch.norm(x, None, 1), [0, 2, 3]),
    (lambda x: torch.linalg.norm(x, 2, 1), [0, 2, 3]),
    (lambda x: torch.linalg.norm(x, None, (2, 3), True), [0, 1, N, N]),
    (lambda x: torch.linalg.norm(x, "fro", (2, 3)), [0, 1]),
    (lambda x: torch.linalg.norm(x, ord=2, dim=1), [0, 2, 3]),
    (lambda x: torch.linalg.norm(x), []),
]


@pytest.mark.parametrize("call, kept", CASES)
def test_reduction_records_the_kept_dimensions(parse, consistent, call, kept):
    parsed = parse(lambda m, x: call(x), torch.randn(2, 3, 4, 5))
    (node,) = parsed.ops
    in_labels = parsed.labels(node.args[0])
    out = parsed.labels(node)
    assert len(out) == len(kept) and all((o is None) if k is N else (o is in_labels[k]) for o, k in zip(out, kept))
    consistent(parsed)
    assert parsed.state.next_ch_label == 14 and not any(parsed.state.is_prunable.values())  # nothing new


# Call forms the tensor library refuses but the handler reads all the same.
@pytest.mark.parametrize(
    "operation, args, kwargs, kept",
    [
        (torch.norm, ([0, 1],), {}, [2, 3]),  # a sequence at the order position is the dimensions
        (torch.sum, ((1, -3),), {}, [0, 2, 3]),  # one dimension named twice
        (torch.sum, (1, 1), {}, [0, N, 2, 3]),  # keepdim is read for its truth
        (torch.sum, (1, 0), {}, [0, 2, 3]),
        (torch.std, (), {"dim": None, "keepdim": True}, [N, N, N, N]),
    ],
)
def test_untraceable_call_forms(leaf, op, operation, args, kwargs, kept):
    state = TrimweaverState()
    x = leaf(state, 2, 3, 4, 5)
    node = op(operation, (x, *args), kwargs, (1,))
    unary_reduce_handler(state, node)
    in_labels = state.get_labels(x)
    assert state.get_labels(node) == [None if k is N else in_labels[k] for k in kept]


@pytest.mark.parametrize("dim", ["C", (1, "C")])
def test_named_dimensions_are_refused(leaf, op, dim):
    state = TrimweaverState()
    x = leaf(state, 2, 3, 4, 5)
    node = op(torch.sum, (x, dim), {}, (2,))
    with pytest.raises(PruningEngineRuntimeException, match="^Pruning does not support named tensors$"):
        unary_reduce_handler(state, node)
    assert not state.is_node_added(node)


def test_zero_dimensional_input(parse):
    parsed = parse(lambda m, x: torch.sum(x, 0), torch.tensor(3.0))
    assert parsed.labels(parsed.ops[0]) == []


@pytest.mark.parametrize(
    "arg, operation, is_dim",
    [
        ((0, 1), torch.norm, True),
        (2, torch.norm, False),
        (2.0, torch.Tensor.norm, False),
        ("nuc", torch.norm, False),
        (None, torch.norm, False),
        (True, torch.std, False),
        (1, torch.var, True),
        ((1, 2), torch.Tensor.std, True),
    ],
)
def test_first_argument_of_a_family_call(arg, operation, is_dim):
    assert _unary_reduce_first_arg_is_dim(arg, operation) is is_dim


def test_preprocess_dim():
    assert _preprocess_dim(None, 3) == [0, 1, 2]
    assert _preprocess_dim([-1, 1, -3], 4) == [1, 1, 3]
