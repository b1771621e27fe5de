"""The model graph representation and the subgraph search: block counts on torchvision models,
equality with NetworkX's matcher, a fixed order across hash seeds, the count test and exclusions."""
import collections
import functools
import os
import random
import subprocess
import sys
import textwrap
import types

import networkx as nx
import pytest
import torch
import torchvision
import torch.nn.functional as F
from torch import nn

from kivo.graph import motifset as ms
from kivo.graph import vertexcheck as vc
from kivo.graph.midform import ModelMidform, find_pattern, is_mapping_consistent
from kivo.models.yolo.blocks import C3, BottleNecksSequence, Bottleneck, ConvBNActivation


def yolo_chain(n=13):
    """A C3 block whose bottleneck run of `n` ends in its concatenation."""
    def conv(c_in, c_out):
        return ConvBNActivation(nn.Conv2d(c_in, c_out, 1), nn.BatchNorm2d(c_out), nn.SiLU())

    run = BottleNecksSequence([Bottleneck(conv(4, 4), conv(4, 4), True) for _ in range(n)])
    return C3(conv(8, 4), conv(8, 4), conv(8, 8), run)


def build(name):
    return yolo_chain() if name == "yolo_chain" else getattr(torchvision.models, name)(weights=None)


@functools.lru_cache(maxsize=None)
def midform(name):
    return ModelMidform(build(name).eval())


PATTERNS = {cls.__name__: cls for cls in (
    ms.IdentityMatchPattern, ms.AssertMatchPattern, ms.ConvertibleFunctionMatchPattern, ms.DisassembledSiluMatchPattern,
    ms.LinearLikeMatmulMatchPattern, ms.LinearLikeMatmulWithBiasMatchPattern, ms.ResNetBlockMatchPattern,
    ms.ResNetBlockSCMatchPattern, ms.ResNetBlockDownsampleSCMatchPattern, ms.ResNetBottleneckMatchPattern,
    ms.ResNetBottleneckSCMatchPattern, ms.ResNetBottleneckDownsampleSCMatchPattern, ms.MobileNetBlockMatchPattern,
    ms.MobileNetBlockSCMatchPattern, ms.EfficientNetV2SInvertedResidualMatchPattern,
    ms.EfficientNetV2SInvertedResidualSCMatchPattern, ms.SEBlockMatchPattern)}
for sc in (True, False):
    for n in (1, 2, 13):
        PATTERNS[f"yolo_{n}_{'sc' if sc else 'plain'}"] = functools.partial(ms.YoloNBottlenecksMatchPattern, sc, n)
    PATTERNS[f"c3_{'zero' if sc else 'plain'}"] = functools.partial(ms.YoloC3BlockMatchPattern, sc)


def networkx_matches(model, pattern, excluded=()):
    """The search written with NetworkX's matcher and the same node test."""
    gm = model.graph_module

    def node_match(model_node, pattern_node):
        graph_node, rule = model_node["torch_node"], pattern_node["rule"]
        if not rule.is_anchor and graph_node.op == "call_module":
            module = gm.get_submodule(graph_node.target)
            if type(module) in excluded or module in excluded:
                return False
        return bool(rule(gm, graph_node))

    matcher = nx.algorithms.isomorphism.DiGraphMatcher(model.kivo_graph, pattern.graph, node_match=node_match)
    for mapping in matcher.subgraph_isomorphisms_iter():
        kept = {k: v for k, v in mapping.items() if not pattern.graph.nodes[v]["rule"].is_anchor}
        if is_mapping_consistent(model=model, pattern=pattern, mapping=kept):
            yield {v: model.kivo_graph.nodes[k]["torch_node"] for k, v in kept.items()}


def multiset(matches):
    return collections.Counter(frozenset((k, v.name) for k, v in m.items()) for m in matches)


@pytest.mark.parametrize("arch, pattern, count", [
    ("resnet50", ms.ResNetBottleneckDownsampleSCMatchPattern, 4),
    ("resnet50", ms.ResNetBottleneckSCMatchPattern, 12),
    ("resnet50", ms.ResNetBottleneckMatchPattern, 0),
    ("resnet18", ms.ResNetBlockDownsampleSCMatchPattern, 3),
    ("resnet18", ms.ResNetBlockSCMatchPattern, 5),
    ("mobilenet_v2", ms.MobileNetBlockSCMatchPattern, 10),
    ("mobilenet_v2", ms.MobileNetBlockMatchPattern, 17),
    ("efficientnet_v2_s", ms.EfficientNetV2SInvertedResidualMatchPattern, 30),
    ("efficientnet_v2_s", ms.EfficientNetV2SInvertedResidualSCMatchPattern, 0),
])
def test_blocks_of_torchvision_models(arch, pattern, count):
    matches = list(find_pattern(midform(arch), pattern()))
    assert len(matches) == count
    assert all("in" not in m and all(isinstance(v, torch.fx.Node) for v in m.values()) for m in matches)
    if pattern is ms.MobileNetBlockMatchPattern:
        # the stem convolution runs into the first block, which has no expansion convolution
        stem = [m for m in matches if m["conv_0"].target == "features.0.0"]
        assert len(stem) == 1 and stem[0]["dws"].target == "features.1.conv.0.0"


@pytest.mark.parametrize("arch", ["resnet50", "resnet18", "mobilenet_v2", "efficientnet_v2_s", "yolo_chain"])
def test_matches_equal_networkx_matcher(arch):
    model = midform(arch)
    found = 0
    for name, make in PATTERNS.items():
        ours = list(find_pattern(model, make()))
        assert multiset(ours) == multiset(networkx_matches(model, make())), name
        found += len(ours)
    assert found


def test_yolo_chain_of_thirteen_is_one_match_of_93_nodes():
    pattern = ms.YoloNBottlenecksMatchPattern(True, 13)
    assert len(pattern.graph) == 93
    (match,) = find_pattern(midform("yolo_chain"), pattern)
    assert len(match) == 91 and match["b12_cv2_conv"].target == "bottle.body.12.cv2.conv"


ORDER_SCRIPT = textwrap.dedent("""
    import functools, torchvision
    from kivo.graph import motifset as ms
    from kivo.graph.midform import ModelMidform, find_pattern
    model = ModelMidform(torchvision.models.resnet18(weights=None).eval())
    for pattern in (ms.ResNetBlockMatchPattern(), ms.ResNetBlockSCMatchPattern(), ms.DisassembledSiluMatchPattern(),
                    ms.ResNetBlockDownsampleSCMatchPattern()):
        for match in find_pattern(model, pattern):
            print([(k, v.name) for k, v in match.items()])
""")


def test_order_does_not_follow_the_hash_seed():
    def run(seed):
        env = dict(os.environ, PYTHONHASHSEED=str(seed))
        return subprocess.run([sys.executable, "-c", ORDER_SCRIPT], env=env, capture_output=True, text=True,
                              check=True).stdout

    first = run(1)
    assert first.count("\n") == 16 and run(2) == first


class Labelled:
    """A stand-in graph node that only rules read."""
    op = "call_function"

    def __init__(self, name, label):
        self.name, self.label = name, label


class LabelRule(vc.Rule):
    def __init__(self, labels, *flags):
        super().__init__(*flags)
        self.labels = labels

    def __call__(self, root_module, graph_node):
        return graph_node.label in self.labels


def test_random_graphs_equal_networkx_matcher():
    """Random graphs and patterns with random flags, for the branches real models seldom reach."""
    for seed in range(300):
        r = random.Random(seed)
        n, k = r.randint(1, 14), r.randint(1, 4)
        graph = nx.DiGraph()
        for i in range(n):
            graph.add_node(f"g{i}", torch_node=Labelled(f"g{i}", r.choice("ab")))
        graph.add_edges_from((f"g{i}", f"g{j}") for i in range(n) for j in range(i + 1, n) if r.random() < 0.3)
        nodes = [(f"p{i}", LabelRule(r.choice(["a", "b", "ab"]), r.random() < 0.5, r.random() < 0.5, r.random() < 0.2))
                 for i in range(k)]
        order = r.sample(range(k), k)
        edges = [(f"p{order[i]}", f"p{order[j]}") for i in range(k) for j in range(i + 1, k) if r.random() < 0.5]
        pattern = ms.SubgraphMatchPattern(nodes, edges)
        model = types.SimpleNamespace(kivo_graph=graph, graph_module=None)
        assert multiset(find_pattern(model, pattern)) == multiset(networkx_matches(model, pattern)), seed


# ---- count test, exclusions, anchors: small models


def rule(names, *flags):
    made = vc.TargetOpNameRule(names) if isinstance(names, (str, tuple)) else names
    for flag in flags:
        getattr(vc, f"as_{flag}_node_rule")(made)
    return made


def chain_pattern(first="input"):
    return ms.SubgraphMatchPattern([("a", rule("relu", first)), ("b", rule("tanh")),
                                    ("c", rule(("neg", "add"), "output"))], [("a", "b"), ("b", "c")])


class Forward(nn.Module):
    def __init__(self, fn, **modules):
        super().__init__()
        self.fn = fn
        for name, module in modules.items():
            self.add_module(name, module)

    def forward(self, x, y):
        return self.fn(self, x, y)


CHAINS = {  # forward, number of matches with "a" an input node, and with "a" an input-output node
    "chain": (lambda s, x, y: torch.neg(torch.tanh(torch.relu(torch.exp(x)))), 1, 1),
    "last node used twice": (lambda s, x, y: (c := torch.neg(torch.tanh(torch.relu(x)))) + torch.exp(c), 1, 1),
    "middle node used elsewhere": (lambda s, x, y: (torch.neg(b := torch.tanh(torch.relu(x))), b), 0, 0),
    "first node used elsewhere": (lambda s, x, y: (torch.neg(torch.tanh(a := torch.relu(x))), a), 0, 1),
    "edge from first to last": (lambda s, x, y: torch.tanh(a := torch.relu(x)) + a, 0, 0),   # node-induced
}


@pytest.mark.parametrize("case", CHAINS)
def test_chain_count_test(case):
    fn, *counts = CHAINS[case]
    model = ModelMidform(Forward(fn))
    for first, count in zip(("input", "input_output"), counts):
        matches = list(find_pattern(model, chain_pattern(first)))
        assert [sorted(m) for m in matches] == [["a", "b", "c"]] * count, first
        assert multiset(matches) == multiset(networkx_matches(model, chain_pattern(first)))
    assert is_mapping_consistent(model, chain_pattern(), {}) is True


@pytest.mark.parametrize("flags, expected", [
    (("input_output",), ["relu"]),   # any producers and users
    ((), []),                        # relu has both
])
def test_one_node_pattern_flags(flags, expected):
    model = ModelMidform(Forward(lambda s, x, y: torch.relu(x)))
    pattern = ms.SubgraphMatchPattern([("n", rule("relu", *flags))])
    assert [m["n"].name for m in find_pattern(model, pattern)] == expected
    # without flags only a node with neither producers nor users: the unused input
    alone = ms.SubgraphMatchPattern([("n", vc.AnyRule())])
    assert [m["n"].name for m in find_pattern(model, alone)] == ["y"]


class WideConv(nn.Conv2d):
    pass


def convs():
    return Forward(lambda s, x, y: torch.relu(s.conv(x) + s.wide(x) + s.other(x)),
                   conv=nn.Conv2d(3, 3, 1), wide=WideConv(3, 3, 1), other=nn.Conv2d(3, 3, 1))


@pytest.mark.parametrize("excluded, expected", [
    (None, ["conv", "wide", "other"]),
    ([], ["conv", "wide", "other"]),
    ([nn.Conv2d], ["wide"]),                  # the exact class only, not its subclass
    ([WideConv], ["conv", "other"]),
    ("instance", ["wide", "other"]),          # that instance only
    ("instance and class", ["wide"]),
])
def test_excluded_modules(excluded, expected):
    source = convs()
    if excluded == "instance":
        excluded = [source.conv]
    elif excluded == "instance and class":
        excluded = (source.conv, nn.Conv2d)
    model = ModelMidform(source, leaf_modules=[WideConv])
    conv = ms.SubgraphMatchPattern([("conv", rule(vc.ModuleSubclassRule(nn.Conv2d), "input_output"))])
    assert sorted(m["conv"].name for m in find_pattern(model, conv, excluded)) == sorted(expected)
    assert multiset(find_pattern(model, conv, excluded)) == multiset(networkx_matches(model, conv, excluded or ()))
    # an anchored node is never excluded
    anchored = ms.SubgraphMatchPattern([("conv", rule(vc.ModuleSubclassRule(nn.Conv2d), "anchor")),
                                        ("add", rule("add", "input_output"))], [("conv", "add")])
    assert len(list(find_pattern(model, anchored, [nn.Conv2d, WideConv, source.other]))) == 3


def test_two_anchor_assignments_give_two_equal_dictionaries():
    model = ModelMidform(Forward(lambda s, x, y: x + y))
    pattern = ms.SubgraphMatchPattern([("p", rule(vc.AnyRule(), "anchor")), ("q", rule(vc.AnyRule(), "anchor")),
                                       ("add", rule("add", "output"))], [("p", "add"), ("q", "add")])
    first, second = find_pattern(model, pattern)
    assert first == second and list(first) == ["add"] and first is not second


class Failing(vc.Rule):
    def __call__(self, root_module, graph_node):
        raise ValueError("rule failed")


@pytest.mark.parametrize("model, pattern, error", [
    (object(), ms.IdentityMatchPattern(), AttributeError),
    ("chain", object(), AttributeError),
    ("chain", ms.SubgraphMatchPattern([("n", Failing(True, True))]), ValueError),
    ("chain", ms.SubgraphMatchPattern(edges=[("a", "b")]), KeyError),   # nodes without "rule"
])
def test_bad_objects_fail_at_the_first_request(model, pattern, error):
    if model == "chain":
        model = ModelMidform(Forward(CHAINS["chain"][0]))
    matches = find_pattern(model, pattern)
    with pytest.raises(error):
        next(matches)
    assert next(matches, "over") == "over"


def test_search_is_resumable_and_lazy():
    model = midform("resnet18")
    pattern = ms.ResNetBlockMatchPattern()
    calls = []

    class Counting(vc.AnyRule):
        def __call__(self, root_module, graph_node):
            calls.append(graph_node)
            return True

    lazy = find_pattern(model, ms.SubgraphMatchPattern([("n", vc.as_input_output_node_rule(Counting()))]))
    assert not calls
    next(lazy)
    assert len(calls) == 1   # one request, one rule call
    taken = [next(find_pattern(model, pattern)) for _ in range(2)]
    assert taken[0] == taken[1]
    whole, walk = list(find_pattern(model, pattern)), find_pattern(model, pattern)
    assert [next(walk) for _ in whole] == whole and next(walk, None) is None


# ---- normalisation on construction: small models


class Functional(nn.Module):
    """Functional calls with module equivalents, an identity module, an assertion."""

    def __init__(self):
        super().__init__()
        self.w, self.b = nn.Parameter(torch.randn(4, 3, 3, 3)), nn.Parameter(torch.randn(4))
        self.bn_w, self.bn_b = nn.Parameter(torch.rand(4) + 0.5), nn.Parameter(torch.randn(4))
        self.register_buffer("mean", torch.randn(4))
        self.register_buffer("var", torch.rand(4) + 0.5)
        self.skip = nn.Identity()

    def forward(self, x):
        torch._assert(x.dim() == 4, "4-d input")
        x = F.conv2d(x, self.w, self.b, padding=1)
        x = self.skip(F.batch_norm(x, self.mean, self.var, self.bn_w, self.bn_b))
        return F.adaptive_avg_pool2d(torch.sigmoid(x), 1)


class Kept(Functional):
    """Calls the rewrites must leave: an unused input, in-place calls (by name, by keyword, by the
    module's setting), a convolution whose weight is computed, torch.batch_norm (arguments in
    another order), a dead chain a, b, c."""

    def __init__(self):
        super().__init__()
        self.act = nn.ReLU6(inplace=True)

    def forward(self, x, unused):
        x = x.clone()
        x.add_(1)
        F.relu(x, inplace=True)
        self.act(x)
        a = x * 3
        b = a - 1
        b + 2
        x = F.conv2d(x, self.w * 2, self.b, padding=1)
        return torch.batch_norm(x, self.bn_w, self.bn_b, self.mean, self.var, False, 0.1, 1e-5, False)



NORMALISED = {
    "converted": (Functional, 1, {"conv2d": nn.Conv2d, "batch_norm": vc.BatchNormNd, "sigmoid": nn.Sigmoid,
                                  "adaptive_avg_pool2d": nn.AdaptiveAvgPool2d},
                  [], ["_assert", "dim", "eq", "skip"]),
    "kept": (Kept, 2, {}, ["unused", "add_", "relu", "act", "mul", "conv2d", "batch_norm"], ["sub", "add"]),
}


@pytest.mark.parametrize("case", NORMALISED)
def test_normalisation(case):
    build, n_inputs, children, kept, gone = NORMALISED[case]
    torch.manual_seed(0)
    source = build().eval()
    model = ModelMidform(source)
    gm = model.graph_module
    names = {node.name: node for node in gm.graph.nodes}
    assert {n: type(c) for n, c in gm.from_functional_modules.named_children()} == children
    calls = {node.target for node in gm.graph.nodes if node.op == "call_module"}
    assert {f"from_functional_modules.{name}" for name in children} <= calls
    assert all(name in names for name in kept) and not any(name in names for name in gone)
    assert set(model.kivo_graph) == set(names)
    assert sum(node.op == "placeholder" for node in gm.graph.nodes) == n_inputs
    inputs = [torch.randn(2, 3, 8, 8) for _ in range(n_inputs)]
    assert torch.allclose(gm(*[x.clone() for x in inputs]), source(*inputs), atol=1e-6)


@pytest.mark.parametrize("training", [True, False])
def test_representation_takes_the_mode_and_leaves_the_model(training):
    source = Functional().train(training)
    source.skip.train(not training)   # a module of the caller's, in the other mode
    before = {name: m.training for name, m in source.named_modules()}
    gm = ModelMidform(source).graph_module
    assert {name: m.training for name, m in source.named_modules()} == before
    own = {id(m) for m in source.modules()}
    assert all(m.training == training for m in gm.modules() if id(m) not in own)
    assert len(list(gm.from_functional_modules.children())) == 4


def test_recompile_rebuilds_the_node_graph():
    model = ModelMidform(Functional().eval())
    gm = model.graph_module
    sigmoid = gm.graph.find_nodes(op="call_module", target="from_functional_modules.sigmoid")[0]
    with gm.graph.inserting_after(sigmoid):
        extra = gm.graph.call_function(torch.relu, (sigmoid,))
    sigmoid.replace_all_uses_with(extra, delete_user_cb=lambda user: user is not extra)
    assert extra.name not in model.kivo_graph
    model.recompile()
    graph = model.kivo_graph
    assert list(graph) == [node.name for node in gm.graph.nodes]
    assert graph.nodes[extra.name]["torch_node"] is extra and list(graph.pred[extra.name]) == [sigmoid.name]
    model.convert_functions_to_modules()   # nothing new; the container stays the same
    assert len(list(gm.from_functional_modules.children())) == 4
