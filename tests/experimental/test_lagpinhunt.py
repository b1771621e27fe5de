"""Resolution search under a fixed latency bound."""
import pytest
import torch
import torch.nn.functional as F
from torch import nn

from kivo.experimental.resolution_search import ConstantPixelplan, ResolutionSearcherWithFixedLatencyIterator
from kivo.experimental.resolution_search.lagpinhunt import _default_pixelplan_constructor
from kivo.latency import Arborlagbox, initialize_latency, min_latency
from kivo.latency.arborlag import SEARCH_SPACE_LATENCY_CALC_REGISTRY, Arborlag
from kivo.models import Arbornet, ConvBN
from kivo.models.operations import Choicebox
from kivo.models.operations import SearchableMobileInvertedBottleneck as MIB
from kivo.optimize import KivoLagpinhuntOptimizer
from kivo.utils.feedtonet import default_sample_to_model_inputs

pytestmark = [pytest.mark.usefixtures("one_thread"), pytest.mark.filterwarnings(
    "ignore::kivo.experimental.resolution_search.pixelplan.InterpolationUserWarning")]

NOT_EXECUTED = ("ResolutionSearcherWithFixedLatencyIterator.set_resolution_target_metric was not executed at the end "
                "ofthe resolution search step")
EXECUTED_BEFORE = ("ResolutionSearcherWithFixedLatencyIterator.set_resolution_target_metric was executed before "
                   "calling__next__ method, or called twice in a row between two __next__ method calls")


class SideLatency(Arborlag):
    """Latency type "test.side": the first block's fastest operation costs r / 10 at resolution r."""

    seen = []

    def compute(self, inputs, keyword_inputs=None):
        side = inputs[0].shape[-1]
        SideLatency.seen.append(side)
        blocks = len(self._search_space.search_blocks)
        return Arborlagbox("test.side", 0.0, [[side / 10, side / 10 + 1.0]] + [[0.0, 0.0]] * (blocks - 1))


@pytest.fixture
def side_latency():
    saved = dict(SEARCH_SPACE_LATENCY_CALC_REGISTRY)
    SEARCH_SPACE_LATENCY_CALC_REGISTRY["test.side"] = SideLatency
    SideLatency.seen = []
    yield SideLatency.seen
    dict.clear(SEARCH_SPACE_LATENCY_CALC_REGISTRY)
    dict.update(SEARCH_SPACE_LATENCY_CALC_REGISTRY, saved)


class Recorder:
    """The members of a fixed-latency search optimizer the searcher uses; records the resolution (from
    the search space's latency) at every prepare_validation_model."""

    def __init__(self, search_space, bound=1e9):
        self.search_space, self.max_latency_value = search_space, bound
        self.resets, self.prepared = 0, []

    def reset_search_state(self):
        self.resets += 1

    def prepare_validation_model(self):
        self.prepared.append(round(min_latency(self.search_space) * 10))
        return [len(self.prepared)]


LOADER = [(torch.rand(1, 3, 16, 16), torch.zeros(1))]


@pytest.fixture
def space(search_space_factory):
    return search_space_factory(2)


def searcher(space, low=128, high=512, bound=1e9, loader=LOADER, **options):
    options.setdefault("do_fix_resolution", False)
    return ResolutionSearcherWithFixedLatencyIterator(Recorder(space, bound), loader, "test.side", low, high, **options)


def drive(search, space, metric):
    """Marks every step's architecture parameters with its resolution and reports metric(r)."""
    steps = []
    for resolution, _ in search:
        steps.append(resolution)
        space.search_blocks[0].set_block_parameters(torch.tensor([float(resolution), -float(resolution)]))
        search.set_resolution_target_metric(metric(resolution))
    return steps


def latencies(space):
    return space.get_latency_container().operations_latencies


@pytest.mark.parametrize("tolerance, steps, best, prepared", [
    (38, [365, 275, 219, 309, 331, 296], 296, [365, 275, 309, 296, 296]),
    (16, [365, 275, 219, 309, 331, 296, 288, 301], 301, [365, 275, 309, 296, 301, 301]),
])
def test_steps_best_state_and_its_restoring(side_latency, space, tolerance, steps, best, prepared):
    search = searcher(space, resolution_tolerance=tolerance)
    assert side_latency == []  # no range fixing
    assert drive(search, space, lambda r: -(r - 300) ** 2) == steps
    assert side_latency == steps
    assert search.best_resolution == best and search.kivo_optimizer.prepared == prepared
    assert search.best_architecture == [len(prepared) - 1]
    assert search.kivo_optimizer.resets == len(steps) + 1
    assert space.search_blocks[0]._block_parameters.tolist() == [best, -best]
    assert latencies(space) == [[pytest.approx(best / 10), pytest.approx(best / 10 + 1)]]


def test_equal_metrics_the_later_step_wins(side_latency, space):
    search = searcher(space, 100, 110, resolution_tolerance=1)
    assert drive(search, space, lambda r: 0) == [106, 104, 108, 109]
    assert search.best_resolution == 109 and search._resolution_iterator.best_resolution == 106
    assert space.search_blocks[0]._block_parameters.tolist() == [109, -109]


@pytest.mark.parametrize("bound, measured, fixed", [
    (20, [256, 192, 224, 208, 200, 196, 198, 199], (128, 199)),
    (30, [256], (128, 256)),
    (5, [256, 192, 160, 144, 136, 132, 130, 129, 128], (128, 129)),
])
def test_range_fixing(side_latency, space, bound, measured, fixed):
    search = searcher(space, 128, 256, bound)
    assert search._maybe_fix_resolution_range(128, 256) == fixed and side_latency == measured
    assert latencies(space) == [[pytest.approx(measured[-1] / 10), pytest.approx(measured[-1] / 10 + 1)]]


def test_a_search_that_ends_before_any_report_restores_nothing(side_latency, space):
    before = space.search_blocks[0]._block_parameters.tolist()
    search = searcher(space, 128, 256, bound=5, do_fix_resolution=True)
    assert drive(search, space, lambda r: 0) == []
    assert search.best_resolution is None and search.best_architecture is None
    assert search.kivo_optimizer.prepared == [] and space.search_blocks[0]._block_parameters.tolist() == before


def test_the_metric_protocol(side_latency, space):
    search = searcher(space)
    with pytest.raises(RuntimeError, match=f"^{EXECUTED_BEFORE}$"):
        search.set_resolution_target_metric(0)
    assert next(search)[0] == 365
    with pytest.raises(RuntimeError, match=f"^{NOT_EXECUTED}$"):
        next(search)
    search.set_resolution_target_metric(-(365 - 300) ** 2)
    with pytest.raises(RuntimeError, match=f"^{EXECUTED_BEFORE}$"):
        search.set_resolution_target_metric(0)
    assert [365] + drive(search, space, lambda r: -(r - 300) ** 2) == [365, 275, 219, 309, 331, 296, 288, 301]
    with pytest.raises(RuntimeError, match=f"^{NOT_EXECUTED}$"):
        next(search)
    search.set_resolution_target_metric(1)  # still accepted after the end
    assert search.best_resolution == 301


def test_every_step_returns_the_strategy_that_served_its_measurement(side_latency, space):
    made = []

    def constructor(resolution):
        made.append(ConstantPixelplan(resolution))
        return made[-1]

    search = searcher(space, pixelplan_constructor=constructor)
    resolution, plan = next(search)
    assert plan is made[-1] and len(made) == 1 and type(resolution) is int
    resolution, plan = next(searcher(space, pixelplan_constructor=None))
    assert isinstance(plan, ConstantPixelplan) and next(plan(LOADER))[0].shape[-2:] == (365, 365)
    assert isinstance(_default_pixelplan_constructor(224), ConstantPixelplan)


def test_interface():
    defaults = ResolutionSearcherWithFixedLatencyIterator.__init__.__defaults__
    assert defaults == (16, None, default_sample_to_model_inputs)


@pytest.mark.parametrize("latency_type, options, error, message", [
    ("test.side", {"tol": 4, "do_fix_resolution": False}, ValueError, "^Got unknown kwargs \"{'tol': 4}\"$"),
    (5, {}, TypeError, r"^Argument 'latency_type' has incorrect type \(expected str, got int\)$"),
    (type("Text", (str,), {})("test.side"), {}, TypeError, "latency_type"),
])
def test_bad_arguments_fail_before_any_measurement(side_latency, space, latency_type, options, error, message):
    with pytest.raises(error, match=message):
        ResolutionSearcherWithFixedLatencyIterator(Recorder(space, 20), LOADER, latency_type, 128, 256, **options)
    assert side_latency == []


@pytest.mark.parametrize("fix", [True, False])
def test_a_loader_without_batches_is_an_error_and_keeps_the_latency(side_latency, space, fix):
    initialize_latency("test.side", space, (torch.rand(1, 3, 50, 50),))
    with pytest.raises(ValueError, match="^dataloader yields no batch$"):
        next(searcher(space, 128, 256, 20, loader=[], do_fix_resolution=fix))
    assert space.latency_type == "test.side" and latencies(space) == [[5.0, 6.0]]


def test_a_stop_iteration_of_the_callers_code_does_not_end_the_search(side_latency, space):
    def converter(sample):
        raise StopIteration

    search = searcher(space, sample_to_model_inputs=converter)
    with pytest.raises(RuntimeError, match="StopIteration") as caught:
        next(search)
    assert isinstance(caught.value.__cause__, StopIteration)


def reporting_space():
    torch.manual_seed(0)
    return Arbornet(nn.Sequential(
        ConvBN(3, 8, 3, 2, activation="relu"),
        Choicebox([MIB(8, 8, kernel_size=3), MIB(8, 8, kernel_size=5, expand_ratio=2)]),
        Choicebox([ConvBN(8, 8, 1), MIB(8, 8, kernel_size=3, expand_ratio=3)]),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 2)))


def test_end_to_end_the_space_ends_in_the_best_steps_state():
    space = reporting_space()
    data = [(torch.randn(4, 3, 24, 24), torch.randint(0, 2, (4,))) for _ in range(2)]
    bound = min_latency(initialize_latency("mmac", space, (torch.randn(1, 3, 40, 40),)))
    optimizer = KivoLagpinhuntOptimizer(space, torch.optim.Adam(space.architecture_parameters(), lr=0.5),
                                        max_latency_value=bound, multiplier_lr=0.001)
    search = ResolutionSearcherWithFixedLatencyIterator(optimizer, data, "mmac", 16, 64, resolution_tolerance=4)
    steps = []
    for resolution, plan in search:
        space.train()
        for images, labels in plan(data):
            optimizer.step(lambda: F.cross_entropy(space(images), labels))
        optimizer.prepare_validation_model()
        space.eval()
        with torch.no_grad():
            metric = -sum(float(F.cross_entropy(space(x), y)) for x, y in plan(data))
        steps.append(dict(resolution=resolution, metric=metric, container=space.get_latency_container(),
                          parameters=[p.detach().clone() for p in space.architecture_parameters()],
                          architecture=space.best_architecture_int))
        search.set_resolution_target_metric(metric)
    assert 3 <= len(steps) and all(16 <= s["resolution"] <= 40 for s in steps)
    best = max(reversed(steps), key=lambda s: s["metric"])
    assert search.best_resolution == best["resolution"] and search.best_architecture == best["architecture"]
    after = space.get_latency_container()
    assert (after.latency_type, after.constant_latency, after.operations_latencies) == (
        "mmac", best["container"].constant_latency, best["container"].operations_latencies)
    assert all(torch.equal(p, q) for p, q in zip(space.architecture_parameters(), best["parameters"]))
    assert space.forward_architecture_int == best["architecture"]
