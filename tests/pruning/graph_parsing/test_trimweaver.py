"""The parser driver, label groups and the parser output."""
import logging

import pytest
import torch
import torchvision

from kivo.pruning.graph_parsing.node_handlers.registry import register_node_handler
from kivo.pruning.graph_parsing.parser import trimweaver
from kivo.pruning.graph_parsing.parser.trimweaver import LabelGroup, Trimweaver, TrimweaverOutput
from kivo.pruning.graph_parsing.weftledger import TrimweaverState
from kivo.utils.nestwalker import collect_instances
from kivo.tensor_trace.tracing import KivoNode, KivoParameterNode, TraceTensor, tensor_trace_model

LOGGER = "kivo.pruning.graph_parsing.parser.trimweaver"


def tie(a, b):
    """A test operation whose handler ties the first dimensions of its two inputs."""


def fail(a):
    """A test operation whose handler raises."""


def parent_of(a):
    """A test operation whose handler groups its input's labels under one non-prunable parent."""


def make():
    """A test operation without inputs whose handler gives its output new prunable labels."""


@register_node_handler(make)
def make_node_handler(pruning_state, node):
    pruning_state.add_node_output_info(node, pruning_state.generate_new_labels_for_all_dims(node, True))


@register_node_handler(tie)
def tie_node_handler(pruning_state, node):
    a, b = node.args
    merged = pruning_state.merge_label_groups([pruning_state.get_labels(a)[0], pruning_state.get_labels(b)[0]])
    pruning_state.add_node_output_info(node, [merged])


@register_node_handler([fail])
def fail_node_handler(pruning_state, node):
    pruning_state.generate_new_labels(5, True)
    raise RuntimeError("handler failed")


@register_node_handler(parent_of)
def parent_node_handler(pruning_state, node):
    [labels] = pruning_state.get_labels(node.args[0])
    pruning_state.mark_labels_as_non_prunable(labels[:1])
    [parent] = pruning_state.generate_new_parent_labels([labels], is_prunable=True)
    pruning_state.add_virtual_node([parent])
    pruning_state.add_node_output_info(node, [labels])


def test_module_surface():
    assert trimweaver.__all__ == ["LabelGroup", "TrimweaverOutput", "Trimweaver"]
    assert trimweaver._LOGGER.name == LOGGER
    assert TrimweaverOutput._fields == (
        "prunable_groups", "unprunable_groups", "node_users", "channel_labels_by_nodes",
        "child_labels_by_parents", "int_pruners",
    )
    with pytest.raises(TypeError):
        TrimweaverOutput(1, 2, 3, 4, 5)
    assert Trimweaver()._max_prunable_labels == 4096 and Trimweaver(64)._max_prunable_labels == 64


def test_label_group(nodes):
    a, b = nodes.op("a"), nodes.op("b")
    labels = [5]
    group = LabelGroup([a, a, b], labels)
    assert group.nodes == {a, b} and group.labels is labels and group.n_labels == 1
    labels.append(6)
    assert group.n_labels == 2
    assert group != LabelGroup(nodes=[a, b], labels=[5, 6])


@pytest.mark.parametrize(
    "non_prunable, prunable, unprunable",
    [
        ((), [("AB", [10, 11, 13]), ("A", [12])], []),
        ((11,), [("AB", [10, 13]), ("A", [12])], [("AB", [11])]),
    ],
)
def test_label_groups_by_carrier_sets(nodes, non_prunable, prunable, unprunable):
    a, b = nodes.op("A"), nodes.op("B")
    named = {"A": {a}, "AB": {a, b}}
    state = TrimweaverState()
    for label, carriers in zip(range(10, 14), ["AB", "AB", "A", "AB"]):
        state._add_label(label, label not in non_prunable)
        state.nodes_by_channel_labels[label].update(named[carriers])
    got_prunable, got_unprunable = trimweaver._get_label_groups(pruning_state=state)
    assert [(g.nodes, g.labels) for g in got_prunable] == [(named[k], v) for k, v in prunable]
    assert [(g.nodes, g.labels) for g in got_unprunable] == [(named[k], v) for k, v in unprunable]
    assert trimweaver._get_label_groups(TrimweaverState()) == ([], [])


def test_groups_skip_dependents_and_key_by_node_identity(nodes):
    state = TrimweaverState()
    a, b, c, d = state.generate_new_labels(4, True)
    [p] = state.generate_new_parent_labels([[a]], True)
    state.add_virtual_node([b])
    state.add_virtual_node([b, c, b])  # same name as the first: virtual_node_b_b
    state.add_virtual_node([d])
    first, second, third = state.channel_labels_by_nodes
    assert first.unique_name == second.unique_name
    prunable, unprunable = trimweaver._get_label_groups(state)
    assert [(g.nodes, g.labels) for g in prunable] == [
        ({first, second}, [b]), ({second}, [c]), ({third}, [d]), (set(), [p]),
    ]
    assert unprunable == []


def test_users_and_demotion(nodes):
    leaf = nodes.param("L", (4,))
    x = nodes.op("X", args=(leaf, leaf))
    y = nodes.op("Y", args=(x,), kwargs={"other": leaf})
    users = trimweaver._find_users_for_each_node([leaf, x, y])
    assert users == {leaf: [x, x, y], x: [y]} and list(users) == [leaf, x]

    state = TrimweaverState()
    c, p1, p2, lone, q = state.generate_new_labels(5, True)
    state.child_labels[p1].add(c), state.parent_labels[c].add(p1)
    state.child_labels[p2].add(p1), state.parent_labels[p1].add(p2)
    state.child_labels[q].add(lone), state.parent_labels[lone].add(q)
    state.is_prunable[c] = False
    state.is_prunable[q] = False
    trimweaver._propagate_non_prunable_state_to_source_labels(state)
    assert state.is_prunable == {c: False, p1: False, p2: False, lone: True, q: False}


def test_parse_of_a_small_graph(nodes):
    w1, w2, spare = nodes.param("w1", (4,)), nodes.param("w2", (4,)), nodes.param("spare", (4,))
    x = nodes.op("x", (4,), args=(w1, w2), operation=tie)
    y = nodes.op("y", (4,), args=(x,), operation=parent_of)
    graph = [w1, spare, w2, x, y]
    parser = Trimweaver()
    out = parser.find_prunable_groups(graph)
    assert graph == [w1, w2, x, y]
    state_labels = out.channel_labels_by_nodes[x][0]
    assert out.channel_labels_by_nodes[y][0] is state_labels
    assert out.node_users == {w1: [x], w2: [x], x: [y]}
    [parent] = out.child_labels_by_parents
    assert out.child_labels_by_parents[parent] == set(state_labels)
    # A non-prunable child demotes its parent; the children themselves are in no group.
    assert [(g.nodes, g.labels) for g in out.prunable_groups] == []
    [virtual] = [g for g in out.unprunable_groups]
    assert virtual.labels == [parent] and len(virtual.nodes) == 1
    assert isinstance(parser._state, TrimweaverState) and parser._state.channel_labels_by_nodes == {}


def test_parse_without_operations_and_repeated_calls(nodes):
    graph = [nodes.param("w", (4,)), nodes.placeholder("x", (1, 4))]
    parser = Trimweaver()
    out = parser.find_prunable_groups(graph)
    assert graph == [] and out.prunable_groups == [] and out.unprunable_groups == [] and out.node_users == {}
    w1, w2 = nodes.param("w1", (3,)), nodes.param("w2", (3,))
    x = nodes.op("x", (3,), args=(w1, w2), operation=tie)
    first = parser.find_prunable_groups([w1, w2, x])
    second = parser.find_prunable_groups([w1, w2, x])
    assert first.channel_labels_by_nodes[x] == second.channel_labels_by_nodes[x] == [[0, 1, 2]]
    assert [(g.nodes, g.labels) for g in second.prunable_groups] == [({w1, w2, x}, [0, 1, 2])]


def test_failed_parse_leaves_no_trace_for_the_next(nodes):
    w = nodes.param("w", (3,))
    bad = nodes.op("bad", (3,), args=(w,), operation=fail)
    parser = Trimweaver()
    graph = [w, bad]
    with pytest.raises(RuntimeError, match="handler failed"):
        parser.find_prunable_groups(graph)
    assert graph == [w, bad]
    w1, w2 = nodes.param("w1", (3,)), nodes.param("w2", (3,))
    x = nodes.op("x", (3,), args=(w1, w2), operation=tie)
    out = parser.find_prunable_groups([w1, w2, x])
    assert out.channel_labels_by_nodes[x] == [[0, 1, 2]] and w not in out.channel_labels_by_nodes


def test_empty_inputs_are_blanked_and_leave_the_index(nodes):
    empty = nodes.placeholder("e", (0, 64))
    w = nodes.param("w", (0, 64))
    relu = nodes.op("relu", (0, 64), args=(empty,))
    x = nodes.op("x", (0, 64), args=(relu, w), operation=tie)
    out = Trimweaver().find_prunable_groups([empty, w, relu, x])
    assert out.channel_labels_by_nodes[empty] == [None, None] and out.channel_labels_by_nodes[w] == [None, None]
    # tie merged nothing (dimension 0 has no labels), so every group lists only live carriers.
    for group in out.prunable_groups + out.unprunable_groups:
        assert empty not in group.nodes and w not in group.nodes


def test_inputs_without_shape_force_the_default_handler(nodes, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    w = nodes.param("w", (3,))
    shapeless = nodes.op("s", None, args=(w,))
    x = nodes.op("x", (3,), args=(w, shapeless), operation=tie)
    out = Trimweaver().find_prunable_groups([w, shapeless, x])
    assert "Handler was set to default_node_handler due to some input shapes are None" in caplog.messages
    assert 'Node handler: "default_node_handler"' in caplog.messages
    assert out.prunable_groups == []


def test_input_missing_from_the_list(nodes):
    w = nodes.param("w", (3,))
    x = nodes.op("x", (3,), args=(w, nodes.param("elsewhere", (3,))), operation=tie)
    with pytest.raises(ValueError, match="is not in list"):
        Trimweaver().find_prunable_groups([w, x])


def test_debug_lines(nodes, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    w1, w2 = nodes.param("w1", (2,)), nodes.param("w2", (2,))
    x = nodes.op("operation_node_tie_2", (2,), args=(w1, w2), kwargs={"dim": 0, "keepdim": True}, operation=tie)
    Trimweaver().find_prunable_groups([w1, w2, x])
    assert caplog.messages == [
        "Processing node #2 (\n  unique_name=operation_node_tie_2,\n  operation=tie,\n  n_args=2,\n  n_kwargs=2,\n"
        "  kwarg_keys=('dim', 'keepdim'),\n  result_shape=torch.Size([2])\n)",
        "Node inputs: ('#0', '#1')",
        'Node handler: "tie_node_handler"',
        "Node output labels: ['[0-1] (prunable 2/2)']",
    ]


def test_operation_without_inputs_keeps_its_handler(nodes, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    x = nodes.op("x", (3,), operation=make)
    out = Trimweaver().find_prunable_groups([x])
    assert caplog.messages[1:3] == ["Node inputs: ()", 'Node handler: "make_node_handler"']
    assert [(g.nodes, g.labels) for g in out.prunable_groups] == [({x}, [0, 1, 2])] and out.node_users == {}


def test_no_debug_text_without_debug_logging(nodes, caplog):
    caplog.set_level(logging.INFO)
    reads = []

    class Counted(type(nodes.op("n"))):
        @property
        def unique_name(self):
            reads.append(1)
            return "counted"

    w = nodes.param("w", (2,))
    x = Counted(unique_name="c", result_shape=torch.Size([2]), operation=torch.relu, args=(w,), kwargs={})
    Trimweaver().find_prunable_groups([w, x])
    assert reads == []


@pytest.fixture
def resnet_trace():
    TraceTensor.reset_tracing()
    model = torchvision.models.resnet18(weights=None).eval()
    graph, outputs, _ = tensor_trace_model(model, (torch.randn(1, 3, 64, 64),))
    yield graph, outputs
    TraceTensor.reset_tracing()


def test_resnet18_parses_into_its_channel_groups(resnet_trace):
    graph, outputs = resnet_trace
    tracked = [n for n in graph if isinstance(n, KivoParameterNode)
               and any(link.endswith("num_batches_tracked") for link in n.links_to_tensor_in_model)]
    assert len(tracked) == 20
    n_before = len(graph)
    out = Trimweaver().find_prunable_groups(graph)
    assert len(graph) == n_before - 20 and not any(n in graph for n in tracked)
    [output] = collect_instances(outputs, KivoNode)
    assert output is graph[-1] and output not in out.node_users
    # the stem and every stage's residual stream, the inner width of every block, the classifier
    assert len(out.prunable_groups) == 1 + 4 + 8 - 1 + 1 and len(out.unprunable_groups) > 0
    assert all(n in out.channel_labels_by_nodes for n in graph)


def test_the_walk_reads_a_copy_of_the_node_list(nodes):
    def small_graph():
        w1, w2 = nodes.param("w1", (4,)), nodes.param("w2", (4,))
        return [w1, w2, nodes.op("x", (4,), args=(w1, w2), operation=tie)]

    graph = []

    class Sneaky:
        @property
        def __class__(self):  # read by isinstance(node, KivoOpNode) (ABCMeta): user code mid-walk
            graph.clear()
            return Sneaky

    clean = Trimweaver().find_prunable_groups(small_graph())
    graph.extend([Sneaky(), *small_graph(), *(object() for _ in range(200))])
    out = Trimweaver().find_prunable_groups(graph)
    assert graph == []
    assert [g.labels for g in out.prunable_groups] == [g.labels for g in clean.prunable_groups] == [[0, 1, 2, 3]]
