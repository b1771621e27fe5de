"""Tracing one forward pass into traced nodes."""
import copy
import inspect
import warnings

import pytest
import torch
import torch.nn as nn
import torchvision

from kivo.tensor_trace import kivoarray, tracing
from kivo.tensor_trace.numtrail import TraceableInt
from kivo.tensor_trace.tracing import (
    KivoLeafNode,
    KivoNode,
    KivoOpNode,
    KivoParameterNode,
    KivoPlaceholderNode,
    TraceTensor,
    tensor_trace_model,
)


@pytest.fixture(autouse=True)
def clean_trace_state():
    TraceTensor.reset_tracing()
    yield
    TraceTensor.reset_tracing()


def ops(graph):
    return [n for n in graph if isinstance(n, KivoOpNode)]


# -- traced nodes --------------------------------------------------------------------------------


def test_node_classes_and_fields():
    with pytest.raises(TypeError, match="abstract"):
        KivoNode(unique_name="n", result_shape=None)
    extra = {"a": 1}
    leaf = KivoLeafNode(unique_name="x", result_shape=(1,), **extra)
    extra["b"] = 2
    assert leaf.extra_info == {"a": 1} and leaf.all_shapes == [] and leaf.all_shapes is not KivoLeafNode("y", None).all_shapes
    leaf.result_shape = None
    assert leaf.result_shape is None
    for prop in ("unique_name", "extra_info"):
        with pytest.raises(AttributeError):
            setattr(leaf, prop, 1)
    with pytest.raises(TypeError, match=r"Argument 'unique_name' has incorrect type \(expected str, got int\)"):
        KivoLeafNode(unique_name=1, result_shape=None)
    with pytest.raises(TypeError):
        KivoOpNode("n", None, torch.add, ())  # no defaults


def test_input_collection_order_and_duplicates():
    p = KivoParameterNode("p", (1,), ["w"])
    h = KivoPlaceholderNode("h", (1,))
    inner = KivoOpNode("o", (1,), torch.add, (h,), {})
    node = KivoOpNode("n", None, torch.cat, ([p, h, p], inner), {"out": h})
    assert node.collect_all_input_nodes() == [p, h, p, inner, h]
    assert node.collect_leaf_input_nodes() == [p, h, p, h]
    assert node.collect_parameter_input_nodes() == [p, p]
    assert node.collect_placeholder_input_nodes() == [h, h]
    assert node.operation_name == "cat"
    assert KivoOpNode("m", None, torch.add, (3,), {}).collect_all_input_nodes() == []
    first = p.collect_all_input_nodes()
    first.append(1)
    assert p.collect_all_input_nodes() == []


@pytest.mark.parametrize(
    "value, expected",
    [
        (KivoParameterNode("p", None, []), (True, False, True, True, False)),
        (KivoPlaceholderNode("h", None), (True, False, True, False, True)),
        (KivoOpNode("o", None, torch.add, (), {}), (True, True, False, False, False)),
        (torch.ones(1), (False,) * 5),
        ("node", (False,) * 5),
    ],
)
def test_predicates(value, expected):
    preds = (tracing.is_kivo_node, tracing.is_operation_node, tracing.is_leaf_node, tracing.is_parameter_node,
             tracing.is_placeholder_node)
    assert tuple(p(value) for p in preds) == expected


def test_node_tests_follow_classes_registered_later():
    class Stand:
        pass

    stand = Stand()
    op = KivoOpNode("n", None, operation=torch.relu, args=(stand, 1), kwargs={"s": [stand]})
    assert op.collect_all_input_nodes() == [] and not tracing.is_kivo_node(stand)
    KivoLeafNode.register(Stand)
    assert op.collect_all_input_nodes() == [stand, stand] and op.collect_leaf_input_nodes() == [stand, stand]
    assert tracing.is_leaf_node(stand) and not tracing.is_operation_node(stand)


# -- tracing tensor base and switch --------------------------------------------------------------


def test_trace_switch_is_per_class_and_context_restores():
    class A(kivoarray.Kivoarray):
        pass

    class B(A):
        pass

    assert A.is_trace_enabled() is False and kivoarray.Kivoarray._TRACE_ENABLED[A] is False
    A.set_trace_enabled()
    assert A.is_trace_enabled() and not B.is_trace_enabled()
    ctx = kivoarray.trace_context(A, enable=False)
    with pytest.raises(KeyError):
        with ctx as entered:
            assert entered is ctx and not A.is_trace_enabled()
            with ctx:  # the same instance again
                assert not A.is_trace_enabled()
            with kivoarray.trace_context(A):
                assert A.is_trace_enabled()
            assert not A.is_trace_enabled()
            raise KeyError
    assert A.is_trace_enabled()


def test_dispatch_to_handler_and_plain_path():
    seen = []

    class Recorder(kivoarray.Kivoarray):
        @classmethod
        def ignore_list(cls):
            return {torch.Tensor.dim}

        @classmethod
        def _process_torch_call(cls, func, types, args, kwargs):
            seen.append((func.__name__, types, kwargs))
            with kivoarray.trace_context(cls, enable=False):
                return super().__torch_function__(func, types, args, kwargs)

    x = torch.ones(2).as_subclass(Recorder)
    torch.add(x, 1)
    assert seen == []  # switch off: plain path
    with kivoarray.trace_context(Recorder):
        y = torch.add(x, x)
        x.dim()
    assert type(y) is Recorder
    assert seen == [("add", (), {})]

    class OwnSwitch(Recorder):  # a class's own switch method is asked, not the base's dictionary
        asked = 0

        @classmethod
        def is_trace_enabled(cls):
            cls.asked += 1
            return cls.asked == 1

    torch.add(torch.ones(1).as_subclass(OwnSwitch), 1)
    assert seen == [("add", (), {})] * 2


def test_convert_args_rebuilds_without_touching_inputs():
    t, u = torch.ones(1), nn.Parameter(torch.zeros(2))
    args = (t, [u, 3])
    new_args, new_kwargs = kivoarray.convert_args(tensor_type=TraceTensor, args=args, kwargs=None)
    assert new_kwargs == {} and type(new_args[0]) is TraceTensor and type(new_args[1][0]) is TraceTensor
    assert new_args[1][1] == 3 and args[0] is t and args[1][0] is u
    assert type(kivoarray.tensor_to_custom_tensor(TraceTensor, t)) is TraceTensor
    assert kivoarray.tensor_to_custom_tensor(TraceTensor, "s") == "s"


# -- recording -----------------------------------------------------------------------------------


def test_recording_names_shapes_and_index():
    x = torch.ones(2, 3).as_subclass(TraceTensor)
    with kivoarray.trace_context(TraceTensor):
        y = x * x
        parts = torch.split(y, 1)
        n = y.size(0)
        x.dim()
        y.add_(1)
    graph = TraceTensor.current_graph()
    leaf, mul, split, size, add_ = graph
    assert isinstance(leaf, KivoPlaceholderNode) and leaf.unique_name.startswith("placeholder_node_")
    assert [o.unique_name for o in graph[1:]] == [
        "operation_node_mul_0", "operation_node_split_2", "operation_node_size_3", "operation_node_add__4"]
    assert mul.args == (leaf, leaf) and mul.result_shape == (2, 3) == mul.all_shapes[0]
    assert type(mul.result_shape) is tuple and all(type(s) is tuple for n in graph[1:] for s in n.all_shapes)
    assert split.result_shape is None and split.all_shapes == [(1, 3), (1, 3)]
    assert all(TraceTensor.get_node_by_tensor(p) is split for p in parts)
    assert size.result_shape is None and size.all_shapes == [] and n == 2
    assert TraceTensor.get_node_by_tensor(y) is add_  # in-place result stands for the new node


@pytest.mark.parametrize("patch_handler", [False, True])
def test_recorded_results_are_converted_as_the_library_converts(monkeypatch, patch_handler):
    import torch._tensor as tensor_module

    calls = []
    if patch_handler:  # a replaced helper of the library's handler is honoured
        convert = tensor_module._convert
        monkeypatch.setattr(tensor_module, "_convert", lambda ret, cls: calls.append(1) or convert(ret, cls))
    x = torch.ones(3, 2).as_subclass(TraceTensor)
    x.grad = torch.zeros(3, 2)
    with kivoarray.trace_context(TraceTensor):
        parts = torch.split(x, 1)
        pieces = list(torch.unbind(x))
        best = torch.max(x, dim=0)
        grad = x.grad
        n = x.size(0)
    assert type(parts) is tuple and all(type(p) is TraceTensor for p in parts + tuple(pieces))
    assert type(best) is torch.return_types.max and all(type(v) is TraceTensor for v in best)
    assert grad is x.grad and type(grad) is torch.Tensor and n == 3
    names = [o.operation_name for o in ops(TraceTensor.current_graph())]
    assert names[:3] == ["split", "unbind", "max"] and "__get__" in names
    assert bool(calls) == patch_handler


def test_only_results_nothing_else_holds_change_class_in_place():
    x = torch.ones(4, 2, requires_grad=True).as_subclass(TraceTensor)
    held = torch.zeros(4, 2)
    with kivoarray.trace_context(TraceTensor):
        made = torch.relu_(x * 2)  # an in-place call on a fresh result: no alias view, no copy node
        parts = torch.split(x * 1, 2)
        returned = held.add_(x.detach())  # returns `held` itself, which the caller still holds
    assert type(made) is TraceTensor and made._base is None and made.grad_fn.name() != "CopySlices"
    assert all(type(p) is TraceTensor for p in parts)
    assert type(held) is torch.Tensor and type(returned) is TraceTensor and returned._base is held
    assert [n.all_shapes for n in ops(TraceTensor.current_graph()) if n.operation_name == "split"] == [[(2, 2), (2, 2)]]


@pytest.mark.parametrize(
    "method, params",
    [
        ("get_node_by_tensor", ["tensor"]),
        ("add_leaf_node_by_tensor", ["tensor"]),
        ("_tensors_to_node_inputs", ["data"]),
        ("add_function_to_history", ["func", "args", "kwargs", "result"]),
        ("_process_torch_call", ["func", "types", "args", "kwargs"]),
    ],
)
def test_recorder_methods_take_keywords(method, params):
    assert list(inspect.signature(getattr(TraceTensor, method)).parameters) == params


def test_recorder_by_keyword():
    x = torch.ones(2).as_subclass(TraceTensor)
    leaf = TraceTensor.get_node_by_tensor(tensor=x)
    assert TraceTensor._tensors_to_node_inputs(data=[x, 1]) == [leaf, 1]
    TraceTensor.add_function_to_history(func=torch.relu, args=(x,), kwargs={}, result=x)
    assert TraceTensor.current_graph()[-1].args == (leaf,)
    out = TraceTensor._process_torch_call(func=torch.neg, types=(), args=(x,), kwargs={})
    assert TraceTensor.get_node_by_tensor(tensor=out).operation is torch.neg


def test_abstract_collect_bodies_return_none():
    leaf = KivoPlaceholderNode("h", None)
    for name in ("collect_all_input_nodes", "collect_leaf_input_nodes",
                 "collect_parameter_input_nodes", "collect_placeholder_input_nodes"):
        assert getattr(KivoNode, name).__isabstractmethod__
        assert getattr(KivoNode, name)(leaf) is None


def test_reset_keeps_taken_graph():
    x = torch.ones(1).as_subclass(TraceTensor)
    with kivoarray.trace_context(TraceTensor):
        x + 1
    taken = TraceTensor.current_graph()
    TraceTensor.reset_tracing()
    assert len(taken) == 2 and TraceTensor.current_graph() == [] and not TraceTensor.has_graph()


def test_failing_call_restores_switch_and_keeps_nodes():
    x = torch.ones(2).as_subclass(TraceTensor)
    with kivoarray.trace_context(TraceTensor):
        x + 1
        with pytest.raises(RuntimeError):
            torch.mm(x, x)
        assert TraceTensor.is_trace_enabled()
    assert len(ops(TraceTensor.current_graph())) == 1 and TraceTensor.has_graph()


# -- the entry point -----------------------------------------------------------------------------


class Tied(nn.Module):
    def __init__(self):
        super().__init__()
        self.a = nn.Linear(4, 4)
        self.b = nn.Linear(4, 4)
        self.b.weight = self.a.weight
        self.register_buffer("steps", torch.zeros(()))
        self.size = 4

    def forward(self, x):
        return self.b(self.a(x)).reshape(-1, self.size), x


@pytest.mark.parametrize("train, grad", [(False, False), (True, True), (True, False), (False, True)])
def test_model_is_restored_exactly(train, grad):
    model = Tied().train(train)
    before = {n: t for n, t in list(model.named_parameters()) + list(model.named_buffers())}
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    with torch.set_grad_enabled(grad):
        graph, outputs, used = tensor_trace_model(model=model, args=(torch.randn(2, 4),))
    after = {n: t for n, t in list(model.named_parameters()) + list(model.named_buffers())}
    assert all(after[n] is t for n, t in before.items())
    assert all(type(p) is nn.Parameter and p.requires_grad for p in model.parameters())
    assert type(model.steps) is torch.Tensor and type(model.size) is int and model.size == 4
    assert model.a.weight is model.b.weight
    assert all(p.grad is None and p.grad_fn is None for p in model.parameters())
    model(torch.randn(2, 4)).__getitem__(0).sum().backward()
    opt.step()  # the optimizer still holds the model's parameters
    assert used == {"size": 4}
    leaves = [n for n in graph if isinstance(n, KivoParameterNode)]
    links = [n.links_to_tensor_in_model for n in leaves]
    assert links == [["steps"], ["a.weight", "b.weight"], ["a.bias"], ["b.bias"]]  # the model's own order
    assert len(outputs) == 2 and isinstance(outputs[1], KivoPlaceholderNode)


class Inspects(nn.Module):
    """Records what the traced forward sees in place of its tensors."""

    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(2, 2)
        self.lin.bias.requires_grad_(False)
        self.register_buffer("scale", torch.ones(2))
        self.seen = []

    def forward(self, x):
        self.seen = [(t, p) for t, p in zip((self.lin.weight, self.lin.bias, self.scale), self.originals)]
        return self.lin(x) * self.scale


def test_traced_forward_sees_leaves_over_the_model_data():
    model = Inspects()
    model.originals = (model.lin.weight, model.lin.bias, model.scale)
    tensor_trace_model(model, (torch.randn(1, 2),))
    kinds = [type(t).__name__ for t, _ in model.seen]
    assert kinds == ["TraceParameter", "TraceParameter", "TraceTensor"]
    for traced, original in model.seen:
        assert traced is not original and traced.is_leaf and traced.grad_fn is None
        assert traced.requires_grad == original.requires_grad and traced.data_ptr() == original.data_ptr()
        assert traced._version == original._version
    traced_weight = model.seen[0][0]
    with torch.no_grad():
        traced_weight.add_(1)  # the same data, seen by the model's own tensor
    assert torch.equal(model.lin.weight, traced_weight.as_subclass(torch.Tensor))
    assert model.lin.weight._version == traced_weight._version


def test_resnet18_trace():
    model = torchvision.models.resnet18(weights=None).eval()
    x = torch.randn(1, 3, 224, 224)
    params = list(model.parameters())
    graph, outputs, used = tensor_trace_model(model, (x,))
    assert all(isinstance(n, KivoParameterNode) for n in graph[:122])
    assert isinstance(graph[122], KivoPlaceholderNode)  # the input, met by the first convolution
    assert ops(graph)[0].unique_name == "operation_node_conv2d_122"
    names = [n.operation_name for n in ops(graph)]
    assert names.count("conv2d") == 20 and names.count("batch_norm") == 20
    assert len(outputs) == 1 and outputs[0] is graph[-1]
    assert {k for k in used if k.endswith("groups")} == {f"{m}.groups" for m, mod in model.named_modules()
                                                         if isinstance(mod, nn.Conv2d)}
    assert all(a is b and type(a) is nn.Parameter for a, b in zip(model.parameters(), params))
    assert all(type(v) is int for _, v in vars(model.conv1).items() if isinstance(v, int) and not isinstance(v, bool))
    second, _, _ = tensor_trace_model(model, (x,))
    assert [n.unique_name for n in second] == [n.unique_name for n in graph]


@pytest.mark.parametrize(
    "build, shape",
    [
        (torchvision.models.mobilenet_v3_small, (1, 3, 64, 64)),
        (torchvision.models.efficientnet_b0, (1, 3, 64, 64)),
        (lambda weights: torchvision.models.vit_b_16(weights=weights, image_size=32), (1, 3, 32, 32)),
    ],
)
def test_torchvision_models_trace(build, shape):
    model = build(weights=None).eval()
    graph, outputs, _ = tensor_trace_model(model, (torch.randn(shape),))
    assert len(outputs) == 1 and ops(graph)


def test_failing_forward_resets_state():
    class Boom(nn.Module):
        def forward(self, x):
            x = x + 1
            raise ValueError("boom")

    with pytest.raises(ValueError, match="^boom$"):
        tensor_trace_model(Boom(), (torch.ones(1),))
    assert not TraceTensor.is_trace_enabled() and not TraceTensor.has_graph()
    graph, _, _ = tensor_trace_model(nn.ReLU(), (torch.ones(1),))
    assert len(ops(graph)) == 1


def test_concurrent_trace_refused():
    x = torch.ones(1).as_subclass(TraceTensor)
    with kivoarray.trace_context(TraceTensor):
        x + 1
    with pytest.raises(RuntimeError, match="^Concurrent graph tracing through tensor$"):
        tensor_trace_model(nn.ReLU(), (torch.ones(1),))


def test_outputs_entry_point_and_kwargs():
    class M(nn.Module):
        def __init__(self):
            super().__init__()
            self.w = nn.Parameter(torch.ones(2))

        def forward(self, x, scale=None):
            return {"w": self.w, "y": (x * scale, x)}, "text"

        def other(self, x):
            return x

    model = M()
    x = torch.ones(2)
    graph, outputs, _ = tensor_trace_model(model, [x], {"scale": 2.0})
    w_leaf = graph[0]
    mul = ops(graph)[0]
    assert outputs[0] is w_leaf and outputs[1] is mul and outputs[2] is mul.args[0]
    graph, outputs, _ = tensor_trace_model(model, (x,), entry_point="other")
    assert isinstance(outputs[0], KivoPlaceholderNode) and outputs[0] is graph[-1]
    graph, outputs, _ = tensor_trace_model(model, (x,), entry_point=lambda t: t + 1)
    assert outputs[0] is ops(graph)[0]


def test_tensor_identifiers_are_not_reused():
    class Churn(nn.Module):
        def forward(self, x):
            for _ in range(50):
                x = (x + 1) * 1  # the intermediate sums are freed at once
            return x

    graph, outputs, _ = tensor_trace_model(Churn(), (torch.ones(3),))
    adds = [n for n in ops(graph) if n.operation_name == "add"]
    assert all(adds[i + 1].args[0] is not adds[i] for i in range(len(adds) - 1))
    assert all(n.args[0].operation_name == "add" for n in ops(graph) if n.operation_name == "mul")


def test_casting_contexts():
    model = Tied()
    with tracing.cast_named_parameters(model, to_type=tracing.TraceParameter):
        with tracing.cast_named_tensors(model, to_type=TraceTensor):
            assert type(model.a.weight) is tracing.TraceParameter and model.a.weight is model.b.weight
            assert type(model.steps) is TraceTensor
            model.extra = torch.ones(1).as_subclass(TraceTensor)
            model.register_buffer("late", torch.ones(1).as_subclass(TraceTensor))
    assert type(model.late) is torch.Tensor and type(model.a.weight) is nn.Parameter
    with pytest.raises(TypeError):
        tracing.cast_named_tensors(model, TraceTensor)


class Shadowed(nn.Module):
    """A submodule name that attribute reads resolve to another module."""

    def __init__(self):
        super().__init__()
        self.blk = nn.Linear(1, 1)
        self.__dict__["_elsewhere"] = nn.Linear(1, 1)

    @property
    def blk(self):
        return self._elsewhere


def test_casting_stores_where_the_dotted_path_leads():
    model = Shadowed()
    registered, elsewhere = model._modules["blk"], model._elsewhere
    weight = registered.weight
    with tracing.cast_named_parameters(model, to_type=tracing.TraceParameter):
        assert registered.weight is weight and type(elsewhere.weight) is tracing.TraceParameter
        assert elsewhere.weight.data_ptr() == weight.data_ptr()
    assert registered.weight is weight


def test_casting_runs_the_modules_registration_hooks():
    """Re-typing stores through the module's own rules, hooks included, whenever any are set."""
    from torch.nn.modules.module import register_module_buffer_registration_hook, register_module_parameter_registration_hook

    seen = []
    handles = [register_module_parameter_registration_hook(lambda m, n, p: seen.append((n, type(p).__name__))),
               register_module_buffer_registration_hook(lambda m, n, b: seen.append((n, type(b).__name__)))]
    try:
        model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.BatchNorm1d(2)).eval()
        tensor_trace_model(model, (torch.randn(1, 2),))
    finally:
        for handle in handles:
            handle.remove()
    for entry in [("weight", "TraceParameter"), ("weight", "Parameter"), ("running_mean", "TraceTensor"),
                  ("running_mean", "Tensor")]:
        assert entry in seen
    assert type(model[0].weight) is torch.nn.Parameter and type(model[1].running_mean) is torch.Tensor
