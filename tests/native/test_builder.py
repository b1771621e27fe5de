"""The class builder on the cases that break naive bindings."""
import copy
import inspect
import io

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
