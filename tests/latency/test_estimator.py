"""The latency estimator: hook placement, the timing hooks, per-sample latencies and the Chrome trace."""
import gc
import inspect
import json
import weakref
from pathlib import Path

import pytest
import torch
from torch import nn
from torchvision.models import resnet18

from kivo.core.pretrain_utils import PermutationSampler
from kivo.latency.latency_estimator import estimator as estimator_module
from kivo.latency.latency_estimator import utils
from kivo.latency.latency_estimator.clockmark import CPUClockmark, CUDAClockmark
from kivo.latency.latency_estimator.estimator import PytorchLatencyEstimator
from kivo.latency.latency_estimator.lagentry import Lagentry
from kivo.models import Arbornet
from kivo.models.operations import Choicebox


class Text(str):
    pass


def variants(count, channels=4):
    return [nn.Sequential(nn.Conv2d(channels, channels, 2 * k + 1, padding=k), nn.ReLU()) for k in range(count)]


def space_with(*counts):
    layers = [nn.Conv2d(3, 4, 1)] + [Choicebox(variants(count)) for count in counts]
    return Arbornet(nn.Sequential(*layers))


def plain_model():
    return nn.Sequential(nn.Conv2d(3, 4, 1), nn.ReLU())


def hook_count(model):
    return sum(len(m._forward_hooks) + len(m._forward_pre_hooks) for m in model.modules())


def finished(ms, start=1.0, name=""):
    event = CPUClockmark()
    event._start, event._end = start, start + ms / 1000.0
    event.name = name
    return event


def shape(records):
    return [[len(op) for op in block] for block in records]


X = torch.randn(2, 3, 8, 8)


def test_module_surface():
    assert estimator_module.__all__ == ["PytorchLatencyEstimator", "ForwardPreHookSignature", "ForwardHookSignature"]
    assert PytorchLatencyEstimator.__bases__ == (object,)
    assert "PermutationSampler" in PytorchLatencyEstimator.__doc__
    assert "equal length" in PytorchLatencyEstimator.get_latencies.__doc__


def test_plain_model_layout():
    model = plain_model()
    estimator = PytorchLatencyEstimator(model, "cpu", verbose=True)  # an unread option is ignored
    assert list(estimator._records) == ["model"] and estimator._records["model"] == []
    assert estimator._model is model and estimator._device == "cpu" and estimator._reference_time is None
    assert type(estimator._total_samples) is float and estimator._total_samples == 0.0
    assert estimator._trace_all_modules is False
    hook, pre_hook = estimator._registered_hooks
    assert hook.id in model._forward_hooks and pre_hook.id in model._forward_pre_hooks  # forward hook first
    assert hook_count(model) == 2


def test_search_space_layout():
    space = space_with(3, 2)
    estimator = PytorchLatencyEstimator(model=space, latency_type="cpu")
    assert list(estimator._records) == ["model", "search_options"]
    assert shape(estimator._records["search_options"]) == [[0, 0, 0], [0, 0]]
    assert len(estimator._registered_hooks) == 2 * (1 + 3 + 2) == hook_count(space)
    for block, events in zip(space.search_blocks, estimator._records["search_options"]):
        for operation, operation_events in zip(block.operations, events):
            assert len(operation._forward_hooks) == len(operation._forward_pre_hooks) == 1


@pytest.mark.parametrize("option", [True, 1, "yes"])
def test_trace_all_modules_layout(option):
    space = space_with(3, 3)
    estimator = PytorchLatencyEstimator(space, "cpu", trace_all_modules=option)
    assert estimator._trace_all_modules is option
    modules = list(space.modules())
    points = [m for m in modules if isinstance(m, Choicebox)]
    assert list(estimator._records) == ["model", "search_options", "modules"]
    assert len(estimator._records["modules"]) == len(modules) - len(points) - 1
    assert len(estimator._registered_hooks) == 2 * (1 + 6 + len(modules) - len(points) - 1)
    assert PytorchLatencyEstimator(nn.ReLU(), "cpu", trace_all_modules=True)._records["modules"] == []


def test_a_shared_submodule_gets_one_pair():
    shared = nn.Linear(2, 2)
    model = nn.Sequential(shared, nn.ReLU(), shared)
    estimator = PytorchLatencyEstimator(model, "cpu", trace_all_modules=True)
    assert len(estimator._records["modules"]) == 2
    estimator.record_item()
    model(torch.randn(1, 2))
    assert [len(events[-1].clockmarks) for events in estimator._records["modules"]] == [2, 1]


NOT_IMPLEMENTED = ("Latency type not implemented\nLatency type \"{}\" is not implemented for PytorchLatencyEstimator. "
                   "Please, choose one from ['cpu', 'cuda'].")


@pytest.mark.parametrize("latency_type, error, message", [
    (1, TypeError, "Argument 'latency_type' has incorrect type (expected str, got int)"),
    (Text("cpu"), TypeError, "Argument 'latency_type' has incorrect type (expected str, got Text)"),
    ("CPU", NotImplementedError, NOT_IMPLEMENTED.format("CPU")),
    (None, NotImplementedError, NOT_IMPLEMENTED.format("None")),
    ("gpu", NotImplementedError, NOT_IMPLEMENTED.format("gpu")),
])
def test_latency_type_errors(latency_type, error, message):
    model = plain_model()
    with pytest.raises(error) as info:
        PytorchLatencyEstimator(model, latency_type)
    assert str(info.value) == message
    assert hook_count(model) == 0


def test_a_failed_placement_takes_its_hooks_back():
    space = space_with(3, 3)
    space.choiceboxs[1].search_variants = nn.Identity()  # no search block behind it
    with pytest.raises(AttributeError):
        PytorchLatencyEstimator(space, "cpu", trace_all_modules=True)
    assert hook_count(space) == 0
    with pytest.raises(AttributeError):
        PytorchLatencyEstimator(object(), "cpu")


@pytest.mark.skipif(torch.cuda.is_available(), reason="checks the failure without a CUDA device")
def test_cuda_without_a_device_places_no_hook():
    model = plain_model()
    with pytest.raises(RuntimeError):  # PyTorch's own error
        PytorchLatencyEstimator(model, "cuda")
    assert hook_count(model) == 0


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs CUDA")
def test_cuda_estimator():
    model = plain_model().cuda()
    estimator = PytorchLatencyEstimator(model, "cuda")
    assert isinstance(estimator._reference_time, torch.cuda.Event) and estimator._reference_time.query()
    estimator.record_item(2)
    model(X.cuda())
    assert isinstance(estimator._records["model"][-1].clockmarks[0], CUDAClockmark)
    assert estimator.get_latencies()[0] > 0.0


# --- the timing hooks ---------------------------------------------------------------------------

def test_a_pass_before_any_item_fails_and_records_nothing():
    space = space_with(3, 3)
    estimator = PytorchLatencyEstimator(space, "cpu", trace_all_modules=True)
    space.sample([0, 0])
    with pytest.raises(RuntimeError, match=r"call record_item\(\) before running the model"):
        space(X)
    assert estimator._records["model"] == []
    assert all(events == [] for block in estimator._records["search_options"] for events in block)
    assert all(events == [] for events in estimator._records["modules"])


class FailsOnce(nn.Module):
    def __init__(self):
        super().__init__()
        self.fail = True

    def forward(self, x):
        if self.fail:
            self.fail = False
            raise RuntimeError("once")
        return x


@pytest.mark.parametrize("new_item", [False, True])
def test_a_failed_pass_leaves_the_estimator_usable(new_item):
    model = nn.Sequential(nn.Conv2d(3, 4, 1), FailsOnce())
    estimator = PytorchLatencyEstimator(model, "cpu", trace_all_modules=True)
    estimator.record_item(2)
    with pytest.raises(RuntimeError, match="once"):
        model(X)
    if new_item:
        estimator.record_item(2)
    model(X)
    latency, _ = estimator.get_latencies()
    assert latency > 0
    events = [e for record in estimator._records["model"] for e in record.clockmarks]
    assert len(events) == 1 and events[0]._end is not None  # the failed pass's event is gone


@pytest.mark.parametrize("count", [0, -3, 0.5, float("nan")])
def test_an_item_without_samples_is_refused(count):
    estimator = PytorchLatencyEstimator(plain_model(), "cpu")
    with pytest.raises(ValueError, match="n_base_samples must be at least 1"):
        estimator.record_item(count)
    assert estimator._records["model"] == [] and estimator._total_samples == 0.0


def test_hook_pair():
    estimator = PytorchLatencyEstimator(plain_model(), "cpu")
    events = []
    hook, pre_hook = estimator._get_module_latency_hooks(events)
    assert list(inspect.signature(pre_hook).parameters) == ["module", "inputs"]
    assert list(inspect.signature(hook).parameters) == ["module", "inputs", "outputs"]
    assert pre_hook.__qualname__ == "PytorchLatencyEstimator._get_module_latency_hooks.<locals>.latency_pre_hook"
    with pytest.raises(TypeError):
        pre_hook(nn.ReLU(), (), None)
    events.append(Lagentry())
    assert pre_hook(nn.ReLU(), ()) is None and hook(nn.ReLU(), (), None) is None
    (event,) = events[0].clockmarks
    assert event.name == "ReLU" and event.evaluate() >= 0.0


def test_a_submodule_called_twice_gets_two_events_in_call_order():
    class Twice(nn.Module):
        def __init__(self):
            super().__init__()
            self.linear = nn.Linear(3, 3)

        def forward(self, x):
            return self.linear(self.linear(x))

    model = Twice()
    estimator = PytorchLatencyEstimator(model, "cpu", trace_all_modules=True)
    estimator.record_item()
    out = model(torch.randn(1, 3))
    first, second = estimator._records["modules"][0][-1].clockmarks
    assert first.name == second.name == "Linear" and first._end <= second._start
    (outer,) = estimator._records["model"][-1].clockmarks
    assert outer.name == "Twice" and outer._start <= first._start and second._end <= outer._end
    assert out.shape == (1, 3)


def test_the_hooks_leave_inputs_and_outputs_alone():
    model = plain_model()
    expected = model(X)
    PytorchLatencyEstimator(model, "cpu", trace_all_modules=True).record_item()
    torch.testing.assert_close(model(X), expected)


def test_only_sampled_operations_get_events():
    space = space_with(3, 3)
    estimator = PytorchLatencyEstimator(space, "cpu", trace_all_modules=True)
    estimator.record_item(2)
    space.sample([0, 2])
    space(X)
    counts = [[len(events[-1].clockmarks) for events in block] for block in estimator._records["search_options"]]
    assert counts == [[1, 0, 0], [0, 0, 1]]
    names = {event.name for block in estimator._records["search_options"] for events in block
             for event in events[-1].clockmarks}
    assert names == {"ChoiceactWithConstantLatency"}
    assert [e.name for e in estimator._records["model"][-1].clockmarks] == ["Arbornet"]
    # The sampled operation also carries a per-module pair: one event in that list too.
    operation = space.search_blocks[0].operations[0]
    traced = [m for m in space.modules() if not isinstance(m, Choicebox)][1:]
    assert len(estimator._records["modules"][traced.index(operation)][-1].clockmarks) == 1


def test_a_forward_that_raises_leaves_no_unfinished_event_once_the_model_runs_again():
    class Flaky(nn.Module):
        fail = True

        def forward(self, x):
            if self.fail:
                raise ValueError("boom")
            return x

    model = Flaky()
    estimator = PytorchLatencyEstimator(model, "cpu")
    estimator.record_item()
    with pytest.raises(ValueError, match="boom"):
        model(X)
    model.fail = False
    model(X)
    (complete,) = estimator._records["model"][-1].clockmarks
    assert complete.evaluate() >= 0.0 and estimator.get_latencies()[0] >= 0.0


def test_a_module_that_reenters_itself_cannot_be_measured():
    class Recursive(nn.Module):
        def forward(self, x, depth=1):
            return self(x, depth - 1) if depth > 0 else x

    model = Recursive()
    estimator = PytorchLatencyEstimator(model, "cpu")
    estimator.record_item()
    with pytest.raises(RuntimeError, match="^Event already recorded$"):
        model(X)


def test_a_model_and_its_estimator_are_collected_together():
    space = space_with(3, 3)
    estimator = PytorchLatencyEstimator(space, "cpu", trace_all_modules=True)
    estimator.record_item()
    space.sample([0, 1])
    space(X)
    model_ref, estimator_ref = weakref.ref(space), weakref.ref(estimator)
    del space, estimator
    gc.collect()
    assert model_ref() is None and estimator_ref() is None  # the hooks hold nothing the collector cannot see


# --- items and latencies -------------------------------------------------------------------------

def test_record_item_counts_and_records():
    space = space_with(3, 3)
    estimator = PytorchLatencyEstimator(space, "cpu", trace_all_modules=True)
    estimator.record_item(8)
    estimator.record_item(2.5)
    assert estimator._total_samples == 10.5
    lists = ([estimator._records["model"]] + [e for block in estimator._records["search_options"] for e in block] +
             estimator._records["modules"])
    for records in lists:
        assert [r._n_samples for r in records] == [8, 2.5]
    assert len({id(r) for records in lists for r in records}) == 2 * len(lists)  # no record shared
    estimator.record_item()
    assert estimator._total_samples == 11.5


@pytest.mark.parametrize("value, error", [("x", ValueError), (None, TypeError), ([1], TypeError)])
def test_record_item_refuses_a_count_that_does_not_convert(value, error):
    estimator = PytorchLatencyEstimator(plain_model(), "cpu")
    with pytest.raises(error):
        estimator.record_item(value)
    assert estimator._total_samples == 0.0 and estimator._records["model"] == []


def fill(estimator, model_ms, operations_ms):
    estimator.record_item(8)
    estimator._records["model"][-1].add_event(finished(model_ms))
    for block, times in zip(estimator._records["search_options"], operations_ms):
        for events, ms in zip(block, times):
            events[-1].add_event(finished(ms))


def test_the_worked_example():
    estimator = PytorchLatencyEstimator(space_with(3, 3), "cpu")
    fill(estimator, 120.0, [[8.0, 16.0, 24.0], [4.0, 4.0, 4.0]])
    constant, table = estimator.get_latencies()
    assert constant == pytest.approx(2.5)
    assert table == [pytest.approx([1.0, 2.0, 3.0]), pytest.approx([0.5, 0.5, 0.5])]
    constant, table = estimator.get_latencies(return_sample_time=False)
    assert constant == pytest.approx(20.0)
    assert table == [pytest.approx([8.0, 16.0, 24.0]), pytest.approx([4.0, 4.0, 4.0])]
    assert estimator.get_latencies() == estimator.get_latencies()  # reading changes nothing


def test_a_constant_latency_may_be_negative():
    estimator = PytorchLatencyEstimator(space_with(3, 3), "cpu")
    fill(estimator, 3.0, [[80.0, 80.0, 80.0], [4.0, 4.0, 4.0]])
    assert estimator.get_latencies()[0] < 0.0


def test_plain_model_latencies():
    estimator = PytorchLatencyEstimator(plain_model(), "cpu", trace_all_modules=True)
    with pytest.raises(ZeroDivisionError):
        estimator.get_latencies()
    assert estimator.get_latencies(False) == (0.0, None)
    estimator.record_item(8)
    estimator._records["model"][-1].add_event(finished(100.0))
    estimator._records["model"][-1].add_event(finished(20.0))
    estimator._records["modules"][0][-1].add_event(finished(1000.0))  # module records do not enter the latency
    latency, table = estimator.get_latencies()
    assert latency == pytest.approx(15.0) and table is None
    assert estimator.get_latencies(return_sample_time=False)[0] == pytest.approx(120.0)


def test_blocks_of_different_lengths_fail():
    estimator = PytorchLatencyEstimator(space_with(3, 2), "cpu")
    fill(estimator, 10.0, [[1.0, 1.0, 1.0], [1.0, 1.0]])
    with pytest.raises(ValueError):
        estimator.get_latencies()


def test_a_real_run_over_a_permutation_sampler():
    space = space_with(3, 3)
    estimator = PytorchLatencyEstimator(space, "cpu")
    inputs = torch.randn(8, 3, 8, 8)
    estimator.record_item(inputs.shape[0])
    with torch.no_grad():
        for arch in PermutationSampler(space):
            space.sample(arch)
            space(inputs)
    constant, table = estimator.get_latencies()
    assert isinstance(constant, float)
    assert len(table) == 2 and all(len(row) == 3 and all(v > 0.0 for v in row) for row in table)
    assert [[len(e[-1].clockmarks) for e in block] for block in estimator._records["search_options"]] == [[1] * 3] * 2


def test_resnet18_every_module_and_the_handles_remove_every_hook():
    model = resnet18(weights=None).eval()
    estimator = PytorchLatencyEstimator(model, "cpu", trace_all_modules=True)
    modules = list(model.modules())
    assert len(estimator._records["modules"]) == len(modules) - 1
    estimator.record_item(1)
    with torch.no_grad():
        model(torch.randn(1, 3, 64, 64))
    # Every module runs at least once (ReLUs are reused within a block).
    assert all(len(events[-1].clockmarks) >= 1 for events in estimator._records["modules"])
    assert estimator.get_latencies()[0] > 0.0
    for handle in estimator._registered_hooks:
        handle.remove()
    assert hook_count(model) == 0


# --- Chrome trace --------------------------------------------------------------------------------

def test_an_empty_trace(tmp_path):
    estimator = PytorchLatencyEstimator(space_with(3, 3), "cpu", trace_all_modules=True)
    target = tmp_path / "trace.json"
    estimator.export_chrome_trace(target)
    assert target.read_text() == '{"traceEvents": []}'
    estimator.record_item()
    estimator.export_chrome_trace(str(target))
    assert target.read_text() == '{"traceEvents": []}'


def test_trace_of_three_architectures(tmp_path):
    space = space_with(3, 3)
    estimator = PytorchLatencyEstimator(space, "cpu")
    estimator.record_item(2)
    with torch.no_grad():
        for arch in PermutationSampler(space, random_state=0):
            space.sample(arch)
            space(X)
    target = tmp_path / "trace.json"
    estimator.export_chrome_trace(target)
    text = target.read_text()
    assert "\n" not in text
    events = json.loads(text)["traceEvents"]
    assert [e["name"] for e in events] == ["Arbornet"] * 3 + ["ChoiceactWithConstantLatency"] * 6
    expected = [m for r in estimator._records["model"] for m in r.clockmarks]
    expected += [m for block in estimator._records["search_options"] for ev in block for r in ev for m in r.clockmarks]
    assert [e["ts"] for e in events] == [m._start * 1e6 for m in expected]
    assert all(list(e) == ["ph", "cat", "name", "pid", "tid", "ts", "dur", "args"] for e in events)
    path_copy = tmp_path / "again.json"
    estimator.export_chrome_trace(str(path_copy))
    assert path_copy.read_text() == text  # a str and a path, and two exports, write the same


def test_trace_groups_with_every_module(tmp_path):
    space = space_with(2, 2)
    estimator = PytorchLatencyEstimator(space, "cpu", trace_all_modules=True)
    estimator.record_item()
    space.sample([1, 0])
    with torch.no_grad():
        space(X)
    estimator.export_chrome_trace(tmp_path / "t.json")
    names = [e["name"] for e in json.loads((tmp_path / "t.json").read_text())["traceEvents"]]
    module_names = [m.name for events in estimator._records["modules"] for r in events for m in r.clockmarks]
    assert names == ["Arbornet"] + module_names + ["ChoiceactWithConstantLatency"] * 2


def test_an_unfinished_event_leaves_an_existing_file_untouched(tmp_path):
    estimator = PytorchLatencyEstimator(plain_model(), "cpu")
    estimator.record_item()
    event = CPUClockmark()
    event.record_start()
    estimator._records["model"][-1].add_event(event)
    target = tmp_path / "trace.json"
    target.write_text("old")
    with pytest.raises(RuntimeError, match="^Cannot evaluate event"):
        estimator.export_chrome_trace(target)
    assert target.read_text() == "old"
    with pytest.raises(FileNotFoundError):
        PytorchLatencyEstimator(plain_model(), "cpu").export_chrome_trace(tmp_path / "missing" / "t.json")


# --- helpers -------------------------------------------------------------------------------------

def test_utils():
    assert utils.__all__ == ["get_clockmark", "get_total_time", "default_get_base_samples"]
    first, second = utils.get_clockmark("cpu"), utils.get_clockmark("cpu")
    assert type(first) is CPUClockmark and first is not second and first._start is None
    assert type(utils.get_clockmark("cuda")) is CUDAClockmark
    with pytest.raises(NotImplementedError, match="'gpu'"):
        utils.get_clockmark("gpu")
    total = utils.get_total_time([])
    assert type(total) is float and total == 0.0
    records = [Lagentry(), Lagentry()]
    records[0].add_event(finished(2.0))
    records[1].add_event(finished(3.0))
    assert utils.get_total_time(records) == pytest.approx(5.0)
    assert utils.default_get_base_samples((torch.zeros(5, 3), torch.zeros(2)), {}) == 5
    assert utils.default_get_base_samples([torch.zeros(7)]) == 7
    with pytest.raises(ValueError):
        utils.default_get_base_samples((), {"x": torch.zeros(3)})
    with pytest.raises(ValueError):
        utils.default_get_base_samples((torch.tensor(1.0),), {})
