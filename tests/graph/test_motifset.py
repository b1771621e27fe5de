import networkx as nx
import pytest
from torch import nn

from kivo.graph import motifset as ms
from kivo.graph import vertexcheck as vc

FLAGS = {"": (False, False, False), "in": (True, False, False), "out": (False, True, False),
         "io": (True, True, False), "anchor": (False, False, True)}
CONV, BN, ACT = "Conv2dGroups1ModuleRule", "BatchNormNdModuleRule", "AnyActivationRule"


def cba(prefix, flags=("", "", "")):
    return [(prefix, CONV, flags[0]), (prefix + "_bn", BN, flags[1]), (prefix + "_a", ACT, flags[2])]


def chain(names):
    return list(zip(names, names[1:]))


def names(nodes):
    return [n[0] for n in nodes]


RESNET = cba("conv_0", ("in", "", "")) + [("conv_1", CONV, ""), ("conv_1_bn", BN, "out")]
BOTTLENECK = cba("conv_0", ("in", "", "")) + cba("conv_1") + cba("conv_2", ("", "", "out"))
BOTTLENECK_BODY = [("conv_0", CONV, "")] + BOTTLENECK[1:8]
IN, ADD, DOWN = ("in", "AnyRule", "anchor"), ("add", "TargetOpNameRule:add", "out"), [("downsample", CONV, ""), ("downsample_bn", BN, "")]
MOBILE = cba("conv_0", ("in", "", "")) + [("dws", "DwsModuleRule", ""), ("dws_bn", BN, ""), ("dws_a", ACT, ""),
                                          ("conv_1", CONV, ""), ("conv_1_bn", BN, "out")]
EFFNET = MOBILE[:6] + [("se_mean", "MeanRule", ""), ("se_conv_reduce", CONV, ""), ("se_a", ACT, ""),
                       ("se_conv_expand", CONV, ""), ("se_gate", ACT, ""), ("mul", "TargetOpNameRule:mul", "")] + MOBILE[6:]


def regular(nodes, *which):
    return [(n, r, "" if n in which else f) for n, r, f in nodes]


def yolo_bottlenecks(sc, n):
    nodes, edges = ([IN] if sc else []), []
    for i in range(n):
        b = cba(f"b{i}_cv1_conv") + cba(f"b{i}_cv2_conv")
        nodes += b
        if i and not sc:
            edges.append((f"b{i - 1}_cv2_conv_a", f"b{i}_cv1_conv"))
        edges += chain(names(b))
        if sc:
            p = "in" if i == 0 else f"add_{i - 1}"
            nodes.append((f"add_{i}", "TargetOpNameRule:add", ""))
            edges += [(p, f"b{i}_cv1_conv"), (f"b{i}_cv2_conv_a", f"add_{i}"), (p, f"add_{i}")]
    edges.append((nodes[-1][0], "cat"))
    nodes.append(("cat", "TargetOpNameRule:cat", "anchor"))
    if not sc:
        nodes[0] = (nodes[0][0], CONV, "in")
    return nodes, edges


C3 = cba("conv_1", ("in", "", "")) + [("bottlenecks", "YOLOBottleneckModuleRule", "")] + cba("conv_2", ("in", "", "")) + \
    [("cat", "AnyRule", "")] + cba("conv_3", ("", "", "out"))
C3_EDGES = chain(["conv_1", "conv_1_bn", "conv_1_a", "bottlenecks"]) + chain(["conv_2", "conv_2_bn", "conv_2_a", "cat"]) + \
    [("bottlenecks", "cat")] + chain(["cat", "conv_3", "conv_3_bn", "conv_3_a"])
SKIP_EDGES = [("in", "add"), ("in", "conv_0")]
DOWN_EDGES = [("in", "downsample"), ("in", "conv_0"), ("downsample", "downsample_bn"), ("downsample_bn", "add")]

CASES = {
    "LinearLikeMatmulWithBiasMatchPattern": (lambda: ms.LinearLikeMatmulWithBiasMatchPattern(), [
        ("matmul", "FunctionTargetOpNameRule:matmul", "in"), ("weight", "TensorRule:2", ""),
        ("add", "TargetOpNameRule:add", "out"), ("bias", "TensorRule:1", "")],
        [("weight", "matmul"), ("matmul", "add"), ("bias", "add")]),
    "LinearLikeMatmulMatchPattern": (lambda: ms.LinearLikeMatmulMatchPattern(), [
        ("matmul", "FunctionTargetOpNameRule:matmul", "io"), ("weight", "TensorRule:2", "")], [("weight", "matmul")]),
    "IdentityMatchPattern": (lambda: ms.IdentityMatchPattern(), [("identity", "ModuleSubclassRule:Identity", "io")], []),
    "AssertMatchPattern": (lambda: ms.AssertMatchPattern(), [("assert", "FunctionTargetOpNameRule:_assert", "io")], []),
    "ConvertibleFunctionMatchPattern": (lambda: ms.ConvertibleFunctionMatchPattern(), [
        ("convertible_function", "ConvertibleFunctionRule:conv2d,batch_norm,adaptive_avg_pool2d,sigmoid", "io")], []),
    "DisassembledSiluMatchPattern": (lambda: ms.DisassembledSiluMatchPattern(), [
        ("anchor", "AnyRule", "anchor"), ("sigmoid", "TargetOpNameRule:sigmoid", ""), ("mul", "TargetOpNameRule:mul", "out")],
        [("anchor", "sigmoid"), ("anchor", "mul"), ("sigmoid", "mul")]),
    "ResNetBlockMatchPattern": (lambda: ms.ResNetBlockMatchPattern(), RESNET, chain(names(RESNET))),
    "ResNetBlockSCMatchPattern": (lambda: ms.ResNetBlockSCMatchPattern(), regular(RESNET, "conv_0", "conv_1_bn") + [IN, ADD],
                                  chain(names(RESNET)) + SKIP_EDGES + [("conv_1_bn", "add")]),
    "ResNetBlockDownsampleSCMatchPattern": (lambda: ms.ResNetBlockDownsampleSCMatchPattern(),
                                            regular(RESNET, "conv_0", "conv_1_bn") + [IN] + DOWN + [ADD],
                                            chain(names(RESNET)) + DOWN_EDGES + [("conv_1_bn", "add")]),
    "ResNetBottleneckMatchPattern": (lambda: ms.ResNetBottleneckMatchPattern(), BOTTLENECK, chain(names(BOTTLENECK))),
    "ResNetBottleneckSCMatchPattern": (lambda: ms.ResNetBottleneckSCMatchPattern(), BOTTLENECK_BODY + [IN, ADD],
                                       chain(names(BOTTLENECK_BODY)) + SKIP_EDGES + [("conv_2_bn", "add")]),
    "ResNetBottleneckDownsampleSCMatchPattern": (lambda: ms.ResNetBottleneckDownsampleSCMatchPattern(),
                                                 BOTTLENECK_BODY + [IN] + DOWN + [ADD],
                                                 chain(names(BOTTLENECK_BODY)) + DOWN_EDGES + [("conv_2_bn", "add")]),
    "MobileNetBlockMatchPattern": (lambda: ms.MobileNetBlockMatchPattern(), MOBILE, chain(names(MOBILE))),
    "MobileNetBlockSCMatchPattern": (lambda: ms.MobileNetBlockSCMatchPattern(), regular(MOBILE, "conv_0", "conv_1_bn") + [IN, ADD],
                                     chain(names(MOBILE)) + SKIP_EDGES + [("conv_1_bn", "add")]),
    "EfficientNetV2SInvertedResidualMatchPattern": (lambda: ms.EfficientNetV2SInvertedResidualMatchPattern(), EFFNET,
                                                    chain(names(EFFNET)) + [("dws_a", "mul")]),
    "EfficientNetV2SInvertedResidualSCMatchPattern": (
        lambda: ms.EfficientNetV2SInvertedResidualSCMatchPattern(), regular(EFFNET, "conv_0", "conv_1_bn") + [IN, ADD],
        chain(names(EFFNET)) + [("dws_a", "mul")] + SKIP_EDGES + [("conv_1_bn", "add")]),
    "SEBlockMatchPattern": (lambda: ms.SEBlockMatchPattern(), [
        ("anchor", ACT, "anchor"), ("mean", "MeanRule", ""), ("conv_reduce", CONV, ""), ("act", ACT, ""),
        ("conv_expand", CONV, ""), ("gate", ACT, ""), ("mul", "TargetOpNameRule:mul", "out")],
        chain(["anchor", "mean", "conv_reduce", "act", "conv_expand", "gate", "mul"]) + [("anchor", "mul")]),
    "YoloNBottlenecksMatchPattern-1": (lambda: ms.YoloNBottlenecksMatchPattern(False), *yolo_bottlenecks(False, 1)),
    "YoloNBottlenecksMatchPattern-sc-1": (lambda: ms.YoloNBottlenecksMatchPattern(match_sc=True), *yolo_bottlenecks(True, 1)),
    "YoloNBottlenecksMatchPattern-2": (lambda: ms.YoloNBottlenecksMatchPattern(False, 2), *yolo_bottlenecks(False, 2)),
    "YoloNBottlenecksMatchPattern-sc-13": (lambda: ms.YoloNBottlenecksMatchPattern(True, n_repeats=13), *yolo_bottlenecks(True, 13)),
    "YoloNBottlenecksMatchPattern-13": (lambda: ms.YoloNBottlenecksMatchPattern(False, 13), *yolo_bottlenecks(False, 13)),
    "YoloC3BlockMatchPattern": (lambda: ms.YoloC3BlockMatchPattern(match_zero_conv=False), C3, C3_EDGES),
    "YoloC3BlockMatchPattern-zero": (lambda: ms.YoloC3BlockMatchPattern(True), regular(C3, "conv_1") + cba("conv_0", ("in", "", "")),
                                     C3_EDGES + chain(["conv_0", "conv_0_bn", "conv_0_a", "conv_1"]) + [("conv_0_a", "conv_2")]),
}


def describe(rule):
    name = type(rule).__name__
    if type(rule) in (vc.TargetOpNameRule, vc.FunctionTargetOpNameRule, vc.ConvertibleFunctionRule):
        return f"{name}:{','.join(rule._allowed_names)}"
    if isinstance(rule, vc.TensorRule):
        return f"{name}:{rule._num_dims}"
    if type(rule) is vc.ModuleSubclassRule:
        assert rule._strict is False
        return f"{name}:{','.join(c.__name__ for c in rule._allowed_classes)}"
    return name


@pytest.mark.parametrize("case", CASES)
def test_pattern_nodes_rules_flags_and_edges(case):
    make, nodes, edges = CASES[case]
    pattern = make()
    graph = pattern.graph
    assert isinstance(pattern, ms.SubgraphMatchPattern) and graph is pattern.graph is pattern._graph
    got = [(n, describe(d["rule"]), d["rule"]) for n, d in graph.nodes(data=True)]
    assert [(n, r) for n, r, _ in got] == [(n, r) for n, r, _ in nodes]
    words = {v: k for k, v in FLAGS.items()}
    assert [words[(r.ignore_pred, r.ignore_succ, r.is_anchor)] for _, _, r in got] == [f for _, _, f in nodes]
    # The graph built from the same nodes and edges, in the same order, iterates the same way.
    reference = nx.DiGraph()
    reference.add_nodes_from(names(nodes))
    reference.add_edges_from(edges)
    assert list(graph.edges) == list(reference.edges) and len(edges) == graph.number_of_edges()
    assert all(set(d) == {"rule"} for _, d in graph.nodes(data=True))
    # A second instance shares no rule object, with itself or with the first.
    rules = [r for _, _, r in got]
    again = [d["rule"] for _, d in make().graph.nodes(data=True)]
    assert len({id(r) for r in rules + again}) == 2 * len(rules)


@pytest.mark.parametrize("make, counts", [
    (lambda: ms.YoloNBottlenecksMatchPattern(False), (7, 6)), (lambda: ms.YoloNBottlenecksMatchPattern(True), (9, 9)),
    (lambda: ms.YoloNBottlenecksMatchPattern(False, 13), (79, 78)), (lambda: ms.YoloNBottlenecksMatchPattern(True, 13), (93, 105)),
    (lambda: ms.YoloC3BlockMatchPattern(False), (11, 10)), (lambda: ms.YoloC3BlockMatchPattern(True), (14, 14)),
    (lambda: ms.YoloNBottlenecksMatchPattern(True, 0), (2, 1)),
])
def test_yolo_counts(make, counts):
    graph = make().graph
    assert (graph.number_of_nodes(), graph.number_of_edges()) == counts


def test_yolo_arguments():
    with pytest.raises(IndexError):
        ms.YoloNBottlenecksMatchPattern(False, 0)
    assert list(ms.YoloNBottlenecksMatchPattern(True, 0).graph.edges) == [("in", "cat")]
    with pytest.raises(TypeError):
        ms.YoloNBottlenecksMatchPattern(True, 1.0)
    with pytest.raises(TypeError):
        ms.YoloNBottlenecksMatchPattern()
    sc, n, zero = object(), 2, []
    p = ms.YoloNBottlenecksMatchPattern(sc, n)
    assert p.match_sc is sc and p.n_repeats is n and "add_1" in p.graph
    assert ms.YoloC3BlockMatchPattern(zero).match_zero_conv is zero
    assert ms.YoloNBottlenecksMatchPattern(1, 2).match_sc == 1


@pytest.mark.parametrize("parent, child", [
    (ms.ResNetBlockMatchPattern, ms.ResNetBlockSCMatchPattern),
    (ms.ResNetBottleneckMatchPattern, ms.ResNetBottleneckDownsampleSCMatchPattern),
    (ms.MobileNetBlockMatchPattern, ms.MobileNetBlockSCMatchPattern),
    (ms.EfficientNetV2SInvertedResidualMatchPattern, ms.EfficientNetV2SInvertedResidualSCMatchPattern),
])
def test_derived_pattern_leaves_parent_instances_alone(parent, child):
    before = parent()
    child()
    first = next(iter(before.graph.nodes))
    assert before.graph.nodes[first]["rule"].ignore_pred is True
    with pytest.raises(TypeError):
        child(1)


def test_base_pattern():
    rule_a, rule_b = vc.AnyRule(), vc.MeanRule()
    p = ms.SubgraphMatchPattern()
    assert p.graph.number_of_nodes() == 0
    p = ms.SubgraphMatchPattern([("a", rule_a), ("b", rule_a), ("a", rule_b)], [("a", "b"), ("a", "b"), ("b", "c")])
    assert list(p.graph.nodes) == ["a", "b", "c"] and p.graph.nodes["a"]["rule"] is rule_b
    assert "rule" not in p.graph.nodes["c"] and list(p.graph.edges) == [("a", "b"), ("b", "c")]
    vc.as_anchor_node_rule(rule_b)
    assert p.graph.nodes["a"]["rule"].is_anchor is True
    with pytest.raises(ValueError):
        p._update([("d", rule_a), ("e", rule_a, 1)])
    assert "d" in p.graph and "e" not in p.graph
    p.graph.remove_node("b")
    assert list(p.graph.edges) == []


@pytest.mark.parametrize("count, mark", [(3, False), (3, True), (1, True), (0, False)])
def test_connect_nodes_sequentially(count, mark):
    nodes = [(name, vc.AnyRule()) for name in "abc"[:count]]
    edges = ms.connect_nodes_sequentially(nodes, mark)
    assert edges == list(zip("abc"[:count - 1], "abc"[1:count]))
    flags = [(r.ignore_pred, r.ignore_succ) for _, r in nodes]
    expected = [(False, False)] * count
    if mark:
        expected[0] = (True, expected[0][1])
        expected[-1] = (expected[-1][0], True)
    assert flags == expected


def test_connect_nodes_sequentially_refusals():
    with pytest.raises(IndexError):
        ms.connect_nodes_sequentially([], True)
    nodes = [("a", vc.AnyRule()), ("b",), ("c", vc.AnyRule())]
    with pytest.raises(ValueError):
        ms.connect_nodes_sequentially(nodes, True)
    assert nodes[0][1].ignore_pred is True and nodes[2][1].ignore_succ is True
    with pytest.raises(TypeError):
        ms.connect_nodes_sequentially(3, False)


def test_identity_rule_admits_subclasses():
    import torch.fx as fx

    class Quiet(nn.Identity):
        pass

    root = nn.Module()
    root.q = Quiet()
    graph = fx.Graph()
    node = graph.call_module("q", (graph.placeholder("x"),))
    graph.output(node)
    assert ms.IdentityMatchPattern().graph.nodes["identity"]["rule"](fx.GraphModule(root, graph), node)
