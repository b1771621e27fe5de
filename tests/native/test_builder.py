"""The class builder on the cases that break naive bindings."""
import abc
import copy
import enum
import gc
import inspect
import io
import pickle
import weakref

import pytest
import torch
import torch.nn as nn

import builder_probe as bp


@pytest.fixture
def block():
    torch.manual_seed(0)
    return bp.ProbeBlock(3).eval()


def test_module_class_looks_like_python(block):
    assert isinstance(block, nn.Module)
    assert bp.ProbeBlock.__module__ == "builder_probe"
    assert bp.ProbeBlock.__qualname__ == "ProbeBlock"
    assert bp.ProbeBlock.__doc__ == "A convolution, a ReLU and a learnt scale."
    assert str(inspect.signature(bp.ProbeBlock.forward)) == "(self, x, bias=0.0)"
    assert block.channels == 3
    assert "channels=3" in repr(block)
    with pytest.raises(TypeError, match="takes from 1 to 2 positional arguments"):
        bp.ProbeBlock(1, 2)


def test_fx_traces_module_as_root_and_as_child(block):
    x = torch.randn(2, 3, 5, 5)
    root = torch.fx.symbolic_trace(block)
    assert [n.op for n in root.graph.nodes].count("placeholder") == 2
    torch.testing.assert_close(root(x), block(x))

    parent = nn.Sequential(nn.Conv2d(3, 3, 1), block, nn.ReLU()).eval()
    traced = torch.fx.symbolic_trace(parent)
    targets = [n.target for n in traced.graph.nodes if n.op == "call_module"]
    assert "1.conv" in targets  # traced through, not kept as a leaf
    torch.testing.assert_close(traced(x), parent(x))


def test_module_copies_and_state_dict(block, tmp_path):
    x = torch.randn(1, 3, 4, 4)
    expected = block(x, 0.5)

    clone = copy.deepcopy(block)
    assert type(clone) is bp.ProbeBlock and clone.conv is not block.conv
    torch.testing.assert_close(clone(x, 0.5), expected)

    path = tmp_path / "block.pt"
    torch.save(block, path)
    loaded = torch.load(path, weights_only=False)  # our own file, written just above
    assert type(loaded) is bp.ProbeBlock
    torch.testing.assert_close(loaded(x, 0.5), expected)

    fresh = bp.ProbeBlock(3)
    assert set(fresh.state_dict()) == {"scale", "shift", "conv.weight", "conv.bias"}
    fresh.load_state_dict(block.state_dict())
    torch.testing.assert_close(fresh.eval()(x, 0.5), expected)


def test_tensor_subclass_sees_torch_calls():
    bp.ProbeTensor.calls.clear()
    t = torch.ones(2, 2).as_subclass(bp.ProbeTensor)
    out = torch.add(t, 1).sum()
    assert type(out) is bp.ProbeTensor
    assert out.item() == 8.0
    assert {"add", "sum"} <= set(bp.ProbeTensor.calls)


def test_autograd_function_gradient_and_onnx_export(tmp_path):
    onnx = pytest.importorskip("onnx")
    ort = pytest.importorskip("onnxruntime")
    x = torch.linspace(-1, 1, 12).reshape(3, 4).requires_grad_()
    y = bp.ProbeQuantize.apply(x, 0.1, 0)
    y.sum().backward()
    torch.testing.assert_close(x.grad, torch.ones_like(x))  # straight-through

    model = bp.ProbeQuantizer(0.1).eval()
    path = tmp_path / "q.onnx"
    sample = torch.randn(3, 4)
    torch.onnx.export(model, (sample,), str(path), dynamo=False, opset_version=13)
    graph = onnx.load(str(path)).graph
    ops = [n.op_type for n in graph.node]
    assert ops.index("QuantizeLinear") < ops.index("DequantizeLinear")
    (result,) = ort.InferenceSession(str(path)).run(None, {graph.input[0].name: sample.numpy()})
    torch.testing.assert_close(torch.from_numpy(result), model(sample))


def test_abstract_class():
    with pytest.raises(TypeError, match="abstract"):
        bp.ProbeShape()

    class Square(bp.ProbeShape):
        def area(self):
            return 4.0

    assert Square().describe() == "area=4.0"
    assert bp.ProbeShape.area.__isabstractmethod__


def test_context_decorator_restores_every_entry():
    switch = bp.ProbeSwitch("on")
    assert bp.ProbeSwitch.current() is None
    with switch:
        assert bp.ProbeSwitch.current() == "on"
        with bp.ProbeSwitch("inner"):
            assert bp.ProbeSwitch.current() == "inner"
        with switch:  # the same instance entered again
            assert bp.ProbeSwitch.current() == "on"
        assert bp.ProbeSwitch.current() == "on"
    assert bp.ProbeSwitch.current() is None

    depth = []

    @bp.ProbeSwitch("decorated")
    def recurse(n):
        depth.append(bp.ProbeSwitch.current())
        if n:
            recurse(n - 1)

    recurse(2)
    assert depth == ["decorated"] * 3
    with pytest.raises(KeyError):
        with bp.ProbeSwitch("x"):
            raise KeyError("not suppressed")
    assert bp.ProbeSwitch.current() is None


@pytest.mark.parametrize(
    "count, message", [(1, "bad abc with 1 item"), (3, "bad abc with 3 items")]
)
def test_printf_style_messages(count, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        bp.fail("abcdef", count)


@pytest.mark.parametrize("value, ok", [("n", True), (None, True), (b"n", False), (type("S", (str,), {})("n"), False)])
def test_exact_str_check(value, ok):
    if ok:
        assert bp.check_name(value) is value
    else:
        expected = f"Argument 'unique_name' has incorrect type (expected str, got {type(value).__name__})"
        with pytest.raises(TypeError, match=f"^{expected}$".replace("(", r"\(").replace(")", r"\)")):
            bp.check_name(value)


def test_exception_class():
    assert issubclass(bp.ProbeError, RuntimeError)
    assert bp.ProbeError.__module__ == "builder_probe"
    with pytest.raises(bp.ProbeError, match="boom"):
        raise bp.ProbeError("boom")


class CostedModule(bp.ProbeNamedModule):
    """Completes every abstract member; module level so pickle finds it."""

    @property
    def cost(self):
        return 2.0

    @staticmethod
    def unit():
        return "ms"

    @staticmethod
    def kind():
        return "costed"


def test_metaclass_comes_from_a_base_and_counts_abstract_members():
    assert type(bp.ProbeNamedModule) is abc.ABCMeta  # no metaclass given: the interface's
    assert bp.ProbeNamedModule.__mro__[1:4] == (nn.Module, bp.ProbeLabelled, bp.ProbeCosted)
    assert bp.ProbeNamedModule.__abstractmethods__ == {"cost", "unit", "kind"}
    for cls in (bp.ProbeCosted, bp.ProbeNamedModule):
        with pytest.raises(TypeError, match="^Can't instantiate abstract class"):
            cls()

    class MissingUnit(bp.ProbeNamedModule):
        cost = property(lambda self: 1.0)
        kind = staticmethod(lambda: "k")

    with pytest.raises(TypeError, match="abstract method unit$"):
        MissingUnit()


def test_abstract_bodies_raise_bare_not_implemented_and_keep_their_signatures():
    module = CostedModule("a")
    with pytest.raises(NotImplementedError) as info:
        bp.ProbeCosted.cost.fget(module)
    assert info.value.args == ()
    with pytest.raises(NotImplementedError) as info:
        bp.ProbeCosted.unit()
    assert info.value.args == ()
    assert bp.ProbeNamedModule.kind() == "probe"  # marked abstract, body kept
    assert bp.ProbeCosted.cost.__doc__ == "The cost of one call."
    assert str(inspect.signature(bp.ProbeCosted.cost.fget)) == "(self) -> float"
    assert str(inspect.signature(bp.ProbeCosted.unit)) == "() -> str"
    with pytest.raises(AttributeError):
        module.cost = 3.0  # read-only


def test_complete_subclass_works_copies_and_pickles():
    module = CostedModule("a")
    assert (module.cost, module.unit(), module.kind(), module.label) == (2.0, "ms", "costed", "a")
    module.label = "b"
    assert module.label == "b" and vars(module)["_label"] == "b"
    assert str(inspect.signature(bp.ProbeNamedModule.label.fset)) == "(self, label: str) -> None"
    for clone in (copy.deepcopy(module), torch.load(io.BytesIO(_saved(module)), weights_only=False)):
        assert type(clone) is CostedModule and clone.label == "b" and clone is not module


def _saved(obj):
    buffer = io.BytesIO()
    torch.save(obj, buffer)
    return buffer.getvalue()


def test_enum_class_with_docstring():
    colour = bp.ProbeColour
    assert issubclass(colour, enum.Enum) and colour.__doc__ == "Colours, one line each."
    assert [m.name for m in colour] == ["RED", "GREEN", "BLUE"] and colour.GREEN.value == 2
    assert colour.RED != 1 and colour(3) is colour.BLUE
    assert (colour.__module__, colour.__qualname__) == ("builder_probe", "ProbeColour")
    assert pickle.loads(pickle.dumps(colour.GREEN)) is colour.GREEN
    assert copy.deepcopy(colour.RED) is colour.RED
    assert (colour.RED.__doc__, colour.GREEN.__doc__) == ("The colour of stop signs.", "The colour of grass.")
    assert colour.BLUE.__doc__ == colour.__doc__  # a member given by .attr shows the class's


def test_lazy_iterator_runs_its_steps_on_demand():
    assert list(bp.count_up(4)) == [0, 1, 2, 3]
    assert list(bp.count_up(0)) == []
    it = bp.count_up(5, 2)  # nothing runs yet: the failure comes at the third step
    assert iter(it) is it and inspect.isgenerator(it)
    assert [next(it), next(it)] == [0, 1]
    with pytest.raises(ValueError, match="^failed at 2$"):
        next(it)
    assert list(it) == []  # an error ends the iteration, as in a generator


def test_lazy_iterator_turns_an_escaping_stop_iteration_into_an_error():
    def stop():
        raise StopIteration

    with pytest.raises(RuntimeError, match="StopIteration"):
        next(bp.leaky(stop))


def test_lazy_iterator_releases_what_it_holds():
    class Holder:
        pass

    holder = Holder()
    ref = weakref.ref(holder)
    it = bp.leaky(lambda: holder)
    holder.it = it  # a cycle through the iterator's state
    assert next(it) is holder
    del holder, it
    gc.collect()
    assert ref() is None
