"""Node rules as the subgraph search applies them (every rule on every node of a traced
mobilenet_v2): kivo against the same rules written in Python, measured in one run."""
import timeit

import torch.fx as fx
import torchvision
from torch import nn

from kivo.graph import vertexcheck as vc
from kivo.graph.common import graph_node_operation_name


class PyModuleSubclassRule:
    def __init__(self, classes, check=None):
        self.classes, self.check = classes, check

    def __call__(self, root_module, graph_node):
        if graph_node.op != "call_module":
            return False
        module = root_module.get_submodule(graph_node.target)
        return isinstance(module, self.classes) and (self.check is None or self.check(module))


class PyNameRule:
    def __init__(self, names, functions_only=False):
        self.names, self.functions_only = names, functions_only

    def __call__(self, root_module, graph_node):
        if self.functions_only and graph_node.op != "call_function":
            return False
        return graph_node_operation_name(root_module, graph_node) in self.names


class PyNotRule:
    def __init__(self, base):
        self.base = base

    def __call__(self, root_module, graph_node):
        return not self.base(root_module=root_module, graph_node=graph_node)


gm = fx.symbolic_trace(torchvision.models.mobilenet_v2(weights=None))
nodes = list(gm.graph.nodes)
ours = [vc.Conv2dGroups1ModuleRule(), vc.DwsModuleRule(), vc.BatchNormNdModuleRule(), vc.AnyActivationRule(),
        vc.ConvertibleFunctionRule(), vc.TargetOpNameRule("add"), vc.NotRule(vc.AnyRule()), vc.MeanRule()]
activations = tuple(vc.GLOBAL_ACTIVATION_FUNCTION_REGISTRY)
theirs = [PyModuleSubclassRule(nn.Conv2d, lambda m: m.groups == 1),
          PyModuleSubclassRule(nn.Conv2d, lambda m: m.groups == m.in_channels),
          PyModuleSubclassRule((vc.BatchNormNd, nn.BatchNorm1d, nn.BatchNorm2d, nn.BatchNorm3d)),
          PyNameRule(activations), PyNameRule(tuple(vc.SWAPCALLS_REGISTRY), True), PyNameRule(("add",)),
          PyNotRule(lambda root_module, graph_node: True), PyNameRule(("mean", "adaptive_avg_pool2d"))]
assert [[r(gm, n) for n in nodes] for r in ours[:6]] == [[r(gm, n) for n in nodes] for r in theirs[:6]]


def apply(rules):
    for rule in rules:
        for node in nodes:
            rule(gm, node)


n = 20
base = min(timeit.repeat(lambda: apply(theirs), number=n, repeat=5))
kivo = min(timeit.repeat(lambda: apply(ours), number=n, repeat=5))
calls = n * len(nodes) * len(ours)
print(f"rules over mobilenet_v2 ({len(nodes)} nodes x {len(ours)} rules): kivo / python = {kivo / base:.2f}  "
      f"({kivo / calls * 1e9:.0f} ns vs {base / calls * 1e9:.0f} ns per rule call)")
