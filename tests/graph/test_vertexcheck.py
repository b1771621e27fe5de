import copy
import pickle

import pytest
import torch
from torch import nn

from kivo.graph import vertexcheck as vc
from kivo.models.operations import GLOBAL_ACTIVATION_FUNCTION_REGISTRY

CONVS = {"conv", "dws", "grouped", "single", "wide"}
ACTIVATIONS = {"relu_m", "relu6_m", "silu_m", "sigmoid_m", "relu_f", "relu6_f", "sigmoid_f", "relu_c", "tanh_c", "sigmoid_c"}

RULE_HITS = [
    (vc.NotRule(vc.AnyRule()), set()),
    (vc.NotRule(vc.NotRule(vc.Conv2dModuleRule())), CONVS),
    (vc.TensorRule(), {"weight_2d", "scalar"}),
    (vc.TensorRule(num_dims=2), {"weight_2d"}),
    (vc.TensorRule(0), {"scalar"}),
    (vc.TargetOpNameRule("relu"), {"relu_m", "relu_f", "relu_c"}),
    (vc.TargetOpNameRule(("relu", "relu6")), {"relu_m", "relu_f", "relu_c", "relu6_m", "relu6_f"}),
    (vc.TargetOpNameRule("re"), set()),
    (vc.FunctionTargetOpNameRule("relu"), {"relu_f"}),
    (vc.ConvertibleFunctionRule(), {"sigmoid_f", "conv2d_f", "batch_norm_f", "pool_f"}),
    (vc.ReluRelu6ActivationRule(), {"relu_m", "relu6_m", "relu_f", "relu6_f", "relu_c"}),
    (vc.AnyActivationRule(), ACTIVATIONS),
    (vc.ModuleSubclassRule(nn.Identity), {"ident"}),
    (vc.ModuleSubclassRule(nn.Identity, strict=True), {"ident"}),
    (vc.ModuleSubclassRule((nn.Conv2d,)), CONVS),
    (vc.ModuleSubclassRule(nn.Conv2d, True), CONVS - {"wide"}),
    (vc.BatchNormNdModuleRule(), {"bn1", "bn2", "bn3", "bnnd"}),
    (vc.LinearModuleRule(), {"fc"}),
    (vc.Conv2dModuleRule(), CONVS),
    (vc.DwsModuleRule(), {"dws", "single"}),
    (vc.Conv2dGroups1ModuleRule(), {"conv", "single", "wide"}),
    (vc.YOLOBottleneckModuleRule(), {"chain"}),
    (vc.MeanRule(), {"pool7", "pool1", "onnx_pool", "pool_f", "mean_c"}),
]


def hits(rule, gm):
    return {n.name for n in gm.graph.nodes if rule(gm, n)}


@pytest.mark.parametrize("rule, expected", RULE_HITS, ids=[type(r).__name__ for r, _ in RULE_HITS])
def test_rule_admits_exactly_its_nodes(rule, expected, mixed_graph):
    assert hits(rule, mixed_graph) == expected
    node = next(iter(mixed_graph.graph.nodes))
    assert rule(root_module=mixed_graph, graph_node=node) is rule(mixed_graph, node)
    assert (rule.ignore_pred, rule.ignore_succ, rule.is_anchor) == (False, False, False)


def test_any_rule_admits_every_node(mixed_graph):
    assert hits(vc.AnyRule(), mixed_graph) == {n.name for n in mixed_graph.graph.nodes}


@pytest.mark.parametrize("model, rule, count", [
    ("resnet18", vc.Conv2dGroups1ModuleRule(), 20), ("resnet18", vc.DwsModuleRule(), 0),
    ("resnet18", vc.AnyActivationRule(), 17), ("resnet18", vc.ReluRelu6ActivationRule(), 17),
    ("resnet18", vc.MeanRule(), 1), ("resnet18", vc.BatchNormNdModuleRule(), 20),
    ("resnet18", vc.LinearModuleRule(), 1), ("resnet18", vc.TargetOpNameRule("add"), 8),
    ("mobilenet_v2", vc.Conv2dGroups1ModuleRule(), 35), ("mobilenet_v2", vc.DwsModuleRule(), 17),
    ("mobilenet_v2", vc.AnyActivationRule(), 35), ("mobilenet_v2", vc.MeanRule(), 1),
    ("mobilenet_v2", vc.BatchNormNdModuleRule(), 52), ("mobilenet_v2", vc.ConvertibleFunctionRule(), 1),
])
def test_rules_on_torchvision_models(model, rule, count, traced_models):
    gm = traced_models[model]
    assert len([n for n in gm.graph.nodes if rule(gm, n)]) == count


def test_module_rules_look_up_only_module_calls(mixed_graph):
    # A lookup that fails: module rules must not reach it for any other kind of node.
    gm = copy.copy(mixed_graph)

    def refuse(name):
        raise AttributeError(f"no submodule {name}")

    object.__setattr__(gm, "get_submodule", refuse)
    others = [n for n in gm.graph.nodes if n.op != "call_module"]
    for rule in (vc.Conv2dModuleRule(), vc.ModuleSubclassRule(nn.Identity), vc.YOLOBottleneckModuleRule()):
        assert not any(rule(gm, n) for n in others)
    module_call = next(n for n in gm.graph.nodes if n.op == "call_module")
    with pytest.raises(AttributeError, match="no submodule"):
        vc.Conv2dModuleRule()(gm, module_call)


def test_name_sets_are_taken_when_the_rule_is_built(mixed_graph):
    before = vc.AnyActivationRule()
    saved = dict(GLOBAL_ACTIVATION_FUNCTION_REGISTRY)
    try:
        GLOBAL_ACTIVATION_FUNCTION_REGISTRY["elu"] = nn.ELU
        after = vc.AnyActivationRule()
    finally:
        dict.clear(GLOBAL_ACTIVATION_FUNCTION_REGISTRY)
        dict.update(GLOBAL_ACTIVATION_FUNCTION_REGISTRY, saved)
    assert hits(before, mixed_graph) == ACTIVATIONS
    assert hits(after, mixed_graph) == ACTIVATIONS | {"elu_m"}
    assert vc.ConvertibleFunctionRule()._allowed_names == ("conv2d", "batch_norm", "adaptive_avg_pool2d", "sigmoid")


FLAGS = ("ignore_pred", "ignore_succ", "is_anchor")
MARKS = [
    (vc.as_input_node_rule, (True, False, False)),
    (vc.as_output_node_rule, (False, True, False)),
    (vc.as_input_output_node_rule, (True, True, False)),
    (vc.as_anchor_node_rule, (False, False, True)),
    (vc.as_regular_node_rule, (False, False, False)),
]


def flags(rule):
    return tuple(getattr(rule, f) for f in FLAGS)


@pytest.mark.parametrize("mark, expected", MARKS, ids=[m.__name__ for m, _ in MARKS])
@pytest.mark.parametrize("start", [(False, False, False), (True, True, True)])
def test_marking_functions(mark, expected, start):
    # Only the regular mark clears flags; the others add theirs to what is set.
    want = tuple(s or e for s, e in zip(start, expected)) if mark is not vc.as_regular_node_rule else expected
    rule = vc.MeanRule(*start)
    assert mark(rule) is rule and flags(rule) == want
    assert mark(rule) is rule and flags(rule) == want  # twice equals once
    for inplace in (False, 0, ""):
        fresh = vc.MeanRule(*start)
        copied = mark(fresh, inplace=inplace)
        assert copied is not fresh and flags(copied) == want and flags(fresh) == start


def test_marks_combine_and_belong_to_each_rule():
    rule = vc.as_input_output_node_rule(vc.as_anchor_node_rule(vc.AnyRule()))
    assert flags(rule) == (True, True, True)
    base = vc.Conv2dModuleRule()
    negation = vc.NotRule(vc.as_input_node_rule(base))
    assert flags(negation) == (False, False, False) and negation._base_rule is base
    copied = vc.as_output_node_rule(negation, inplace=False)
    assert copied._base_rule is not base and flags(copied._base_rule) == (True, False, False)
    vc.as_regular_node_rule(base)
    assert copied._base_rule.ignore_pred is True


def test_only_any_and_mean_take_flags():
    assert flags(vc.AnyRule(True, False, True)) == (True, False, True)
    assert flags(vc.MeanRule(ignore_succ=1)) == (False, 1, False)  # stored as passed
    with pytest.raises(TypeError):
        vc.Conv2dModuleRule(ignore_pred=True)


@pytest.mark.parametrize("abstract", [vc.Rule, vc.ModuleRule])
def test_abstract_rules_refuse_instantiation(abstract):
    with pytest.raises(TypeError, match="abstract"):
        abstract()


class EvenNodes(vc.Rule):
    def __call__(self, root_module, graph_node):
        return graph_node.name.startswith("bn")


class Silent(vc.Rule):
    def __call__(self, root_module, graph_node):
        return super().__call__(root_module, graph_node)  # the base call answers None


class Wide(vc.ModuleRule):
    def _check_target_module(self, module):
        return getattr(module, "out_channels", 0) == 32


def test_python_subclasses(mixed_graph):
    assert hits(EvenNodes(), mixed_graph) == {"bn1", "bn2", "bn3", "bnnd"}
    assert hits(vc.NotRule(EvenNodes()), mixed_graph) == {n.name for n in mixed_graph.graph.nodes} - hits(EvenNodes(), mixed_graph)
    assert hits(vc.NotRule(Silent()), mixed_graph) == {n.name for n in mixed_graph.graph.nodes}
    assert hits(Wide(), mixed_graph) == {"conv", "dws", "grouped"}

    class StrictDws(vc.DwsModuleRule):
        def _check_target_module(self, module):
            return super()._check_target_module(module) and module.in_channels > 1

    assert hits(StrictDws(), mixed_graph) == {"dws"}


ALL_RULES = [r for r, _ in RULE_HITS] + [vc.AnyRule(True, True, False), EvenNodes(), vc.as_anchor_node_rule(vc.MeanRule())]


@pytest.mark.parametrize("rule", ALL_RULES, ids=[type(r).__name__ for r in ALL_RULES])
def test_rules_survive_copies_and_pickles(rule, mixed_graph):
    for twin in (copy.deepcopy(rule), pickle.loads(pickle.dumps(rule))):
        assert type(twin) is type(rule) and flags(twin) == flags(rule)
        assert hits(twin, mixed_graph) == hits(rule, mixed_graph)
