import copy
import pickle

import pytest
import torch
import torch.fx as fx
import torch.nn.functional as F
from torch import nn

from kivo.graph.rewritebook.functional import swapcalls as sc
from kivo.graph.rewritebook.functional.paramrecast import BatchNormFunctionArgs, Conv2dFunctionArgs


class Functional(nn.Module):
    """Functional calls on the model's own tensors, each convertible to a module."""

    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.randn(8, 3, 3, 3))
        self.b = nn.Parameter(torch.randn(8))
        self.dw = nn.Parameter(torch.randn(8, 1, 3, 3))
        self.bn_w = nn.Parameter(torch.rand(8) + 0.5)
        self.bn_b = nn.Parameter(torch.randn(8))
        self.register_buffer("mean", torch.randn(8))
        self.register_buffer("var", torch.rand(8) + 0.5)

    def forward(self, x):
        x = F.conv2d(x, self.w, self.b, 1, 1)
        x = F.conv2d(x, self.dw, None, padding="same", groups=8)
        x = F.batch_norm(x, self.mean, self.var, self.bn_w, self.bn_b, False, 0.1, 1e-5)
        x = F.batch_norm(x, self.mean, self.var, training=False)
        x = F.batch_norm(x, None, None, self.bn_w, self.bn_b, True)
        x = torch.sigmoid(x)
        return F.adaptive_avg_pool2d(x, (2, 1))


class Recorder(fx.Interpreter):
    def run_node(self, n):
        result = super().run_node(n)
        self.values[n] = result
        return result


@pytest.fixture
def traced():
    gm = fx.symbolic_trace(Functional())
    recorder = Recorder(gm)
    recorder.values = {}
    recorder.run(torch.randn(2, 3, 8, 8))
    calls = [n for n in gm.graph.nodes if n.op == "call_function"]
    return gm, calls, recorder.values


def test_registry_holds_the_module_level_factories():
    assert list(sc.SWAPCALLS_REGISTRY) == ["conv2d", "batch_norm", "adaptive_avg_pool2d", "sigmoid"]
    assert [sc.SWAPCALLS_REGISTRY[k] for k in sc.SWAPCALLS_REGISTRY] == [
        sc.replacement_module_conv2d, sc.replacement_module_batch_norm,
        sc.replacement_module_adaptive_avg_pool2s, sc.replacement_module_sigmoid]
    with pytest.raises(KeyError):
        sc.SWAPCALLS_REGISTRY["relu"]


def storage(tensor):
    return tensor.untyped_storage().data_ptr()


def test_factories_give_the_calls_outputs_on_shared_tensors(traced):
    gm, calls, values = traced
    assert [n.target.__name__ for n in calls] == ["conv2d", "conv2d", "batch_norm", "batch_norm", "batch_norm", "sigmoid",
                                                   "adaptive_avg_pool2d"]
    kinds = [nn.Conv2d, nn.Conv2d, sc.BatchNormNd, sc.BatchNormNd, sc.BatchNormNd, nn.Sigmoid, nn.AdaptiveAvgPool2d]
    for node, kind in zip(calls, kinds):
        module = sc.SWAPCALLS_REGISTRY[node.target.__name__](gm, node)
        assert type(module) is kind and module.training
        with torch.no_grad():
            out = module.eval()(values[node.args[0]])
        torch.testing.assert_close(out, values[node])

    conv = sc.replacement_module_conv2d(gm, calls[0])
    assert isinstance(conv.weight, nn.Parameter) and conv.weight is not gm.w and conv.weight.requires_grad
    assert storage(conv.weight) == storage(gm.w) and storage(conv.bias) == storage(gm.b)
    depthwise = sc.replacement_module_conv2d(gm, calls[1])
    assert depthwise.bias is None and depthwise.padding == "same" and depthwise.groups == 8

    norm = sc.replacement_module_batch_norm(gm, calls[2])
    assert storage(norm.weight) == storage(gm.bn_w) and storage(norm.running_mean) == storage(gm.mean)
    norm(torch.randn(4, 8, 2, 2))  # training mode: the graph module's statistics move with it
    torch.testing.assert_close(gm.mean, norm.running_mean)

    statistics_only = sc.replacement_module_batch_norm(gm, calls[3])
    assert (statistics_only.num_features, statistics_only.affine, statistics_only.track_running_stats) == (8, False, True)
    batch_only = sc.replacement_module_batch_norm(gm, calls[4])
    assert (batch_only.affine, batch_only.track_running_stats, batch_only.running_mean) == (True, False, None)


def test_a_factory_checks_the_target_name(traced):
    gm, calls, _ = traced
    with pytest.raises(RuntimeError) as error:
        sc.replacement_module_conv2d(gm, calls[5])
    assert str(error.value) == "Unexpected function target name 'sigmoid', expected 'conv2d'."

    def batch_norm(*args, **kwargs):  # any callable of the functional's name passes
        return F.batch_norm(*args, **kwargs)

    calls[2].target = batch_norm
    assert isinstance(sc.replacement_module_batch_norm(gm, calls[2]), sc.BatchNormNd)


def get_attrs(gm):
    return {n.target: n for n in gm.graph.nodes if n.op == "get_attr"}


def same(a, b):
    assert type(a) is type(b)
    for x, y in zip(a, b):
        if isinstance(x, torch.Tensor):
            assert storage(x) == storage(y)
        else:
            assert x == y and type(x) is type(y)


def test_readers_take_positions_keywords_and_defaults():
    gm = fx.symbolic_trace(Functional())
    w, b = get_attrs(gm)["w"], get_attrs(gm)["b"]
    x = next(iter(gm.graph.nodes))
    full = sc.conv2d_function_args(gm, (x, w, b, 2, 1, 1, 1), {})
    for args, kwargs in [((x,), dict(weight=w, bias=b, stride=2, padding=1)), ((x, w), dict(bias=b, stride=2, padding=1))]:
        same(sc.conv2d_function_args(gm, args, kwargs), full)
    bare = sc.conv2d_function_args(gm, (x, w), {})
    assert bare[1:] == (None, 1, 0, 1, 1) and storage(bare.weight) == storage(gm.w)
    same(sc.conv2d_function_args(gm, (x, w, None), {}), bare)
    assert sc.conv2d_function_args(gm, (x, w, None, (2, 1)), {}).stride == (2, 1)

    mean, var = get_attrs(gm)["mean"], get_attrs(gm)["var"]
    record = sc.batch_norm_function_args(gm, (x, mean, var), {"momentum": 0})
    assert record[2:] == (None, None, False, 0.0, 1e-05) and type(record.momentum) is float
    assert type(record) is BatchNormFunctionArgs and storage(record.running_var) == storage(gm.var)
    assert sc.batch_norm_function_args(gm, (x, None, None), {"training": x}).training is x
    with pytest.raises(TypeError):
        sc.batch_norm_function_args(gm, (x, mean, var, None, None, False, None), {})
    assert tuple(sc.adaptive_avg_pool2d_function_args(gm, (x,), {"output_size": (7, None)})) == ((7, None),)
    assert type(sc.conv2d_function_args(gm, (x, w), {})) is Conv2dFunctionArgs


@pytest.mark.parametrize("args", [lambda x, w: (x,), lambda x, w: (x, None), lambda x, w: (x, None, w)])
def test_a_convolution_needs_a_weight_tensor(args):
    gm = fx.symbolic_trace(Functional())
    x, w = next(iter(gm.graph.nodes)), get_attrs(gm)["w"]
    with pytest.raises(RuntimeError) as error:
        sc.conv2d_function_args(gm, args(x, w), {})
    assert str(error.value) == "Unexpected type of weight <class 'NoneType'>, expected type is <class 'torch.Tensor'>"


def test_get_node_data_shares_storage():
    gm = fx.symbolic_trace(Functional())
    data = sc._get_node_data(gm, get_attrs(gm)["b"])
    assert sc._get_node_data(gm, None) is None and not data.requires_grad
    data.zero_()
    assert gm.b.abs().sum() == 0


def test_batch_norm_nd_takes_any_rank():
    norm = sc.BatchNormNd(3)
    assert (norm.eps, norm.momentum, norm.affine, norm.track_running_stats) == (1e-05, 0.1, True, True)
    for shape in [(4, 3), (4, 3, 5), (4, 3, 5, 5), (2, 3, 2, 2, 2)]:
        assert norm(torch.randn(shape)).shape == shape
    with pytest.raises(RuntimeError):
        norm(torch.randn(4, 2, 5))
    with pytest.raises(ValueError):
        nn.BatchNorm2d(3)(torch.randn(4, 3))
    for twin in (copy.deepcopy(norm), pickle.loads(pickle.dumps(norm))):
        assert type(twin) is sc.BatchNormNd and torch.equal(twin.running_mean, norm.running_mean)
    traced = fx.symbolic_trace(norm.eval())
    x = torch.randn(2, 3, 4)
    torch.testing.assert_close(traced(x), norm(x))
