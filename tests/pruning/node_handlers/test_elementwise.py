import pytest
import torch
import torch.nn.functional as F

from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.node_handlers.elementwise import (
    elementwise_node_handler,
    get_input_for_elementwise_node,
)
from kivo.pruning.graph_parsing.weftledger import TrimweaverState
from kivo.tensor_trace.callsorter import ELEMENTWISE_OPS
from kivo.tensor_trace.tracing import KivoParameterNode


@pytest.mark.parametrize(
    "call",
    [
        lambda m, x: F.relu(x),
        lambda m, x: torch.sigmoid(x),
        lambda m, x: x.float(),
        lambda m, x: torch.clamp(x, 0.0, 1.0),
        lambda m, x: F.softmax(x, 1),
        lambda m, x: x.pow(2),
    ],
    ids=["relu", "sigmoid", "float", "clamp-numbers", "softmax", "pow-number"],
)
def test_output_shares_the_input_record(parse, call):
    parsed = parse(call, torch.randn(2, 3, 4))
    node = parsed.ops[-1]
    labels = parsed.labels(node)
    assert labels is parsed.labels(node.args[0])
    labels[1] = None  # one object: a change through one node shows through the other
    assert parsed.labels(node.args[0])[1] is None


def test_input_given_only_by_keyword_is_not_implemented(leaf, op):
    state = TrimweaverState()
    x = leaf(state, 2, 3)
    node = op(F.relu, (), {"input": x}, (2, 3))
    with pytest.raises(NotImplementedError) as info:
        elementwise_node_handler(state, node)
    message = str(info.value)
    assert message.startswith("Unimplemented elementwise function call\nSome of the following functions (")
    assert message.endswith(
        ' in your model have their first argument set with a construction "function(input=input, ...)".'
        ' You should use "function(input, ...)" construction instead.'
    )
    assert str(tuple(ELEMENTWISE_OPS)) in message
    assert not state.is_node_added(node)


def test_number_as_first_argument_is_refused(parse):
    with pytest.raises(PruningEngineRuntimeException, match="^Elementwise node handler with non-tensor input: .*int"):
        parse(lambda m, x: torch.pow(2, x), torch.randn(3, 4))


def test_given_source_node_is_taken_without_looking_at_arguments(leaf, op):
    state = TrimweaverState()
    m = leaf(state, 4, 5)
    node = op(F.relu, (), {}, (4, 5))
    elementwise_node_handler(pruning_state=state, node=node, src_node=m)
    assert state.get_labels(node) is state.get_labels(m)
    assert get_input_for_elementwise_node(node=op(F.relu, (m,), {}, (4, 5))) is m


def test_unrecorded_source_fails_and_records_nothing(leaf, op):
    state = TrimweaverState()
    other = leaf(TrimweaverState(), 4, 5)
    node = op(F.relu, (other,), {}, (4, 5))
    with pytest.raises(KeyError):
        elementwise_node_handler(state, node)
    assert not state.is_node_added(node)


@pytest.mark.parametrize("dim, call", [(1, lambda m: F.glu(m.p, 1)), (0, lambda m: F.glu(m.p, dim=0)),
                                       (1, lambda m: F.glu(m.p))])
def test_glu_merges_the_two_halves_of_its_dimension(parse, dim, call):
    parsed = parse(call, params={"p": torch.randn(6, 6)})
    node = parsed.op("glu")
    p = node.args[0]
    in_labels, out_labels = parsed.labels(p), parsed.labels(node)
    assert [len(e) for e in out_labels] == list(node.result_shape)
    assert out_labels[1 - dim] is in_labels[1 - dim]
    assert in_labels[dim] == out_labels[dim] + out_labels[dim]  # channel i and i + n/2 are one label
    assert all(parsed.state.is_prunable[label] for label in out_labels[dim])


def test_glu_group_is_half_the_input_dimension(find_groups):
    out = find_groups(lambda m: F.relu(F.glu(m.p, 1)), params={"p": torch.randn(1, 8)})
    (group,) = out.prunable_groups
    assert group.n_labels == 4
    assert sorted(n.unique_name.rsplit("_", 1)[0] for n in group.nodes) == [
        "operation_node_glu", "operation_node_relu", "parameter_node"]


def test_second_tensor_operand_is_tied_by_broadcasting(parse):
    parsed = parse(lambda m: torch.pow(m.p, m.t), params={"p": torch.rand(4, 8), "t": torch.rand(8)})
    node = parsed.op("pow")
    p, t = node.args
    out = parsed.labels(node)
    assert out[0] is parsed.labels(p)[0]
    assert out[1] == parsed.labels(p)[1] == parsed.labels(t)[0]


def test_clamp_bounds_are_tied_to_the_output(parse):
    parsed = parse(lambda m: torch.clamp(m.p, min=m.lo, max=m.hi),
                   params={"p": torch.rand(4, 8), "lo": torch.zeros(1, 8), "hi": torch.ones(4, 1)})
    node = parsed.op("clamp")
    p, lo, hi = node.args[0], node.kwargs["min"], node.kwargs["max"]
    out = parsed.labels(node)
    assert out[0] == parsed.labels(p)[0] == parsed.labels(hi)[0]
    assert out[1] == parsed.labels(p)[1] == parsed.labels(lo)[1]
    assert len({label for entry in out for label in entry}) == 12


def test_operand_wider_than_the_input_widens_the_output(parse, consistent):
    parsed = parse(lambda m: torch.pow(m.t, m.p), params={"p": torch.rand(4, 8), "t": torch.rand(8)})
    node = parsed.op("pow")
    t, p = node.args
    assert parsed.labels(node)[0] is parsed.labels(p)[0]
    assert parsed.labels(node)[1] == parsed.labels(t)[0] == parsed.labels(p)[1]
    consistent(parsed)


def test_operand_without_labels_makes_the_other_side_non_prunable(parse):
    # max_pool2d with kernel 1 keeps the sizes but leaves batch and spatial dimensions unlabelled
    parsed = parse(lambda m: torch.pow(m.p, F.max_pool2d(m.p, 1)), params={"p": torch.rand(2, 3, 4, 4)})
    node = parsed.op("pow")
    p = node.args[0]
    out = parsed.labels(node)
    assert out[0] is None and out[2] is None and out[3] is None
    assert out[1] == parsed.labels(p)[1]
    flags = parsed.state.is_prunable
    assert not any(flags[label] for d in (0, 2, 3) for label in parsed.labels(p)[d])
    assert all(flags[label] for label in out[1])


class LyingShape(tuple):
    def __len__(self):  # three dimensions by len(), two by iteration
        return 3


def test_operand_shape_read_once(leaf, op, records_agree):
    state = TrimweaverState()
    x = leaf(state, 2, 3, name="x")
    lo = KivoParameterNode("lo", LyingShape([2, 3]), ["lo"])
    state.init_leaf_node(lo)
    node = op(torch.clamp, (x, lo), {}, (2, 3))
    elementwise_node_handler(state, node)
    # broadcast as the three dimensions len() claims, from the two sizes iteration gives
    assert state.get_labels(node) == [None] + state.get_labels(x)
    assert state.get_labels(x) == state.get_labels(lo)
    records_agree(state)
