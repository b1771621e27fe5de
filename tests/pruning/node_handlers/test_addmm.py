import pytest
import torch

from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.node_handlers.addmm import addmm_node_handler
from kivo.pruning.graph_parsing.weftledger import TrimweaverState


@pytest.mark.parametrize(
    "operation, args, kwargs",
    [
        (torch.addmm, lambda b, m1, m2: (b, m1, m2), lambda b, m1, m2: {"beta": 0.0, "alpha": 2.0}),
        (torch.addmm, lambda b, m1, m2: (), lambda b, m1, m2: {"input": b, "mat1": m1, "mat2": m2}),
        (torch.Tensor.addmm, lambda b, m1, m2: (b, m1), lambda b, m1, m2: {"mat2": m2}),
    ],
    ids=["positional-scaled", "keywords", "method"],
)
@pytest.mark.parametrize("bias_shape", [(32,), (8, 32), (1, 32)], ids=["vector", "matrix", "row"])
def test_addmm_argument_forms(tensor, op, operation, args, kwargs, bias_shape):
    state = TrimweaverState()
    b = tensor(state, *bias_shape, bare=(0,) if bias_shape[0] == 1 else (), name="b")
    m1, m2 = tensor(state, 8, 16, name="m1"), tensor(state, 16, 32, name="m2")
    node = op(operation, args(b, m1, m2), kwargs(b, m1, m2), (8, 32))
    addmm_node_handler(state, node)
    rows, cols = state.get_labels(node)
    assert state.get_labels(m1)[1] == state.get_labels(m2)[0]
    assert cols == state.get_labels(m2)[1] == state.get_labels(b)[-1]
    assert all(state.is_prunable[label] for label in cols)
    if len(bias_shape) == 2 and bias_shape[0] == 8:
        assert rows == state.get_labels(m1)[0] == state.get_labels(b)[0]
        assert all(state.is_prunable[label] for label in rows)
    else:  # the bias has no rows of its own: the matrix's rows are kept, and fixed
        assert rows is state.get_labels(m1)[0] and not any(state.is_prunable[label] for label in rows)


def test_addmm_traced_and_its_failures(parse, tensor, op):
    parsed = parse(lambda m, x: torch.addmm(m.b, x, m.w), torch.randn(3, 4),
                   params={"b": torch.randn(5), "w": torch.randn(4, 5)})
    node = parsed.op("addmm")
    b, x, w = node.args
    assert parsed.labels(node)[1] == parsed.labels(w)[1] == parsed.labels(b)[0]
    assert parsed.labels(x)[1] == parsed.labels(w)[0]

    state = TrimweaverState()
    b, m1, m2 = tensor(state, 7, name="b"), tensor(state, 8, 16, name="m1"), tensor(state, 16, 32, name="m2")
    node = op(torch.addmm, (b, m1, m2), {}, (8, 32))
    with pytest.raises(PruningEngineRuntimeException, match="^Attempting to merge label groups of different sizes: "):
        addmm_node_handler(state, node)
    assert state.get_labels(m1)[1] == state.get_labels(m2)[0] and not state.is_node_added(node)
