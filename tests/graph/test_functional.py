"""The convertible-function transform pattern: which calls it converts, where the modules go, and
its refusals, each leaving the graph and the container as they were."""
import pytest
import torch
import torch.fx as fx
import torch.nn.functional as F
from torch import nn

from kivo.graph import motifset
from kivo.graph.rewritebook.base import SubgraphTransformPattern
from kivo.graph.rewritebook.functional.functional import ConvertibleFunctionTransformPattern


class Calls(nn.Module):
    def __init__(self):
        super().__init__()
        self.w, self.b = nn.Parameter(torch.randn(4, 3, 3, 3)), nn.Parameter(torch.randn(4))
        self.bn_w, self.bn_b = nn.Parameter(torch.ones(4)), nn.Parameter(torch.zeros(4))
        self.register_buffer("mean", torch.zeros(4))
        self.register_buffer("var", torch.ones(4))

    def forward(self, x):
        y = F.conv2d(x, self.w, self.b, padding=1)              # conv2d
        computed = F.conv2d(x, self.w * 2, padding=1)            # conv2d_1: the weight is computed
        keyword = F.conv2d(input=x, weight=self.w, padding=1)    # conv2d_2: no positional input
        s = torch.sigmoid(y)
        bn = torch.batch_norm(s, self.bn_w, self.bn_b, self.mean, self.var, False, 0.1, 1e-5, False)
        return F.relu(bn) + computed + keyword


def traced():
    torch.manual_seed(0)
    model = Calls().eval()
    gm = fx.symbolic_trace(model)
    gm.add_module("from_functional_modules", nn.Module())
    gm.add_module("a", nn.Module())
    gm.a.add_module("b", nn.Module())
    return model, gm


def node(gm, name):
    return next(n for n in gm.graph.nodes if n.name == name)


def test_pattern_is_shared():
    assert issubclass(ConvertibleFunctionTransformPattern, SubgraphTransformPattern)
    first, second = ConvertibleFunctionTransformPattern(), ConvertibleFunctionTransformPattern()
    assert first.pattern is second.pattern and type(first.pattern) is motifset.ConvertibleFunctionMatchPattern


@pytest.mark.parametrize("name, container, module_type", [
    ("conv2d", None, nn.Conv2d),
    ("conv2d", "a.b", nn.Conv2d),
    ("sigmoid", None, nn.Sigmoid),          # torch.sigmoid: the functional traces as a method call
    ("conv2d_1", None, None),               # computed weight: stays a call
    ("conv2d_2", None, None),               # input given by keyword
    ("batch_norm", None, None),             # torch.batch_norm takes its arguments in another order
])
def test_conversion(name, container, module_type):
    model, gm = traced()
    x = torch.randn(2, 3, 8, 8)
    function = node(gm, name)
    before = str(gm.graph)
    kwargs = {"modules_target": container} if container else {}
    replaced = ConvertibleFunctionTransformPattern()(gm, {"convertible_function": function},
                                                     kivo_modules_target="ignored", **kwargs)
    path = container or "from_functional_modules"
    holder = gm.get_submodule(path)
    if module_type is None:
        assert replaced == set() and str(gm.graph) == before and not list(holder.children())
        return
    assert replaced == {function} and function not in gm.graph.nodes
    assert type(getattr(holder, name)) is module_type
    assert gm.graph.find_nodes(op="call_module", target=f"{path}.{name}")
    gm.recompile()
    assert torch.allclose(gm(x), model(x), atol=1e-6)


@pytest.mark.parametrize("case, error, message", [
    ("no entry", RuntimeError, "Unexpected pattern length = 0, expected length is 1."),
    ("two entries", RuntimeError, "Unexpected pattern length = 2, expected length is 1."),
    ("existing label", RuntimeError, 'Module with label="conv2d" already exists'),
    ("unregistered target", RuntimeError,
     "Unexpected matched function node with target 'relu', expected function targets are "
     "dict_keys(['conv2d', 'batch_norm', 'adaptive_avg_pool2d', 'sigmoid'])."),
    ("container not a str", TypeError, "modules_target"),
    ("node of another graph", ValueError, "not in the graph"),
])
def test_refusals_change_nothing(case, error, message):
    _, gm = traced()
    conv = node(gm, "conv2d")
    mapping, kwargs = {"f": conv}, {}
    existing = nn.Identity()
    if case == "no entry":
        mapping = {}
    elif case == "two entries":
        mapping = {"f": conv, "g": node(gm, "sigmoid")}
    elif case == "existing label":
        gm.from_functional_modules.conv2d = existing
    elif case == "unregistered target":
        mapping = {"f": node(gm, "relu")}
    elif case == "container not a str":
        kwargs = {"modules_target": 3}
    elif case == "node of another graph":
        mapping = {"f": node(traced()[1], "conv2d")}
    before = str(gm.graph)
    with pytest.raises(error) as caught:
        ConvertibleFunctionTransformPattern()(gm, mapping, **kwargs)
    assert (str(caught.value) == message) if error is RuntimeError else message in str(caught.value)
    assert str(gm.graph) == before
    children = dict(gm.from_functional_modules.named_children())
    assert children == ({"conv2d": existing} if case == "existing label" else {})
