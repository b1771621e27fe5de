"""Model access helpers: dotted attribute paths, submodules by name, named tensors, and saving,
loading and comparing a model's state."""
import pickle
import types

import numpy as np
import pytest
import torch
import torch.nn as nn
import torchvision

from kivo.tensor_trace.netsurgery import replace_named_value
from kivo.utils import common


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3, bias=False)  # its `bias` entry is None
        self.bn = nn.BatchNorm2d(4)
        self.register_buffer("empty", None)
        self.scale = nn.Parameter(torch.ones(1))


@pytest.fixture
def block():
    return Block()


@pytest.mark.parametrize(
    "path, expected",
    [
        ("", lambda m: m),
        ("conv", lambda m: m.conv),
        ("bn.running_mean", lambda m: m.bn.running_mean),
        ("conv.weight", lambda m: m.conv.weight),
        ("conv.kernel_size", lambda m: m.conv.kernel_size),
    ],
)
def test_getattr_complex_reads_parts_in_turn(block, path, expected):
    assert common.getattr_complex(block, path) is expected(block)


def test_getattr_complex_on_plain_objects_and_numeric_children():
    obj = types.SimpleNamespace(a=types.SimpleNamespace(b=types.SimpleNamespace(c=7)))
    assert common.getattr_complex(obj, "a.b.c") == 7
    seq = nn.Sequential(nn.Sequential(nn.ReLU(), nn.Linear(2, 2)))
    assert common.getattr_complex(seq, "0.1.weight") is seq[0][1].weight
    with pytest.raises(AttributeError, match="missing"):
        common.getattr_complex(seq, "0.missing")


def test_get_submodule(block):
    assert common.get_submodule(block, "") is block
    assert common.get_submodule(block, "bn") is block.bn
    net = torchvision.models.resnet18(weights=None)
    assert common.get_submodule(net, "layer1.0.conv1") is net.layer1[0].conv1
    with pytest.raises(AttributeError):
        common.get_submodule(net, "layer9")


class _Shadowed(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.inner = torch.nn.Sequential(torch.nn.ReLU())
        self.hidden = torch.nn.Identity()

    @property
    def hidden(self):  # a class attribute wins over the registered module
        return torch.nn.Tanh()

    @hidden.setter
    def hidden(self, value):
        self._modules["hidden"] = value


class _Hooked(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.inner = torch.nn.ReLU()

    def __getattr__(self, name):
        return torch.nn.SiLU() if name == "inner" else super().__getattr__(name)


class _OwnLookup(torch.nn.Sequential):
    def get_submodule(self, target):
        return torch.nn.GELU()


def _own_lookup_on_instance():
    model = torch.nn.Sequential(torch.nn.ReLU())
    model.get_submodule = lambda target: torch.nn.ELU()
    return model


# The module dicts are walked directly only where torch's lookup would end there too.
@pytest.mark.parametrize("make, name", [
    (_Shadowed, "hidden"), (_Shadowed, "inner.0"), (_Hooked, "inner"), (lambda: _OwnLookup(torch.nn.ReLU()), "0"),
    (_own_lookup_on_instance, "0"), (lambda: torch.nn.Sequential(torch.nn.ReLU()), "0"),
])
def test_get_submodule_finds_what_torch_finds(make, name):
    model = make()
    assert type(common.get_submodule(model, name)) is type(model.get_submodule(name))


@pytest.mark.parametrize("name", ["missing", "inner.missing", "inner..0", "inner.0.x", "training"])
def test_get_submodule_refuses_what_torch_refuses(name):
    model = _Shadowed()
    with pytest.raises(AttributeError) as theirs:
        model.get_submodule(name)
    with pytest.raises(AttributeError) as ours:
        common.get_submodule(model, name)
    assert str(ours.value) == str(theirs.value)


def test_add_submodule_makes_containers_that_a_graph_node_reaches():
    traced = torch.fx.symbolic_trace(nn.Sequential(nn.ReLU()))
    common.add_submodule(root=traced, complex_name="kivo_modules.fq_0", module=nn.Identity())
    common.add_submodule(traced, "kivo_modules.fq_1", nn.Identity())
    assert [n for n, _ in traced.named_children()] == ["0", "kivo_modules"]
    assert common.has_submodule(traced, "kivo_modules.fq_1") and not common.has_submodule(traced, "kivo_modules.fq_2")
    assert not common.has_submodule(traced, "0.weight")  # a step that is no module
    with traced.graph.inserting_after(next(iter(traced.graph.nodes))):
        node = traced.graph.call_module("kivo_modules.fq_0", (next(iter(traced.graph.nodes)),))
    assert isinstance(traced.get_submodule(node.target), nn.Identity)


class _RefusingModule(nn.Module):
    def add_module(self, name, module):
        if name == "bad":
            raise RuntimeError("refused")
        super().add_module(name, module)


@pytest.mark.parametrize("name, error", [("a..b", KeyError), ("0.weight.x", AttributeError), ("bad", RuntimeError), ("made.training", KeyError)])
def test_add_submodule_leaves_nothing_behind_on_error(name, error):
    root = _RefusingModule()
    root.add_module("0", nn.Linear(2, 2))
    before = dict(root.named_modules())
    with pytest.raises(error):
        common.add_submodule(root, name, nn.Identity())
    assert dict(root.named_modules()) == before
    with pytest.raises(TypeError):
        common.add_submodule(root, "x", 3)


def test_tensor_base_methods_are_what_torch_function_receives():
    assert common.TensorBase is torch._C.TensorBase
    seen = []

    class Spy(torch.Tensor):
        @classmethod
        def __torch_function__(cls, func, types, args=(), kwargs=None):
            seen.append(func)
            return super().__torch_function__(func, types, args, kwargs or {})

    t = torch.ones(2).as_subclass(Spy)
    t.to(torch.float64)
    t.cpu()
    assert seen[0] is common.TensorBase.to
    assert seen[1] is common.TensorBase.cpu
    assert torch.Tensor.cuda is common.TensorBase.cuda


def test_named_tensors_order_and_skipped_none(block):
    pairs = list(common.named_tensors(block))
    assert [name for name, _ in pairs] == [
        "scale",
        "conv.weight",
        "bn.weight",
        "bn.bias",
        "bn.running_mean",
        "bn.running_var",
        "bn.num_batches_tracked",
    ]
    assert pairs[1][1] is block.conv.weight
    assert pairs[4][1] is block.bn.running_mean


def test_named_tensors_covers_a_real_network():
    net = torchvision.models.resnet18(weights=None)
    names = [name for name, _ in common.named_tensors(net)]
    assert len(names) == len(set(names))
    assert set(names) == set(net.state_dict())


def test_named_tensors_yields_tied_tensors_under_every_name():
    shared = nn.Linear(2, 2)
    model = nn.Sequential(shared, nn.ReLU(), shared)
    model.head = nn.Linear(2, 2)
    model.head.weight = shared.weight  # one parameter, two modules
    pairs = dict(common.named_tensors(model))
    assert set(pairs) == {"0.weight", "0.bias", "2.weight", "2.bias", "head.weight", "head.bias"}
    assert pairs["0.weight"] is pairs["2.weight"] is pairs["head.weight"] is shared.weight


def test_named_tensors_survives_changes_while_iterating(block):
    expected = [name for name, _ in common.named_tensors(block)]
    seen, replaced = [], {}
    for name, tensor in common.named_tensors(block):
        seen.append(name)
        new = nn.Parameter(tensor.detach().clone()) if isinstance(tensor, nn.Parameter) else tensor.clone()
        replace_named_value(block, name, new)
        replaced[name] = new
        block.bn.register_buffer(f"extra_{len(seen)}", torch.zeros(1))  # grows a dict being listed
    assert seen == expected
    assert all(common.getattr_complex(block, name) is new for name, new in replaced.items())


@pytest.mark.parametrize(
    "dtype, floating",
    [(torch.float32, True), (torch.float16, True), (torch.bfloat16, True), (torch.float64, True),
     (torch.int64, False), (torch.int32, False), (torch.uint8, False), (torch.bool, False)],
)
def test_is_floating_tensor(dtype, floating):
    assert common.is_floating_tensor(torch.zeros(2, dtype=dtype)) is floating


class CodeOnLoad:
    def __reduce__(self):
        return (print, ("code ran",))


def test_save_and_load_round_trip_a_model_state(tmp_path, block):
    path = tmp_path / "state.pt"
    block.bn(torch.randn(2, 4, 3, 3))  # running statistics and the batch counter move
    common.save(block, path)
    other = Block()
    assert common.load(other, path) is None
    assert all(torch.equal(a, b) for a, b in zip(other.state_dict().values(), block.state_dict().values()))
    assert all(t.device.type == "cpu" for t in other.state_dict().values())
    partial = nn.Module()
    partial.scale = nn.Parameter(torch.zeros(1))
    with pytest.raises(RuntimeError, match="Unexpected key"):
        common.load(partial, path)
    common.load(partial, path, cpu=False, strict=False)
    assert torch.equal(partial.scale, block.scale)


def two_layers(out_features):
    torch.manual_seed(out_features)
    return nn.Sequential(nn.Linear(2, 2), nn.Linear(2, out_features))


@pytest.mark.parametrize("saved, strict, message", [
    (two_layers(4).state_dict(), True, r"size mismatch for 1\.weight: copying a param with shape torch\.Size\(\[4, 2\]\)"),
    (two_layers(4).state_dict(), False, r"size mismatch for 1\.weight: .*\n\tsize mismatch for 1\.bias"),  # either way
    ({k: v for k, v in two_layers(3).state_dict().items() if k != "1.bias"}, True,
     r'Missing key\(s\) in state_dict: "1\.bias"\. '),
    ({**two_layers(3).state_dict(), "2.weight": torch.zeros(1)}, True, r'Unexpected key\(s\) in state_dict: "2\.weight"'),
])
def test_a_state_that_does_not_fit_changes_nothing(tmp_path, saved, strict, message):
    path = tmp_path / "state.pt"
    torch.save(saved, path)
    model = two_layers(3)
    model[0].weight.data += 1  # so the stored first layer differs from the model's
    before = {k: v.clone() for k, v in model.state_dict().items()}
    with pytest.raises(RuntimeError, match=r"^Error\(s\) in loading state_dict for Sequential:\n\t" + message):
        common.load(model, path, strict=strict)
    assert all(torch.equal(before[k], v) for k, v in model.state_dict().items())


def test_load_reads_no_code(tmp_path, block):
    path = tmp_path / "code.pt"
    torch.save({"scale": CodeOnLoad()}, path)
    with pytest.raises(pickle.UnpicklingError):
        common.load(block, path)


@pytest.mark.parametrize("dtype", [torch.int64, torch.int32, torch.int16, torch.uint8])
def test_cast_to_numpy_keeps_values_and_order(dtype):
    tensor = torch.tensor([3, 0, 2, 2], dtype=dtype)
    array = common.cast_to_numpy(tensor)
    assert isinstance(array, np.ndarray) and array.dtype == np.int64 and array.tolist() == [3, 0, 2, 2]
    drawn = torch.multinomial(torch.ones(5), 5)  # the sampler's own kind of input
    assert common.cast_to_numpy(drawn).tolist() == drawn.tolist()


@pytest.mark.parametrize(
    "value, message",
    [
        (torch.tensor([1.0]), "cast_to_numpy() expects an integer tensor, got torch.float32"),
        (torch.tensor([True]), "cast_to_numpy() expects an integer tensor, got torch.bool"),
        ([1, 2], "cast_to_numpy() expects a torch.Tensor, got list"),
    ],
)
def test_cast_to_numpy_refuses_what_is_not_an_index_tensor(value, message):
    with pytest.raises(TypeError) as info:
        common.cast_to_numpy(value)
    assert str(info.value) == message


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs CUDA")
def test_cast_to_numpy_from_gpu():
    assert common.cast_to_numpy(torch.tensor([2, 1], device="cuda")).tolist() == [2, 1]


def small_net():
    torch.manual_seed(0)
    return nn.Sequential(nn.Linear(3, 2), nn.BatchNorm1d(2))


def test_compare_model_with_checkpoint_is_the_largest_relative_difference(tmp_path):
    path = tmp_path / "reference.pt"
    model = small_net()
    common.save(model, path)
    assert common.compare_model_with_checkpoint(model, checkpoint_path=str(path), eps=1e-6) == 0.0
    with torch.no_grad():
        model[0].bias.copy_(torch.tensor([4.0, 0.0]))
        reference_bias = small_net()[0].bias
        model[1].weight[0] = 1.5  # 0.5 / (1.5 + eps): less than the bias's difference
    expected = (model[0].bias - reference_bias).abs().max().item() / (4.0 + 1e-6)
    assert common.compare_model_with_checkpoint(model, path) == pytest.approx(expected)
    common.load(model, path)
    model[1].num_batches_tracked += 3  # integer buffers count as well: 3 / (3 + eps)
    assert common.compare_model_with_checkpoint(model, path) == pytest.approx(1.0)
    with torch.no_grad():
        model[1].running_mean[0] = float("nan")
    assert torch.isnan(torch.tensor(common.compare_model_with_checkpoint(model, path)))


def test_compare_model_with_checkpoint_refuses_what_does_not_match(tmp_path):
    path = tmp_path / "reference.pt"
    common.save(small_net(), path)
    with pytest.raises(ValueError, match=r"missing from the checkpoint \['2.bias', '2.weight'\]"):
        common.compare_model_with_checkpoint(nn.Sequential(*small_net(), nn.Linear(2, 2)), path)
    with pytest.raises(ValueError, match=r"not in the model \['1.bias', '1.num_batches_tracked'"):
        common.compare_model_with_checkpoint(nn.Sequential(small_net()[0]), path)
    wider = nn.Sequential(nn.Linear(3, 2), nn.BatchNorm1d(2))
    wider[0].weight = nn.Parameter(torch.zeros(2, 4))
    with pytest.raises(ValueError, match="'0.weight' has shape"):
        common.compare_model_with_checkpoint(wider, path)
    torch.save(torch.ones(2), tmp_path / "tensor.pt")
    with pytest.raises(TypeError, match="not a state dictionary"):
        common.compare_model_with_checkpoint(small_net(), tmp_path / "tensor.pt")
    torch.save({"0.weight": CodeOnLoad()}, tmp_path / "code.pt")
    with pytest.raises(pickle.UnpicklingError):
        common.compare_model_with_checkpoint(small_net(), tmp_path / "code.pt")


class _Leaf(torch.nn.Module):
    pass


def test_iterate_by_submodules_each_instance_below_the_root_once_in_pre_order():
    from kivo.utils.common import iterate_by_submodules

    shared = _Leaf()
    inner = torch.nn.Sequential(_Leaf(), shared)
    root = torch.nn.Sequential(shared, torch.nn.ReLU(), inner, torch.nn.ModuleList([_Leaf(), inner]))
    found = iterate_by_submodules(root, _Leaf)
    assert iter(found) is found  # lazy: nothing is walked before the first step
    assert [id(m) for m in found] == [id(m) for m in root.modules() if isinstance(m, _Leaf)]
    assert list(iterate_by_submodules(root_module=root, submodule_class=torch.nn.Sequential)) == [inner]
    assert list(iterate_by_submodules(shared, _Leaf)) == []  # the root itself is not yielded
    assert len(list(iterate_by_submodules(root, (_Leaf, torch.nn.ReLU)))) == 4
    with pytest.raises(AttributeError):
        iterate_by_submodules(object(), _Leaf)
    with pytest.raises(TypeError):
        next(iterate_by_submodules(root, "not a class"))


@pytest.mark.parametrize("value, expected", [
    (3, (3, 3)), ((1, 2), (1, 2)), ([4, 5], (4, 5)), (torch.Size([7, 9]), (7, 9)), (np.int64(2), (2, 2)),
])
def test_as_pair(value, expected):
    assert common.as_pair(value) == expected and type(common.as_pair(value)) is tuple


@pytest.mark.parametrize("value", ["same", "valid", "ab"])
def test_as_pair_keeps_a_text_setting(value):
    # A convolution padding may be a named setting; the module that takes it checks the name.
    assert common.as_pair(value) is value


@pytest.mark.parametrize("value, error, message", [
    ((1, 2, 3), ValueError, "got 3 values"), (b"ab", TypeError, "got bytes"), (None, TypeError, "got NoneType"),
    (1.5, TypeError, "got float"),
])
def test_as_pair_refuses(value, error, message):
    with pytest.raises(error, match=message):
        common.as_pair(value)


@pytest.mark.parametrize("inputs, expected", [
    ((torch.zeros(2, 3, 5, 7),), (5, 7)), ((torch.zeros(4, 6), torch.zeros(1, 1, 2, 2)), (4, 6)),
    ([torch.zeros(1, 3, 8, 9)], (8, 9)), (torch.zeros(1, 3, 10, 11), (10, 11)),
])
def test_input_hw_reads_the_first_positional_input(inputs, expected):
    assert common.input_hw(inputs) == expected


@pytest.mark.parametrize("inputs, message", [((), "at least one"), ((torch.zeros(3),), "two dimensions")])
def test_input_hw_refuses(inputs, message):
    with pytest.raises(ValueError, match=message):
        common.input_hw(inputs)


def test_init_convnet_params_initialises_in_place():
    from kivo.utils.common import init_convnet_params

    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Conv2d(3, 64, 3), torch.nn.BatchNorm2d(64), torch.nn.Flatten(),
                                torch.nn.Linear(64, 500), torch.nn.LayerNorm(500, elementwise_affine=False))
    for p in model.parameters():
        torch.nn.init.constant_(p, 5.0)
    params = list(model.parameters())
    assert init_convnet_params(model) is None
    assert all(a is b for a, b in zip(params, model.parameters()))
    conv, bn, _, linear, _ = model
    # Kaiming normal with fan-out: std = sqrt(2 / (64 * 3 * 3))
    assert abs(conv.weight.std().item() - (2 / (64 * 9)) ** 0.5) < 0.01
    assert torch.all(conv.bias == 0) and torch.all(bn.weight == 1) and torch.all(bn.bias == 0)
    assert abs(linear.weight.std().item() - 0.01) < 0.002 and torch.all(linear.bias == 0)
