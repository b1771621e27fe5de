import copy
import pickle

import pytest
import torch
import torchvision
from torch import nn
from torch.fx.proxy import TraceError

from kivo.graph.graphsnoop import Graphsnoop, symbolic_trace


class Branchy(nn.Module):
    """Fails to trace: control flow on a traced value."""

    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(4, 4)

    def forward(self, x):
        y = self.lin(x) * 2
        return y if y.sum() > 0 else -y


class Raising(nn.Module):
    def __init__(self, error):
        super().__init__()
        self.error, self.lin = error, nn.Linear(4, 4)

    def forward(self, x):
        y = torch.relu(self.lin(x))
        raise self.error("untraceable")


class Wrap(nn.Module):
    def __init__(self, *children):
        super().__init__()
        self.inner = nn.Sequential(*children)

    def forward(self, x):
        return self.inner(x) + 1


class Twice(nn.Module):
    def __init__(self):
        super().__init__()
        self.b = Branchy()

    def forward(self, x):
        return self.b(self.b(x))


class OuterFails(nn.Module):
    def __init__(self):
        super().__init__()
        self.b = Branchy()

    def forward(self, x):
        y = self.b(x)
        return y if y.mean() > 0 else y - 1


class TiedBranch(nn.Module):
    def __init__(self):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(4, 4))

    def forward(self, x):
        y = torch.nn.functional.linear(x, self.weight)
        return y if y.sum() > 0 else -y


class Tied(nn.Module):
    """The root reads the weight an untraceable submodule read first."""

    def __init__(self):
        super().__init__()
        self.b = TiedBranch()
        self.weight = self.b.weight

    def forward(self, x):
        return torch.nn.functional.linear(self.b(x), self.weight)


class Custom(nn.Module):
    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(4, 4)

    def forward(self, x):
        return self.lin(x).relu()


class CustomChild(Custom):
    pass


def call_targets(gm):
    return [n.target for n in gm.graph.nodes if n.op == "call_module"]


def check_same(gm, model):
    gm.graph.lint()
    x = torch.randn(3, 4)
    torch.testing.assert_close(gm(x), model(x))


@pytest.mark.parametrize("leaves, expected", [
    (lambda m: [Custom], ["0", "1", "2.lin"]),  # exact class only: the subclass is traced through
    (lambda m: [m[0]], ["0", "1.lin", "2.lin"]),  # one instance: the other instance is traced through
    (lambda m: None, ["0.lin", "1.lin", "2.lin"]),
], ids=["type", "instance", "none"])
def test_leaf_modules(leaves, expected):
    root = nn.Sequential(Custom(), Custom(), CustomChild())
    gm = symbolic_trace(root, leaf_modules=leaves(root))
    assert call_targets(gm) == expected
    check_same(gm, root)


def test_tracers_without_a_list_share_none():
    a, b = Graphsnoop(), Graphsnoop()
    assert a.leaf_modules == [] and a.leaf_modules is not b.leaf_modules
    assert a.soft_tracing is False and a._untraceable_modules == []
    listed = [nn.ReLU]
    assert Graphsnoop(listed, True).leaf_modules is listed
    with pytest.raises(TypeError):
        a.is_leaf_module(nn.ReLU(), 3)


ERRORS = [TypeError, ValueError, RuntimeError, NotImplementedError, TraceError]


@pytest.mark.parametrize("make, error", [(Branchy, TraceError)] + [(lambda e=e: Raising(e), e) for e in ERRORS],
                         ids=["branch"] + [e.__name__ for e in ERRORS])
def test_soft_tracing_makes_the_failing_submodule_one_call(make, error):
    model = Wrap(nn.Linear(4, 4), make())
    for off in ({}, {"soft_tracing": False}):
        with pytest.raises(error):
            symbolic_trace(model, **off)
    gm = symbolic_trace(model, soft_tracing=True)
    assert call_targets(gm) == ["inner.0", "inner.1"]
    # Nothing of the attempt is left.
    assert [n.op for n in gm.graph.nodes] == ["placeholder", "call_module", "call_module", "call_function", "output"]
    if make is Branchy:  # the others raise when run, too
        check_same(gm, model)


def test_key_error_always_passes():
    model = Wrap(Raising(KeyError))
    with pytest.raises(KeyError):
        symbolic_trace(model, soft_tracing=True)


@pytest.mark.parametrize("make, leaves, record", [
    (Twice, ["b", "b"], ["b"]),                          # called twice: two nodes after one attempt
    (lambda: Wrap(Branchy()), ["inner.0"], ["inner.0"]),  # inside a traced-through parent: the inner one only
    (lambda: Wrap(OuterFails()), ["inner.0"], ["inner.0.b", "inner.0"]),  # the parent fails too: both, inner first
], ids=["twice", "nested", "both"])
def test_nested_and_repeated_failures(make, leaves, record):
    model = make()
    tracer = Graphsnoop(soft_tracing=True)
    gm = torch.fx.GraphModule(model, tracer.trace(model))
    assert call_targets(gm) == leaves
    assert tracer._untraceable_modules == []
    check_same(gm, model)
    names = {m: n for n, m in model.named_modules()}
    assert [names[m] for m in Graphsnoop().collect_untraceable_modules(model)] == record


def test_tied_weight_keeps_its_attribute_read():
    model = Tied()
    gm = symbolic_trace(model, soft_tracing=True)
    assert call_targets(gm) == ["b"]
    # The read the failed attempt made is handed out again to the later layer.
    assert [(n.op, n.target) for n in gm.graph.nodes if n.op == "get_attr"] == [("get_attr", "weight")]
    check_same(gm, model)


def test_collect_restores_soft_tracing_also_when_the_trace_raises():
    tracer = Graphsnoop(soft_tracing=0)
    assert tracer.collect_untraceable_modules(nn.Sequential(nn.Linear(4, 4))) == []
    assert tracer.soft_tracing == 0
    with pytest.raises(KeyError):
        tracer.collect_untraceable_modules(Wrap(Raising(KeyError)))
    assert tracer.soft_tracing == 0 and tracer._untraceable_modules == []


def test_remove_last_nodes_with_no_count_removes_nothing():
    tracer = Graphsnoop()
    tracer.trace(nn.Sequential(nn.Linear(4, 4)))
    before = len(tracer.graph.nodes)
    for count in (0, -2):
        tracer._remove_last_nodes(count)
    assert len(tracer.graph.nodes) == before
    tracer._remove_last_nodes(1)
    assert len(tracer.graph.nodes) == before - 1


def test_graph_module_survives_pickle_and_deepcopy():
    model = torchvision.models.resnet18(weights=None).eval()
    gm = symbolic_trace(model, leaf_modules=[torchvision.models.resnet.BasicBlock], soft_tracing=True)
    assert type(gm).__name__ == "ResNet"
    x = torch.randn(1, 3, 32, 32)
    for copied in (pickle.loads(pickle.dumps(gm)), copy.deepcopy(gm)):
        torch.testing.assert_close(copied(x), model(x))


def test_function_root_names_the_class():
    def scaled(x, k: int = 2):
        return x * k

    gm = symbolic_trace(scaled, concrete_args={"k": 3})
    assert type(gm).__name__ == "scaled"
    assert torch.equal(gm(torch.ones(2), 3), torch.full((2,), 3.0))


def test_python_subclass_overrides_are_used():
    class NoLeaves(Graphsnoop):
        def is_leaf_module(self, m, name):
            return False

    gm = torch.fx.GraphModule(nn.Module(), NoLeaves().trace(nn.Sequential(nn.ReLU())))
    assert call_targets(gm) == []
