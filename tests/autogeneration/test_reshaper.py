"""The transform driver: priority, the rule that skips matches, the container and its renaming, the
result's form and mode, and the source model left as it was; and the pruned-variant base, directly
and through the driver."""
import copy
import pickle

import pytest
import torch
import torch.fx as fx
import torch.nn.functional as F
import torchvision
from torch import nn

import kivo.autogeneration.reshaper as reshaper_module
from kivo.autogeneration.reshaper import PatternsNotFoundError, _simplify_names_of_kivo_modules, reshaper
from kivo.graph.common import create_skip_module, graph_node_as_activation, graph_node_module
from kivo.graph.motifset import SubgraphMatchPattern, connect_nodes_sequentially
from kivo.graph.reshapeknobs import TransformationParameters
from kivo.graph.rewritebook.base import PrunedSubgraphTransformPattern, SimpleSubgraphTransformPattern
from kivo.graph.rewritebook.matmul import LinearLikeMatmulTransformPattern, LinearLikeMatmulWithBiasTransformPattern
from kivo.graph.rewritebook.silu import AssembleSiluTransformPattern
from kivo.graph.vertexcheck import (
    AnyActivationRule,
    BatchNormNdModuleRule,
    Conv2dGroups1ModuleRule,
    ModuleSubclassRule,
    TargetOpNameRule,
    as_input_output_node_rule,
)
from kivo.models.operations import Choicebox


def single_node_pattern(name, rule):
    return SubgraphMatchPattern(nodes=[(name, as_input_output_node_rule(rule))])


class Reporting:
    """A transform pattern that rewrites nothing and reports the matched nodes it is told to."""

    def __init__(self, pattern, report=lambda mapping: set(mapping.values())):
        self.pattern, self.report, self.calls = pattern, report, []

    def __call__(self, root_module, pattern_mapping):
        self.calls.append(dict(pattern_mapping))
        return self.report(pattern_mapping)


class ModulePattern(SimpleSubgraphTransformPattern):
    """Replaces one module call by a new instance of `replacement`."""

    def __init__(self, classes, replacement=nn.Identity):
        self._pattern = single_node_pattern("module", ModuleSubclassRule(allowed_classes=classes, strict=True))
        self._replacement = replacement

    @property
    def pattern(self):
        return self._pattern

    def _create_replacement_module(self, root_module, pattern_mapping):
        return self._replacement()


class SiluTwice(nn.Module):
    def forward(self, x):
        y = x * torch.sigmoid(x)
        return torch.sigmoid(y) * y


class Fork(nn.Module):
    def forward(self, x):
        a = torch.neg(x)
        return torch.relu(a) + torch.tanh(a)


def fork_pattern():
    nodes = [("neg", as_input_output_node_rule(TargetOpNameRule("neg"))),
             ("act", as_input_output_node_rule(TargetOpNameRule(("relu", "tanh"))))]
    return SubgraphMatchPattern(nodes=nodes, edges=[("neg", "act")])


class Frozen(nn.Module):
    """A training model holding a batch norm left in evaluation mode."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3, padding=1)
        self.bn = nn.BatchNorm2d(4)
        self.bn.eval()

    def forward(self, x):
        y = self.bn(self.conv(x))
        return y * torch.sigmoid(y)


def traced(model):
    graph_module = fx.symbolic_trace(model)
    return graph_module, {node.name: node for node in graph_module.graph.nodes}


def graph_text(graph_module):
    return str(graph_module.graph)


def flags(model):
    return [m.training for m in model.modules()]


# -- the driver's rules ----------------------------------------------------------------------------

def test_empty_rewritebook():
    model = SiluTwice()
    with pytest.raises(PatternsNotFoundError) as raised:
        reshaper(model, ())
    assert isinstance(raised.value, RuntimeError) and str(raised.value) == "" and raised.value.args == ()
    result = reshaper(model, (), error_if_patterns_not_found=False)
    assert isinstance(result, fx.GraphModule) and not hasattr(result, "kivo_modules")
    x = torch.randn(4)
    torch.testing.assert_close(result(x), model(x))


@pytest.mark.parametrize("error_flag", [True, 1, "yes"])
def test_calls_that_report_nothing_count_as_nothing_found(error_flag):
    pattern = Reporting(single_node_pattern("sigmoid", TargetOpNameRule("sigmoid")), report=lambda mapping: set())
    with pytest.raises(PatternsNotFoundError):
        reshaper(SiluTwice(), (pattern,), error_if_patterns_not_found=error_flag)
    assert len(pattern.calls) == 2  # the calls ran


@pytest.mark.parametrize("reported, calls", [
    ("all", 1),        # the first match reports the shared node: the second is skipped
    ("act", 2),        # the shared node is not reported: it blocks nothing
])
def test_a_reported_shared_node_blocks_later_matches(reported, calls):
    report = (lambda m: set(m.values())) if reported == "all" else (lambda m: {m["act"]})
    pattern = Reporting(fork_pattern(), report=report)
    reshaper(Fork(), (pattern,))
    assert len(pattern.calls) == calls


def test_an_anchor_never_blocks_and_silu_twice_through_the_driver():
    model = SiluTwice()
    result = reshaper(model, (AssembleSiluTransformPattern(),))
    assert [type(m) for m in result.kivo_modules.children()] == [nn.SiLU, nn.SiLU]
    first, second = [n for n in result.graph.nodes if n.op == "call_module"]
    assert second.args == (first,)
    x = torch.randn(6)
    torch.testing.assert_close(result(x), model(x))


@pytest.mark.parametrize("first", ["silu", "sigmoid"])
def test_the_earlier_pattern_wins(first):
    silu = AssembleSiluTransformPattern()
    sigmoid = ModulePattern(nn.Sigmoid)  # never matches: the model calls torch.sigmoid
    sigmoid_call = Reporting(single_node_pattern("sigmoid", TargetOpNameRule("sigmoid")))
    rewritebook = (silu, sigmoid, sigmoid_call) if first == "silu" else (sigmoid_call, silu)
    result = reshaper(SiluTwice(), rewritebook)
    silus = [m for m in result.modules() if isinstance(m, nn.SiLU)]
    assert len(silus) == (2 if first == "silu" else 0)
    assert len(sigmoid_call.calls) == (0 if first == "silu" else 2)


def test_an_earlier_result_keeps_its_container_which_takes_the_new_modules():
    first = reshaper(SiluTwice(), (AssembleSiluTransformPattern(),))
    second = reshaper(first, (ModulePattern(nn.SiLU, nn.Tanh),))
    # the old children "0" and "1" sort before the new ones; only called children reach the result
    assert {name: type(m) for name, m in second.kivo_modules.named_children()} == {"2": nn.Tanh, "3": nn.Tanh}
    x = torch.randn(3)
    torch.testing.assert_close(second(x), torch.tanh(torch.tanh(x)))


class Leaf(nn.Module):
    def forward(self, x):
        return torch.relu(x) + 1


class Excluded(Leaf):
    pass


class TwoLeaves(nn.Module):
    def __init__(self):
        super().__init__()
        self.leaf, self.excluded = Leaf(), Excluded()

    def forward(self, x):
        return self.excluded(self.leaf(x))


@pytest.mark.parametrize("leaf_modules, targets", [
    ([Leaf], ["kivo_modules.leaf", "excluded"]),   # both called whole; only the one not excluded replaced
    (None, ["excluded"]),                           # the leaf is traced through: nothing to replace
])
def test_leaf_and_excluded_lists(leaf_modules, targets):
    excluded = [Excluded]
    result = reshaper(TwoLeaves(), (ModulePattern((Leaf, Excluded)),), leaf_modules=leaf_modules,
                      excluded_modules=excluded, keep_debug_names=True, error_if_patterns_not_found=False)
    assert [n.target for n in result.graph.nodes if n.op == "call_module"] == targets
    assert excluded == [Excluded]
    if leaf_modules is not None:
        assert leaf_modules == [Leaf, Excluded]  # extended in place


def test_refused_leaf_list_and_model_without_mode():
    with pytest.raises(TypeError):
        reshaper(TwoLeaves(), (), leaf_modules=(Leaf,), excluded_modules=[Excluded])
    with pytest.raises(AttributeError):
        reshaper(lambda x: x, ())


@pytest.mark.parametrize("keep_debug_names, names", [(True, ["mul", "mul_1"]), (False, ["0", "1"])])
def test_keep_debug_names(keep_debug_names, names):
    result = reshaper(SiluTwice(), (AssembleSiluTransformPattern(),), keep_debug_names=keep_debug_names)
    assert list(dict(result.kivo_modules.named_children())) == names


@pytest.mark.parametrize("training", [True, False])
def test_result_is_a_new_graph_module_in_the_source_mode_and_the_source_is_unchanged(training):
    model = Frozen().train(training)
    model.bn.eval()
    before_flags, before_state = flags(model), copy.deepcopy(model.state_dict())
    before_modules = list(model.modules())
    result = reshaper(model, (AssembleSiluTransformPattern(),))
    assert isinstance(result, fx.GraphModule) and result is not model and result.training == training
    assert isinstance(result.kivo_modules, nn.Module) and result.kivo_modules.training == training
    assert result.get_submodule("kivo_modules.0").training == training
    assert flags(model) == before_flags and not model.bn.training  # the frozen batch norm stays frozen
    assert list(model.modules()) == before_modules
    assert result.conv is model.conv and result.bn is model.bn  # layers no pattern replaced are shared
    for key, value in model.state_dict().items():
        assert torch.equal(value, before_state[key])
    x = torch.randn(2, 3, 5, 5)
    model.eval(), result.eval()
    torch.testing.assert_close(result(x), model(x))


class Failing(Reporting):
    def __call__(self, root_module, pattern_mapping):
        raise RuntimeError("pattern failed")


@pytest.mark.parametrize("pattern, error", [
    (Failing(single_node_pattern("sigmoid", TargetOpNameRule("sigmoid"))), RuntimeError),
    (Reporting(single_node_pattern("sigmoid", TargetOpNameRule("sigmoid")), report=lambda m: list(m.values())),
     TypeError),  # a result a set cannot be united with
])
def test_failures_pass_and_leave_the_source_and_the_leaf_list_as_they_were(pattern, error):
    model = Frozen().train()
    model.bn.eval()
    before = flags(model)
    leaves = [Leaf]
    with pytest.raises(error):
        reshaper(model, (pattern, AssembleSiluTransformPattern()), leaf_modules=leaves, excluded_modules=[Excluded])
    assert flags(model) == before and leaves == [Leaf]


class OwnConv(nn.Module):
    def __init__(self):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(4, 3, 3, 3))

    def forward(self, x):
        y = F.conv2d(x, self.weight, padding=1)
        return y * torch.sigmoid(y)


def test_functional_call_on_own_weight_leaves_no_shared_storage():
    model = OwnConv().eval()
    result = reshaper(model, (AssembleSiluTransformPattern(),))
    storages = [p.untyped_storage().data_ptr() for p in result.parameters()]
    assert len(storages) == len(set(storages))
    assert [name for name, _ in result.named_parameters()] == ["from_functional_modules.conv2d.weight"]
    x = torch.randn(1, 3, 5, 5)
    torch.testing.assert_close(result(x), model(x))


def test_module_surface():
    assert reshaper_module.__all__ == ["PatternsNotFoundError", "reshaper"]
    assert PatternsNotFoundError.__bases__ == (RuntimeError,) and PatternsNotFoundError.__doc__ is None
    assert reshaper.__doc__.startswith("Generate model according to rewritebook parameter from source model.")
    import inspect
    assert list(inspect.signature(reshaper).parameters) == [
        "model", "rewritebook", "leaf_modules", "excluded_modules", "concrete_args", "soft_tracing",
        "keep_debug_names", "error_if_patterns_not_found"]


# -- renaming of created modules -----------------------------------------------------------------------

def graph_module_calling(children, targets, extra_roots=()):
    root = nn.Module()
    root.kivo_modules = nn.Module()
    for name, module in children:
        root.kivo_modules.add_module(name, module)
    for name in extra_roots:
        root.add_module(name, nn.Module())
        root.get_submodule(name).add_module("kivo_modules", nn.Module())
        root.get_submodule(name).kivo_modules.add_module("b2", nn.Identity())
    graph = fx.Graph()
    value = graph.placeholder("x")
    for target in targets:
        value = graph.call_module(target, (value,))
    graph.output(value)
    graph_module = fx.GraphModule(root, graph)
    if not hasattr(graph_module, "kivo_modules"):
        graph_module.kivo_modules = nn.Module()
    for name, module in children:  # unreferenced children stay too
        if not hasattr(graph_module.kivo_modules, name):
            graph_module.kivo_modules.add_module(name, module)
    return graph_module


def inner():
    return nn.Sequential(nn.Identity())


@pytest.mark.parametrize("children, targets, expected", [
    ([("b2", nn.Identity()), ("b10", nn.Identity()), ("a", nn.Identity())],
     ["kivo_modules.b2", "kivo_modules.b10", "kivo_modules.a"],
     ["kivo_modules.2", "kivo_modules.1", "kivo_modules.0"]),                   # string order: b10 before b2
    ([("1", nn.Identity()), ("x", nn.Identity())], ["kivo_modules.1", "kivo_modules.x"],
     ["kivo_modules.0", "kivo_modules.1"]),                                     # decimal names move too, once
    ([("deep", inner())], ["kivo_modules.deep.0"], ["kivo_modules.0.0"]),      # only the second part changes
    ([("b2", nn.Identity())], ["outer.kivo_modules.b2", "kivo_modules.b2"],
     ["outer.kivo_modules.b2", "kivo_modules.0"]),                              # another root is untouched
    ([], [], []),                                                               # empty container
])
def test_renaming(children, targets, expected):
    graph_module = graph_module_calling(children, targets, extra_roots=("outer",) if "outer.kivo_modules.b2" in targets
                                        else ())
    objects = dict(graph_module.kivo_modules.named_children())
    old = graph_module.kivo_modules
    assert _simplify_names_of_kivo_modules(graph_module) is None
    assert graph_module.kivo_modules is not old and not list(graph_module.kivo_modules.parameters(recurse=False))
    assert [n.target for n in graph_module.graph.nodes if n.op == "call_module"] == expected
    renamed = dict(graph_module.kivo_modules.named_children())
    assert list(renamed) == [str(i) for i in range(len(objects))]
    assert sorted(objects) == [name for name, _ in sorted(objects.items())]
    assert [renamed[str(i)] for i in range(len(objects))] == [objects[name] for name in sorted(objects)]


def test_renaming_runs_lint_and_needs_the_container():
    graph_module = graph_module_calling([("a", nn.Identity())], ["kivo_modules.a"])
    graph_module.graph.create_node("call_module", "missing", ())  # a target lint refuses
    with pytest.raises(RuntimeError):
        _simplify_names_of_kivo_modules(graph_module)
    with pytest.raises(AttributeError):
        _simplify_names_of_kivo_modules(fx.symbolic_trace(nn.Identity()))


# -- pruned search variants ----------------------------------------------------------------------------

class ConvBnReluMatchPattern(SubgraphMatchPattern):
    def __init__(self):
        nodes = [("conv", Conv2dGroups1ModuleRule()), ("bn", BatchNormNdModuleRule()), ("act", AnyActivationRule())]
        super().__init__(nodes=nodes, edges=connect_nodes_sequentially(nodes, mark_in_out=True))


class ConvBnReluTransformPattern(PrunedSubgraphTransformPattern):
    """Test-only block pattern: every variant is a copy of the block; a width of 0.0 its skip form."""

    _MATCH_PATTERN = ConvBnReluMatchPattern()

    @property
    def pattern(self):
        return self._MATCH_PATTERN

    @staticmethod
    def _create_pruned_module(root_module, pattern_mapping, descriptor):
        conv, bn = (graph_node_module(root_module, pattern_mapping[k]) for k in ("conv", "bn"))
        return nn.Sequential(copy.deepcopy(conv), copy.deepcopy(bn),
                             graph_node_as_activation(root_module, pattern_mapping["act"]))

    @staticmethod
    def _create_skip_module(root_module, pattern_mapping):
        conv, bn = (graph_node_module(root_module, pattern_mapping[k]) for k in ("conv", "bn"))
        return create_skip_module(convs=(conv,), last_bn=bn)


WIDTHS = (1.0, 0.75, 0.5, 0.25, 0.0)


def descriptors(*widths):
    return tuple(TransformationParameters(width_mult=w, kernel_size=None) for w in widths)


def conv_bn_relu(stride):
    return nn.Sequential(nn.Conv2d(4, 4, 3, stride=stride, padding=1), nn.BatchNorm2d(4), nn.ReLU()).eval()


@pytest.mark.parametrize("stride, widths, variants", [
    (1, WIDTHS, 5),        # the skip form is one of the variants
    (2, WIDTHS, 4),        # the block changes the shape: no skip form
    (1, (0.5,), 1),        # one descriptor: its module itself
    (1, (0.0,), 1),        # the skip form alone
    (2, (0.0,), 0),        # nothing to place: unchanged
])
def test_pruned_variants(stride, widths, variants):
    graph_module, nodes = traced(conv_bn_relu(stride))
    before = graph_text(graph_module)
    mapping = {"conv": nodes["_0"], "bn": nodes["_1"], "act": nodes["_2"]}
    x = torch.randn(1, 4, 6, 6)
    expected = graph_module(x)
    replaced = ConvBnReluTransformPattern(search_variant_descriptors=descriptors(*widths))(graph_module, mapping)
    if variants == 0:
        assert replaced == set() and graph_text(graph_module) == before
        return
    assert replaced == set(mapping.values())
    graph_module.recompile()
    [module] = graph_module.kivo_modules.children()
    if variants == 1:
        assert not isinstance(module, Choicebox)
        assert isinstance(module, nn.Identity if widths == (0.0,) else nn.Sequential)
    else:
        assert isinstance(module, Choicebox) and len(module.search_variants) == variants
        torch.testing.assert_close(graph_module(x), expected)  # the default is variant 0, a copy


def test_pruned_descriptors_are_checked_when_called():
    graph_module, nodes = traced(conv_bn_relu(1))
    mapping = {"conv": nodes["_0"], "bn": nodes["_1"], "act": nodes["_2"]}
    for given in (None, ()):
        pattern = ConvBnReluTransformPattern(given)  # built without complaint
        with pytest.raises(ValueError, match="at least one descriptor"):
            pattern(graph_module, mapping)
    assert not hasattr(graph_module, "kivo_modules")


class Blocks(nn.Module):
    def __init__(self):
        super().__init__()
        self.keep = conv_bn_relu(1)
        self.shrink = conv_bn_relu(2)

    def forward(self, x):
        return self.shrink(self.keep(x))


@pytest.mark.parametrize("widths, counts", [(WIDTHS, [5, 4]), ((0.5,), None)])
def test_pruned_variants_through_the_driver(widths, counts):
    model = Blocks().eval()
    result = reshaper(model, (ConvBnReluTransformPattern(search_variant_descriptors=descriptors(*widths)),))
    created = list(result.kivo_modules.children())
    if counts is None:
        assert [type(m) for m in created] == [nn.Sequential, nn.Sequential]  # placed directly
    else:
        assert all(isinstance(m, Choicebox) for m in created)
        assert sorted(len(m.search_variants) for m in created) == sorted(counts)
    x = torch.randn(2, 4, 8, 8)
    expected = model(x)
    torch.testing.assert_close(result(x), expected)
    for clone in (copy.deepcopy(result), pickle.loads(pickle.dumps(result))):
        torch.testing.assert_close(clone(x), expected)
    retraced = fx.symbolic_trace(result)  # through each choice point into its default variant
    assert not any(isinstance(m, Choicebox) for m in retraced.modules())
    torch.testing.assert_close(retraced(x), expected)


@pytest.mark.parametrize("builder", [torchvision.models.resnet18, torchvision.models.mobilenet_v2])
def test_pruned_variants_in_a_whole_architecture(builder):
    model = builder(weights=None, num_classes=10).eval()
    result = reshaper(model, (ConvBnReluTransformPattern(search_variant_descriptors=descriptors(*WIDTHS)),))
    choiceboxes = [m for m in result.kivo_modules.children() if isinstance(m, Choicebox)]
    assert choiceboxes and {len(m.search_variants) for m in choiceboxes} <= {4, 5}
    x = torch.randn(1, 3, 64, 64)
    expected = model(x)
    torch.testing.assert_close(result(x), expected)
    torch.testing.assert_close(fx.symbolic_trace(result)(x), expected)


# -- the simple rewrites found by the search ---------------------------------------------------------

class Mixed(nn.Module):
    """Written-out activations and products, of which only some can be rewritten."""

    def __init__(self):
        super().__init__()
        self.w_bias, self.b = nn.Parameter(torch.randn(6, 6)), nn.Parameter(torch.randn(6))
        self.w_plain = nn.Parameter(torch.randn(6, 6))
        self.w_left = nn.Parameter(torch.randn(4, 4))
        self.w_3d = nn.Parameter(torch.randn(2, 6, 6))

    def forward(self, x):
        y = x @ self.w_bias + self.b            # a linear layer with bias
        y = y @ self.w_plain                    # a linear layer without
        s = torch.sigmoid(y)
        y = y * s + s                           # the sigmoid has a second user: stays
        y = y @ self.w_3d                       # a 3-d weight: stays
        y = self.w_left @ y                     # the weight first: stays
        return torch.sigmoid(y) * y             # SiLU


def test_simple_rewrites_through_the_driver():
    model = Mixed()
    rewritebook = (AssembleSiluTransformPattern(), LinearLikeMatmulWithBiasTransformPattern(),
                   LinearLikeMatmulTransformPattern())
    result = reshaper(model, rewritebook)
    made = [type(m) for m in result.kivo_modules.children()]
    assert sorted(t.__name__ for t in made) == ["Linear", "Linear", "SiLU"]
    assert sorted(m.bias is not None for m in result.kivo_modules.children() if isinstance(m, nn.Linear)) == [False, True]
    x = torch.randn(3, 2, 4, 6)
    torch.testing.assert_close(result(x), model(x))
    pointers = [p.untyped_storage().data_ptr() for p in result.parameters()]
    assert len(pointers) == len(set(pointers))
