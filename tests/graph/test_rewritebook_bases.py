"""The simple rewriting base on traced graphs with hand-made matches, and the rewrites built on it:
SiLU reassembly and matrix products as linear layers."""

import pytest
import torch
import torch.fx as fx
from torch import nn

from kivo.graph.motifset import (
    DisassembledSiluMatchPattern,
    LinearLikeMatmulMatchPattern,
    LinearLikeMatmulWithBiasMatchPattern,
)
from kivo.graph.rewritebook.base import SimpleSubgraphTransformPattern
from kivo.graph.rewritebook.matmul import LinearLikeMatmulTransformPattern, LinearLikeMatmulWithBiasTransformPattern
from kivo.graph.rewritebook.silu import AssembleSiluTransformPattern


def traced(model):
    graph_module = fx.symbolic_trace(model)
    return graph_module, {node.name: node for node in graph_module.graph.nodes}


def graph_text(graph_module):
    return str(graph_module.graph)


class Silu(nn.Module):
    def __init__(self, order):
        super().__init__()
        self.order = order

    def forward(self, x):
        y = x * torch.sigmoid(x) if self.order == "x_first" else torch.sigmoid(x) * x
        return y + 1


class SiluTwice(nn.Module):
    def forward(self, x):
        y = x * torch.sigmoid(x)
        return y * torch.sigmoid(y)


@pytest.mark.parametrize("order", ["x_first", "sigmoid_first"])
def test_silu_becomes_one_module_call_and_the_container_is_made(order):
    graph_module, nodes = traced(Silu(order))
    x = torch.randn(3, 4)
    expected = graph_module(x)
    replaced = AssembleSiluTransformPattern()(graph_module, {"sigmoid": nodes["sigmoid"], "mul": nodes["mul"]})
    assert replaced == {nodes["sigmoid"], nodes["mul"]}
    graph_module.graph.lint()
    graph_module.recompile()
    assert isinstance(graph_module.kivo_modules.mul, nn.SiLU)  # named after the output node
    calls = [n for n in graph_module.graph.nodes if n.op == "call_module"]
    assert [n.target for n in calls] == ["kivo_modules.mul"] and calls[0].args == (nodes["x"],)
    torch.testing.assert_close(graph_module(x), expected)


def test_silu_twice_reads_the_second_input_from_the_current_graph():
    graph_module, nodes = traced(SiluTwice())
    x = torch.randn(5)
    expected = graph_module(x)
    pattern = AssembleSiluTransformPattern()
    first = pattern(graph_module, {"sigmoid": nodes["sigmoid"], "mul": nodes["mul"]})
    second = pattern(graph_module, {"sigmoid": nodes["sigmoid_1"], "mul": nodes["mul_1"]})
    assert first and second and not first & second
    graph_module.recompile()
    first_call, second_call = [n for n in graph_module.graph.nodes if n.op == "call_module"]
    assert second_call.args == (first_call,)
    torch.testing.assert_close(graph_module(x), expected)


def test_silu_pattern_members():
    one, two = AssembleSiluTransformPattern(), AssembleSiluTransformPattern()
    assert isinstance(one.pattern, DisassembledSiluMatchPattern) and one.pattern is one.pattern
    assert one.pattern is not two.pattern
    made = [one._create_replacement_module(None, {}), one._create_replacement_module(root_module=1, pattern_mapping=2)]
    assert all(type(m) is nn.SiLU and not m.inplace for m in made) and made[0] is not made[1]


class TwoInputs(nn.Module):
    def forward(self, x, y):
        return x * torch.sigmoid(y)


class TwoOutputs(nn.Module):
    def forward(self, x):
        s = torch.sigmoid(x)
        return x * s, s


class Fixed(SimpleSubgraphTransformPattern):
    """A simple pattern whose hook gives what the test asks for."""

    def __init__(self, made):
        self.made = made

    def _create_replacement_module(self, root_module, pattern_mapping):
        if isinstance(self.made, Exception):
            raise self.made
        return self.made


@pytest.mark.parametrize("model, pattern", [
    (TwoInputs(), AssembleSiluTransformPattern()),     # two inputs from outside the match
    (TwoOutputs(), AssembleSiluTransformPattern()),    # two matched nodes used outside
    (Silu("x_first"), Fixed("not a module")),          # refused replacement: TypeError
    (Silu("x_first"), Fixed(RuntimeError("hook"))),    # failing hook
])
def test_matches_that_cannot_be_replaced_leave_graph_and_modules_unchanged(model, pattern):
    graph_module, nodes = traced(model)
    before = graph_text(graph_module)
    mapping = {"sigmoid": nodes["sigmoid"], "mul": nodes["mul"]}
    if isinstance(pattern, Fixed):
        with pytest.raises((TypeError, RuntimeError)):
            pattern(graph_module, mapping)
    else:
        assert pattern(graph_module, mapping) == set()
    assert graph_text(graph_module) == before and not hasattr(graph_module, "kivo_modules")


def test_simple_call_arguments():
    graph_module, nodes = traced(Silu("x_first"))
    mapping = {"sigmoid": nodes["sigmoid"], "mul": nodes["mul"]}
    other, _ = traced(Silu("x_first"))
    with pytest.raises(ValueError, match="not in the graph"):
        AssembleSiluTransformPattern()(other, mapping)
    with pytest.raises(TypeError, match="torch.fx.Node"):
        AssembleSiluTransformPattern()(graph_module, {"sigmoid": "sigmoid"})
    with pytest.raises(TypeError):
        AssembleSiluTransformPattern()(graph_module, mapping, kivo_modules_target=3)
    # a dotted container is made on the way; an existing child name gets a suffix
    graph_module.add_module("created", nn.Module())
    graph_module.created.add_module("inner", nn.Module())
    graph_module.created.inner.add_module("mul", nn.Identity())
    AssembleSiluTransformPattern()(graph_module, mapping, kivo_modules_target="created.inner", ignored=1)
    assert isinstance(graph_module.created.inner.mul_1, nn.SiLU) and isinstance(graph_module.created.inner.mul, nn.Identity)


# -- matrix products ---------------------------------------------------------------------------------

class Product(nn.Module):
    def __init__(self, form, weight_shape=(6, 4), bias_len=4):
        super().__init__()
        self.form = form
        self.weight = nn.Parameter(torch.randn(*weight_shape))
        self.bias = nn.Parameter(torch.randn(bias_len))

    def forward(self, x):
        if self.form == "x@W":
            return x @ self.weight
        if self.form == "W@x":
            return self.weight @ x
        if self.form == "W@x+b":
            return self.weight @ x + self.bias
        if self.form == "x@W+b":
            return torch.matmul(x, self.weight) + self.bias
        if self.form == "b+x@W":
            return self.bias + x @ self.weight
        if self.form == "alpha":
            return torch.add(x @ self.weight, self.bias, alpha=2.0)
        raise AssertionError(self.form)


def product_mapping(nodes, with_bias):
    mapping = {"matmul": nodes["matmul"], "weight": nodes["weight"]}
    if with_bias:
        add = nodes.get("add") or nodes.get("add_1")
        mapping.update(add=add, bias=nodes["bias"])
    return mapping


@pytest.mark.parametrize("form, pattern_class, linear_bias", [
    ("x@W", LinearLikeMatmulTransformPattern, False),
    ("x@W+b", LinearLikeMatmulWithBiasTransformPattern, True),
    ("b+x@W", LinearLikeMatmulWithBiasTransformPattern, True),
])
def test_products_become_linear_layers_with_their_own_storage(form, pattern_class, linear_bias):
    model = Product(form)
    graph_module, nodes = traced(model)
    x = torch.randn(2, 3, 6)
    expected = graph_module(x)
    replaced = pattern_class()(graph_module, product_mapping(nodes, linear_bias))
    assert nodes["matmul"] in replaced and nodes["weight"] in replaced
    graph_module.recompile()
    [linear] = graph_module.kivo_modules.children()
    assert type(linear) is nn.Linear and (linear.bias is not None) == linear_bias
    assert (linear.in_features, linear.out_features) == (6, 4)
    torch.testing.assert_close(graph_module(x), expected)
    pointers = {p.data_ptr() for p in linear.parameters()}
    assert not pointers & {model.weight.data_ptr(), model.bias.data_ptr()}


@pytest.mark.parametrize("form, pattern_class, kwargs", [
    ("W@x", LinearLikeMatmulTransformPattern, {"weight_shape": (4, 4)}),   # weight is the first operand
    ("W@x+b", LinearLikeMatmulWithBiasTransformPattern, {"weight_shape": (4, 4)}),
    ("alpha", LinearLikeMatmulWithBiasTransformPattern, {}),                # addition with alpha
    ("x@W+b", LinearLikeMatmulWithBiasTransformPattern, {"bias_len": 1}),  # bias of another length
    ("x@W", LinearLikeMatmulTransformPattern, {"weight_shape": (2, 6, 4)}),  # 3-d weight
])
def test_other_products_stay(form, pattern_class, kwargs):
    graph_module, nodes = traced(Product(form, **kwargs))
    before = graph_text(graph_module)
    mapping = product_mapping(nodes, pattern_class is LinearLikeMatmulWithBiasTransformPattern)
    assert pattern_class()(graph_module, mapping) == set()
    assert graph_text(graph_module) == before


def test_matmul_patterns_share_their_class_pattern():
    assert isinstance(LinearLikeMatmulTransformPattern().pattern, LinearLikeMatmulMatchPattern)
    assert isinstance(LinearLikeMatmulWithBiasTransformPattern().pattern, LinearLikeMatmulWithBiasMatchPattern)
    assert LinearLikeMatmulTransformPattern().pattern is LinearLikeMatmulTransformPattern().pattern
