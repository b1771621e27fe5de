import pytest
import torch

from kivo.pruning.gate import ChannelGate, GroupSharedGate


def test_group_gate_starts_at_one_with_one_entry_per_label():
    labels = [10, 11, 12]
    gate = GroupSharedGate(labels=labels)
    assert len(gate) == 3 and gate.labels is labels
    assert gate.weight.dtype == torch.float32 and gate.weight.requires_grad
    assert torch.equal(gate.weight.detach(), torch.ones(3))
    assert list(gate.state_dict()) == ["weight"]
    labels.append(13)
    assert len(gate) == 4 and gate.weight.shape == (3,)
    assert GroupSharedGate([]).weight.shape == (0,)


def test_group_gate_scales_mapped_indices():
    gate = GroupSharedGate([10, 11, 12])
    with torch.no_grad():
        gate.weight.copy_(torch.tensor([2.0, 3.0, 5.0]))
    x = torch.randn(2, 4, 3)
    mapping = [None, (torch.tensor([2, 0]), torch.tensor([1, 3])), None]
    expected = x.clone()
    expected[:, 1] *= 5.0
    expected[:, 3] *= 2.0
    torch.testing.assert_close(gate(x, mapping), expected)
    assert gate(x, [None, None]) is x and gate(x, []) is x


def test_float16_input_keeps_float32_weight():
    gate = GroupSharedGate([1, 2])
    x = torch.ones(1, 2, 2, dtype=torch.float16)
    y = gate(x, [None, (torch.tensor([0, 1]), torch.tensor([0, 1]))])
    assert y.dtype == torch.float16 and gate.weight.dtype == torch.float32
    y.float().sum().backward()
    assert gate.weight.grad.dtype == torch.float32
    torch.testing.assert_close(gate.weight.grad, torch.full((2,), 2.0))


@pytest.mark.parametrize(
    "tensor_labels, group_labels, expected",
    [
        ([None, [7, 3, 9, 3], None, None], [3, 9], [None, ([0, 1, 0], [1, 2, 3]), None, None]),
        ([[1], [2, 5]], [7], [None, None]),
        ([], [1], []),
        ([[4, 5], [5]], [5, 5], [([1], [1]), ([1], [0])]),
        # labels compare as dict keys: other kinds, equal values of another type, huge ints
        ([["b", "a"], [1.0, 2, True]], ["a", 1], [([0], [1]), ([1, 1], [0, 2])]),
        ([[2**70, 3, 2**70 + 1]], [3, 2**70], [([1, 0], [0, 1])]),
        ([[1.0, 2**70, 2, "x"]], [1, 2], [([0, 1], [0, 2])]),
        # int labels far apart, negative, at the ends of 64 bits; a repeated label maps to its last place
        ([[5, 10**9, -3, 7]], [10**9, -3, 5, 10**9], [([2, 3, 1], [0, 1, 2])]),
        ([[-2**63, 2**63 - 1, 0]], [2**63 - 1, -2**63], [([1, 0], [0, 1])]),
        ([[-1, 0, 2]], [0, -1, 0], [([1, 2], [0, 1])]),
    ],
)
def test_channel_gate_mapping(tensor_labels, group_labels, expected):
    mapping = ChannelGate(labels=tensor_labels)._get_group_mapping(group_labels)
    assert len(mapping) == len(expected)
    for got, want in zip(mapping, expected):
        if want is None:
            assert got is None
        else:
            assert [t.tolist() for t in got] == list(want) and got[0].dtype == torch.int64


def test_channel_gate_containers_and_order():
    gate = ChannelGate([None, [1, 2]])
    t = torch.ones(1, 2)
    assert gate(t) is t
    packed = (t, 5, "a")
    out = gate(packed)
    assert out == packed and out is not packed
    g0, g1 = GroupSharedGate([1]), GroupSharedGate([2])
    gate.add_channel_group(g0)
    gate.add_channel_group(g1)
    assert list(gate.channel_group_gates) == [g0, g1]
    assert list(gate.state_dict()) == ["_group_gates.0.weight", "_group_gates.1.weight"]
    with torch.no_grad():
        g0.weight.fill_(2.0)
        g1.weight.fill_(3.0)
    out = gate([t, 7])
    assert isinstance(out, list) and out[1] == 7
    assert out[0].tolist() == [[2.0, 3.0]]


def test_shared_group_gate_accumulates_from_two_positions():
    shared = GroupSharedGate([1, 2])
    a, b = ChannelGate([None, [1, 2]]), ChannelGate([[2, 1]])
    a.add_channel_group(shared)
    b.add_channel_group(shared)
    x, y = torch.arange(4.0).view(2, 2), torch.tensor([10.0, 20.0])
    (a(x).sum() + b(y).sum()).backward()
    # label 1: column 0 of x (0 + 2) and y[1]; label 2: column 1 of x (1 + 3) and y[0]
    torch.testing.assert_close(shared.weight.grad, torch.tensor([2.0 + 20.0, 4.0 + 10.0]))
    assert len(list(a.parameters())) == 1 and next(a.parameters()) is next(b.parameters())


@pytest.mark.parametrize(
    "tensor_labels, group_labels, shape, channels_last",
    [
        ([None, [1, 2, 3], None, None], [1, 2, 3], (2, 3, 4, 5), False),  # every index at its own label
        ([None, [1, 2, 3], None, None], [1, 2, 3], (2, 3, 4, 5), True),
        ([None, [3, 1, 2]], [1, 2, 3], (2, 3), False),  # every index, in another order
        ([None, [1, 9, 3, 8], None, None], [3, 1], (1, 4, 2, 2), True),  # some indices left as they are
        ([[1, 2], [2, 1]], [1, 2], (2, 2), False),  # two gated dimensions
        ([[5, 5], [5]], [5, 5], (2, 1), False),  # a repeated group label
    ],
)
def test_channel_gate_matches_per_index_scaling(tensor_labels, group_labels, shape, channels_last):
    shared = GroupSharedGate(group_labels)
    gate = ChannelGate(tensor_labels)
    gate.add_channel_group(shared)
    with torch.no_grad():
        shared.weight.copy_(torch.arange(2.0, 2.0 + len(group_labels)))
    x = torch.randn(shape)
    if channels_last:
        x = x.to(memory_format=torch.channels_last)
    x.requires_grad_(True)
    out = gate(x)
    grad = torch.randn(shape)
    out.backward(grad)

    # by hand: each index scaled by the weight of the last group position holding its label
    position = {label: i for i, label in enumerate(group_labels)}

    def by_hand(t, scale):
        for dim, labels in enumerate(tensor_labels):
            if labels is not None:
                factors = torch.stack([scale[position[lb]] if lb in position else torch.ones(()) for lb in labels])
                t = t * factors.view([-1] + [1] * (len(shape) - dim - 1))
        return t

    scale = shared.weight.detach().clone().requires_grad_(True)
    ref_x = x.detach().clone().requires_grad_(True)
    ref = by_hand(ref_x, scale)
    ref.backward(grad)
    torch.testing.assert_close(out, ref)
    torch.testing.assert_close(x.grad, ref_x.grad)
    torch.testing.assert_close(shared.weight.grad, scale.grad)
    if channels_last:
        assert out.is_contiguous(memory_format=torch.channels_last)
    # second order: the gate's gradient can itself be differentiated by the input
    (g,) = torch.autograd.grad((gate(x) * grad).sum(), shared.weight, create_graph=True)
    (ref_g,) = torch.autograd.grad((by_hand(ref_x, scale) * grad).sum(), scale, create_graph=True)
    torch.testing.assert_close(g, ref_g)
    weights = torch.arange(1.0, 1.0 + len(group_labels))
    torch.testing.assert_close(torch.autograd.grad((g * weights).sum(), x)[0],
                               torch.autograd.grad((ref_g * weights).sum(), ref_x)[0])


def test_channel_gate_with_a_replaced_weight_uses_the_mapping_as_made():
    shared = GroupSharedGate([1, 2])
    gate = ChannelGate([None, [2, 7, 1]])
    gate.add_channel_group(shared)
    shared.weight = torch.nn.Parameter(torch.tensor([3.0, 5.0, 7.0]))  # a longer weight than the labels
    out = gate(torch.ones(1, 3))
    assert out.tolist() == [[5.0, 1.0, 3.0]]


def test_gate_members_reach_registration_hooks_and_own_stores():
    from torch.nn.modules import module as nn_module
    seen = []
    handles = [nn_module.register_module_parameter_registration_hook(lambda m, n, p: seen.append(n)),
               nn_module.register_module_module_registration_hook(lambda m, n, s: seen.append(n))]
    try:
        ChannelGate([None, [1, 2]]).add_channel_group(GroupSharedGate([1, 2]))
    finally:
        for handle in handles:
            handle.remove()
    assert seen == ["_group_gates", "weight", "0"]

    class Recording(GroupSharedGate):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

    seen.clear()
    gate = Recording([1, 2])
    assert seen[-2:] == ["_labels", "weight"] and list(gate.state_dict()) == ["weight"]


@pytest.mark.parametrize("where, expected", [
    (None, []),
    ("channel", ["ChannelGate"]),
    ("group", ["GroupSharedGate"]),
    ("global", ["GroupSharedGate", "ChannelGate"]),
])
def test_gate_calls_keep_their_hooks(where, expected):
    from torch.nn.modules import module as nn_module

    from kivo.pruning.gate import _call_gate
    gate, group = ChannelGate([None, [1, 2]]), GroupSharedGate([1, 2])
    gate.add_channel_group(group)
    with torch.no_grad():
        group.weight.copy_(torch.tensor([2.0, 3.0]))
    calls = []
    register = {None: None, "channel": gate.register_forward_hook, "group": group.register_forward_hook,
                "global": nn_module.register_module_forward_hook}[where]
    handle = register(lambda module, args, out: calls.append(type(module).__name__)) if register else None
    try:
        out = _call_gate(gate, torch.ones(1, 2))
    finally:
        if handle:
            handle.remove()
    assert calls == expected
    torch.testing.assert_close(out, torch.tensor([[2.0, 3.0]]))
