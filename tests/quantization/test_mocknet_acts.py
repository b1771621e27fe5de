"""Activation quantizer insertion, modes, parameter groups and module protocols of the fake-quantized
model, on models whose quantized layers are built by hand: a subclass's weight step only traces
them as leaves, so these cases do not depend on the transform patterns."""
import copy
import io

import onnx
import onnx2torch
import pytest
import torch
import torch.fx as fx
from torch import nn

from kivo.quantization.mocknet import Mocknet
from kivo.quantization.qnn.add import QuantizedAdd
from kivo.quantization.qnn.coefmockunit import Coefmockunit
from kivo.quantization.qnn.conv import QuantizedConvNd
from kivo.quantization.qnn.mockstep import Mockstep
from kivo.quantization.qnn.mocktier import Mocktier
from kivo.quantization.utils.common import QuantizationGranularity, QuantizationStrategy, QuantizationType

ACT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.LAYERWISE)
WEIGHT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.CHANNELWISE,
                               use_weight_scale_factors=False, use_bias_scale_factors=True)


class TierLeaves(fx.Tracer):
    def is_leaf_module(self, m, name):
        return isinstance(m, Mocktier) or super().is_leaf_module(m, name)


class Given(Mocknet):
    """Quantized layers come with the model; the weight step only traces them as leaves."""

    def _quantize_weights(self, model):
        return fx.GraphModule(model, TierLeaves().trace(model))


def qconv(channels=2):
    return QuantizedConvNd.from_float(float_conv=nn.Conv2d(channels, channels, 1), float_batch_norm=None,
                                      float_activation=None, quantization_type=WEIGHT_TYPE)


class Tiers(nn.Module):
    """Quantized convolutions c0..c3 and additions a0, a1 for the table's forward functions."""

    def __init__(self, forward):
        super().__init__()
        self.c0, self.c1, self.c2, self.c3 = qconv(), qconv(), qconv(), qconv()
        self.a0, self.a1 = QuantizedAdd(), QuantizedAdd()
        self.body = forward

    def forward(self, x):
        return self.body(self, x)


class ListTier(nn.Module, Mocktier):
    def forward(self, xs, scale=None):
        return xs[0] * scale


# forward, options, expected {quantizer name: names of the nodes it is called on}
INSERTION_CASES = {
    "model-input": (lambda m, x: m.c0(x), {}, {"fq_0": ["x"]}),
    "two-layers-one-input": (lambda m, x: m.c0(torch.relu(x)) + m.c1(torch.relu(x).relu()), {},
                             {"fq_0": ["relu"], "fq_1": ["relu_2"]}),
    "shared-input": (lambda m, x: m.c0(x) * m.c1(x), {}, {"fq_0": ["x"]}),
    "no-sharing": (lambda m, x: m.c2(m.a0(m.c0(x), m.c1(x))), {},
                   {"fq_0": ["x"], "fq_1": ["c0"], "fq_2": ["c1"], "fq_3": ["a0"]}),
    "sharing": (lambda m, x: m.c3(m.c2(m.a0(m.c0(x), m.c1(x)))), {"share_fq_modules": True},
                {"fq_0": ["x"], "fq_1": ["c0", "c1", "a0"], "fq_4": ["c2"]}),
    "sharing-first": (lambda m, x: m.c1(m.c0(m.a0(x, torch.relu(x)))), {"share_fq_modules": True},
                      {"fq_0": ["x", "relu", "a0"], "fq_3": ["c0"]}),
    "sharing-float-result": (lambda m, x: torch.relu(m.a0(m.c0(x), m.c1(x))), {"share_fq_modules": True},
                             {"fq_0": ["x"], "fq_1": ["c0"], "fq_2": ["c1"]}),
    "chained": (lambda m, x: m.c3(m.a1(m.a0(m.c0(x), m.c1(x)), m.c2(x))), {"share_fq_modules": True},
                {"fq_0": ["x"], "fq_1": ["c0", "c1", "a0", "c2", "a1"]}),
    "number-operand": (lambda m, x: m.c2(m.c1(m.a0(m.c0(x), 1.0))), {"share_fq_modules": True},
                       {"fq_0": ["x"], "fq_1": ["c0", "a0"], "fq_4": ["c1"]}),
    # equal constants of two additions never join their groups
    "two-number-operands": (lambda m, x: m.c2(m.a1(m.c1(m.a0(m.c0(x), 1.0)), 1.0)), {"share_fq_modules": True},
                            {"fq_0": ["x"], "fq_1": ["c0", "a0"], "fq_4": ["c1", "a1"]}),
}


def calls(mocknet):
    result = {}
    for node in mocknet.mocknet.graph.nodes:
        if node.op == "call_module" and node.target.startswith("kivo_modules.fq_"):
            result.setdefault(node.target[len("kivo_modules."):], []).append(node.args[0].name)
    return result


@pytest.mark.parametrize("forward, options, expected", INSERTION_CASES.values(), ids=INSERTION_CASES.keys())
def test_insertion(forward, options, expected):
    model = Tiers(forward)
    net = Given(model, [], ACT_TYPE, **options)
    assert calls(net) == expected
    for name in expected:
        assert isinstance(net.mocknet.get_submodule("kivo_modules." + name), Mockstep)
    assert sum(isinstance(m, Mockstep) for m in net.mocknet.kivo_modules.children()) == len(expected)
    net.mocknet.graph.lint()
    x = torch.randn(1, 2, 3, 3)
    net.enable_quantization_mode(False)
    for module in net.modules():
        if isinstance(module, Mockstep):
            assert not module.quantization_enabled
    for module in model.modules():
        if isinstance(module, Mockstep):
            module.quantization_enabled = False
    torch.testing.assert_close(net(x), model(x))


@pytest.mark.parametrize("whole", [False, True])
def test_float_users_read_the_quantized_value_only_with_whole_activations(whole):
    model = Tiers(lambda m, x: (lambda y: (m.c0(y) + y * 2, y))(torch.relu(x)))
    graph = Given(model, [], ACT_TYPE, quantize_whole_acts=whole).mocknet.graph
    nodes = {n.name: n for n in graph.nodes}
    fq = [n for n in graph.nodes if n.op == "call_module" and n.target == "kivo_modules.fq_0"]
    assert len(fq) == 1 and fq[0].args == (nodes["relu"],)
    assert nodes["c0"].args == (fq[0],)
    float_users = [nodes["mul"], nodes["output"]]
    for user in float_users:
        assert (fq[0] in user.all_input_nodes) == whole
        assert (nodes["relu"] in user.all_input_nodes) != whole


def test_keyword_and_list_arguments_get_no_quantizer():
    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.tier, self.c0 = ListTier(), qconv()

        def forward(self, x):
            y = torch.relu(x)
            return self.tier([y, x], scale=self.c0(x))

    assert calls(Given(Model(), [], ACT_TYPE)) == {"fq_0": ["x"]}


def test_constructions_give_the_same_names():
    forward = INSERTION_CASES["chained"][0]
    model = Tiers(forward)
    first = Given(model, [], ACT_TYPE, share_fq_modules=True)
    second = Given(model, [], ACT_TYPE, share_fq_modules=True)
    assert str(first.mocknet.graph) == str(second.mocknet.graph)


def test_shared_addition_needs_two_operands():
    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.a0, self.c0 = QuantizedAdd(), qconv()

        def forward(self, x):
            return self.c0(self.a0(x, x, x))

    with pytest.raises(ValueError, match="too many values to unpack"):
        Given(Model(), [], ACT_TYPE, share_fq_modules=True)


# ---- modes and parameter groups


def fresh():
    return Given(Tiers(INSERTION_CASES["sharing"][0]), [], ACT_TYPE, share_fq_modules=True)


def quantizers(net):
    return [m for m in net.modules() if isinstance(m, Mockstep)]


@pytest.mark.parametrize("switch, flag, message", [
    ("enable_calibration_mode", "calibration_enabled", "Fake quantization should be disabled before enabling calibration mode"),
    ("enable_quantization_mode", "quantization_enabled", "Calibration mode should be disabled before enabling fake quantization mode"),
])
def test_refused_switch_stops_at_the_first_quantizer(switch, flag, message):
    net = fresh()
    if flag == "quantization_enabled":  # both flags on nowhere yet: make calibration on everywhere
        net.enable_quantization_mode(False).enable_calibration_mode()
    before = [(q.calibration_enabled, q.quantization_enabled) for q in quantizers(net)]
    with pytest.raises(RuntimeError) as info:
        getattr(net, switch)()
    assert str(info.value) == message
    after = [(q.calibration_enabled, q.quantization_enabled) for q in quantizers(net)]
    assert after[0] == (True, True) and after[1:] == before[1:]


def test_switches_and_properties():
    net = fresh()
    assert len(quantizers(net)) == 7  # four weight quantizers, three activation quantizers
    assert net.is_full_mockstep_enabled and not net.is_full_calibration_enabled
    assert net.enable_quantization_mode(False).enable_calibration_mode() is net
    assert net.is_full_calibration_enabled and not net.is_full_mockstep_enabled
    assert net.enable_calibration_mode(False) is net and net.enable_quantization_mode(mode=False) is net
    net.enable_quantization_mode(True)
    quantizers(net)[3].quantization_enabled = False
    assert not net.is_full_mockstep_enabled and not net.is_full_calibration_enabled
    for q in quantizers(net):
        q.calibration_enabled = q.quantization_enabled = True
    net.enable_calibration_mode(False).enable_quantization_mode(False)  # switching off never fails


def test_without_quantizers_both_properties_hold():
    class Bare(Mocknet):
        def _quantize_weights(self, model):
            return fx.GraphModule(model, TierLeaves().trace(model))

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.tier = ListTier()

        def forward(self, x):
            return self.tier([x], scale=2.0)

    net = Bare(Model(), [], ACT_TYPE)
    assert net.is_full_calibration_enabled and net.is_full_mockstep_enabled
    assert net.enable_calibration_mode() is net and net.enable_quantization_mode() is net


def test_parameter_groups_partition_the_parameters():
    net = fresh()
    groups = [list(net.quantization_parameters()), list(net.scale_factors()), list(net.regular_parameters())]
    ids = [{id(p) for p in g} for g in groups]
    assert sum(len(g) for g in groups) == len(list(net.parameters())) == len(set().union(*ids))
    convs = [m.conv_layer for m in net.modules() if isinstance(m, QuantizedConvNd)]
    assert {id(c.weight) for c in convs} <= ids[2] and not {id(c.weight) for c in convs} & ids[0]
    units = [m for m in net.modules() if isinstance(m, Coefmockunit)]
    assert ids[1] == {id(p) for u in units for p in u.parameters(recurse=False)}
    assert len(ids[1]) == 2 * len(units)  # bias scale factor and its export parameter, nothing of the weight
    quantizer_params = {id(p) for q in quantizers(net) for p in q.parameters()}
    assert ids[0] == quantizer_params
    assert list(net._parameters_by_module_type(fx.GraphModule)) == []


def test_iterators_are_lazy():
    net = fresh()
    visited = []
    original = nn.Module.children

    def counting(self):
        visited.append(self)
        return original(self)

    nn.Module.children = counting
    try:
        iterators = [net.quantization_parameters(), net.scale_factors(), net.regular_parameters(),
                     net._parameters_by_module_type(Mockstep)]
        assert visited == []
        for it in iterators:
            next(it)
        assert visited
    finally:
        nn.Module.children = original


# ---- module protocols


def test_module_protocols():
    model = Tiers(INSERTION_CASES["sharing"][0])
    net = Given(model, [], ACT_TYPE, share_fq_modules=True)
    x = torch.randn(1, 2, 3, 3)
    expected = net(x)
    assert net.mocknet is net._q_model and isinstance(net.mocknet, fx.GraphModule)
    assert [name for name, _ in net.named_children()] == ["_q_model"]
    torch.testing.assert_close(copy.deepcopy(net)(x), expected)
    other = Given(model, [], ACT_TYPE, share_fq_modules=True)
    other.load_state_dict(net.state_dict())
    torch.testing.assert_close(other(x), expected)
    retraced = fx.symbolic_trace(net.mocknet)
    torch.testing.assert_close(retraced(x), expected)
    torch.testing.assert_close(net(x=x), net.mocknet(x=x))


def test_options_and_fields():
    model = Tiers(INSERTION_CASES["model-input"][0])
    plain = Given(model, (g for g in []), ACT_TYPE, unknown_option=3)
    assert (plain._quantize_whole_acts, plain._share_fq_modules) == (False, False)
    assert plain._q_type_act is ACT_TYPE and plain._q_rewritebook == [] and plain._leaf_modules == []
    both = Given(model, [], ACT_TYPE, quantize_whole_acts=True, share_fq_modules=True)
    assert (both._quantize_whole_acts, both._share_fq_modules) == (True, True)


def test_weight_step_returning_nothing():
    class Nothing(Mocknet):
        def _quantize_weights(self, model):
            return None

    with pytest.raises(RuntimeError) as info:
        Nothing(Tiers(INSERTION_CASES["model-input"][0]), [], ACT_TYPE)
    assert str(info.value) == "Nothing to quantize"


# ---- leaf modules


def test_leaf_list_is_read_never_edited():
    model, other = Tiers(INSERTION_CASES["no-sharing"][0]), Tiers(INSERTION_CASES["no-sharing"][0])
    outsider = nn.ReLU()
    caller = [nn.ReLU, model.c1, outsider, other.c2]
    first = Given(model, [], ACT_TYPE, caller)
    assert all(a is b for a, b in zip(caller, [nn.ReLU, model.c1, outsider, other.c2])) and len(caller) == 4
    assert first._leaf_modules is not caller
    assert first._leaf_modules[:3] == [nn.ReLU, outsider, other.c2] and first._leaf_modules[3] is first.mocknet.c1
    second = Given(other, [], ACT_TYPE, leaf_modules=caller)  # the caller's instances still retarget
    assert second._leaf_modules[:3] == [nn.ReLU, model.c1, outsider] and second._leaf_modules[3] is second.mocknet.c2
    assert Given(model, [], ACT_TYPE)._leaf_modules == []


class Reshapes(nn.Module):
    def __init__(self):
        super().__init__()
        self.c = nn.Conv2d(2, 2, 1)

    def forward(self, x):
        return self.c(x).reshape(1, -1).reshape(2, -1)


def test_onnx_export_classes_join_the_own_list_once_per_construction():
    buffer = io.BytesIO()
    torch.onnx.export(Reshapes(), (torch.randn(1, 2, 3, 3),), buffer, opset_version=13, dynamo=False)
    converted = onnx2torch.convert(onnx.load_from_string(buffer.getvalue()))
    reshape = type(converted.get_submodule("Reshape"))
    caller = [nn.ReLU]
    for _ in range(2):
        net = Given(converted, [], ACT_TYPE, caller)
        assert net._leaf_modules == [nn.ReLU, reshape]
    assert caller == [nn.ReLU]
