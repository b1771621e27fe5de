import inspect
import logging
import re
import warnings

import pytest
import torch
from torch import nn

from kivo.pruning import valvewire as vw
from kivo.pruning.labels.utils import pretty_str_labels
from kivo.pruning.trimgauge import KivoPruningCalibrator
from kivo.tensor_trace.tracing import KivoParameterNode


def small_model():
    return nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU(), nn.Conv2d(4, 5, 3), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(5, 2))


class Head(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(4, 6, 3, padding=1)
        self.conv2 = nn.Conv2d(6, 5, 3, padding=1)
        self.fc = nn.Linear(5, 2)

    def forward(self, x):
        return self.predict_features(x)

    def predict_features(self, x):
        x = torch.relu(self.conv2(torch.relu(self.conv1(x))))
        return self.fc(x.mean((2, 3)))


class TwoPart(nn.Module):
    def __init__(self):
        super().__init__()
        self.backbone = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 4, 1))
        self.head = Head()
        self.calls = []  # not an integer attribute, which the tracer would follow

    def forward(self, x):
        self.calls.append(1)
        return self.head.predict_features(self.backbone(x))


class Frozen:
    """An owner that refuses new attributes."""

    def predict(self, x):
        return x

    def __setattr__(self, name, value):
        raise AttributeError("frozen")


@pytest.fixture(autouse=True)
def _clean_replay():
    yield
    vw.InsertValvewire.reset()


def x():
    return torch.randn(2, 3, 8, 8)


MOD = "in the model passed to KivoPruningCalibrator"


@pytest.mark.parametrize("entry_point, error, message", [
    ("forward", None, ""),
    ("head.predict_features", None, "head"),
    ("backbone.0.forward", None, "backbone.0"),
    (".x", ValueError, f'No such module "" {MOD}'),
    ("forward.", ValueError, 'No such function "" in submodule "forward" of the model passed to KivoPruningCalibrator'),
    ("missing.forward", ValueError, f'No such module "missing" {MOD}'),
    ("head.missing.forward", ValueError, 'No such module "missing" in submodule "head" of the model'),
    ("head.nothing", ValueError, 'No such function "nothing" in submodule "head" of the model'),
    ("nothing", ValueError, f'No such function "nothing" {MOD}'),
    ("", ValueError, "entry_point is an empty string"),
    (None, TypeError, "entry_point should be a string"),
    (3, TypeError, "Argument 'entry_point' has incorrect type"),
])
def test_entry_point_strings(entry_point, error, message):
    model = TwoPart()
    if error is not None:
        with pytest.raises(error, match=re.escape(message)):
            KivoPruningCalibrator(model, entry_point)
        assert "forward" not in model.__dict__
        return
    cal = KivoPruningCalibrator(model, entry_point=entry_point)
    owner = model.get_submodule(message)
    assert cal._entry_point_module is owner and cal._entry_point_module_name == message
    assert cal._entry_point_name == entry_point.split(".")[-1] and cal._entry_point_in_dict is False
    assert cal.trimledger is None


def test_constructor_refusals():
    with pytest.raises(TypeError, match="Expected prunable_model to be of type torch.nn.Module"):
        KivoPruningCalibrator(object())

    class Text(str):
        pass

    with pytest.raises(TypeError, match="entry_point"):
        KivoPruningCalibrator(TwoPart(), Text("forward"))


@pytest.mark.filterwarnings("ignore:Some prunable groups")
def test_scope_installs_and_restores_the_method():
    model = small_model()
    cal = KivoPruningCalibrator(model)
    with cal as wrapper:
        assert inspect.isfunction(wrapper) and cal.trimledger is None
        assert model.__dict__["forward"].__func__ is wrapper and model.__dict__["forward"].__self__ is model
        out = wrapper(model, x())  # unbound: the owner comes first
        assert cal.trimledger is not None and type(out) is vw.InsertValvewire
    assert "forward" not in model.__dict__
    assert type(model(x())) is torch.Tensor


def test_functions_in_the_instance_dict():
    model = small_model()
    own = model.forward
    model.forward = own  # stored in the instance dict before construction
    cal = KivoPruningCalibrator(model)
    assert cal._entry_point_in_dict is True
    with cal:
        assert model.forward.__func__ is not own
    assert model.__dict__["forward"] is own

    model = small_model()
    cal = KivoPruningCalibrator(model)
    model.forward = lambda *a: None  # after construction: overwritten, then gone
    with cal:
        pass
    assert "forward" not in model.__dict__


def test_decorator_form_enters_and_leaves_each_call():
    model = small_model()
    cal = KivoPruningCalibrator(model)
    seen = []

    @cal
    def step(scale):
        seen.append("forward" in model.__dict__)
        model(x()).sum().mul(scale).backward()
        return scale

    assert step(1.0) == 1.0 and step(2.0) == 2.0
    record = cal.trimledger
    assert seen == [True, True] and "forward" not in model.__dict__ and record.n_prunable_groups == 2
    other = small_model()
    with pytest.warns(UserWarning, match="did not receive gradients") as caught:
        KivoPruningCalibrator(other)(lambda: other(x()))()
    assert caught[0].filename == __file__  # the user's line, not contextlib's


def test_gradient_flags_come_back():
    model = small_model()
    model[0].bias.requires_grad_(False)
    cal = KivoPruningCalibrator(model)
    with cal:
        assert not any(p.requires_grad for p in model.parameters())
        model.extra = nn.Parameter(torch.ones(1))  # added inside: keeps its flag
    assert model[0].bias.requires_grad is False and model[0].weight.requires_grad is True
    assert model.extra.requires_grad is True
    assert cal._gradient_enabled["0.bias"] is False


def test_entering_twice_is_refused_and_changes_nothing():
    model = small_model()
    cal = KivoPruningCalibrator(model)
    with cal:
        with pytest.raises(RuntimeError, match="already active"):
            cal.__enter__()
        assert not any(p.requires_grad for p in model.parameters())
    assert all(p.requires_grad for p in model.parameters())
    with cal:  # entered again after leaving: fine
        pass
    assert all(p.requires_grad for p in model.parameters())


def test_failed_entering_restores_the_flags():
    model = small_model()
    model.frozen = Frozen()
    model[3].weight.requires_grad_(False)
    cal = KivoPruningCalibrator(model, "frozen.predict")
    with pytest.raises(AttributeError, match="frozen"):
        cal.__enter__()
    assert [p.requires_grad for p in model.parameters()] == [True, True, True, True, False, True, True, True]
    with pytest.raises(AttributeError, match="frozen"):  # not left half open
        cal.__enter__()


def test_one_trace_then_gated_calls():
    model = TwoPart()
    cal = KivoPruningCalibrator(model)
    with cal:
        model(x())
        assert len(model.calls) == 2  # traced once without gradients, then gated
        record = cal.trimledger
        model(x()).sum().backward()
        assert len(model.calls) == 3 and cal.trimledger is record
    with cal:  # a later scope reuses the record
        model(x()).sum().backward()
    assert cal.trimledger is record and len(model.calls) == 4


def test_submodule_entry_point_links_and_groups():
    model = TwoPart().double()
    cal = KivoPruningCalibrator(model, "head.predict_features")
    with cal:
        model(x().double()).sum().backward()
    record = cal.trimledger
    links = [link for node in record.graph if isinstance(node, KivoParameterNode) for link in node.links_to_tensor_in_model]
    assert links and all(link.startswith("head.") for link in links)
    assert sorted(len(g.labels) for g in record.prunable_groups) == [5, 6]  # the head's two inner groups only
    assert all(g.weight.dtype == torch.float64 for g in record.gate_container.modules() if hasattr(g, "labels")
               and isinstance(getattr(g, "weight", None), torch.Tensor))
    named = dict(model.named_parameters())
    assert all(link in named for link in links)


@pytest.mark.filterwarnings("ignore:Some prunable groups")
def test_failure_in_a_call_is_printed_and_raised(capsys):
    model = TwoPart()
    fail = {"on": True}
    original = Head.predict_features

    def predict(self, x):
        if fail["on"]:
            raise ValueError("broken head")
        return original(self, x)

    model.head.predict_features = predict.__get__(model.head)
    cal = KivoPruningCalibrator(model)
    before = list(model.parameters()) + list(model.buffers())
    with cal:
        with pytest.raises(ValueError, match="broken head") as caught:
            model(x())
        assert capsys.readouterr().err == "broken head\n"
        assert cal.trimledger is None
        assert all(a is b and type(a) is nn.Parameter for a, b in zip(model.parameters(), before))
        fail["on"] = False
        model(x())
        assert cal.trimledger is not None  # traced anew
    assert isinstance(caught.value, ValueError)

    for error, printed in [(RuntimeError(""), "\n"), (KeyboardInterrupt(), "")]:
        model = small_model()

        def boom(*a, error=error):
            raise error

        model[3].register_forward_pre_hook(lambda m, a, error=error: boom())
        cal = KivoPruningCalibrator(model)
        with pytest.raises(type(error)):
            with cal:
                model(x())
        assert capsys.readouterr().err == printed
        assert "forward" not in model.__dict__ and all(p.requires_grad for p in model.parameters())
        assert not vw.InsertValvewire.is_trace_enabled()


def test_model_keeps_its_tensors_ties_and_optimizer():
    model = small_model()
    before = {n: t for n, t in list(model.named_parameters(remove_duplicate=False)) + list(model.named_buffers())}
    optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
    cal = KivoPruningCalibrator(model)
    with cal:
        for _ in range(2):
            model(x()).sum().backward()
    after = dict(list(model.named_parameters(remove_duplicate=False)) + list(model.named_buffers()))
    assert after.keys() == before.keys() and all(after[n] is t for n, t in before.items())
    assert all(p.grad is None for p in model.parameters())  # calibration trains nothing
    assert int(model[1].num_batches_tracked) == 3  # statistics updated in the model's own buffers
    start = model[0].weight.detach().clone()
    model(x()).sum().backward()
    optimizer.step()
    assert not torch.equal(model[0].weight, start)


def test_model_keeps_tied_weights():
    class Tied(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = nn.Conv2d(3, 3, 1)
            self.b = nn.Conv2d(3, 3, 1)
            self.b.weight = self.a.weight
            self.fc = nn.Linear(3, 2)

        def forward(self, x):
            return self.fc(torch.relu(self.b(torch.relu(self.a(x)))).mean((2, 3)))

    model = Tied()
    cal = KivoPruningCalibrator(model)
    with cal:
        model(x())
        model(x())
    assert model.a.weight is model.b.weight and type(model.a.weight) is nn.Parameter


def gate_of(record, i):
    return record.gate_container[record.prunable_group_gate_names[i][0]].channel_group_gates[0]


def test_leaving_without_backward_demotes_every_gated_group(caplog):
    model = small_model()
    cal = KivoPruningCalibrator(model)
    with caplog.at_level(logging.DEBUG, logger="kivo.pruning.trimgauge"):
        with pytest.warns(UserWarning, match="Some prunable groups did not receive gradients") as caught:
            with cal:
                model(x())
    record = cal.trimledger
    assert caught[0].filename == __file__ and len(caught) == 1
    assert record.prunable_groups == [] and len(record.gate_container) == 0 and record.gate_names_by_locations == {}
    texts = [r.getMessage() for r in caplog.records if r.name == "kivo.pruning.trimgauge"]
    assert [t.split(" with")[0] for t in texts] == ["Marking prunable group #0", "Marking prunable group #1"]
    assert texts[0].endswith("as non-prunable  because its gate did not receive gradients.")
    with cal:  # entering again after the demotion works: no gate names are left to look up
        out = model(x())
    assert out.shape == (2, 2)


class Chain(nn.Module):
    def __init__(self):
        super().__init__()
        self.convs = nn.ModuleList(nn.Conv2d(3 if i == 0 else 4 + i - 1, 4 + i, 3, padding=1) for i in range(6))
        self.fc = nn.Linear(9, 2)

    def forward(self, x):
        for conv in self.convs:
            x = torch.relu(conv(x))
        return self.fc(x.mean((2, 3)))


def test_groups_1_and_3_without_gradients(caplog):
    model = Chain()
    cal = KivoPruningCalibrator(model)
    with caplog.at_level(logging.DEBUG, logger="kivo.pruning.trimgauge"), pytest.warns(UserWarning) as caught:
        with cal:
            model(x())
            record = cal.trimledger
            groups = list(record.prunable_groups)
            names = [list(n) for n in record.prunable_group_gate_names]
            assert len(groups) == 6 and all(len(n) == 1 for n in names)
            for i in (0, 2, 4, 5):
                gate = gate_of(record, i)
                gate.weight.grad = torch.zeros_like(gate.weight) if i == 2 else torch.ones_like(gate.weight)
            unprunable_before = list(record.unprunable_groups)
    assert len(caught) == 1
    texts = [r.getMessage() for r in caplog.records if r.name == "kivo.pruning.trimgauge"]
    assert texts == [f"Marking prunable group #{i} with labels {pretty_str_labels(groups[i].labels)} as non-prunable  "
                     "because its gate did not receive gradients." for i in (1, 3)]
    assert record.prunable_groups == [groups[i] for i in (0, 2, 4, 5)]
    assert record.prunable_group_gate_names == [names[i] for i in (0, 2, 4, 5)]
    assert record.unprunable_groups == unprunable_before + [groups[3], groups[1]]
    gone = {names[1][0], names[3][0]}
    assert not gone & set(record.gate_container) and not gone & set(record.gate_names_by_locations.values())
    # the replay information names only gates that still exist, so the record can be used again
    named = {n for info in record.gate_apply_info for side in (info.input_gates, info.output_gates) for n in side.values()}
    assert named == set(record.gate_container)
    with cal:
        model(x()).sum().backward()
    assert gate_of(record, 0).weight.grad.abs().sum() > 0


def test_model_without_parameters():
    model = nn.Sequential(nn.ReLU(), nn.Flatten())
    cal = KivoPruningCalibrator(model)
    with cal:
        out = model(x())
    assert out.shape == (2, 192) and cal.trimledger.n_prunable_groups == 0
