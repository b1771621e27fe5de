import operator

import pytest
import torch

import kivo.pruning.graph_parsing.node_handlers as node_handlers
from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.node_handlers.twinfold import get_inputs_for_binary_node, twinfold_node_handler
from kivo.pruning.graph_parsing.weftledger import TrimweaverState

FROM_1, FROM_2, MERGED, NONE = "1", "2", "merged", None


@pytest.mark.parametrize(
    "shape_1, bare_1, shape_2, bare_2, expected",
    [
        ((2, 4, 3, 3), (), (2, 4, 3, 3), (), [MERGED] * 4),
        ((2, 4, 3, 3), (), (1, 4, 1, 1), (0, 2, 3), [FROM_1, MERGED, FROM_1, FROM_1]),
        ((1, 4, 1, 1), (0, 2, 3), (2, 4, 3, 3), (), [FROM_2, MERGED, FROM_2, FROM_2]),
        ((1, 4), (), (1, 4), (), [NONE, MERGED]),  # both sizes 1: no labels even where both had some
        ((1, 4), (), (3, 4), (), [FROM_1, MERGED]),  # the first operand's entry wins, size 1 or not
        ((3, 4), (1,), (3, 4), (), [MERGED, NONE]),  # one side unlabelled: no labels, other side fixed
        ((2, 5, 3, 4), (), (3, 4), (), [FROM_1, FROM_1, MERGED, MERGED]),  # broadcast to four dimensions
        ((4,), (), (2, 3, 4), (), [FROM_2, FROM_2, MERGED]),
    ],
    ids=["same-shape", "bias-second", "bias-first", "both-one", "one-labelled", "one-unlabelled", "4d-2d", "1d-3d"],
)
def test_broadcast_rule(tensor, op, shape_1, bare_1, shape_2, bare_2, expected):
    state = TrimweaverState()
    x, y = tensor(state, *shape_1, bare=bare_1, name="x"), tensor(state, *shape_2, bare=bare_2, name="y")
    lx, ly = ([list(e) if e else e for e in state.get_labels(n)] for n in (x, y))
    n = len(expected)
    lx, ly = [None] * (n - len(lx)) + lx, [None] * (n - len(ly)) + ly
    node = op(torch.add, (x, y), {}, torch.broadcast_shapes(shape_1, shape_2))
    twinfold_node_handler(state, node)
    out = state.get_labels(node)
    assert len(out) == n
    for d, rule in enumerate(expected):
        if rule is NONE:
            assert out[d] is None
            if lx[d] and ly[d] is None or ly[d] and lx[d] is None:  # the labelled side became fixed
                assert not any(state.is_prunable[label] for label in state.get_labels(x if lx[d] else y)[d - n])
        elif rule is MERGED:
            x_now, y_now = state.get_labels(x)[d - n], state.get_labels(y)[d - n]
            assert out[d] == x_now == y_now and len(set(out[d])) == len(out[d])
            assert all(state.is_prunable[label] for label in out[d])
        else:
            src = x if rule is FROM_1 else y
            assert out[d] is state.get_labels(src)[d - n]


@pytest.mark.parametrize("args", [lambda x: (x, 2.0), lambda x: (3, x)], ids=["node-number", "number-node"])
def test_a_constant_operand_keeps_the_tensor_labels(tensor, op, args):
    state = TrimweaverState()
    x = tensor(state, 2, 4)
    labels = list(state.is_prunable)
    node = op(operator.mul, args(x), {}, (2, 4))
    twinfold_node_handler(pruning_state=state, node=node)
    assert state.get_labels(node) is state.get_labels(x) and list(state.is_prunable) == labels


def test_traced_residual_add_ignores_alpha_and_merges_a_tensor_with_itself(parse):
    def fn(m, x):
        return torch.add(m.a, m.b, alpha=2.0), m.a * m.a

    parsed = parse(fn, torch.randn(1), params={"a": torch.randn(3, 4), "b": torch.randn(3, 4)})
    add, mul = parsed.op("add"), parsed.op("mul")
    a, b = add.args
    assert parsed.labels(add) == parsed.labels(a) == parsed.labels(b)
    assert parsed.labels(mul) == parsed.labels(a) and parsed.labels(mul)[0] is not parsed.labels(a)[0]


def test_operand_by_keyword_is_not_implemented(tensor, op):
    state = TrimweaverState()
    x, y = tensor(state, 2, 4, name="x"), tensor(state, 2, 4, name="y")
    node = op(torch.add, (x,), {"other": y}, (2, 4))
    with pytest.raises(NotImplementedError, match="^Unimplemented binary function call, please contact KIVO team$"):
        twinfold_node_handler(state, node)
    assert not state.is_node_added(node)


def test_second_call_merges_again_then_fails(tensor, op):
    state = TrimweaverState()
    node = op(torch.add, (tensor(state, 4, name="x"), tensor(state, 4, name="y")), {}, (4,))
    twinfold_node_handler(state, node)
    with pytest.raises(PruningEngineRuntimeException, match="^Attempting to add node which was already added$"):
        twinfold_node_handler(state, node)


def test_package_reexports_the_operand_finder(tensor, op):
    assert node_handlers.get_inputs_for_binary_node is get_inputs_for_binary_node
    state = TrimweaverState()
    x = tensor(state, 2)
    assert get_inputs_for_binary_node(op(torch.sub, (x, 1, 7), {}, (2,))) == (x, 1)


def test_different_lengths_fail_in_the_merge(tensor, op):
    state = TrimweaverState()
    node = op(torch.mul, (tensor(state, 2, 4, name="x"), tensor(state, 2, 5, name="y")), {}, (2, 5))
    with pytest.raises(PruningEngineRuntimeException, match="^Attempting to merge label groups of different sizes: "):
        twinfold_node_handler(state, node)
    assert not state.is_node_added(node)
