"""Choiceunit: architecture versus model parameters, and the architecture-mode flag."""
import copy
import pickle

import pytest
import torch
import torch.nn as nn

from kivo.core import choiceunit
from kivo.core.choiceunit import Choiceunit
from kivo.core.taggedunit import NamedLatencyModule

LATENCY_PROPERTIES = ("latency_expectation", "forward_latency_expectation", "loss_latency_expectation", "forward_latency")


class Unit(Choiceunit):
    """Owns the parameters registered under the names it is given, in that order."""

    def __init__(self, owned=(), name=None):
        super().__init__(name)
        self.owned = list(owned)

    def _module_architecture_parameters(self):
        return [getattr(self, n) for n in self.owned]

    def forward(self, x):
        return x

    latency_expectation = forward_latency_expectation = property(lambda self: torch.tensor(0.0))
    loss_latency_expectation = forward_latency = property(lambda self: torch.tensor(0.0))


def parameter():
    return nn.Parameter(torch.zeros(2))


@pytest.fixture
def tree():
    """R owns [a]; plain X holds a linear layer and Y owning [b, c]; Z owns [d] and holds W owning
    nothing; Z also holds a linear layer. Returns the modules and a parameter-to-name map."""
    r = Unit(["a"])
    r.a = parameter()
    r.x = nn.Module()
    r.x.lin = nn.Linear(2, 2)
    r.x.y = Unit(["b", "c"])
    r.x.y.b, r.x.y.c = parameter(), parameter()
    r.z = Unit(["d"])
    r.z.d = parameter()
    r.z.w = Unit()
    r.z.lin = nn.Linear(2, 2, bias=False)
    modules = {"R": r, "X": r.x, "Y": r.x.y, "Z": r.z, "W": r.z.w}
    names = {id(p): n.replace("x.", "").replace("z.", "").replace("y.", "") for n, p in r.named_parameters()}
    return modules, names


def test_surface_and_construction():
    assert choiceunit.__all__ == ["Choiceunit"]
    assert Choiceunit.__bases__ == (NamedLatencyModule,)
    assert Choiceunit.__doc__.startswith("Choiceunit class.")
    assert Choiceunit.__abstractmethods__ == {"_module_architecture_parameters", *LATENCY_PROPERTIES}
    assert Choiceunit.enable_arch_mode.__doc__.startswith("Sets the module in architecture mode.")
    assert Choiceunit.disable_arch_mode.__doc__ == "Disables the architecture mode in the module."
    doc = Choiceunit.calculate_architecture_gradients.__doc__
    assert doc.startswith("Whether architecture gradients are calculated in current state.")
    unit = Unit(name="block")
    assert unit.name == "block" and Unit().name == "Unit"
    assert unit.calculate_architecture_gradients is False
    assert "_calculate_architecture_gradients" not in unit.state_dict()
    with pytest.raises(TypeError) as info:
        Unit(name=5)
    assert str(info.value) == "Argument 'choiceunit_name' has incorrect type (expected str, got int)"


@pytest.mark.parametrize("missing", ["_module_architecture_parameters", *LATENCY_PROPERTIES])
def test_abstract_until_all_five_members_exist(with_latency, missing):
    members = {} if missing == "_module_architecture_parameters" else {"_module_architecture_parameters": lambda s: []}
    cls = with_latency(Choiceunit, missing=(missing,), **members)
    with pytest.raises(TypeError, match="^Can't instantiate abstract class"):
        cls()
    with pytest.raises(NotImplementedError) as info:
        Choiceunit._module_architecture_parameters(Unit())
    assert info.value.args == ()


@pytest.mark.parametrize(
    "module, call, kwargs, expected",
    [
        ("R", "architecture_parameters", {}, "a b c d"),
        ("R", "architecture_parameters", {"recurse": False}, "a"),
        ("R", "_all_architecture_parameters", {}, "a b c d"),
        ("Y", "architecture_parameters", {}, "b c"),
        ("Y", "architecture_parameters", {"recurse": False}, "b c"),
        ("Z", "architecture_parameters", {}, "d"),
        ("W", "architecture_parameters", {}, ""),
        ("R", "model_parameters", {}, "lin.weight lin.bias lin.weight"),
        ("R", "model_parameters", {"recurse": False}, ""),
        ("Z", "model_parameters", {}, "lin.weight"),
        ("Z", "model_parameters", {"recurse": 0}, ""),
    ],
)
def test_example_tree_iterators(tree, module, call, kwargs, expected):
    modules, names = tree
    first = [names[id(p)] for p in getattr(modules[module], call)(**kwargs)]
    again = [names[id(p)] for p in getattr(modules[module], call)(**kwargs)]
    assert first == again == expected.split()


@pytest.mark.parametrize(
    "action, expected",
    [
        (lambda r: r.enable_arch_mode(), {"R": True, "Y": True, "Z": True, "W": True}),
        (lambda r: (r.enable_arch_mode(), r.enable_arch_mode(False)), {"R": False, "Y": False, "Z": False, "W": False}),
        (lambda r: (r.enable_arch_mode(), r.disable_arch_mode()), {"R": False, "Y": False, "Z": False, "W": False}),
        (lambda r: r._set_calculate_architecture_gradient_flag(), {"R": True, "Y": True, "Z": True, "W": True}),
        (lambda r: r.enable_arch_mode(1), {"R": 1, "Y": 1, "Z": 1, "W": 1}),  # stored as written
        (lambda r: setattr(r, "calculate_architecture_gradients", True), {"R": True, "Y": False, "Z": False, "W": False}),
        (lambda r: r.z.enable_arch_mode(), {"R": False, "Y": False, "Z": True, "W": True}),
    ],
)
def test_arch_mode_flags(tree, action, expected):
    modules, _ = tree
    modules["R"].eval()
    action(modules["R"])
    flags = {k: m.calculate_architecture_gradients for k, m in modules.items() if k != "X"}
    assert flags == expected and all(type(flags[k]) is type(expected[k]) for k in flags)
    assert not hasattr(modules["X"], "_calculate_architecture_gradients")
    assert not any(m.training for m in modules["R"].modules())  # the training flag is another matter


def test_flag_switch_reaches_overridden_hook():
    calls = []

    class Recording(Unit):
        def _set_calculate_architecture_gradient_flag(self, flag=True):
            calls.append(flag)

    unit = Recording()
    unit.enable_arch_mode(False)
    unit.disable_arch_mode()
    unit.enable_arch_mode()
    assert calls == [False, False, True]


def test_shared_parameter_is_architecture_twice_and_model_never():
    shared = parameter()
    root = Unit(["p"])
    root.p = shared
    root.inner = Unit(["p"])
    root.inner.p = shared
    root.lin = nn.Linear(2, 3)
    assert [p is shared for p in root.architecture_parameters()] == [True, True]
    assert list(root.model_parameters()) == [root.lin.weight, root.lin.bias]


def test_search_space_root_yields_each_block_weight_once_in_registration_order():
    space = Unit()  # owns nothing; its children are still visited
    space.blocks = nn.ModuleList([nn.Sequential(Unit(["w"])), Unit(["w"]), nn.ReLU(), Unit(["w"])])
    weights = []
    for block in (space.blocks[0][0], space.blocks[1], space.blocks[3]):
        block.w = parameter()
        weights.append(block.w)
    got = list(space.architecture_parameters())
    assert len(got) == 3 and all(g is w for g, w in zip(got, weights))
    assert list(space.model_parameters()) == []


class Failing(Unit):
    def _module_architecture_parameters(self):
        raise KeyError("owned parameters unavailable")


@pytest.mark.parametrize(
    "call",
    [
        lambda u: u.architecture_parameters(),
        lambda u: u.architecture_parameters(recurse=False),
        lambda u: u._all_architecture_parameters(),
        lambda u: u.model_parameters(),
    ],
)
def test_errors_surface_at_the_first_step_not_at_the_call(call):
    iterator = call(Failing())  # returns normally
    with pytest.raises(KeyError, match="owned parameters unavailable"):
        next(iterator)
    assert list(iterator) == []  # over after its error, like a generator


def test_error_surfaces_at_the_step_that_reaches_the_failing_module():
    root = Unit(["a"])
    root.a = parameter()
    root.child = Failing()
    iterator = root.architecture_parameters()
    assert next(iterator) is root.a
    with pytest.raises(KeyError):
        next(iterator)


def test_model_parameters_use_the_overridden_architecture_parameters():
    class OwnsLinear(Unit):
        def architecture_parameters(self, recurse=True):
            return iter([self.lin.weight])

    unit = OwnsLinear()
    unit.lin = nn.Linear(2, 2)
    assert list(unit.model_parameters()) == [unit.lin.bias]


def test_tree_survives_copies(tree):
    modules, _ = tree
    root = modules["R"]
    root.z.enable_arch_mode()
    for clone in (copy.deepcopy(root), pickle.loads(pickle.dumps(root))):
        assert [p.data_ptr() for p in clone.architecture_parameters()] != [p.data_ptr() for p in root.architecture_parameters()]
        assert len(list(clone.architecture_parameters())) == 4 and len(list(clone.model_parameters())) == 3
        assert (clone.calculate_architecture_gradients, clone.z.calculate_architecture_gradients) == (False, True)
        assert clone.x.y.name == "Unit"
    traced = torch.fx.symbolic_trace(root)
    assert torch.equal(traced(torch.ones(2)), torch.ones(2))


@pytest.mark.parametrize("call", ["architecture_parameters", "_all_architecture_parameters", "model_parameters"])
@pytest.mark.parametrize("junk", [5, None, "x", (1,), [1, 2]])
def test_iterator_state_changed_from_outside_gives_errors_not_crashes(tree, call, junk):
    root = tree[0]["R"]
    iterator = getattr(root, call)()
    next(iterator)
    state = iterator.gi_frame.f_locals["state"]  # the same list the steps work on
    state[:] = [junk] * len(state)
    with pytest.raises((TypeError, AttributeError, IndexError)):
        next(iterator)
