import pytest
import torch

from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.node_handlers.matmul import matmul_node_handler
from kivo.pruning.graph_parsing.weftledger import TrimweaverState

ROWS, COLS = "rows", "cols"


@pytest.mark.parametrize(
    "shape_1, shape_2, out",
    [
        ((16,), (16,), []),
        ((8, 16), (16,), [ROWS]),
        ((16,), (16, 32), [COLS]),
        ((8, 16), (16, 32), [ROWS, COLS]),
        ((3, 8, 16), (16,), [0, ROWS]),
        ((16,), (3, 16, 32), [0, COLS]),
        ((4, 8, 16), (4, 16, 32), [0, ROWS, COLS]),
        ((2, 4, 8, 16), (16, 32), [0, 1, ROWS, COLS]),
        ((4, 8, 16), (2, 4, 16, 32), [0, 1, ROWS, COLS]),
    ],
    ids=["dot", "matrix-vector", "vector-matrix", "matrix-matrix", "batch-vector", "vector-batch", "bmm",
         "4d-2d", "3d-4d"],
)
def test_dimension_table(tensor, op, shape_1, shape_2, out):
    state = TrimweaverState()
    a, b = tensor(state, *shape_1, name="a"), tensor(state, *shape_2, name="b")
    node = op(torch.matmul, (a, b), {}, torch.matmul(torch.zeros(shape_1), torch.zeros(shape_2)).shape)
    matmul_node_handler(state, node)
    la, lb = state.get_labels(a), state.get_labels(b)
    assert la[-1] == lb[-2 if len(lb) > 1 else -1]  # the contracted dimensions merged
    recorded = state.get_labels(node)
    assert len(recorded) == len(out)
    n = len(out)
    for d, rule in enumerate(out):
        if rule is ROWS:
            assert recorded[d] is la[-2]
        elif rule is COLS:
            assert recorded[d] is lb[-1]
        else:  # a batch entry: the two operands' entries, aligned from the right, merged
            pa, pb = [None] * (n - len(la)) + list(la), [None] * (n - len(lb)) + list(lb)
            if pa[d] and pb[d]:
                assert recorded[d] == pa[d] == pb[d]
            else:  # the side broadcast in front has none: the other side's labels are kept, fixed
                kept = pa[d] or pb[d]
                assert recorded[d] is kept and not any(state.is_prunable[label] for label in kept)


@pytest.mark.parametrize(
    "operation, args, kwargs",
    [
        (torch.matmul, lambda a, b: (a,), lambda a, b: {"other": b}),
        (torch.Tensor.mm, lambda a, b: (a,), lambda a, b: {"mat2": b}),
        (torch.Tensor.__matmul__, lambda a, b: (a, b), lambda a, b: {}),
        (torch.bmm, lambda a, b: (), lambda a, b: {"input": a, "mat2": b}),
    ],
    ids=["matmul-other", "mm-mat2", "operator", "bmm-keywords"],
)
def test_operands_by_position_or_keyword(tensor, op, operation, args, kwargs):
    state = TrimweaverState()
    a, b = tensor(state, 8, 16, name="a"), tensor(state, 16, 32, name="b")
    node = op(operation, args(a, b), kwargs(a, b), (8, 32))
    matmul_node_handler(state, node)
    assert state.get_labels(node) == [state.get_labels(a)[0], state.get_labels(b)[1]]
    assert state.get_labels(a)[1] == state.get_labels(b)[0]


@pytest.mark.parametrize("bare", [(0,), (0, 1)], ids=["one-side", "both-sides"])
def test_contracted_dimension_without_labels(tensor, op, bare):
    state = TrimweaverState()
    a = tensor(state, 8, 16, bare=(1,) if len(bare) == 2 else (), name="a")
    b = tensor(state, 16, 32, bare=(0,), name="b")
    matmul_node_handler(state, node := op(torch.mm, (a, b), {}, (8, 32)))
    assert len(state.get_labels(node)) == 2
    if len(bare) == 1:
        assert not any(state.is_prunable[label] for label in state.get_labels(a)[1])


def test_second_call_fails(tensor, op):
    state = TrimweaverState()
    node = op(torch.mm, (tensor(state, 8, 16, name="a"), tensor(state, 16, 4, name="b")), {}, (8, 4))
    matmul_node_handler(state, node)
    with pytest.raises(PruningEngineRuntimeException, match="^Attempting to add node which was already added$"):
        matmul_node_handler(state, node)
