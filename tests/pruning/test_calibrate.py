import logging
import sys
import threading
import warnings

import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from kivo.pruning import calibrate as cm
from kivo.pruning import valvewire as vw
from kivo.pruning.trimplan import get_gate_criteria
from kivo.pruning.trimgauge import KivoPruningCalibrator

LOGGER = "kivo.pruning.calibrate"


def tiny():
    return nn.Sequential(nn.Linear(4, 6), nn.ReLU(), nn.Linear(6, 2))


def loss_fn(out, sample):
    return out.sum()


@pytest.fixture(autouse=True)
def _clean_replay():
    yield
    vw.InsertValvewire.reset()


class RecordingBar:
    """Stands in for tqdm: records each pass's total and switch, and passes the batches on."""

    made = []

    def __init__(self, iterable, total=None, disable=False, desc=None, unit=None):
        self.iterable, self.total, self.disable, self.closed = iterable, total, disable, False
        self.label = (desc, unit)
        RecordingBar.made.append(self)

    def __iter__(self):
        return iter(self.iterable)

    def close(self):
        self.closed = True


@pytest.fixture
def bars(monkeypatch):
    RecordingBar.made = []
    monkeypatch.setattr(cm, "tqdm", RecordingBar)
    return RecordingBar.made


def loader(n):
    return [(torch.randn(1, 4), i) for i in range(n)]


@pytest.mark.parametrize("n_steps, epochs, passes, text, steps", [
    (None, 1, [100], "1", 100),
    (None, 3, [100, 100, 100], "3", 300),
    (40, 5, [40], "0.400", 40),
    (100, 1, [100], "1.000", 100),
    (250, 1, [100, 100, 50], "2.500", 250),
])
def test_passes_and_start_message(n_steps, epochs, passes, text, steps, bars, caplog):
    seen = []
    with caplog.at_level(logging.INFO, logger=LOGGER):
        record = cm.calibrate_model_for_pruning(
            tiny(), loader(100), lambda out, s: seen.append(s[1]) or out.sum(), n_steps=n_steps, epochs=epochs)
    assert record is not None
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        f"Calibrating channels for pruning for {text} epochs ({steps} steps).", "Calibration finished."]
    assert [b.total for b in bars] == passes and all(b.disable and b.closed for b in bars)
    assert seen == [i for n in passes for i in range(n)]  # every pass starts again at the first batch


@pytest.mark.parametrize("data, n_steps, epochs", [
    ([], None, 1),
    ([], 5, 1),
    (loader(3), 0, 1),
    (loader(3), -2, 1),
    (loader(3), None, 0),
])
def test_a_run_without_steps_is_refused(data, n_steps, epochs, caplog):
    model = tiny()
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(ValueError, match="Calibration for pruning needs"):
        cm.calibrate_model_for_pruning(model, data, loss_fn, n_steps=n_steps, epochs=epochs)
    assert not [r for r in caplog.records if r.name == LOGGER]
    assert "forward" not in model.__dict__ and all(p.requires_grad for p in model.parameters())


class Shortfall:
    """Claims batches it never yields."""

    def __len__(self):
        return 4

    def __iter__(self):
        return iter(())


def test_no_call_reaching_the_entry_point_is_refused():
    model = tiny()
    with pytest.raises(ValueError, match="ran no call of the entry point 'forward'"):
        cm.calibrate_model_for_pruning(model, Shortfall(), loss_fn)
    assert "forward" not in model.__dict__ and all(p.requires_grad for p in model.parameters())


def test_loss_is_scaled_in_place_by_the_sample_count():
    returned = []

    def loss(out, sample):
        value = out.sum()
        returned.append((value, value.item()))
        return value

    data = [(torch.randn(32, 4), None)]
    cm.calibrate_model_for_pruning(tiny(), data, loss)
    value, before = returned[0]
    assert value.item() == pytest.approx(32 * before)


@pytest.mark.parametrize("show, disable", [(False, True), (0, True), (True, False), ("yes", False)])
def test_show_tqdm_switches_the_bar(show, disable, bars):
    cm.calibrate_model_for_pruning(tiny(), loader(2), loss_fn, show_tqdm=show)
    assert [(b.disable, b.label) for b in bars] == [(disable, ("calibration", "batch"))]


def bad_converter(sample):
    return (sample[0],), {}, None


def failing_loss(out, sample):
    raise KeyError("loss")


@pytest.mark.parametrize("kwargs, error", [
    (dict(sample_to_model_inputs=bad_converter), ValueError),
    (dict(sample_to_model_inputs=lambda s: ((s[0],), None)), TypeError),
    (dict(loss_function=failing_loss), KeyError),
    (dict(entry_point=3), TypeError),
    (dict(entry_point=None), TypeError),
    (dict(entry_point="missing"), ValueError),
])
def test_errors_leave_the_model_restored(kwargs, error, bars):
    model = tiny()
    model[2].bias.requires_grad_(False)
    args = dict(model=model, dataloader=loader(3), loss_function=loss_fn)
    args.update(kwargs)
    with pytest.raises(error), warnings.catch_warnings():
        warnings.simplefilter("error")  # the failure alone: no word of groups without gradients
        cm.calibrate_model_for_pruning(**args)
    assert "forward" not in model.__dict__
    assert [p.requires_grad for p in model.parameters()] == [True, True, True, False]
    assert all(b.closed for b in bars)


def test_argument_binding():
    with pytest.raises(TypeError):
        cm.calibrate_model_for_pruning(tiny(), loader(1))
    with pytest.raises(TypeError):
        cm.calibrate_model_for_pruning(tiny(), loader(1), loss_fn, unknown=1)
    with pytest.raises(TypeError, match="Expected prunable_model"):
        cm.calibrate_model_for_pruning(object(), loader(1), loss_fn)


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 4, 3)
        self.conv2 = nn.Conv2d(4, 5, 3)
        self.fc = nn.Linear(5, 3)

    def forward(self, x, scales=(None, None)):
        h = torch.relu(self.conv1(x))
        if scales[0] is not None:
            h = h * scales[0].view(1, -1, 1, 1)
        h = torch.relu(self.conv2(h)).mean((2, 3))
        if scales[1] is not None:
            h = h * scales[1]
        return self.fc(h)


def test_importance_equals_gate_gradients_summed_by_hand():
    torch.manual_seed(3)
    model = Net().eval()
    images, labels = torch.randn(10, 3, 8, 8), torch.randint(0, 3, (10,))
    data = DataLoader(TensorDataset(images, labels), batch_size=4)  # batches of 4, 4 and 2
    loss = lambda out, sample: nn.functional.cross_entropy(out, sample[1])  # noqa: E731
    record = cm.calibrate_model_for_pruning(model, data, loss, n_steps=5)  # two passes: 3 + 2 batches
    assert all(p.grad is None for p in model.parameters())  # calibration trains nothing

    scales = [torch.ones(4, requires_grad=True), torch.ones(5, requires_grad=True)]
    batches = list(data)
    for sample in batches + batches[:2]:
        (loss(model(sample[0], scales), sample) * sample[0].shape[0]).backward()

    assert record.n_prunable_groups == 2
    for gate, scale in zip(record.gate_container.values(), scales):
        group_gate = gate.channel_group_gates[0]
        src, dst = next(e for e in gate._group_mappings[0] if e is not None)
        importance = get_gate_criteria(group_gate)
        assert len(importance) == len(scale)
        torch.testing.assert_close(torch.from_numpy(importance)[src], scale.grad.abs()[dst])
    assert isinstance(cm.KivoPruningCalibrator, type) and cm.KivoPruningCalibrator is KivoPruningCalibrator


def test_resnet18_calibrates_every_group():
    import torchvision

    from kivo.pruning.trimplan import get_labels_for_uniform_pruning, iterate_over_gate_criteria

    model = torchvision.models.resnet18(weights=None, num_classes=4).eval()
    before = {n: t for n, t in list(model.named_parameters()) + list(model.named_buffers())}
    data = [(torch.randn(2, 3, 32, 32), torch.tensor([0, 3]))]
    record = cm.calibrate_model_for_pruning(model, data, lambda out, s: nn.functional.cross_entropy(out, s[1]))
    walk = list(iterate_over_gate_criteria(record))
    assert len(walk) == record.n_prunable_groups > 0 and len(record.unprunable_groups) > 0
    assert all(len(c) == len(labels) and min(c) >= 0 for _, labels, c in walk)
    assert sum(max(c) > 0 for _, _, c in walk) == len(walk)
    selected = get_labels_for_uniform_pruning(record, 0.5)
    assert len(selected) == sum(len(labels) // 2 for _, labels, _ in walk)
    after = dict(list(model.named_parameters()) + list(model.named_buffers()))
    assert all(after[n] is t and type(t) is type(after[n]) for n, t in before.items())


def channels(n):
    torch.manual_seed(n)
    return nn.Sequential(nn.Linear(4, n), nn.ReLU(), nn.Linear(n, n), nn.ReLU(), nn.Linear(n, 2))


def gate_gradients(record):
    return [g.weight.grad.clone() for gate in record.gate_container.values() for g in gate.channel_group_gates]


def test_one_calibration_at_a_time_across_threads():
    data = {n: [(torch.randn(3, 4), 0) for _ in range(2)] for n in (4, 6)}
    models = {n: channels(n) for n in (4, 6)}
    serial = {n: gate_gradients(cm.calibrate_model_for_pruning(models[n], data[n], loss_fn)) for n in (4, 6)}
    outcomes = {4: [], 6: []}

    def run(n):
        for _ in range(100):
            try:
                got = gate_gradients(cm.calibrate_model_for_pruning(models[n], data[n], loss_fn))
            except RuntimeError as e:
                outcomes[n].append(str(e))
            else:
                outcomes[n].append(all(torch.equal(a, b) for a, b in zip(got, serial[n])) and len(got) == len(serial[n]))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=run, args=(n,)) for n in (4, 6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    results = outcomes[4] + outcomes[6]
    assert len(results) == 200
    refused = [r for r in results if isinstance(r, str)]
    assert all(r.startswith("Concurrent pruning calibration") for r in refused)
    assert all(r is True for r in results if not isinstance(r, str))
    assert vw.InsertValvewire._GRAPH == [] or not vw.InsertValvewire.is_trace_enabled()
    for n in (4, 6):  # nothing stays claimed
        assert gate_gradients(cm.calibrate_model_for_pruning(models[n], data[n], loss_fn)) is not None
        assert all(p.requires_grad for p in models[n].parameters()) and "forward" not in vars(models[n])


def test_a_calibration_inside_a_calibrated_call_is_refused():
    outer, inner = channels(4), channels(6)
    original = outer.forward

    def forward_that_calibrates(x):
        cm.calibrate_model_for_pruning(inner, [(torch.randn(1, 4), 0)], loss_fn)
        return original(x)

    outer.forward = forward_that_calibrates
    with pytest.raises(RuntimeError, match="^Concurrent pruning calibration"):
        cm.calibrate_model_for_pruning(outer, [(torch.randn(1, 4), 0)], loss_fn)
    del outer.forward
    assert all(p.requires_grad for m in (inner, outer) for p in m.parameters()) and "forward" not in vars(inner)
    assert cm.calibrate_model_for_pruning(outer, [(torch.randn(1, 4), 0)], loss_fn).n_prunable_groups > 0
