import logging

import pytest
import torch
import torchvision
from torch import nn

from kivo.pruning import trimledger as tl
from kivo.pruning import valvewire as vw
from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.tensor_trace.tracing import TRACING_IGNORE_LIST, cast_named_parameters, cast_named_tensors


def small_model():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU(), nn.Conv2d(4, 5, 3), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(5, 2))


def gated_call(model, record, x):
    args, kwargs = vw.prepare_args_for_prune_calibration((x,))
    with cast_named_parameters(model, to_type=vw.InsertGateParamTensor), \
            cast_named_tensors(model, to_type=vw.InsertValvewire):
        with vw.gate_insertion_context(record):
            return model(*args, **kwargs)


@pytest.fixture(autouse=True)
def _clean_replay():
    yield
    vw.InsertValvewire.reset()


def test_gate_gradients_match_a_multiplier_model():
    model = small_model()
    x = torch.randn(2, 3, 8, 8)
    record = tl.get_trimledger(model, (x,), {})
    groups = [list(g.channel_group_gates)[0] for g in record.gate_container.values()]
    assert [len(g) for g in groups] == [4, 5]
    values = [torch.linspace(0.5, 1.5, len(g)) for g in groups]
    with torch.no_grad():
        for g, v in zip(groups, values):
            g.weight.copy_(v)
    out = gated_call(model, record, x)
    out.sum().backward()

    # the same channels scaled by the same values, by hand
    scales = [v.clone().requires_grad_(True) for v in values]
    conv1, relu, conv2, _, pool, flat, lin = model
    h = relu(conv1(x)) * scales[0].view(1, -1, 1, 1)
    ref = lin(flat(pool(relu(conv2(h)))) * scales[1])
    ref.sum().backward()
    torch.testing.assert_close(out.as_subclass(torch.Tensor), ref)
    for gate, scale in zip(record.gate_container.values(), scales):
        group_gate = list(gate.channel_group_gates)[0]
        mapping = gate._group_mappings[0]
        src, dst = next(e for e in mapping if e is not None)
        torch.testing.assert_close(group_gate.weight.grad[src], scale.grad[dst])


def test_replay_leaves_the_model_as_it_was():
    model = small_model()
    x = torch.randn(1, 3, 8, 8)
    record = tl.get_trimledger(model, (x,), {})
    before = {name: t for name, t in list(model.named_parameters()) + list(model.named_buffers())}
    kinds = {name: type(t) for name, t in before.items()}
    out = gated_call(model, record, x)
    out.sum().backward()
    after = dict(list(model.named_parameters()) + list(model.named_buffers()))
    assert all(after[n] is t and type(after[n]) is kinds[n] for n, t in before.items())
    assert not vw.InsertValvewire.is_trace_enabled() and vw.InsertValvewire._LAST_OP_INDEX == 0


@pytest.mark.parametrize("arch", ["resnet18", "mobilenet_v2"])
def test_equal_callables_never_mismatch(arch):
    model = getattr(torchvision.models, arch)(weights=None).eval()
    x = torch.randn(1, 3, 32, 32)
    record = tl.get_trimledger(model, (x,), {})
    gated = gated_call(model, record, x).as_subclass(torch.Tensor)
    torch.testing.assert_close(gated, model(x))


class Switch(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 1)
        self.use_relu = True

    def forward(self, x):
        y = self.conv(x)
        return torch.relu(y) if self.use_relu else torch.sigmoid(y)


def test_a_different_callable_raises_naming_both():
    model = Switch()
    x = torch.randn(1, 3, 4, 4)
    record = tl.get_trimledger(model, (x,), {})
    model.use_relu = False
    with pytest.raises(PruningEngineRuntimeException, match=r'at #1: expected ".*relu.*" operation, got ".*sigmoid.*"'):
        gated_call(model, record, x)
    assert not vw.InsertValvewire.is_trace_enabled() and vw.InsertValvewire._LAST_OP_INDEX == 0
    assert list(model.conv.parameters())[0].__class__ is nn.Parameter
    # inside the block, the count shows where the replay stopped
    args, _ = vw.prepare_args_for_prune_calibration((x,))
    with cast_named_parameters(model, to_type=vw.InsertGateParamTensor), \
            cast_named_tensors(model, to_type=vw.InsertValvewire), vw.gate_insertion_context(record):
        with pytest.raises(PruningEngineRuntimeException):
            model(*args)
        assert vw.InsertValvewire._LAST_OP_INDEX == 1


class InPlaceAfterNorm(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv, self.bn = nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4)

    def forward(self, x):
        return nn.functional.relu6(self.bn(self.conv(x)), inplace=True).mean((2, 3))


def graph_nodes(tensor):
    seen, stack = set(), [tensor.grad_fn]
    while stack:
        node = stack.pop()
        if node is not None and node not in seen:
            seen.add(node)
            stack.extend(next_fn for next_fn, _ in node.next_functions)
    return {type(node).__name__ for node in seen}


def test_replayed_results_join_the_class_without_views():
    model = InPlaceAfterNorm().eval()
    x = torch.randn(2, 3, 6, 6)
    record = tl.get_trimledger(model, (x,), {})
    out = gated_call(model, record, x)
    assert type(out) is vw.InsertValvewire
    # results are re-classed, not viewed: no alias after every call, no slice copy for the in-place call
    assert not graph_nodes(out) & {"AliasBackward0", "CopySlices", "AsStridedBackward0"}
    out.sum().backward()
    plain = torch.ones(2)
    held = plain.type_as(vw.InsertValvewire(torch.zeros(2)))  # the very tensor it was given
    assert type(plain) is torch.Tensor and type(held) is vw.InsertValvewire
    pair = torch.ones(3, 2).as_subclass(vw.InsertValvewire).max(dim=0)  # a named tuple of tensors
    assert type(pair).__name__ == "max" and all(type(t) is vw.InsertValvewire for t in pair)
    assert isinstance(vw.InsertValvewire(torch.ones(2, 3)).shape, torch.Size)


def test_replay_state_lifecycle(caplog):
    model = small_model()
    x = torch.randn(1, 3, 8, 8)
    record = tl.get_trimledger(model, (x,), {})
    n_ops = len(record.get_operation_nodes())
    assert vw.PRUNE_EXECUTOR_IGNORE_LIST is TRACING_IGNORE_LIST
    args, kwargs = vw.prepare_args_for_prune_calibration((x,))
    assert type(args[0]) is vw.InsertValvewire and kwargs == {}
    with caplog.at_level(logging.DEBUG, logger="kivo.pruning.valvewire"):
        with cast_named_parameters(model, to_type=vw.InsertGateParamTensor), \
                cast_named_tensors(model, to_type=vw.InsertValvewire):
            with vw.gate_insertion_context(record) as ctx:
                assert isinstance(ctx, vw.gate_insertion_context)
                model(*args)
                assert vw.InsertValvewire._LAST_OP_INDEX == n_ops
                assert not vw.InsertValvewire.is_trace_enabled()
                model(*args)  # runs plainly once the replay is over
                assert vw.InsertValvewire._LAST_OP_INDEX == n_ops
    assert any(r.getMessage().startswith("Output tensor on pos 0 with labels") for r in caplog.records)
    assert vw.InsertValvewire._GATE_CONTAINER is record.gate_container
    assert vw.InsertValvewire._GATE_APPLY_INFO is record.gate_apply_info
    vw.InsertValvewire.reset()
    assert vw.InsertValvewire._GRAPH == [] and vw.InsertValvewire._GATE_CONTAINER is None
    p = vw.InsertGateParamTensor(torch.ones(2))
    assert type(p + 1) is vw.InsertValvewire


class Tied(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.bn = nn.Conv2d(3, 3, 1), nn.BatchNorm2d(3)
        self.b = nn.Conv2d(3, 3, 1)
        self.b.weight = self.a.weight  # one tensor under two names

    def forward(self, x):
        return self.b(self.bn(self.a(x)))


@pytest.mark.parametrize("fail", [False, True])
def test_replay_typing_in_place(fail):
    model = Tied()
    x = torch.randn(1, 3, 4, 4)
    record = tl.get_trimledger(model, (x,), {})
    before = dict(list(model.named_parameters(remove_duplicate=False)) + list(model.named_buffers()))
    args, _ = vw.prepare_args_for_prune_calibration((x,))
    with pytest.raises(RuntimeError, match="boom") if fail else torch.no_grad():
        with vw._replay_typed(model), vw.gate_insertion_context(record):
            out = model(*args)
            # the very objects, re-classed; a tensor stored during the block goes back as well
            assert {type(t) for t in model.parameters()} == {vw.InsertGateParamTensor}
            assert {type(t) for t in model.buffers()} == {vw.InsertValvewire}
            model.bn.running_var = out.detach()[0, :, 0, 0]
            if fail:
                raise RuntimeError("boom")
    after = dict(list(model.named_parameters(remove_duplicate=False)) + list(model.named_buffers()))
    assert all(after[n] is t for n, t in before.items() if n != "bn.running_var")
    assert {type(t) for t in model.parameters()} == {nn.Parameter}
    assert {type(t) for t in model.buffers()} == {torch.Tensor}
    assert not vw.InsertValvewire.is_trace_enabled()


def test_replay_typing_in_place_matches_the_casting_contexts():
    model = small_model()
    x = torch.randn(2, 3, 8, 8)
    record = tl.get_trimledger(model, (x,), {})
    results = []
    for in_place in (False, True):
        for gate in record.gate_container.values():
            gate.zero_grad()
        if in_place:
            args, _ = vw.prepare_args_for_prune_calibration((x,))
            with vw._replay_typed(model), vw.gate_insertion_context(record):
                out = model(*args)
        else:
            out = gated_call(model, record, x)
        assert type(out) is vw.InsertValvewire
        out.sum().backward()
        grads = [g.weight.grad.clone() for gate in record.gate_container.values() for g in gate.channel_group_gates]
        results.append((out.as_subclass(torch.Tensor).detach(), grads))
    torch.testing.assert_close(results[0], results[1])


def test_a_replaced_replay_step_is_called(monkeypatch):
    model = small_model()
    x = torch.randn(1, 3, 8, 8)
    record = tl.get_trimledger(model, (x,), {})
    own = vw.InsertValvewire._process_torch_call
    seen = []

    def counted(func, types, args, kwargs):
        seen.append(func)
        return own(func, types, args, kwargs)

    monkeypatch.setattr(vw.InsertValvewire, "_process_torch_call", counted)
    out = gated_call(model, record, x)
    assert seen == [node.operation for node in record.get_operation_nodes()]
    monkeypatch.undo()
    torch.testing.assert_close(out.as_subclass(torch.Tensor), gated_call(model, record, x).as_subclass(torch.Tensor))
