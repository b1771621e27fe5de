"""Traceable integers: the int that remembers its model path, and the context that swaps them in."""
import contextlib
import copy
import warnings

import pytest
import torch
import torch.nn as nn

from kivo.tensor_trace.numtrail import (
    TraceableInt,
    named_ints,
    named_traceable_ints,
    replace_int_with_traceable_int_in_model,
    replace_traceable_int_with_int_in_model,
    traceble_int_context,
)

ADDED = "Integer values were added to the model during tracing, this behaviour is not expected"
CUSTOM = "Custom integer values were added to the model during tracing, this behaviour is not expected"
REMOVED = "Some integer values were removed from the model during tracing, this behaviour is not expected"


def changed(path, old, new):
    return f'Integer value with name "{path}" has changed during tracing ({old} -> {new}), this behaviour is not expected'


class Flatten(nn.Module):
    def __init__(self, start_dim=1, offset=False):
        super().__init__()
        self.start_dim = start_dim
        self.offset = offset  # a bool: never replaced

    def forward(self, x):
        dim = self.start_dim + 0 if self.offset else self.start_dim
        return torch.flatten(x, dim)


class Net(nn.Module):
    def __init__(self, offset=False):
        super().__init__()
        self.groups = 3
        self.conv = nn.Conv2d(3, 4, 3)
        self.flat = Flatten(offset=offset)

    def forward(self, x):
        return self.flat(self.conv(x))


class Recorder(torch.Tensor):
    """Stands in for the trace recorder: flags every TraceableInt passed to a torch call."""

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        for arg in [*args, *kwargs.values()]:
            for item in arg if isinstance(arg, (tuple, list)) else [arg]:
                if isinstance(item, TraceableInt):
                    item.used_during_tracing = True
        return super().__torch_function__(func, types, args, kwargs)


def run(model):
    return model(torch.randn(1, 3, 5, 5).as_subclass(Recorder))


@contextlib.contextmanager
def recorded_warnings():
    with warnings.catch_warnings(record=True) as log:
        warnings.simplefilter("always")
        yield log


def messages(log):
    assert all(w.category is UserWarning for w in log)
    return [str(w.message) for w in log]


# -- TraceableInt ---------------------------------------------------------------------------------


def test_traceable_int_is_a_plain_int_with_a_path():
    t = TraceableInt(5, "a.b")
    assert (t, int(t), str(t), repr(t), hash(t)) == (5, 5, "5", "5", hash(5))
    assert t.link_in_model == "a.b" and t.used_during_tracing is False
    assert vars(t) == {"_link_in_model": "a.b", "_used_during_tracing": False}
    assert type(t + 0) is int and type(-t) is int
    assert TraceableInt(value="12", link_in_model=None) == 12
    assert TraceableInt.__bases__ == (int,)


def test_used_flag_is_stored_unconverted_and_link_is_read_only():
    t = TraceableInt(1, "x")
    marker = object()
    t.used_during_tracing = marker
    assert t.used_during_tracing is marker
    with pytest.raises(AttributeError):
        t.link_in_model = "y"


class StrSub(str):
    pass


@pytest.mark.parametrize("link, got", [(3, "int"), (b"x", "bytes"), (StrSub("x"), "StrSub")])
def test_link_must_be_exact_str_or_none(link, got):
    with pytest.raises(TypeError) as err:
        TraceableInt(1, link)
    assert str(err.value) == f"Argument 'link_in_model' has incorrect type (expected str, got {got})"


@pytest.mark.parametrize("args", [(), (1,), (1, "a", 2)])
def test_wrong_argument_counts(args):
    with pytest.raises(TypeError):
        TraceableInt(*args)


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy])
def test_copies_keep_value_and_path_but_start_unused(make_copy):
    t = TraceableInt(7, "layer.stride")
    t.used_during_tracing = True
    c = make_copy(t)
    assert type(c) is TraceableInt and c is not t
    assert (c, c.link_in_model, c.used_during_tracing) == (7, "layer.stride", False)


def test_deepcopy_leaves_memo_alone():
    memo = {}
    TraceableInt(2, "p").__deepcopy__(memo)
    assert memo == {}


# -- listing and replacing ------------------------------------------------------------------------


class Odd(int):
    pass


def test_listing_tells_int_bool_and_int_subclasses_apart():
    model = nn.Sequential(nn.ReLU())
    model.n = 4
    model.flag = True
    model.odd = Odd(5)
    model.t = TraceableInt(6, "t")
    model[0].k = 1
    ints = dict(named_ints(model))
    assert {"n", "0.k", "_version", "0._version"} == set(ints)
    assert "training" not in ints and "flag" not in ints and "odd" not in ints
    assert dict(named_traceable_ints(model)) == {"t": 6}


def test_replace_gives_each_int_its_own_path():
    model = Net()
    mapping = replace_int_with_traceable_int_in_model(model)
    assert list(mapping) == list(dict(named_traceable_ints(model)))
    assert {"groups", "conv.in_channels", "conv.out_channels", "flat.start_dim"} <= set(mapping)
    for path, value in mapping.items():
        assert type(value) is TraceableInt and value.link_in_model == path
    assert model.conv.in_channels is mapping["conv.in_channels"]
    assert type(model.flat.offset) is bool and type(model.training) is bool


def test_existing_traceable_int_is_kept_with_its_own_path_and_flag():
    model = Net()
    mine = TraceableInt(3, "elsewhere")
    mine.used_during_tracing = True
    model.groups = mine
    mapping = replace_int_with_traceable_int_in_model(model)
    assert mapping["groups"] is mine and model.groups is mine
    assert (mine.link_in_model, mine.used_during_tracing) == ("elsewhere", True)


# -- the context ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "offset, used",
    [(False, {"conv.groups": 1, "flat.start_dim": 1}), (True, {"conv.groups": 1})],
    ids=["int-reaches-call", "only-a-sum-reaches-call"],
)
def test_context_reports_used_ints_and_restores_plain_ints(offset, used):
    model = Net(offset=offset)
    ctx = traceble_int_context(model)
    with recorded_warnings() as log:
        with ctx as entered:
            assert entered is ctx
            assert type(model.flat.start_dim) is TraceableInt
            run(model)
            during = ctx.filtered_name_to_int_mapping
    assert messages(log) == []
    assert during == used == ctx.filtered_name_to_int_mapping
    assert not list(named_traceable_ints(model))
    assert type(model.conv.in_channels) is int and type(model.flat.start_dim) is int


def test_any_truthy_flag_counts_and_values_are_plain():
    model = Net()
    ctx = traceble_int_context(model)
    with ctx:
        model.groups.used_during_tracing = "yes"
        model.conv.out_channels.used_during_tracing = 0
    result = ctx.filtered_name_to_int_mapping
    assert result == {"groups": 3} and type(result["groups"]) is int


def put_plain_int(model):
    model.conv.in_channels = 3


def add_submodule_with_ints(model):
    model.extra = nn.Linear(2, 2)


def put_other_traceable(model):
    model.groups = TraceableInt(8, "groups")


def put_traceable_at_new_path(model):
    model.conv.fresh = TraceableInt(2, "conv.fresh")


def do_nothing(model):
    pass


@pytest.mark.parametrize(
    "body, expected, check",
    [
        (do_nothing, [], lambda m: True),
        (put_plain_int, [ADDED, REMOVED], lambda m: type(m.conv.in_channels) is int),
        (add_submodule_with_ints, [ADDED], lambda m: m.extra.in_features == 2),
        (put_other_traceable, [changed("groups", 3, 8)], lambda m: type(m.groups) is int and m.groups == 8),
        (put_traceable_at_new_path, [CUSTOM], lambda m: type(m.conv.fresh) is int and m.conv.fresh == 2),
    ],
)
def test_changes_during_the_pass_only_warn(body, expected, check):
    model = Net()
    with recorded_warnings() as log:
        with traceble_int_context(model):
            body(model)
    assert messages(log) == expected
    assert check(model)
    assert not list(named_traceable_ints(model))


def test_exception_in_body_restores_and_propagates():
    model = Net()
    with pytest.raises(KeyError, match="boom"):
        with traceble_int_context(model):
            raise KeyError("boom")
    assert type(model.conv.in_channels) is int


def test_decorated_function_enters_each_call():
    model = Net()
    ctx = traceble_int_context(model)

    @ctx
    def forward():
        assert type(model.groups) is TraceableInt
        return run(model)

    assert forward().shape == (1, 36)
    assert ctx.filtered_name_to_int_mapping == {"conv.groups": 1, "flat.start_dim": 1}
    assert type(model.groups) is int


def test_two_nested_contexts_on_one_model():
    model = Net()
    outer, inner = traceble_int_context(model), traceble_int_context(model)
    with recorded_warnings() as log:
        with outer:
            with inner:
                assert inner._name_to_int_mapping == outer._name_to_int_mapping
                assert all(inner._name_to_int_mapping[k] is v for k, v in outer._name_to_int_mapping.items())
            # The inner exit leaves the outer entry's integers to it.
            assert messages(log) == []
            assert type(model.groups) is TraceableInt
    assert messages(log) == []
    assert type(model.groups) is int


@pytest.mark.parametrize("read", [lambda c: c.filtered_name_to_int_mapping, lambda c: c.__exit__(None, None, None)])
def test_never_entered_has_no_mapping(read):
    with pytest.raises(AttributeError, match="_name_to_int_mapping"):
        read(traceble_int_context(Net()))


# -- the same instance entered again ----------------------------------------------------------------


def test_reentered_instance_gives_each_exit_its_own_mapping():
    model = Net()
    ctx = traceble_int_context(model)
    with recorded_warnings() as log:
        with ctx:
            outer_mapping = ctx._name_to_int_mapping
            model.groups = TraceableInt(4, "groups")  # the inner entry will record 4
            with ctx:
                assert ctx._name_to_int_mapping is not outer_mapping
                assert ctx._name_to_int_mapping["groups"] == 4
            assert ctx._name_to_int_mapping is outer_mapping
            del log[:]
            model.groups = TraceableInt(9, "groups")
    # Compared with the outer entry (3), not with the inner one (4).
    assert changed("groups", 3, 9) in messages(log)
    assert changed("groups", 4, 9) not in messages(log)
    assert ctx._name_to_int_mapping is outer_mapping
    assert type(model.groups) is int and model.groups == 9


def test_recursive_decorated_function_keeps_its_own_mapping():
    model = Net()
    ctx = traceble_int_context(model)
    entries = []

    @ctx
    def descend(depth):
        mine = ctx._name_to_int_mapping
        entries.append(mine)
        if depth:
            descend(depth - 1)
        else:
            run(model)  # the innermost call uses start_dim, which every entry's mapping holds
        assert ctx._name_to_int_mapping is mine

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        descend(2)
    assert len({id(m) for m in entries}) == 3
    assert ctx._name_to_int_mapping is entries[0]
    assert ctx.filtered_name_to_int_mapping == {"conv.groups": 1, "flat.start_dim": 1}
    assert type(model.flat.start_dim) is int


# -- the context's own walk against the lazy listing ----------------------------------------------


class Kinds(nn.Module):
    """Integers in every place a module can hold one, next to values that only look like them."""

    scale = 3  # a class-level int, seen through the instance

    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(2, 2)
        self.width = 4
        self.flag = True
        self.register_buffer("count", torch.tensor(1))
        self.register_parameter("unset", None)

    @property
    def doubled(self):  # read-only and computed: refused, and plain again on every read
        return self.width * 2

    def forward(self, x):
        return self.lin(x)[:, : self.width]


class ListsItself(nn.Module):
    def __init__(self):
        super().__init__()
        self.k = 5
        self.hidden = 6

    def __dir__(self):  # only what it chooses to show
        return ["k", "training"]


class Computes(nn.Module):
    def __init__(self):
        super().__init__()
        self.base = 2

    def __getattr__(self, name):
        if name == "magic":
            return 7
        return super().__getattr__(name)

    def __dir__(self):
        return [*super().__dir__(), "magic"]


class Counted(nn.Sequential):
    depth = 2


def kinds_model():
    import torchvision

    model = nn.Sequential(Kinds(), ListsItself(), Computes(), Counted(nn.ReLU(), nn.ReLU()), nn.ModuleList([nn.Conv2d(3, 3, 1)]))
    model.add_module("net", torchvision.models.mobilenet_v3_small(weights=None))
    model.add_module("again", model[1])  # listed once, under its first name
    model.add_module("nothing", None)
    return model


def test_entry_and_exit_match_the_lazy_listing():
    model = kinds_model()
    ints_before = dict(named_ints(model))
    assert {"0.scale", "0.doubled", "1.k", "2.magic", "3.depth", "4.0.groups", "net.features.0.0.in_channels"} <= set(ints_before)
    assert "1.hidden" not in ints_before and not any(path.startswith("again.") for path in ints_before)
    with recorded_warnings() as log:
        mapping = replace_int_with_traceable_int_in_model(model)
    assert messages(log) == [
        'Integer value with name "0.doubled" is a read-only attribute and cannot be traced, its uses are not recorded'
    ]
    listed = dict(named_traceable_ints(model))
    assert list(mapping) == list(listed) and all(mapping[k] is listed[k] for k in listed)
    for path, value in ints_before.items():
        if path in mapping:
            made = mapping[path]
            assert type(made) is TraceableInt and made == value and made.link_in_model == path
            assert made.used_during_tracing is False
    assert set(ints_before) - set(mapping) == {"0.doubled"}
    assert "scale" in vars(model[0]) and "magic" in vars(model[2])  # pinned until the way out
    with recorded_warnings() as log:
        replace_traceable_int_with_int_in_model(model, mapping)
    assert messages(log) == []  # the computed property was there on entry: nothing was added
    assert dict(named_traceable_ints(model)) == {}
    after = dict(named_ints(model))
    assert after == ints_before and all(after[k] is ints_before[k] for k in after)
    for module, name in [(model[0], "scale"), (model[2], "magic"), (model[3], "depth")]:
        assert name not in vars(module)
    assert type(model[1].hidden) is int


class Pins(nn.Module):
    """A computed attribute whose read stores an instance value over a later class integer."""

    zz_limit = 3

    @property
    def aa_pin(self):
        vars(self).setdefault("zz_limit", 5)
        return "pinned"


def test_values_stored_by_a_read_during_the_walk_are_the_ones_replaced():
    model = nn.Sequential(Pins())
    mapping = replace_int_with_traceable_int_in_model(model)
    assert type(mapping["0.zz_limit"]) is TraceableInt and mapping["0.zz_limit"] == 5
    assert vars(model[0])["zz_limit"] is mapping["0.zz_limit"]
    replace_traceable_int_with_int_in_model(model, mapping)
    assert type(vars(model[0])["zz_limit"]) is int and Pins.zz_limit == 3


# -- walks after the first: listings kept from an earlier walk -------------------------------------


class Lazy:
    """A class value that is no integer, until its class learns to read as one."""


def add_class_int(cls, module):
    cls.k = 3
    return lambda mapping: mapping.get("0.k") == 3


def make_value_a_descriptor(cls, module):
    Lazy.__get__ = lambda self, obj, owner=None: 7
    return lambda mapping: mapping.get("0.lazy") == 7


def drop_class_int(cls, module):
    del cls.width
    return lambda mapping: "0.width" not in mapping


@pytest.mark.parametrize("change", [add_class_int, make_value_a_descriptor, drop_class_int])
def test_a_class_changed_after_a_walk_is_listed_again(change):
    cls = type("Changing", (nn.Module,), {"width": 4, "lazy": Lazy()})
    model = nn.Sequential(cls())
    try:
        for _ in range(2):  # the second walk uses the kept listing
            mapping = replace_int_with_traceable_int_in_model(model)
            assert "0.width" in mapping and "0.lazy" not in mapping
            replace_traceable_int_with_int_in_model(model, mapping)
        check = change(cls, model[0])
        with recorded_warnings():
            mapping = replace_int_with_traceable_int_in_model(model)
            assert check(mapping)
            replace_traceable_int_with_int_in_model(model, mapping)
    finally:
        vars(Lazy).get("__get__") and delattr(Lazy, "__get__")


class Shadows(nn.Module):
    width = 4

    def __init__(self):
        super().__init__()
        self.width = 6  # shadows a class integer
        self.extra_repr = 2  # shadows a method
        self.b_count, self.a_count = 1, 2
        self.block = nn.Linear(2, 2)


def test_shadowing_instance_integers_keep_the_listing_order():
    model = nn.Sequential(Shadows(), Shadows())
    for _ in range(2):
        before = list(named_ints(model))
        mapping = replace_int_with_traceable_int_in_model(model)
        listed = list(named_traceable_ints(model))
        assert list(mapping) == list(dict(listed)) == list(dict(before))
        replace_traceable_int_with_int_in_model(model, mapping)
        assert list(named_ints(model)) == before
