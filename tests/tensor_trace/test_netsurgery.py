"""Listing a model's attributes by dotted path, lazily, and replacing them by path."""
import types

import pytest
import torch
import torch.nn as nn
import torchvision

from kivo.tensor_trace.netsurgery import named_values, replace_named_value


def is_int(value):
    return type(value) is int


class FakeModel:
    """Anything with named_modules() is walked; counts the calls to show laziness."""

    def __init__(self, items):
        self.items = items
        self.calls = 0

    def named_modules(self):
        self.calls += 1
        return iter(self.items)


@pytest.fixture
def model():
    torch.manual_seed(0)
    net = nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU(), nn.Sequential(nn.Linear(4, 2)))
    net.depth = 2
    return net


def test_nothing_is_read_until_first_step():
    fake = FakeModel([("", types.SimpleNamespace(a=1))])
    walk = named_values(fake, is_int)
    assert fake.calls == 0
    assert iter(walk) is walk
    assert next(walk) == ("a", 1)
    assert fake.calls == 1
    assert list(walk) == []
    assert fake.calls == 1


def test_model_without_named_modules_fails_on_first_step():
    walk = named_values(object(), is_int)
    with pytest.raises(AttributeError, match="named_modules"):
        next(walk)
    assert list(walk) == []  # the walk is over after a failure


@pytest.mark.parametrize(
    "accept, expected_count",
    [
        (lambda v: False, lambda net: 0),
        (lambda v: True, lambda net: sum(len(dir(m)) for m in net.modules())),
    ],
    ids=["nothing", "everything"],
)
def test_predicate_alone_decides(model, accept, expected_count):
    assert len(list(named_values(model, accept))) == expected_count(model)


def test_order_root_first_then_modules_with_sorted_names(model):
    pairs = list(named_values(model, is_int))
    paths = [p for p, _ in pairs]
    assert paths == [
        "_version",
        "depth",
        "0._version",
        "0.groups",
        "0.in_channels",
        "0.out_channels",
        "1._version",
        "2._version",
        "2.0._version",
        "2.0.in_features",
        "2.0.out_features",
    ]
    assert dict(pairs)["0.in_channels"] == 3
    assert all(type(p) is tuple and len(p) == 2 for p in pairs)


def test_values_are_the_objects_read(model):
    pairs = dict(named_values(model, lambda v: isinstance(v, torch.Tensor)))
    assert pairs["0.weight"] is model[0].weight
    assert pairs["2.0.bias"] is model[2][0].bias


def test_shared_submodule_listed_once_under_first_name():
    shared = nn.Linear(2, 3)
    net = nn.Sequential(shared, nn.ReLU(), shared)
    paths = [p for p, _ in named_values(net, is_int)]
    assert "0.in_features" in paths
    assert not any(p.startswith("2.") for p in paths)


def test_real_network_features_0_in_channels():
    net = torchvision.models.squeezenet1_0(weights=None)
    assert ("features.0.in_channels", 3) in list(named_values(net, is_int))


def test_changes_between_steps_are_seen_when_reached(model):
    walk = named_values(model, is_int)
    assert next(walk) == ("_version", 1)
    model.depth = 5  # root, not yet reached
    model[2][0].out_features = 9  # a later module
    model.late = 1  # root's attribute list is already fixed
    model[2][0].added = 4  # not reached yet, so its dir() will include it
    rest = dict(walk)
    assert rest["depth"] == 5
    assert rest["2.0.out_features"] == 9
    assert rest["2.0.added"] == 4
    assert "late" not in rest


@pytest.mark.parametrize(
    "item, message",
    [
        (("a", "b", "c"), "too many values to unpack (expected 2)"),
        (("a",), "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        (iter(["only"]), "need more than 1 value to unpack"),
        ("abc", "too many values to unpack (expected 2)"),
    ],
)
def test_module_list_item_must_be_a_pair(item, message):
    walk = named_values(FakeModel([("", types.SimpleNamespace(x=1)), item]), is_int)
    assert next(walk) == ("x", 1)
    with pytest.raises(ValueError) as err:
        next(walk)
    assert str(err.value) == message
    assert list(walk) == []


class Broken(nn.Module):
    @property
    def zzz(self):
        raise RuntimeError("broken property")


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def _raise_key(value):
    raise KeyError("predicate")


@pytest.mark.parametrize(
    "make, accept, error, yielded_before",
    [
        (lambda: nn.Sequential(nn.Linear(1, 1), Broken()), is_int, RuntimeError, 5),
        (lambda: nn.Sequential(nn.Linear(1, 1)), _raise_key, KeyError, 0),
        (lambda: nn.Sequential(nn.Linear(1, 1)), lambda v: BadTruth(), ZeroDivisionError, 0),
    ],
    ids=["failing-property", "predicate-raises", "truth-test-raises"],
)
def test_failures_end_the_walk(make, accept, error, yielded_before):
    walk = named_values(make(), accept)
    got = []
    with pytest.raises(error):
        for pair in walk:
            got.append(pair)
    assert len(got) == yielded_before  # with a failing property: every earlier pair, 1._version last
    assert list(walk) == []


def test_close_finishes_early(model):
    walk = named_values(model, is_int)
    next(walk)
    walk.close()
    assert list(walk) == []


def test_argument_errors_at_the_call():
    with pytest.raises(TypeError):
        named_values(nn.ReLU())
    with pytest.raises(TypeError):
        named_values(nn.ReLU(), is_int, model=1)


class Inner(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(2, 2, 1)


class Outer(nn.Module):
    def __init__(self):
        super().__init__()
        self.block = Inner()
        self.bias = nn.Parameter(torch.zeros(2))


@pytest.mark.parametrize(
    "path, value, read",
    [
        ("bias", lambda: nn.Parameter(torch.ones(2)), lambda m: m.bias),
        ("block.conv.bias", lambda: nn.Parameter(torch.ones(2)), lambda m: m.block.conv.bias),
        ("block.conv", lambda: nn.Identity(), lambda m: m.block.conv),
        ("block.conv.stride", lambda: (2, 2), lambda m: m.block.conv.stride),
        ("block.tag", lambda: "new", lambda m: m.block.tag),
    ],
)
def test_replace_named_value_assigns_at_path(path, value, read):
    model, new = Outer(), value()
    assert replace_named_value(model, path, new) is None
    assert read(model) is new


def test_replace_named_value_on_plain_objects_splits_at_last_dot():
    obj = types.SimpleNamespace(a=types.SimpleNamespace(b=types.SimpleNamespace()))
    replace_named_value(model=obj, attr_name="a.b.c", attr=5)
    assert obj.a.b.c == 5


def test_replace_registers_through_module_rules():
    model = Outer()
    replace_named_value(model, "block.conv.weight", nn.Parameter(torch.zeros(2, 2, 1, 1)))
    assert "block.conv.weight" in dict(model.named_parameters())
    with pytest.raises(TypeError, match="cannot assign"):
        replace_named_value(model, "bias", 3)


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "attr_name, message",
    [
        (StrSub("bias"), "Argument 'attr_name' has incorrect type (expected str, got StrSub)"),
        (b"bias", "Argument 'attr_name' has incorrect type (expected str, got bytes)"),
        (3, "Argument 'attr_name' has incorrect type (expected str, got int)"),
        (None, "'NoneType' object is not iterable"),
    ],
)
def test_replace_named_value_refuses_non_str(attr_name, message):
    model = Outer()
    before = model.bias
    with pytest.raises(TypeError) as err:
        replace_named_value(model, attr_name, 1)
    assert str(err.value) == message
    assert model.bias is before


def test_replace_named_value_bad_parent_changes_nothing():
    model = Outer()
    with pytest.raises(AttributeError, match="nowhere"):
        replace_named_value(model, "block.nowhere.bias", 1)
    assert not hasattr(model.block, "bias")
