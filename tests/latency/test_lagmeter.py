"""Whole-model counters: the batch filter, the registry, the three libraries' counters."""
import copy

import pytest
import torch
from torch import nn
from torchvision.models import resnet18

from kivo.latency import lagmeter
from kivo.latency.lagmeter import (LCALC_REGISTRY, Flopmeter, FlopmeterFvcore, FlopmeterPthflops, FlopmeterThop,
                                   Lagmeter, filter_batch_dimension)

pytestmark = pytest.mark.usefixtures("one_thread")


def test_filter_batch_dimension_table():
    big = torch.randn(8, 3, 224, 224)
    (first,) = filter_batch_dimension((big,))
    assert first.shape == (1, 3, 224, 224) and torch.equal(first[0], big[0])
    assert first.data_ptr() == big.data_ptr()  # a view, no copy
    one = torch.randn(1, 5)
    (same,) = filter_batch_dimension((one,))
    assert same.shape == (1, 5) and torch.equal(same, one)
    shapes = [t.shape for t in filter_batch_dimension((torch.zeros(4, 10), torch.zeros(2, 7)))]
    assert shapes == [(1, 10), (1, 7)]
    assert filter_batch_dimension(()) == ()
    as_list = filter_batch_dimension([torch.zeros(3, 2)])
    assert type(as_list) is tuple and as_list[0].shape == (1, 2)
    with pytest.raises(ValueError, match=r"^Expected type of input is torch\.Tensor, got <class 'int'> instead$"):
        filter_batch_dimension((torch.zeros(2, 2), 3))


def test_registry_and_interface():
    assert list(LCALC_REGISTRY) == ["mmac.thop", "mmac.pthflops", "mmac.fvcore"]
    assert [LCALC_REGISTRY[k] for k in LCALC_REGISTRY] == [FlopmeterThop, FlopmeterPthflops, FlopmeterFvcore]
    assert lagmeter.__all__ == ["Lagmeter", "Flopmeter", "FlopmeterThop", "FlopmeterPthflops", "FlopmeterFvcore",
                                "LCALC_REGISTRY"]
    with pytest.raises(TypeError, match="abstract"):
        Lagmeter()
    assert Flopmeter().calculate(nn.Linear(2, 2), (torch.zeros(1, 2),)) is None
    assert issubclass(FlopmeterThop, Flopmeter) and issubclass(Flopmeter, Lagmeter)


class NoCopy(nn.Linear):
    def __deepcopy__(self, memo):
        raise AssertionError("copied")


@pytest.mark.parametrize("counter, message", [
    (FlopmeterThop, r"^Your version of THOP \(PyTorch-OpCounter\) does not support kwargs\. Install with pip a "
                    r"thop release whose profile takes keyword_inputs, or call without keyword inputs\.$"),
    (FlopmeterPthflops, r"^Pthflops mac calculator does not support kwargs, try to use thop latency calculator$"),
    (FlopmeterFvcore, r"^Fvcore mac calculator does not support kwargs, try to use thop latency calculator$"),
])
def test_keyword_inputs_are_refused_before_anything_is_copied(counter, message):
    model = NoCopy(2, 2)
    with pytest.raises(NotImplementedError, match=message):
        counter().calculate(model, (torch.zeros(1, 2),), {"scale": 2})
    assert "http" not in message and "github" not in message


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)
        self.relu = nn.ReLU()

    def forward(self, x):
        return self.relu(self.conv(x))


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.block = Block()
        self.head = nn.Conv2d(4, 2, 1)

    def forward(self, x, scale=1.0):
        return self.head(self.block(x)) * scale


def model_state(model):
    return ([(n, type(m), dict(m._forward_hooks), dict(m._forward_pre_hooks), list(m._buffers), m.training)
             for n, m in model.named_modules()], {k: v.clone() for k, v in model.state_dict().items()})


def assert_same_state(before, after):
    assert before[0] == after[0]
    assert before[1].keys() == after[1].keys() and all(torch.equal(before[1][k], after[1][k]) for k in before[1])


class FakeProfile:
    def __init__(self, with_kwargs):
        self.calls = []
        self.with_kwargs = with_kwargs

    def function(self):
        def profile(model, inputs, keyword_inputs=None, custom_ops=None, verbose=True):
            self.calls.append(dict(model=model, inputs=inputs, keyword_inputs=keyword_inputs, custom_ops=custom_ops,
                                   verbose=verbose))
            return 4.1e6, 123

        def old_profile(model, inputs, custom_ops=None, verbose=True):
            self.calls.append(dict(model=model, inputs=inputs, custom_ops=custom_ops, verbose=verbose))
            return 4.1e6, 123
        return profile if self.with_kwargs else old_profile


def test_thop_calls_profile_with_one_sample_and_do_nothing_rules(monkeypatch):
    fake = FakeProfile(with_kwargs=True)
    monkeypatch.setattr(lagmeter, "profile", fake.function())
    model = Net()
    x = torch.randn(8, 3, 6, 6)
    assert FlopmeterThop().calculate(model, x, ignore_modules=[nn.ReLU, Block, nn.ReLU], verbose=True, mode="x") == 4.1
    FlopmeterThop().calculate(model, (x,), {"scale": 2.0})
    (first, second) = fake.calls
    assert first["model"] is not model and type(first["model"]) is Net
    assert len(first["inputs"]) == 1 and first["inputs"][0].shape == (1, 3, 6, 6)
    assert first["keyword_inputs"] == {} and first["verbose"] is True
    rules = first["custom_ops"]
    assert list(rules) == [nn.ReLU, Block] and rules[nn.ReLU] is rules[Block] and rules[Block](1, 2, 3) is None
    assert second["keyword_inputs"] == {"scale": 2.0} and second["custom_ops"] == {} and second["verbose"] is False

    old = FakeProfile(with_kwargs=False)
    monkeypatch.setattr(lagmeter, "profile", old.function())
    for keyword_inputs in (None, {}):
        assert FlopmeterThop().calculate(model, (x,), keyword_inputs) == 4.1
    assert all("keyword_inputs" not in call for call in old.calls) and len(old.calls) == 2


def test_pthflops_hands_names_and_options_to_count_ops(monkeypatch):
    calls = []

    def count_ops(**kwargs):
        calls.append(kwargs)
        return 4.5e6, []
    monkeypatch.setattr(lagmeter, "count_ops", count_ops)
    model = Net()
    x = torch.randn(8, 3, 6, 6)
    assert FlopmeterPthflops().calculate(model, x, ignore_modules=[nn.ReLU, nn.BatchNorm2d]) == 4.5
    FlopmeterPthflops().calculate(model, (x,), {}, None, verbose=True, mode="jit", other=1)
    assert calls[0]["input"].shape == (1, 3, 6, 6) and calls[0]["model"] is not model
    assert (calls[0]["ignore_layers"], calls[0]["verbose"], calls[0]["mode"]) == (["ReLU", "BatchNorm2d"], False, "fx")
    assert (calls[1]["ignore_layers"], calls[1]["verbose"], calls[1]["mode"]) == ([], True, "jit")
    assert set(calls[1]) == {"model", "input", "mode", "verbose", "ignore_layers"}
    for inputs, message in [((x, x), "too many values"), ((), "need more than 0"), ([x], "got <class 'list'>")]:
        with pytest.raises(ValueError, match=message):
            FlopmeterPthflops().calculate(model, inputs)
    assert len(calls) == 2


def fvcore_total(model, x, name=None):
    analysis = lagmeter.FlopCountAnalysis(model, (x[:1],))
    return (analysis.total() if name is None else analysis.total(name)) / 1e6


class Both(nn.ReLU, Block):
    pass


@pytest.mark.parametrize("ignored, taken_away", [
    ([], []), ([Block, nn.Conv2d], ["block", "head"]), ([Block], ["block"]), ([nn.Conv2d], ["block.conv", "head"]), ([Net], [""]),
    ([Block, Block], ["block"]),
])
def test_fvcore_takes_away_each_outermost_ignored_module_once(ignored, taken_away):
    model = Net()
    x = torch.randn(2, 3, 6, 6)
    expected = fvcore_total(model, x) - sum(fvcore_total(model, x, name) for name in taken_away)
    result = FlopmeterFvcore().calculate(model, (x,), ignore_modules=ignored)
    assert type(result) is float and result == pytest.approx(expected, abs=1e-12)
    if [""] == taken_away:
        assert result == 0.0


def test_a_module_of_two_listed_types_is_taken_away_once():
    model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU())
    x = torch.randn(1, 3, 6, 6)
    full = FlopmeterFvcore().calculate(model, (x,))
    assert FlopmeterFvcore().calculate(model, (x,), ignore_modules=[nn.Conv2d, nn.Module]) == pytest.approx(0.0)
    assert FlopmeterFvcore().calculate(model, (x,), ignore_modules=[nn.Conv2d, nn.Conv2d]) == pytest.approx(
        full - fvcore_total(model, x, "0"))


@pytest.fixture(scope="module")
def resnet():
    model = resnet18(weights=None)
    model.layer1.train(False)
    return model


@pytest.mark.parametrize("key", list(LCALC_REGISTRY))
def test_every_counter_counts_resnet18_and_leaves_it_as_it_was(key, resnet):
    model = resnet
    x = torch.randn(2, 3, 64, 64)
    before = model_state(model)
    result = LCALC_REGISTRY[key]().calculate(model, (x,))
    assert type(result) is float
    # thop counts 149.37 million multiply-accumulates for one sample at 64 x 64; the libraries differ
    # in what they count beside the convolutions (batch norm, pooling, additions) by well under 1%
    assert result == pytest.approx(149.4, rel=0.01)
    assert_same_state(before, model_state(model))
    assert torch.is_grad_enabled()
