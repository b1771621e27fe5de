"""Handler registry, default handler and the label helpers handlers share."""
import pytest
import torch

from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.node_handlers import get_node_handler
from kivo.pruning.graph_parsing.node_handlers.base import default_node_handler
from kivo.pruning.graph_parsing.node_handlers.registry import register_node_handler
from kivo.pruning.graph_parsing.utils import broadcast_to, is_meaningful_node_for_pruning, pretty_str_labels
from kivo.pruning.graph_parsing.weftledger import generate_empty_labels, permute_prune_dims, swap_prune_dims
from kivo.pruning.labels.utils import pretty_str_labels as labels_text


def first(x):
    """Test operations for the registry."""


def second(x):
    """"""


def unregistered(x):
    """"""


def test_registry(nodes):
    def handler(pruning_state, node):
        return "handled"

    decorated = register_node_handler([first, second])(handler)
    assert decorated is handler
    assert get_node_handler(nodes.op("a", operation=first), default_handler=None) is handler
    assert get_node_handler(nodes.op("b", operation=second)) is handler
    assert get_node_handler(nodes.op("c", operation=unregistered), default_handler=default_node_handler) is (
        default_node_handler
    )
    unhashable = nodes.op("d", operation=type("Call", (), {"__eq__": lambda s, o: False, "__call__": lambda s: 0})())
    assert get_node_handler(unhashable, default_handler=default_node_handler) is default_node_handler


def test_default_handler_keeps_every_channel(state, nodes):
    w = nodes.param("w", (8, 3))
    x = nodes.op("x", (1, 8), args=(w,), kwargs={"again": [w]})
    state.init_leaf_node(w)
    default_node_handler(state, x)
    labels = state.get_labels(x)
    assert labels[0] is None and len(labels[1]) == 8
    assert not any(state.is_prunable.values())
    shapeless = nodes.op("y", None, args=(x,))
    default_node_handler(pruning_state=state, node=shapeless)
    assert state.get_labels(shapeless) == []


def test_engine_exception():
    assert issubclass(PruningEngineRuntimeException, RuntimeError)
    assert str(PruningEngineRuntimeException("message")) == "message"


def test_label_rearranging(nodes):
    a, b, c = [0, 1], None, [2, 3, 4]
    assert generate_empty_labels(nodes.op("n", (2, 3, 4))) == [None, None, None]
    assert generate_empty_labels(nodes.op("n", None)) == []
    permuted = permute_prune_dims([a, b, c], [2, 0, -2])
    assert permuted == [c, a, b] and permuted[0] is c
    assert permute_prune_dims([a], 0) == [a]
    labels = [a, b, c]
    swapped = swap_prune_dims(labels, 0, -1)
    assert swapped == [c, b, a] and labels == [a, b, c] and swapped[0] is c
    with pytest.raises(IndexError):
        permute_prune_dims([a], [1])


@pytest.mark.parametrize(
    "labels, text",
    [
        (None, "None"), ([], "[]"), ([0, 1, 2, 5], "[0-2, 5]"), ([3, 3, 4, 9, 8], "[3, 3-4, 9, 8]"),
        (["\ud800"], "[\ud800]"), ([1, 2, "x\udfff", 2**70, 4], f"[1-2, x\udfff, {2**70}, 4]"),
    ],
    ids=["none", "empty", "runs", "repeats", "lone-surrogate", "mixed"],
)
def test_label_texts(labels, text):
    assert labels_text(labels) == text


def test_label_text_reads_the_labels_once():
    labels = [0, 1]

    class Drops:
        def __str__(self):  # user code while the text is built
            labels.clear()
            return "d"

    labels[1:1] = [Drops()] * 20
    assert labels_text(labels) == "[0, " + "d, " * 20 + "1]"


def test_state_label_text(state):
    state.generate_new_labels(4, True)
    state.mark_labels_as_non_prunable([3])
    assert pretty_str_labels(state, [0, 1, 2, 3]) == "[0-3] (prunable 3/4)"


@pytest.mark.parametrize(
    "shape, labels, n, expected",
    [
        ((4, 5), [[0], None], 4, ((1, 1, 4, 5), [None, None, [0], None])),
        ((3,), [[1, 2, 3]], 1, ((3,), [[1, 2, 3]])),
        ((), [], 2, ((1, 1), [None, None])),
    ],
)
def test_broadcast_to(shape, labels, n, expected):
    new_shape, new_labels = broadcast_to(torch.Size(shape), labels, n=n)
    assert (new_shape, new_labels) == expected
    if labels:
        assert new_labels[-len(labels)] is labels[0]


def test_broadcast_to_fewer_dimensions_fails():
    with pytest.raises(ValueError):
        broadcast_to((2, 3), [None, None], n=1)


def test_meaningful_users(nodes):
    x = nodes.op("x", (2, 3))
    assert is_meaningful_node_for_pruning(x)
    assert not is_meaningful_node_for_pruning(nodes.op("size", None))
    assert not is_meaningful_node_for_pruning(nodes.op("hash", (1,), operation=torch.Tensor.__hash__))
    assert not is_meaningful_node_for_pruning(nodes.param("w", (2,)))
