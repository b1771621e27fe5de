"""Subgraph search as a search-space generation runs it (every match pattern, YOLO runs of 13
bottlenecks down to 1, over one model): kivo against NetworkX's matcher with the same rules in a
Python node test, measured in one run. Goal: 0.2 or less."""
import collections

import networkx as nx
import torchvision
from timing import interleaved_best_times
from torch import nn

from kivo.graph import motifset as ms
from kivo.graph.midform import ModelMidform, find_pattern
from kivo.models.yolo.blocks import C3, BottleNecksSequence, Bottleneck, ConvBNActivation

GOAL = 0.2


def yolo_chain(n=13):
    def conv(c_in, c_out):
        return ConvBNActivation(nn.Conv2d(c_in, c_out, 1), nn.BatchNorm2d(c_out), nn.SiLU())

    return C3(conv(8, 4), conv(8, 4), conv(8, 8), BottleNecksSequence([Bottleneck(conv(4, 4), conv(4, 4), True)
                                                                        for _ in range(n)]))


def patterns():
    fixed = [ms.IdentityMatchPattern, ms.AssertMatchPattern, ms.ConvertibleFunctionMatchPattern,
             ms.DisassembledSiluMatchPattern, ms.LinearLikeMatmulMatchPattern, ms.LinearLikeMatmulWithBiasMatchPattern,
             ms.ResNetBlockMatchPattern, ms.ResNetBlockSCMatchPattern, ms.ResNetBlockDownsampleSCMatchPattern,
             ms.ResNetBottleneckMatchPattern, ms.ResNetBottleneckSCMatchPattern,
             ms.ResNetBottleneckDownsampleSCMatchPattern, ms.MobileNetBlockMatchPattern, ms.MobileNetBlockSCMatchPattern,
             ms.EfficientNetV2SInvertedResidualMatchPattern, ms.EfficientNetV2SInvertedResidualSCMatchPattern,
             ms.SEBlockMatchPattern]
    made = [cls() for cls in fixed]
    made += [ms.YoloNBottlenecksMatchPattern(sc, n) for sc in (True, False) for n in range(13, 0, -1)]
    return made + [ms.YoloC3BlockMatchPattern(zero) for zero in (True, False)]


def python_search(model, pattern, excluded=()):
    """The search with NetworkX's matcher, the node test and the count test in Python."""
    gm, graph, pattern_graph = model.graph_module, model.kivo_graph, pattern.graph

    def node_match(model_node, pattern_node):
        graph_node, rule = model_node["torch_node"], pattern_node["rule"]
        if not rule.is_anchor and graph_node.op == "call_module":
            module = gm.get_submodule(graph_node.target)
            if type(module) in excluded or module in excluded:
                return False
        return bool(rule(gm, graph_node))

    def consistent(mapping):
        for model_name, pattern_name in mapping.items():
            rule = pattern_graph.nodes[pattern_name]["rule"]
            if not rule.ignore_pred and len(graph.pred[model_name]) != len(pattern_graph.pred[pattern_name]):
                return False
            if not rule.ignore_succ and len(graph.succ[model_name]) != len(pattern_graph.succ[pattern_name]):
                return False
        return True

    matcher = nx.algorithms.isomorphism.DiGraphMatcher(graph, pattern_graph, node_match=node_match)
    for mapping in matcher.subgraph_isomorphisms_iter():
        kept = {k: v for k, v in mapping.items() if not pattern_graph.nodes[v]["rule"].is_anchor}
        if consistent(kept):
            yield {v: graph.nodes[k]["torch_node"] for k, v in kept.items()}


def counted(matches):
    return collections.Counter(frozenset((k, v.name) for k, v in m.items()) for m in matches)


MODELS = {
    "resnet50": lambda: torchvision.models.resnet50(weights=None),
    "mobilenet_v2": lambda: torchvision.models.mobilenet_v2(weights=None),
    "efficientnet_v2_s": lambda: torchvision.models.efficientnet_v2_s(weights=None),
    "yolo_chain": yolo_chain,
}

search_patterns = patterns()
total = {"kivo": 0.0, "networkx": 0.0}
for name, build in MODELS.items():
    model = ModelMidform(build().eval())
    found = [counted(find_pattern(model, p)) for p in search_patterns]
    assert found == [counted(python_search(model, p)) for p in search_patterns], name
    times = interleaved_best_times({
        "kivo": lambda: [list(find_pattern(model, p)) for p in search_patterns],
        "networkx": lambda: [list(python_search(model, p)) for p in search_patterns],
    }, rounds=3)
    for key in total:
        total[key] += times[key]
    print(f"{name} ({len(model.kivo_graph)} nodes, {len(search_patterns)} patterns, "
          f"{sum(sum(c.values()) for c in found)} matches): kivo / networkx = {times['kivo'] / times['networkx']:.3f}  "
          f"({times['kivo'] * 1e3:.1f} ms vs {times['networkx'] * 1e3:.1f} ms)")
ratio = total["kivo"] / total["networkx"]
print(f"all models: kivo / networkx = {ratio:.3f} (goal {GOAL}){'' if ratio <= GOAL else '  ABOVE GOAL'}")
