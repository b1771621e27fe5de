import math
from types import SimpleNamespace

import pytest
import torch

import kivo.logging.tensorboard as tb
from kivo.latency import Arborlagbox
from kivo.optimize import (KivoLagpinhuntOptimizer, KivoPretrainOptimizer, KivoSearchOptimizer,
                           KivoWeightedLatencyLossSearchOptimizer)

plt = pytest.importorskip("matplotlib.pyplot")


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


class Writer:
    def __init__(self):
        self.calls = []

    def add_scalar(self, tag, value, global_step=None):
        self.calls.append(("add_scalar", tag, global_step))

    def add_figure(self, tag, figure, global_step=None):
        self.calls.append(("add_figure", tag, global_step))

    def add_text(self, tag, text, global_step=None):
        self.calls.append(("add_text", tag, global_step))


def stand_in(cls):
    class StandIn(cls):
        def __init__(self, space):
            self._space = space

        search_space = property(lambda self: self._space)
        latency_loss_weight = property(lambda self: 0.25)
        latency_lagrangian_multiplier = property(lambda self: 1.5)

    return StandIn


class Untouchable:
    def __getattribute__(self, name):
        raise AssertionError(f"read {name}")


def space(latency):
    return SimpleNamespace(
        latency_type="cpu" if latency else None, constant_latency=10.0, latency_expectation=2.0,
        architecture_probabilities=[torch.tensor([0.5, 0.5], requires_grad=True), torch.tensor([0.25, 0.75])],
        forward_architecture_int=[1, 0],
        get_latency_container=lambda: Arborlagbox("cpu", 7.0, [[1.0, 2.0], [3.0, 4.0]]))


BEGIN = [("add_figure", "search/operation_latencies", None)]
WEIGHT = [("add_scalar", "search/latency_loss_weight", 0)]


def training(prefix, step, latency, multiplier):
    calls = [("add_figure", f"search/{prefix}probabilities", step)]
    calls += [("add_scalar", f"search/{prefix}latency_expectation", step)] * latency
    calls += [("add_scalar", f"search/{prefix}lagrangian_multiplier", step)] * multiplier
    return calls


def validation(latency):
    calls = [("add_text", "search/validation_architecture", 4),
             ("add_scalar", "search/validation_architecture_log_probability", 4)]
    return calls + [("add_scalar", "search/validation_architecture_latency", 4)] * latency


def run_all(writer, optimizer):
    tb.kivo_log_begin(writer, optimizer)
    tb.kivo_log_step(writer, optimizer, 3)
    tb.kivo_log_train_end(writer, optimizer, 1)
    tb.kivo_log_validation_end(writer, optimizer, 4)


@pytest.mark.parametrize("cls, latency, expected", [
    (KivoSearchOptimizer, True, BEGIN + training("batch_", 3, 1, 0) + training("", 1, 1, 0) + validation(1)),
    (KivoSearchOptimizer, False, training("batch_", 3, 0, 0) + training("", 1, 0, 0) + validation(0)),
    (KivoLagpinhuntOptimizer, True, BEGIN + training("batch_", 3, 1, 1) + training("", 1, 1, 1) + validation(1)),
    (KivoLagpinhuntOptimizer, False, training("batch_", 3, 0, 1) + training("", 1, 0, 1) + validation(0)),
    (KivoWeightedLatencyLossSearchOptimizer, True,
     BEGIN + WEIGHT + training("batch_", 3, 1, 0) + training("", 1, 1, 0) + validation(1)),
    (KivoWeightedLatencyLossSearchOptimizer, False,
     WEIGHT + training("batch_", 3, 0, 0) + training("", 1, 0, 0) + validation(0)),
    (KivoPretrainOptimizer, True, []),
])
def test_the_records_of_each_optimizer_kind(cls, latency, expected):
    writer = Writer()
    run_all(writer, stand_in(cls)(space(latency)))
    assert writer.calls == expected


def test_no_writer_reads_nothing_and_a_torch_optimizer_writes_nothing():
    run_all(None, Untouchable())
    writer = Writer()
    run_all(writer, torch.optim.SGD([torch.zeros(1, requires_grad=True)], lr=0.1))
    assert writer.calls == []


def test_validation_values_and_ragged_blocks():
    values = {}

    class Values(Writer):
        def add_scalar(self, tag, value, global_step=None):
            values[tag] = value

        def add_text(self, tag, text, global_step=None):
            values[tag] = text

    ragged = space(True)
    ragged.architecture_probabilities = [torch.tensor([0.5, 0.5]), torch.tensor([0.25, 0.25, 0.5])]
    ragged.forward_architecture_int = [1, 2]
    ragged.get_latency_container = lambda: Arborlagbox("cpu", 7.0, [[1.0, 2.0], [3.0, 4.0, 6.0]])
    optimizer = stand_in(KivoSearchOptimizer)(ragged)
    tb.kivo_log_validation_end(Values(), optimizer, 0)
    tb.kivo_log_step(Values(), optimizer, 0)
    assert values["search/validation_architecture"] == "[1, 2]"
    assert values["search/validation_architecture_log_probability"] == pytest.approx(math.log(0.25))
    assert values["search/validation_architecture_latency"] == pytest.approx(15.0)
    assert values["search/batch_latency_expectation"] == 12.0


def test_a_patched_heat_map_is_used(monkeypatch):
    seen = []
    monkeypatch.setattr(tb, "plot_probability_heatmap", lambda table: seen.append(table.shape) or "figure")
    writer = Writer()
    tb.kivo_log_step(writer, stand_in(KivoSearchOptimizer)(space(False)), 9)
    assert seen == [(2, 2)] and writer.calls == [("add_figure", "search/batch_probabilities", 9)]


def test_a_real_summary_writer(tmp_path, latency_space_factory):
    SummaryWriter = pytest.importorskip("torch.utils.tensorboard").SummaryWriter
    accumulator = pytest.importorskip("tensorboard.backend.event_processing.event_accumulator")
    arbornet = latency_space_factory([2, 3], latencies=[[1.0, 2.0], [3.0, 4.0, 5.0]], constant=1.0)
    arbornet.sample([1, 2])
    optimizer = KivoSearchOptimizer(arbornet, torch.optim.Adam(arbornet.architecture_parameters(), lr=0.1))
    with SummaryWriter(str(tmp_path)) as writer:
        run_all(writer, optimizer)
    events = accumulator.EventAccumulator(str(tmp_path), size_guidance={"images": 0, "scalars": 0, "tensors": 0})
    events.Reload()
    tags = events.Tags()
    assert set(tags["images"]) == {"search/operation_latencies", "search/batch_probabilities", "search/probabilities"}
    assert [e.step for e in events.Images("search/batch_probabilities")] == [3]
    assert {t: [e.step for e in events.Scalars(t)] for t in tags["scalars"]} == {
        "search/batch_latency_expectation": [3], "search/latency_expectation": [1],
        "search/validation_architecture_log_probability": [4], "search/validation_architecture_latency": [4]}
    assert "search/validation_architecture/text_summary" in tags["tensors"]
