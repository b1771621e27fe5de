"""Search-space latency calculators: registry, factory, the multiply-accumulate calculators,
initialisation and reset, and the measured-time calculators."""
import copy

import pytest
import torch
from torch import nn
from torchvision.models import mobilenet_v2
from torchvision.models.mobilenetv2 import InvertedResidual

from kivo.latency import LatencyMixin, arborlag, initialize_latency, reset_latency
from kivo.latency.arborlag import (SEARCH_SPACE_LATENCY_CALC_REGISTRY, SearchSpaceFlopmeter, available_calculators,
                                   create_lagmeter)
from kivo.latency.flopmeter import conv_mac_count, mib_mac_count
from kivo.latency.lagmeter import LCALC_REGISTRY, FlopmeterThop
from kivo.models import Arbornet, ConvBN
from kivo.models.operations import Choicebox
from kivo.models.operations import SearchableMobileInvertedBottleneck as MIB

pytestmark = pytest.mark.usefixtures("one_thread")

KEYS = ["mmac", "mmac.thop", "mmac.pthflops", "mmac.fvcore", "cpu", "cuda"]
CLASSES = ["SearchSpaceFlopmeter", "SearchSpaceMacThopCalculator", "SearchSpaceMacPthflopsCalculator",
           "SearchSpaceMacFvcoreCalculator", "SearchSpacePytorchCpuLagmeter", "SearchSpacePytorchCudaLagmeter"]
SIX_LINES = "\n".join(f"<class 'kivo.latency.arborlag.{c}'>: \"{k}\"" for c, k in zip(CLASSES, KEYS))


@pytest.fixture
def registry():
    saved = dict(SEARCH_SPACE_LATENCY_CALC_REGISTRY)
    yield SEARCH_SPACE_LATENCY_CALC_REGISTRY
    dict.clear(SEARCH_SPACE_LATENCY_CALC_REGISTRY)
    dict.update(SEARCH_SPACE_LATENCY_CALC_REGISTRY, saved)


def reporting_model():
    """A reporting stem and head around two choice points of reporting operations."""
    return nn.Sequential(
        ConvBN(3, 8, 3, 2, activation="relu"),
        Choicebox([MIB(8, 8, kernel_size=3), MIB(8, 8, kernel_size=5, expand_ratio=2), ConvBN(8, 8, 1)]),
        Choicebox([ConvBN(8, 16, 3, 2), MIB(8, 16, kernel_size=3, stride=2, expand_ratio=3)]),
        ConvBN(16, 4, 1))


def expected_latencies(input_hw):
    stem, hw = conv_mac_count(input_hw, 3, 2, 3, padding=1, out_channels=8)
    first = [mib_mac_count(hw, 3, None, 1, 8, 8, padding=1), mib_mac_count(hw, 5, 2, 1, 8, 8, padding=2),
             conv_mac_count(hw, 1, 1, 8, out_channels=8)[0]]
    second = [conv_mac_count(hw, 3, 2, 8, padding=1, out_channels=16)[0],
              mib_mac_count(hw, 3, 3, 2, 8, 16, padding=1)]
    head = conv_mac_count(conv_mac_count(hw, 3, 2, 8, padding=1)[1], 1, 1, 16, out_channels=4)[0]
    return stem + head, [first, second]


def hooks_of(model):
    return [(name, len(m._forward_pre_hooks), len(m._forward_hooks)) for name, m in model.named_modules()
            if m._forward_pre_hooks or m._forward_hooks]


def flags_of(model):
    return [m.training for m in model.modules()]


def test_available_calculators_and_a_new_registration(registry):
    assert available_calculators() == SIX_LINES
    assert list(registry) == KEYS

    @registry.add_item("mine")
    class Mine(SearchSpaceFlopmeter):
        pass
    assert available_calculators() == SIX_LINES + f"\n<class '{__name__}.{Mine.__qualname__}'>: \"mine\""
    assert type(create_lagmeter("mine", object())) is Mine


def test_create_lagmeter_builds_a_new_calculator_per_call():
    space = object()
    first, second = create_lagmeter("mmac", space), create_lagmeter("mmac", space)
    assert type(first) is SearchSpaceFlopmeter and first is not second and first._search_space is space
    assert first._lagmeter is None and first._latency_type == "mmac" and first._operations_latencies == []
    thop = create_lagmeter("mmac.thop", space, ignored_option=1)
    assert type(thop._lagmeter) is FlopmeterThop


class Text(str):
    pass


@pytest.mark.parametrize("latency_type, error, message", [
    ("MMAC", ValueError, "MMAC"), (" mmac", ValueError, " mmac"), ("gpu", ValueError, "gpu"),
    (None, ValueError, "None"),
    (5, TypeError, None), (Text("mmac"), TypeError, None),
])
def test_create_lagmeter_refuses(latency_type, error, message):
    with pytest.raises(error) as info:
        create_lagmeter(latency_type, object())
    if error is ValueError:
        assert str(info.value) == (f"Arborlag for latency_type '{message}' not found, try to use one of registered "
                                   f"calculators/latency types: {KEYS!r}")
        assert isinstance(info.value.__context__, KeyError) and info.value.__cause__ is None
    else:
        assert str(info.value) == (f"Argument 'latency_type' has incorrect type (expected str, got "
                                   f"{type(latency_type).__name__})")


def test_a_key_error_inside_a_constructor_is_the_not_found_error(registry):
    @registry.add_item("broken")
    class Broken(SearchSpaceFlopmeter):
        def __init__(self, search_space, **kwargs):
            raise KeyError("inside")
    with pytest.raises(ValueError, match="^Arborlag for latency_type 'broken' not found") as info:
        create_lagmeter("broken", object())
    assert info.value.__context__.args == ("inside",)


def test_mmac_from_the_modules_own_reports():
    space = Arbornet(reporting_model())
    space.train()
    space.original_model[3].eval()
    flags = flags_of(space)
    x = torch.randn(2, 3, 32, 32)
    container = initialize_latency("mmac", space, (x,))
    constant, operations = expected_latencies((32, 32))
    assert container.latency_type == "mmac" and space.latency_type == "mmac"
    assert container.constant_latency == constant
    assert container.operations_latencies == operations
    assert space.constant_latency == constant
    assert space.get_latency_container().operations_latencies == [pytest.approx(b) for b in operations]
    assert flags_of(space) == flags and hooks_of(space) == []

    reset_latency(space)
    assert space.latency_type is None and space.constant_latency == 0.0
    assert space.get_latency_container().operations_latencies == [[-1.0] * 3, [-1.0] * 2]


@pytest.mark.parametrize("inputs", [torch.randn(2, 3, 32, 32), [torch.randn(2, 3, 32, 32)]], ids=["tensor", "list"])
def test_a_bare_tensor_or_a_list_is_the_one_positional_input(inputs):
    space = Arbornet(reporting_model())
    space.sample_random_arch()
    as_tuple = initialize_latency("mmac", space, (torch.randn(2, 3, 32, 32),))
    other = initialize_latency("mmac", space, inputs)
    assert (other.constant_latency, other.operations_latencies) == (as_tuple.constant_latency,
                                                                    as_tuple.operations_latencies)


class Twice(nn.Module):
    """Calls its first choice point twice, at two sizes, and never calls its second one."""

    def __init__(self, call_second=False):
        super().__init__()
        self.stem = ConvBN(3, 8, 1)
        self.first = Choicebox([ConvBN(8, 8, 3), MIB(8, 8, kernel_size=3)])
        self.second = Choicebox([ConvBN(8, 8, 1), ConvBN(8, 8, 3)])
        self.call_second = call_second

    def forward(self, x):
        x = self.first(self.stem(x))
        x = self.first(nn.functional.max_pool2d(x, 2))
        return self.second(x) if self.call_second else x


def test_a_block_gets_one_list_summed_over_its_calls():
    space = Arbornet(Twice(call_second=True))
    space.sample_random_arch()
    container = initialize_latency("mmac", space, (torch.randn(1, 3, 16, 16),))
    first = [sum(conv_mac_count(hw, 3, 1, 8, padding=1, out_channels=8)[0] for hw in (16, 8)),
             sum(mib_mac_count(hw, 3, None, 1, 8, 8, padding=1) for hw in (16, 8))]
    second = [conv_mac_count(8, 1, 1, 8, out_channels=8)[0], conv_mac_count(8, 3, 1, 8, padding=1, out_channels=8)[0]]
    assert container.operations_latencies == [first, second]
    assert container.constant_latency == conv_mac_count(16, 1, 1, 3, out_channels=8)[0]


def test_a_block_not_called_is_an_error_and_leaves_no_hook():
    space = Arbornet(Twice(call_second=False))
    space.sample_random_arch()
    space.train()
    with pytest.raises(RuntimeError, match=r"^Search block 1 \(of 2\) was not called in the forward pass"):
        initialize_latency("mmac", space, (torch.randn(1, 3, 16, 16),))
    assert hooks_of(space) == [] and all(flags_of(space)) and space.latency_type is None


class Shared(nn.Module):
    """One reporting module reached through two parents, called once per pass."""

    def __init__(self):
        super().__init__()
        conv = ConvBN(3, 8, 1)
        self.used = nn.Sequential(conv)
        self.listed = nn.ModuleList([conv])
        self.point = Choicebox([ConvBN(8, 8, 1), ConvBN(8, 8, 3)])

    def forward(self, x):
        return self.point(self.used(x))


def test_a_module_reached_through_two_parents_is_counted_once_per_call():
    space = Arbornet(Shared())
    space.sample_random_arch()
    container = initialize_latency("mmac", space, (torch.randn(1, 3, 4, 4),))
    assert container.constant_latency == conv_mac_count(4, 1, 1, 3, out_channels=8)[0]


def test_an_operation_without_a_report_needs_a_counter():
    model = nn.Sequential(ConvBN(3, 8, 1), Choicebox([ConvBN(8, 8, 1), nn.Conv2d(8, 8, 1)]))
    space = Arbornet(model)
    space.sample_random_arch()
    space.train()
    message = ("No latency calculator provided for unsupported modules. Select latency type with third-party "
               "calculator. Available calculators: " + SIX_LINES)
    with pytest.raises(RuntimeError) as info:
        initialize_latency("mmac", space, (torch.randn(1, 3, 4, 4),))
    assert str(info.value) == message
    assert hooks_of(space) == [] and all(flags_of(space))


class Recorder:
    calls = []

    def calculate(self, *args, **kwargs):
        Recorder.calls.append((args, kwargs))
        return 0.5


@pytest.fixture
def recording_counter():
    saved = LCALC_REGISTRY["mmac.thop"]
    LCALC_REGISTRY["mmac.thop"] = Recorder
    Recorder.calls = []
    yield Recorder.calls
    LCALC_REGISTRY["mmac.thop"] = saved


@pytest.mark.parametrize("keyword_inputs", [None, {}])
def test_a_counter_counts_what_does_not_report_and_the_rest_as_a_whole(recording_counter, keyword_inputs):
    plain = nn.Conv2d(8, 8, 1)
    model = nn.Sequential(ConvBN(3, 8, 1), nn.ReLU(), Choicebox([ConvBN(8, 8, 1), plain]))
    space = Arbornet(model)
    space.sample_random_arch()
    x = torch.randn(2, 3, 4, 4)
    container = initialize_latency("mmac.thop", space, x, keyword_inputs)
    (op_args, op_kwargs), (whole_args, whole_kwargs) = recording_counter
    assert op_args[0].operation_instance is plain and op_kwargs == {}
    assert len(op_args[1]) == 1 and op_args[1][0].shape == (2, 8, 4, 4)
    assert whole_args == () and whole_kwargs["model"] is space and whole_kwargs["keyword_inputs"] == {}
    assert whole_kwargs["inputs"] == (x,)
    assert set(whole_kwargs["ignore_modules"]) == {ConvBN, Choicebox}
    stem = conv_mac_count(4, 1, 1, 3, out_channels=8)[0]
    assert container.latency_type == "mmac" and container.constant_latency == stem + 0.5
    assert container.operations_latencies == [[conv_mac_count(4, 1, 1, 8, out_channels=8)[0], 0.5]]


def test_two_computes_give_two_lists():
    space = Arbornet(reporting_model())
    space.sample_random_arch()
    calculator = create_lagmeter("mmac", space)
    first = calculator.compute((torch.randn(1, 3, 32, 32),))
    kept = copy.deepcopy(first.operations_latencies)
    second = calculator.compute((torch.randn(1, 3, 64, 64),))
    assert first.operations_latencies is not second.operations_latencies
    assert first.operations_latencies == kept and second.operations_latencies != kept


@pytest.fixture(scope="module")
def mobilenet_space():
    torch.manual_seed(0)
    net = mobilenet_v2(weights=None)
    net.features[3] = Choicebox([net.features[3], InvertedResidual(24, 24, 1, 3), InvertedResidual(24, 24, 1, 1)])
    net.features[5] = Choicebox([net.features[5], InvertedResidual(32, 32, 1, 3), InvertedResidual(32, 32, 1, 1)])
    return Arbornet(net)


def test_thop_latency_of_mobilenet_v2_adds_up_to_the_extracted_networks(mobilenet_space):
    space = mobilenet_space
    space.sample_random_arch()
    x = torch.randn(2, 3, 64, 64)
    container = initialize_latency("mmac.thop", space, (x,))
    assert hooks_of(space) == []
    for arch in ([0, 0], [1, 2], [2, 1]):
        estimate = container.constant_latency + sum(block[i] for block, i in zip(container.operations_latencies, arch))
        counted = FlopmeterThop().calculate(space.get_network_by_indexes(arch), (x,))
        assert estimate == pytest.approx(counted, rel=0.01)


def test_initialize_latency_keeps_a_valid_architecture_and_returns_what_it_applied():
    space = Arbornet(reporting_model())
    space.sample([2, 1])
    applied = []
    original = space.apply_latency_container
    space.apply_latency_container = lambda container: (applied.append(container), original(container))[1]
    container = initialize_latency("mmac", space, (torch.randn(1, 3, 32, 32),))
    assert applied == [container] and applied[0] is container
    assert space.forward_architecture_int == [2, 1]


def test_initialize_latency_samples_first_and_keeps_the_old_latency_on_an_unknown_type():
    space = Arbornet(reporting_model())
    assert not space.has_valid_arch()
    with pytest.raises(ValueError, match="'gpu' not found"):
        initialize_latency("gpu", space, (torch.randn(1, 3, 32, 32),))
    assert space.has_valid_arch() and space.latency_type is None
    with pytest.raises(TypeError, match="expected str, got int"):
        initialize_latency(5, Arbornet(reporting_model()), ())


def test_reset_latency_of_a_space_without_blocks():
    space = Arbornet(nn.Linear(2, 2), disable_checks=True)
    space.latency_type, space.constant_latency = "mmac", 3.0
    assert reset_latency(space) is None
    assert space.latency_type is None and space.constant_latency == 0.0


def test_the_latency_mixin():
    class Reporting(nn.Module, LatencyMixin):
        def latency_mmac(self, inputs):
            return float(inputs[0].shape[-1])

    module = Reporting()
    assert module.forward_latency((torch.zeros(1, 5),), "mmac") == 5.0
    with pytest.raises(NotImplementedError, match="'cpu'"):
        module.forward_latency((torch.zeros(1, 5),), "cpu")
    with pytest.raises(NotImplementedError, match="latency_mmac"):
        type("Silent", (nn.Module, LatencyMixin), {})().forward_latency((), "mmac")


def test_the_package_offers_the_calculators_without_an_import_cycle():
    import subprocess
    import sys
    for first in ("import kivo.models.arbornet", "import kivo.latency"):
        code = (f"{first}\nfrom kivo.latency import initialize_latency, reset_latency, LatencyMixin, Arborlagbox\n"
                "import kivo.latency.arborlag as a\nassert initialize_latency is a.initialize_latency\n")
        subprocess.run([sys.executable, "-W", "ignore", "-c", code], check=True)
    assert arborlag.__all__[-4:] == ["create_lagmeter", "initialize_latency", "reset_latency", "available_calculators"]


# --- measured time --------------------------------------------------------------------------------

class Probe(nn.Module):
    """Records the architecture of every forward pass; fails at the call numbered `fail_at`."""

    def __init__(self, fail_at=None):
        super().__init__()
        self.space = None
        self.architectures = []
        self.fail_at = fail_at

    def forward(self, x):
        self.architectures.append(self.space.forward_architecture_int)
        if len(self.architectures) == self.fail_at:
            raise RuntimeError("probe failure")
        return x


def timed_space(fail_at=None):
    probe = Probe(fail_at)
    model = nn.Sequential(nn.Conv2d(3, 8, 3), probe,
                          Choicebox([nn.Conv2d(8, 8, 3, padding=1), nn.Conv2d(8, 8, 1), nn.Conv2d(8, 8, 5, padding=2)]),
                          Choicebox([nn.Conv2d(8, 8, 1), nn.Conv2d(8, 8, 3, padding=1), nn.Conv2d(8, 8, 1)]))
    space = Arbornet(model)
    object.__setattr__(probe, "space", space)  # a plain reference, not a submodule
    return space, probe


def spy_sample(space):
    calls = []
    original = space.sample

    def sample(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)
    space.sample = sample
    return calls


def test_cpu_latency_of_a_tiny_search_space():
    space, probe = timed_space()
    samples = spy_sample(space)
    counted = []

    def base_samples(inputs, keyword_inputs):
        counted.append((inputs, keyword_inputs))
        return 8
    x = torch.randn(8, 3, 12, 12)
    container = initialize_latency("cpu", space, x, warmup_iterations=2, run_iterations=3,
                                   get_base_samples=base_samples, trace_all_modules=True)
    assert container.latency_type == "cpu" and space.latency_type == "cpu"
    assert len(container.operations_latencies) == 2 and all(len(block) == 3 for block in container.operations_latencies)
    assert all(latency > 0 for block in container.operations_latencies for latency in block)
    assert space.constant_latency == container.constant_latency
    assert space.get_latency_container().operations_latencies == [pytest.approx(b) for b in container.operations_latencies]
    assert samples[:2] == [(), ()] and all(len(args) == 1 for args in samples[2:]) and len(samples) == 2 + 3 * 3
    assert len(counted) == 3 and all(inputs == (x,) and keyword_inputs == {} for inputs, keyword_inputs in counted)
    timed = probe.architectures[2:]
    assert len(timed) == 9 and timed == [list(args[0]) for args in samples[2:]]
    for start in range(0, 9, 3):  # every operation of every block once per sampler pass
        assert all(sorted(arch[b] for arch in timed[start:start + 3]) == [0, 1, 2] for b in range(2))
    assert space.forward_architecture_int == timed[-1]
    assert hooks_of(space) == [] and hooks_of(space.get_network_by_indexes(timed[-1])) == []


def test_no_warm_up_and_keyword_inputs():
    space, probe = timed_space()
    samples = spy_sample(space)
    calculator = create_lagmeter("cpu", space, warmup_iterations=0, run_iterations=1)
    container = calculator.compute((torch.randn(2, 3, 12, 12),), {})
    assert all(args for args in samples) and len(probe.architectures) == 3
    assert (calculator._warmup_iterations, calculator._run_iterations) == (0, 1)
    assert space.get_latency_container().constant_latency == pytest.approx(container.constant_latency)
    defaults = create_lagmeter("cpu", space, trace_all_modules=True)
    assert (defaults._warmup_iterations, defaults._run_iterations) == (10, 10)
    assert defaults._get_base_samples is arborlag.default_get_base_samples


@pytest.mark.parametrize("runs", [0, -1])
def test_run_iterations_below_one_is_refused_before_any_forward_pass(runs):
    space, probe = timed_space()
    with pytest.raises(ValueError, match=f"^run_iterations must be at least 1, got {runs}$"):
        initialize_latency("cpu", space, (torch.randn(1, 3, 12, 12),), warmup_iterations=1, run_iterations=runs)
    assert probe.architectures == [] and space.latency_type is None


@pytest.mark.parametrize("fail_at", [1, 3])
def test_a_failing_pass_leaves_no_timing_hook(fail_at):
    space, probe = timed_space(fail_at=fail_at)
    with pytest.raises(RuntimeError, match="probe failure"):
        initialize_latency("cpu", space, (torch.randn(1, 3, 12, 12),), warmup_iterations=1, run_iterations=2)
    assert hooks_of(space) == [] and torch.is_grad_enabled() and space.latency_type is None


def bn_op(k):
    return nn.Sequential(nn.Conv2d(3, 3, k, padding=k // 2), nn.BatchNorm2d(3), nn.Dropout(0.5))


@pytest.mark.parametrize("fail_at", [None, 2])
def test_a_measurement_leaves_statistics_and_modes_as_they_were(fail_at):
    probe = Probe(fail_at)
    space = Arbornet(nn.Sequential(probe, Choicebox([bn_op(1), bn_op(3)]), Choicebox([bn_op(1), bn_op(3)])))
    object.__setattr__(probe, "space", space)
    space.train()
    list(space.modules())[4].eval()  # modes are given back per module
    modes = [m.training for m in space.modules()]
    state = {k: v.clone() for k, v in space.state_dict().items()}
    try:
        initialize_latency("cpu", space, (torch.randn(2, 3, 8, 8),), warmup_iterations=2, run_iterations=2)
    except RuntimeError as e:
        assert fail_at is not None and "probe failure" in str(e)
    assert [m.training for m in space.modules()] == modes
    assert all(torch.equal(state[k], v) for k, v in space.state_dict().items() if not k.endswith("latency"))


def conv_space():
    def conv(k, c_in=4, c_out=4):
        return nn.Conv2d(c_in, c_out, k, padding=k // 2, bias=False)
    return Arbornet(nn.Sequential(conv(1, 3), Choicebox([conv(1), conv(3)]),
                                  Choicebox([conv(3), conv(5), conv(1)])))


@pytest.mark.parametrize("latency_type", ["mmac.thop", "mmac.pthflops", "mmac.fvcore"])
def test_the_counters_agree_with_the_closed_form_on_a_search_space(latency_type):
    space = conv_space()
    container = initialize_latency(latency_type, space, (torch.randn(2, 3, 8, 8),))

    def macs(k, c_in=4):
        return conv_mac_count(8, k, 1, c_in, padding=k // 2, out_channels=4)[0]
    assert container.constant_latency == pytest.approx(macs(1, 3))
    assert container.operations_latencies == [pytest.approx([macs(1), macs(3)]),
                                              pytest.approx([macs(3), macs(5), macs(1)])]
    assert hooks_of(space) == []


def test_device_checks():
    space, _ = timed_space()
    with pytest.raises(RuntimeError, match="^Search space should be on gpu$"):
        create_lagmeter("cuda", space)
    empty = Arbornet(nn.ReLU(), disable_checks=True)
    with pytest.raises(RuntimeError, match="no parameters"):
        create_lagmeter("cpu", empty)
    plain = arborlag.SearchSpacePytorchLagmeter(space, warmup_iterations=1, run_iterations=1)
    space.sample_random_arch()
    with pytest.raises(AttributeError, match="_latency_type"):
        plain.compute((torch.randn(1, 3, 12, 12),))
    assert hooks_of(space) == []


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs CUDA")
def test_cuda_latency():
    space, _ = timed_space()
    space.cuda()
    with pytest.raises(RuntimeError, match="^Search space should be on cpu$"):
        create_lagmeter("cpu", space)
    container = initialize_latency("cuda", space, (torch.randn(2, 3, 12, 12, device="cuda"),),
                                   warmup_iterations=1, run_iterations=2)
    assert container.latency_type == "cuda" and hooks_of(space) == []
