import pytest
import torch
import torch.nn.functional as F

from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.node_handlers.embedding import embedding_node_handler
from kivo.pruning.graph_parsing.weftledger import TrimweaverState
from kivo.tensor_trace.tracing import KivoPlaceholderNode


@pytest.mark.parametrize("index_shape", [(2, 5), (5,), ()])
def test_last_dimension_carries_the_embedding_labels(parse, index_shape):
    parsed = parse(lambda m, i: F.embedding(i, m.w), torch.randint(0, 10, index_shape), params={"w": torch.randn(10, 4)})
    node = parsed.op("embedding")
    w = node.args[1]
    out = parsed.labels(node)
    assert out[:-1] == [None] * len(index_shape) and out[-1] is parsed.labels(w)[1]
    rows, columns = parsed.labels(w)
    # a row is addressed by its index value: removing one would shift the rows after it
    assert not any(parsed.state.is_prunable[label] for label in rows)
    assert all(parsed.state.is_prunable[label] for label in columns)


def test_weight_by_keyword(leaf, op):
    state = TrimweaverState()
    i, w = leaf(state, 2, 5, name="i"), leaf(state, 10, 4, name="w")
    node = op(F.embedding, (i,), {"weight": w}, (2, 5, 4))
    embedding_node_handler(state, node)
    assert state.get_labels(node) == [None, None, state.get_labels(w)[1]]


def test_unlabelled_embedding_dimension(parse):
    parsed = parse(lambda m, i: F.embedding(i, m.w), torch.randint(0, 10, (2, 5)), params={"w": torch.randn(10, 8)},
                   max_prunable_labels=4)
    assert parsed.labels(parsed.op("embedding")) == [None, None, None]


def test_output_without_dimensions_is_refused(leaf, op, state_copy):
    state = TrimweaverState()
    w = leaf(state, 10, 4, name="w")
    i = KivoPlaceholderNode(unique_name="i", result_shape=torch.Size([]))
    state.init_leaf_node(i)
    before = state_copy(state)
    with pytest.raises(PruningEngineRuntimeException, match="^Embedding output without dimensions$"):
        embedding_node_handler(state, op(F.embedding, (i, w), {}, ()))
    assert state_copy(state) == before
