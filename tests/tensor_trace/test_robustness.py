"""Bad and hostile input to the tracer: a Python exception, never a crash, and the model and the
process's trace state exactly as before."""
import collections
import functools
import pickle
import threading
import warnings

import pytest
import torch
import torch.nn as nn
import torchvision

from kivo.tensor_trace import callsorter, kivoarray, netsurgery, numtrail, wirelocator
from kivo.tensor_trace import utils as trace_utils
from kivo.tensor_trace.numtrail import TraceableInt, traceble_int_context
from kivo.tensor_trace.tracing import TraceTensor, tensor_trace_model


@pytest.fixture(autouse=True)
def clean_trace_state():
    TraceTensor.reset_tracing()
    yield
    TraceTensor.reset_tracing()


def snapshot(model):
    """Every module's attribute dict, parameters and buffers, by identity."""
    return [
        (name, dict(vars(m)), dict(m._parameters), dict(m._buffers))
        for name, m in model.named_modules(remove_duplicate=False)
    ]


def assert_unchanged(model, before):
    after = snapshot(model)
    assert [a[0] for a in after] == [b[0] for b in before]
    for (name, d1, p1, b1), (_, d0, p0, b0) in zip(after, before):
        for now, then in ((d1, d0), (p1, p0), (b1, b0)):
            assert now.keys() == then.keys(), name
            assert all(now[k] is then[k] for k in then), name


def node_names(model, args):
    graph, outputs, used = tensor_trace_model(model, args)
    return [n.unique_name for n in graph], [n.unique_name for n in outputs], used


def assert_trace_state_clean():
    assert not TraceTensor.has_graph()
    assert not TraceTensor.is_trace_enabled()


class Small(nn.Module):
    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(4, 4)
        self.k = 2

    def forward(self, x):
        return self.lin(x)[:, : self.k]


# -- every failure of one trace: the real exception, the model and the trace state restored ------------


class PartialCall(nn.Module):
    def forward(self, x):
        return torch.overrides.handle_torch_function(functools.partial(torch.relu), (x,), x)


BAD_CALLS = [
    # (description, model factory, call keyword arguments, expected exception)
    ("args not iterable", Small, dict(args=5), TypeError),
    ("args a tensor", Small, dict(args=torch.randn(2, 4)), TypeError),
    ("kwargs a list", Small, dict(args=(torch.randn(2, 4),), kwargs=[1, 2]), (TypeError, ValueError)),
    ("kwargs key not a string", Small, dict(args=(torch.randn(2, 4),), kwargs={1: 2}), TypeError),
    ("kwargs only, no args", Small, dict(args=None, kwargs={"input": torch.randn(2, 4)}), TypeError),
    ("entry point an int", Small, dict(args=(torch.randn(2, 4),), entry_point=5), TypeError),
    ("entry point None", Small, dict(args=(torch.randn(2, 4),), entry_point=None), TypeError),
    ("entry point missing", Small, dict(args=(torch.randn(2, 4),), entry_point="nope"), AttributeError),
]


@pytest.mark.parametrize("what, make, call, error", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_failed_trace_raises_and_restores(what, make, call, error):
    model = make()
    first = node_names(model, (torch.randn(2, 4),))
    before = snapshot(model)
    with pytest.raises(error):
        tensor_trace_model(model, **call)
    assert_unchanged(model, before)
    assert_trace_state_clean()
    assert node_names(model, (torch.randn(2, 4),)) == first
    # Plain forward passes record nothing afterwards.
    model(torch.randn(2, 4))
    assert not TraceTensor.has_graph()


def scripted_entry():
    model = nn.Module()
    model.inner = torch.jit.script(nn.Sequential(nn.Linear(4, 4)))
    return model, model.inner.forward


def partial_call():
    # A callable without __name__ reaches the recorder: it fails while the node's name is formed.
    model = PartialCall()
    return model, "__call__"


@pytest.mark.parametrize("make", [scripted_entry, partial_call], ids=["scripted", "nameless callable"])
def test_trace_that_always_fails_cleans_up(make):
    model, entry = make()
    before = snapshot(model)
    with pytest.raises((AttributeError, RuntimeError)) as info:
        tensor_trace_model(model, (torch.randn(2, 4),), entry_point=entry)
    assert "bad_cast" not in str(info.value)
    assert_unchanged(model, before)
    assert_trace_state_clean()
    assert node_names(Small(), (torch.randn(2, 4),))[0]


# -- concurrent traces --------------------------------------------------------------------------------


class Chain(nn.Module):
    def __init__(self, depth):
        super().__init__()
        self.depth = depth

    def forward(self, x):
        for _ in range(self.depth):
            x = torch.relu(x) + 1
        return x


def test_two_threads_never_get_a_mixed_graph():
    models = [Chain(3), Chain(7)]
    expected = [node_names(m, (torch.randn(3),)) for m in models]
    outcomes = [[], []]

    def worker(i):
        for _ in range(150):
            try:
                outcomes[i].append(node_names(models[i], (torch.randn(3),)))
            except RuntimeError as e:
                assert str(e) == "Concurrent graph tracing through tensor"
                outcomes[i].append(None)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(2):
        assert all(o is None or o == expected[i] for o in outcomes[i])
    # One thread may be refused every time; the trace that claimed the process always completes.
    assert any(o is not None for o in outcomes[0] + outcomes[1])
    assert_trace_state_clean()


# -- integers that cannot be replaced, and class-level integers -----------------------------------------


class ReadOnlyInt(nn.Module):
    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(3, 3)
        self.width = 3

    @property
    def n_out(self):
        return self.width * 2

    def forward(self, x):
        return self.lin(x)[:, : self.width]


def test_read_only_int_property_is_skipped_with_a_warning():
    model = ReadOnlyInt()
    before = snapshot(model)
    with pytest.warns(UserWarning, match='"n_out" is a read-only attribute'):
        _, _, used = tensor_trace_model(model, (torch.randn(1, 3),))
    assert used == {"width": 3}
    assert_unchanged(model, before)


class ConvNormAct(nn.Module):
    """Channel counts as read-only properties that read the child convolution."""

    def __init__(self, cin=3, cout=4):
        super().__init__()
        self.conv, self.bn = nn.Conv2d(cin, cout, 1), nn.BatchNorm2d(cout)

    @property
    def in_channels(self):
        return self.conv.in_channels

    @property
    def out_channels(self):
        return self.conv.out_channels

    def forward(self, x):
        return self.bn(self.conv(x))[:, : self.out_channels]


class Doubles(nn.Module):
    def __init__(self):
        super().__init__()
        self.lin, self.width = nn.Linear(3, 3), 3

    @property
    def doubled(self):  # computed: no traced integer stands behind it
        return self.width * 2

    def forward(self, x):
        return self.lin(x)


class GivesBackOnlyTraced(nn.Module):
    """An int property whose setter refuses plain ints: the exit cannot put that one back."""

    def __init__(self):
        super().__init__()
        self.lin, self._w = nn.Linear(2, 2), 2

    @property
    def w(self):
        return self._w

    @w.setter
    def w(self, value):
        if type(value) is int:
            raise ValueError("plain ints refused")
        self._w = value

    def forward(self, x):
        return self.lin(x)


def test_properties_that_forward_a_childs_count_trace_through_the_child():
    model = nn.Sequential(ConvNormAct(), ConvNormAct(4, 2)).eval()
    before = snapshot(model)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _, _, used = tensor_trace_model(model, (torch.randn(1, 3, 4, 4),))
    assert used["0.conv.out_channels"] == 4 and used["1.conv.out_channels"] == 2
    assert not any(path.endswith((".in_channels", ".out_channels")) and ".conv." not in path for path in used)
    assert_unchanged(model, before)


def test_read_only_plain_ints_give_one_warning_naming_a_few():
    model = nn.Sequential(*[Doubles() for _ in range(5)], ConvNormAct(3, 3))
    with warnings.catch_warnings(record=True) as log:
        warnings.simplefilter("always")
        tensor_trace_model(model, (torch.randn(1, 3),), {}, model[0].forward)
    texts = [str(w.message) for w in log]
    assert texts == ['Integer values with names "0.doubled", "1.doubled", "2.doubled" and 2 more are read-only '
                     'attributes and cannot be traced, their uses are not recorded']


def test_exit_puts_every_integer_back_when_one_cannot_be():
    model = GivesBackOnlyTraced()
    before = snapshot(model)
    with pytest.raises(ValueError, match="plain ints refused"):
        tensor_trace_model(model, (torch.randn(1, 2),))
    assert type(model.lin.in_features) is int and type(model.lin.out_features) is int
    assert_unchanged(model, before)
    assert_trace_state_clean()


class RefusesInts(nn.Module):
    """Accepts its own integers once, then refuses to take a TraceableInt."""

    def __init__(self):
        super().__init__()
        self.count = 4

    def __setattr__(self, name, value):
        if isinstance(value, TraceableInt):
            raise ValueError("no traceable ints here")
        super().__setattr__(name, value)

    def forward(self, x):
        return x * 2


class RefusesTensors(nn.Module):
    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(3, 3)

    def __setattr__(self, name, value):
        if isinstance(value, TraceTensor):
            raise ValueError("no tracing tensors here")
        super().__setattr__(name, value)

    def forward(self, x):
        return x


@pytest.mark.parametrize("refusing", [RefusesInts, RefusesTensors])
def test_refused_replacement_fails_with_model_restored(refusing):
    model = nn.Sequential(nn.Linear(3, 3), nn.ReLU())
    model.add_module("second", refusing())
    if refusing is RefusesTensors:
        model.second.register_buffer("scale", torch.ones(3))
    before = snapshot(model)
    with pytest.raises(ValueError, match="no t"):
        tensor_trace_model(model, (torch.randn(1, 3),))
    assert_unchanged(model, before)
    assert_trace_state_clean()


@pytest.mark.parametrize(
    "make, size",
    [
        (lambda: torchvision.models.resnet18(weights=None), 32),
        (lambda: torchvision.models.mobilenet_v3_small(weights=None), 32),
        (lambda: pytest.importorskip("timm").create_model("cspdarknet53", pretrained=False), 32),
    ],
    ids=["resnet18", "mobilenet_v3_small", "timm-cspdarknet53"],
)
def test_real_models_keep_every_module_dict(make, size):
    model = make().eval()
    before = snapshot(model)
    tensor_trace_model(model, (torch.randn(1, 3, size, size),))
    assert_unchanged(model, before)


def test_class_level_int_is_not_pinned_on_the_instance():
    model = torchvision.models.resnet18(weights=None).eval()
    block = model.layer1[0]
    tensor_trace_model(model, (torch.randn(1, 3, 32, 32),))
    assert "expansion" not in vars(block) and "_version" not in vars(model)
    cls = type(block)
    old = cls.expansion
    try:
        cls.expansion = 2
        assert block.expansion == 2
    finally:
        cls.expansion = old


def test_property_raising_stop_iteration_fails_the_walk():
    class DeviceProbe(nn.Module):
        @property
        def device(self):
            return next(self.parameters()).device  # no parameters: StopIteration

        def forward(self, x):
            return x + 1

    model = nn.Sequential(DeviceProbe())
    model.extra = 5
    before = snapshot(model)
    with pytest.raises(RuntimeError, match="StopIteration") as info:
        tensor_trace_model(model, (torch.randn(2),))
    assert isinstance(info.value.__cause__, StopIteration)
    assert_unchanged(model, before)
    assert_trace_state_clean()


def test_slice_bounds_count_as_used():
    _, _, used = tensor_trace_model(Small(), (torch.randn(2, 4),))
    assert used["k"] == 2


def test_traceable_int_pickles():
    t = TraceableInt(7, "a.b")
    t.used_during_tracing = True
    back = pickle.loads(pickle.dumps(t))
    assert type(back) is TraceableInt and back == 7 and back.link_in_model == "a.b"


# -- hostile input to the helper modules ----------------------------------------------------------------


def test_registry_reset_while_links_run_code():
    keep = [torch.zeros(1) for _ in range(64)]

    class Rude(str):
        def __del__(self):
            for t in keep:
                trace_utils.get_tensor_uid(t)

    for t in keep:
        trace_utils.extend_links_to_tensor(t, Rude("x"))
    trace_utils._reset_tensor_registry()
    assert list(trace_utils.get_links_to_tensor(keep[0])) == []
    trace_utils._reset_tensor_registry()


def test_lone_surrogates_give_python_errors():
    class Meta(type):
        def __str__(cls):
            return "\ud800"

    class Odd(metaclass=Meta):
        pass

    model = nn.Module()
    model.thing = Odd()
    with pytest.raises(RuntimeError, match="Expected tensor type"):
        wirelocator.get_tensor_by_link_in_model(model, "thing")

    m = nn.Linear(2, 2)
    setattr(m, "n\ud800", 3)
    ctx = traceble_int_context(m)
    with ctx:
        setattr(m, "n\ud800", TraceableInt(4, "n\ud800"))
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        with ctx:
            setattr(m, "n\ud800", TraceableInt(5, "n\ud800"))
    assert type(getattr(m, "n\ud800")) is int


@pytest.mark.parametrize(
    "corrupt, error",
    [
        (lambda it: setattr(it, "_position", -1), ValueError),
        (lambda it: setattr(it, "_position", 10**6), ValueError),
        (lambda it: setattr(it, "_position", "0"), TypeError),
        (lambda it: setattr(it, "_attr_names", ("a", "b")), TypeError),
    ],
)
def test_named_values_walk_with_corrupted_state(corrupt, error):
    it = netsurgery.named_values(nn.Linear(2, 2), lambda v: True)
    next(it)
    corrupt(it)
    with pytest.raises(error, match="corrupted walk state"):
        next(it)


def test_int_context_with_corrupted_stack():
    m = nn.Linear(2, 2)
    ctx = traceble_int_context(m)
    ctx.__enter__()
    record = ctx._mapping_stack[0]
    ctx._mapping_stack = collections.deque([record, record])
    with pytest.raises(TypeError, match="corrupted"):
        ctx.__exit__(None, None, None)
    ctx._mapping_stack = [("not", "a", "record"), 5]
    with pytest.raises(TypeError, match="corrupted"):
        ctx.__exit__(None, None, None)


@pytest.mark.parametrize("path", ["", "lin.", "."])
def test_empty_attribute_name_is_refused(path):
    model = Small()
    before = snapshot(model)
    with pytest.raises(ValueError, match="empty attribute name"):
        netsurgery.replace_named_value(model, path, 1)
    assert_unchanged(model, before)
    node_names(model, (torch.randn(2, 4),))


def test_catalogue_lookup_lets_interrupts_through():
    class Interrupting:
        def __getattr__(self, name):
            raise KeyboardInterrupt

    class Failing:
        def __getattr__(self, name):
            raise RuntimeError("broken lookup")

    with pytest.raises(KeyboardInterrupt):
        callsorter._add_not_exists(Interrupting(), "relu", [])
    found = []
    callsorter._add_not_exists(Failing(), "relu", found)
    assert found == []


def test_trace_context_restores_switch_after_error():
    ctx = kivoarray.trace_context(TraceTensor, enable=True)
    with pytest.raises(ZeroDivisionError):
        with ctx:
            1 / 0
    assert not TraceTensor.is_trace_enabled()
