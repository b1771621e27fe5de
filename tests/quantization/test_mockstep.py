"""Fake quantizers: integer grids, worked figures, modes, calibration, state and tracing."""
import copy

import pytest
import torch
import torch.fx
import torch.nn as nn

from kivo.quantization.calibration.functions import AsymmetricMinMaxCalibration, SymmetricMinMaxCalibration
from kivo.quantization.qnn import mockstep as ms
from kivo.quantization.qnn.mockstep import AsymmetricMockstep, Mockstep, SymmetricMockstep
from kivo.quantization.utils.common import (
    TensorInfo,
    differentiable_round_half_to_even,
    differentiable_round_half_up,
)

EXPORT_KEYS = ["_Mockstep__scale_onnx_export_parameter", "_Mockstep__zero_point_onnx_export_parameter"]


def weight_info(shape=(64, 3, 3, 3), axis=0):
    return TensorInfo(shape=shape, channel_axis=axis)


def set_(tensor, value):
    with torch.no_grad():
        tensor.fill_(value)


def symmetric(threshold=1.0, rounding=differentiable_round_half_up, **kwargs):
    q = SymmetricMockstep(None, rounding_function=rounding, **kwargs)
    set_(q.threshold, threshold)
    return q


def asymmetric(low=-1.0, high=3.0, **kwargs):
    q = AsymmetricMockstep(None, **kwargs)
    set_(q.threshold_min, low)
    set_(q.threshold_max, high)
    return q


# -- module helpers ------------------------------------------------------------------------------


@pytest.mark.parametrize("info, expected", [
    (None, (None, ())),
    (weight_info(), (0, (64, 1, 1, 1))),
    (weight_info((2, 8, 5), -2), (-2, (1, 8, 1))),
    (weight_info((8, 16), 1), (1, (1, 16))),
])
def test_analyze_tensor_info(info, expected):
    assert ms._analyze_tensor_info(info) == expected


def test_analyze_tensor_info_axis_out_of_range():
    with pytest.raises(IndexError):
        ms._analyze_tensor_info(weight_info((8, 16), 2))


def test_qdq_flatten():
    scalar = torch.tensor(2.0)
    assert Mockstep._qdq_flatten(scalar) is scalar
    assert Mockstep._qdq_flatten(torch.zeros(0)).shape == (0,)
    assert Mockstep._qdq_flatten(torch.zeros(8, 1)).shape == (8,)


@pytest.mark.parametrize("cls, bits, expected", [
    (SymmetricMockstep, 8, (255, -128, 127)),
    (SymmetricMockstep, 7, (127, -64, 63)),
    (SymmetricMockstep, 4, (15, -8, 7)),
    (SymmetricMockstep, 1, (1, -1, 0)),
    (AsymmetricMockstep, 8, (255, 0, 255)),
    (AsymmetricMockstep, 7, (127, 0, 127)),
    (AsymmetricMockstep, 4, (15, 0, 15)),
    (AsymmetricMockstep, 1, (1, 0, 1)),
])
def test_integer_ranges(cls, bits, expected):
    q = cls(None, num_bits=bits)
    assert (q._q_range, q._q_min, q._q_max) == expected
    assert all(type(v) is int for v in expected)


@pytest.mark.parametrize("cls", [SymmetricMockstep, AsymmetricMockstep])
@pytest.mark.parametrize("bits, error", [(0, ValueError), (-1, ValueError), (2.5, TypeError), ("8", TypeError)])
def test_bad_num_bits(cls, bits, error):
    with pytest.raises(error):
        cls(None, num_bits=bits)


@pytest.mark.parametrize("cls, tensors", [
    (SymmetricMockstep, ["threshold", "alpha_threshold"]),
    (AsymmetricMockstep, ["threshold_min", "threshold_max", "alpha_threshold", "alpha_width"]),
])
@pytest.mark.parametrize("info, shape", [(None, ()), (weight_info(), (64, 1, 1, 1))])
def test_fresh_state(cls, tensors, info, shape):
    q = cls(info)
    assert (q.calibration_enabled, q.quantization_enabled, q.autocast) == (False, True, True)
    assert q.channel_axis == (None if info is None else 0)
    state = q.state_dict()
    assert list(state)[:2] == EXPORT_KEYS and sorted(state) == sorted(EXPORT_KEYS + tensors)
    for key in EXPORT_KEYS:
        assert state[key].shape == (0,) and not getattr(q, key).requires_grad
    assert all(getattr(q, name).shape == shape for name in tensors)
    assert q.alpha_threshold.requires_grad


# -- worked figures ------------------------------------------------------------------------------

STEP = 2 / 255


@pytest.mark.parametrize("rounding, value, expected", [
    (differentiable_round_half_up, 1.0, 127 * STEP),
    (differentiable_round_half_to_even, 1.0, 127 * STEP),
    (differentiable_round_half_up, -1.0, -127 * STEP),
    (differentiable_round_half_to_even, -1.0, -128 * STEP),
    (differentiable_round_half_up, 100.0, 127 * STEP),
    (differentiable_round_half_up, -100.0, -128 * STEP),
    (differentiable_round_half_up, 0.0, 0.0),
])
def test_symmetric_figures(rounding, value, expected):
    q = symmetric(rounding=rounding)
    assert q(torch.tensor([value], dtype=torch.float64)).item() == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("alpha, acts_as", [(1.0, 1.0), (5.0, 1.3), (0.0, 0.1)])
def test_symmetric_alpha_clamp(alpha, acts_as):
    q = symmetric()
    set_(q.alpha_threshold, alpha)
    assert q.calc_scale().item() == pytest.approx(2 * acts_as / 255, rel=1e-6)
    assert q.alpha_threshold.item() == alpha


def test_symmetric_zero_point_and_subclass_clamp():
    q = SymmetricMockstep(weight_info())
    assert q.calc_zero_point().dtype == torch.int8 and q.calc_zero_point().shape == (64, 1, 1, 1)

    class Wide(SymmetricMockstep):
        _ALPHA_THRESHOLD_MAX = 2.0

    wide = Wide(None)
    set_(wide.threshold, 1.0)
    set_(wide.alpha_threshold, 5.0)
    assert wide.calc_scale().item() == pytest.approx(4 / 255, rel=1e-6)


@pytest.mark.parametrize("alphas, lower, upper", [
    ((0.0, 1.0), -1.0, 3.0),
    ((0.4, 0.5), 0.6, 2.6),
    ((1.0, 2.0), 0.6, 4.6),     # clamped to 0.4 and 1.0
    ((-1.0, 0.0), -1.8, 0.2),   # clamped to -0.2 and 0.5
])
def test_asymmetric_adjusted_thresholds(alphas, lower, upper):
    q = asymmetric()
    set_(q.alpha_threshold, alphas[0])
    set_(q.alpha_width, alphas[1])
    got = q._recalc_thresholds()
    assert [t.item() for t in got] == pytest.approx([lower, upper], abs=1e-6)


@pytest.mark.parametrize("value, code", [(0.0, 64), (3.0, 255), (10.0, 255), (-2.0, 0), (1.0, 128)])
def test_asymmetric_figures(value, code):
    q = asymmetric()
    assert q.calc_scale().item() == pytest.approx(4 / 255)
    assert q.calc_zero_point().item() == 64 and q.calc_zero_point().dtype == torch.float32
    assert q(torch.tensor([value])).item() == pytest.approx((code - 64) * 4 / 255, abs=1e-6)


def test_asymmetric_clamped_zero_point():
    q = asymmetric()
    set_(q.alpha_threshold, 0.4)
    set_(q.alpha_width, 0.5)
    assert q.calc_scale().item() == pytest.approx(2 / 255)
    assert q.calc_zero_point().item() == 0
    assert q(torch.tensor([0.0, 5.0])).tolist() == pytest.approx([0.0, 2.0], abs=1e-6)


# -- zero thresholds never give NaN or infinity ---------------------------------------------------


@pytest.mark.parametrize("make", [
    pytest.param(lambda: symmetric(0.0), id="symmetric-zero"),
    pytest.param(lambda: asymmetric(0.0, 0.0), id="asymmetric-zero-width"),
    pytest.param(lambda: SymmetricMockstep(None), id="symmetric-fresh"),
    pytest.param(lambda: AsymmetricMockstep(None), id="asymmetric-fresh"),
])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_zero_threshold_stays_finite(make, dtype):
    q = make()
    x = torch.tensor([0.0, 1e-3, -2.0, 50.0], dtype=dtype, requires_grad=True)
    y = q(x)
    y.sum().backward()
    assert torch.isfinite(y).all() and y[0] == 0
    assert torch.isfinite(x.grad).all() and torch.isfinite(q.alpha_threshold.grad).all()
    assert q.calc_scale().item() > 0


def test_pruned_channel_keeps_other_channels_exact():
    q = SymmetricMockstep(weight_info((2, 3), 0))
    with torch.no_grad():
        q.threshold.copy_(torch.tensor([[0.0], [1.0]]))
    y = q(torch.tensor([[0.0, 0.0, 0.0], [1.0, -1.0, 0.5]]))
    assert y[0].tolist() == [0.0, 0.0, 0.0]
    assert y[1].tolist() == pytest.approx([127 * STEP, -127 * STEP, 64 * STEP], rel=1e-6)


# -- modes, casting and calibration ---------------------------------------------------------------


class Recording(SymmetricMinMaxCalibration):
    def __init__(self):
        super().__init__(tensor_info=None)
        self.calls = []

    def __call__(self, value, threshold):
        self.calls.append((value, threshold))
        return super().__call__(value=value, threshold=threshold)


@pytest.mark.parametrize("calibrate, quantize, calls, returns", [
    (False, True, 0, "fake"),
    (True, False, 1, "input"),
    (True, True, 1, "fake"),
    (False, False, 0, "input"),
])
def test_flag_table(calibrate, quantize, calls, returns):
    function = Recording()
    q = SymmetricMockstep(None, calibration_function=function)
    q.calibration_enabled, q.quantization_enabled = calibrate, quantize
    x = torch.tensor([0.3, -2.0])
    y = q(x)
    assert len(function.calls) == calls
    if calls:
        assert function.calls[0][0] is x and function.calls[0][1] is q.threshold
        assert q.threshold.item() == 2.0
    if returns == "input":
        assert y is x
    else:
        assert y.tolist() == pytest.approx(q.calc_fake_quantized_value(x).tolist())


def test_autocast_follows_first_real_floating_input():
    q = AsymmetricMockstep(weight_info((4, 2), 0))
    q(torch.zeros(4, 2, dtype=torch.int64))            # no dtype to follow yet
    assert q.autocast and q.threshold_max.dtype == torch.float32
    q(torch.zeros(4, 2, dtype=torch.float16))
    assert not q.autocast
    assert {t.dtype for t in [*q.parameters(), *q.buffers()]} == {torch.float16}
    q(torch.zeros(4, 2))
    assert q.threshold_max.dtype == torch.float16


@pytest.mark.parametrize("kwargs, casts", [
    ({"device": "cpu", "dtype": torch.float32}, False),
    ({"device": "cpu"}, True),
    ({"dtype": torch.float32}, True),
])
def test_autocast_needs_both_device_and_dtype(kwargs, casts):
    q = SymmetricMockstep(None, **kwargs)
    assert q.autocast is casts
    q(torch.zeros(3, dtype=torch.float64))
    assert (q.threshold.dtype == torch.float64) is casts


def test_calc_fake_quantized_value_is_detached_and_side_effect_free():
    q = SymmetricMockstep(weight_info((4, 2), 0), calibration_function=SymmetricMinMaxCalibration(tensor_info=None))
    q.calibration_enabled = True
    weight = nn.Parameter(torch.randn(4, 2, dtype=torch.float64))
    y = q.calc_fake_quantized_value(weight)
    assert not y.requires_grad and q.autocast and (q.threshold == torch.tensor(1e-9)).all()


@pytest.mark.parametrize("info, batch, expected", [
    (None, [[1.0, -3.0], [2.0, 0.5]], 3.0),
    (weight_info((2, 2), 0), [[1.0, -3.0], [2.0, 0.5]], [[3.0], [2.0]]),
    (weight_info((2, 2), -1), [[1.0, -3.0], [2.0, 0.5]], [[2.0, 3.0]]),
])
def test_symmetric_min_max_calibration(info, batch, expected):
    q = SymmetricMockstep(info, calibration_function=SymmetricMinMaxCalibration(tensor_info=info))
    q.calibration_enabled, q.quantization_enabled = True, False
    q(torch.tensor(batch))
    q(torch.tensor(batch) * 0.5)                      # a running maximum
    assert q.threshold.tolist() == expected


@pytest.mark.parametrize("info, batches, low, high", [
    (None, [[[1.0, 3.0]], [[2.0, 4.0]]], -1e-9, 4.0),  # the lower threshold stays at most zero
    (weight_info((1, 2), 1), [[[-1.0, 3.0]], [[2.0, -4.0]]], [[-1.0, -4.0]], [[2.0, 3.0]]),
])
def test_asymmetric_min_max_calibration(info, batches, low, high):
    q = AsymmetricMockstep(info, calibration_function=AsymmetricMinMaxCalibration(tensor_info=info))
    q.calibration_enabled, q.quantization_enabled = True, False
    for batch in batches:
        q(torch.tensor(batch))
    assert torch.equal(q.threshold_min, torch.tensor(low)) and torch.equal(q.threshold_max, torch.tensor(high))


@pytest.mark.parametrize("result, error, low, high", [
    ((torch.tensor(0.5), torch.tensor(3.0)), None, 0.0, 3.0),
    ((torch.tensor(-2.0), torch.tensor(3.0)), None, -2.0, 3.0),
    ([torch.tensor(-2.0), torch.tensor(3.0)], None, -2.0, 3.0),
    ((torch.tensor(-2.0), torch.tensor(3.0), torch.tensor(4.0)), ValueError, -1.0, 1.0),
    ((torch.tensor(-2.0), 3.0), TypeError, -1.0, 1.0),
])
def test_asymmetric_calibration_results(result, error, low, high):
    q = asymmetric(-1.0, 1.0, calibration_function=lambda **kw: result)
    q.calibration_enabled = True
    if error:
        with pytest.raises(error):
            q(torch.zeros(1))
    else:
        q(torch.zeros(1))
    assert (q.threshold_min.item(), q.threshold_max.item()) == (low, high)


@pytest.mark.parametrize("make", [lambda: SymmetricMockstep(None), lambda: AsymmetricMockstep(None, calibration_function=0)])
def test_no_calibration_function_changes_nothing(make):
    q = make()
    q.calibration_enabled, q.quantization_enabled = True, False
    before = copy.deepcopy(q.state_dict())
    x = torch.randn(3)
    assert q(x) is x
    assert all(torch.equal(before[k], v) for k, v in q.state_dict().items())


# -- abstract base, copies, tracing, state dicts --------------------------------------------------


def test_abstract_methods_must_be_implemented():
    with pytest.raises(TypeError):
        Mockstep(None)

    class Partial(Mockstep):
        def _mockstep(self, input_tensor):
            return input_tensor

    with pytest.raises(TypeError):
        Partial(None)

    class Halving(Partial):
        def _calibrate(self, input_tensor):
            pass

        def calc_scale(self):
            return torch.tensor(0.5)

        def calc_zero_point(self):
            return torch.tensor(0, dtype=torch.int8)

        def _mockstep(self, input_tensor):
            return input_tensor * self.calc_scale()

    assert Halving(None)(torch.tensor([4.0])).item() == 2.0


class Wrapper(nn.Module):
    """A layerwise asymmetric activation quantizer, then a convolution with a channelwise weight quantizer."""

    def __init__(self, weight_bits=8, activation_bits=8):
        super().__init__()
        self.conv = nn.Conv2d(3, 64, 3, padding=1)
        info = weight_info(tuple(self.conv.weight.shape), 0)
        self.input_quantizer = AsymmetricMockstep(
            None, calibration_function=AsymmetricMinMaxCalibration(tensor_info=None), num_bits=activation_bits)
        self.weight_quantizer = SymmetricMockstep(
            info, calibration_function=SymmetricMinMaxCalibration(tensor_info=info), num_bits=weight_bits)

    def forward(self, x):
        weight = self.weight_quantizer(self.conv.weight)
        return nn.functional.conv2d(self.input_quantizer(x), weight, self.conv.bias, padding=1)


def calibrated(model, x):
    for q in (model.input_quantizer, model.weight_quantizer):
        q.calibration_enabled, q.quantization_enabled = True, False
    model(x)
    for q in (model.input_quantizer, model.weight_quantizer):
        q.calibration_enabled, q.quantization_enabled = False, True
    return model


def test_deepcopy_and_fx_trace_of_fresh_and_used_quantizers():
    x = torch.randn(2, 3, 8, 8)
    fresh, used = Wrapper(), calibrated(Wrapper(), x)
    for model in (fresh, used):
        autocast = model.weight_quantizer.autocast
        traced = torch.fx.symbolic_trace(model)
        assert model.weight_quantizer.autocast == autocast   # a proxy does not trigger the cast
        assert torch.equal(traced(x), model(x))
        twin = copy.deepcopy(model)
        assert torch.equal(twin(x), model(x))
        assert twin.weight_quantizer.threshold is not model.weight_quantizer.threshold
    # The traced graph keeps the straight-through gradient and re-reads the trainable factors.
    traced = torch.fx.symbolic_trace(used)
    traced(x).sum().backward()
    assert used.weight_quantizer.alpha_threshold.grad.abs().sum() > 0
    assert used.conv.weight.grad.abs().sum() > 0
    root = torch.fx.symbolic_trace(used.input_quantizer)
    assert torch.equal(root(x), used.input_quantizer(x))


@pytest.mark.parametrize("rounding, value, expected", [
    (differentiable_round_half_up, [-1.5, -0.5, 0.5, 1.5, 2.4], [-1.0, 0.0, 1.0, 2.0, 2.0]),
    (differentiable_round_half_to_even, [-1.5, -0.5, 0.5, 1.5, 2.4], [-2.0, -0.0, 0.0, 2.0, 2.0]),
])
def test_rounding_is_straight_through(rounding, value, expected):
    x = torch.tensor(value, requires_grad=True)
    y = rounding(x)
    (y * torch.arange(5.0)).sum().backward()
    assert y.tolist() == expected and x.grad.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert torch.isinf(rounding(torch.tensor([float("inf")]))).all()


# -- the one-pass path -----------------------------------------------------------------------------
# A rounding function the quantizer does not know sends it down the composite form: the reference.
def composite_twin(q):
    twin = copy.deepcopy(q)
    rounding = q._rounding_function
    twin._rounding_function = lambda value: rounding(value)
    return twin


def trained_pair(cls, info, rounding, shape, seed):
    torch.manual_seed(seed)
    q = cls(info, calibration_function=(SymmetricMinMaxCalibration() if cls is SymmetricMockstep
                                        else AsymmetricMinMaxCalibration()), rounding_function=rounding)
    x = torch.randn(shape) * 3
    q.calibration_enabled = True
    q(x)
    q.calibration_enabled = False
    with torch.no_grad():  # off the calibrated ends, so that values clip
        for p in q.parameters():
            p.mul_(0.9)
    return q, composite_twin(q), x


def grads(q, x, g, **kwargs):
    x = x.clone().requires_grad_()
    out = q(x, **kwargs)
    out.backward(g)
    return out, x.grad, [p.grad for p in q.parameters() if p.grad is not None]


@pytest.mark.parametrize("cls", [SymmetricMockstep, AsymmetricMockstep])
@pytest.mark.parametrize("rounding", [differentiable_round_half_up, differentiable_round_half_to_even])
@pytest.mark.parametrize("shape, info", [
    ((8, 16, 32, 32), None),                       # large enough to run on several threads
    ((32, 16, 3, 3), weight_info((32, 16, 3, 3))),  # one range per output channel
    ((4, 8, 5, 5), weight_info((4, 8, 5, 5), 1)),   # per channel on an inner axis
])
def test_one_pass_matches_the_composite_form(cls, rounding, shape, info):
    q, twin, x = trained_pair(cls, info, rounding, shape, seed=len(shape) + shape[0])
    g = torch.randn(shape)
    out, gx, gp = grads(q, x, g)
    ref, ref_gx, ref_gp = grads(twin, x, g)
    assert type(out.grad_fn).__name__ == "_FusedMockstepBackward"
    assert type(ref.grad_fn).__name__ != "_FusedMockstepBackward"
    assert torch.equal(out, ref)  # the same float32 operations in the same order
    torch.testing.assert_close(gx, ref_gx, rtol=1e-6, atol=0)  # the composite form takes g * s / s
    assert len(gp) == len(ref_gp) > 0
    for a, b in zip(gp, ref_gp):
        torch.testing.assert_close(a, b, rtol=1e-5, atol=1e-6 * b.abs().max().item())
    # No thread count changes a result.
    threads = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        one, one_gx, _ = grads(q, x, g)
    finally:
        torch.set_num_threads(threads)
    assert torch.equal(one, out) and torch.equal(one_gx, gx)


@pytest.mark.parametrize("make", [lambda: symmetric(1.0), lambda: asymmetric(-1.0, 3.0)])
def test_one_pass_ends_and_non_numbers(make):
    q = make()
    twin = composite_twin(q)
    x = torch.tensor([float("nan"), float("inf"), -float("inf"), 1e30, -1e30, 0.5, 0.0, -0.0] * 5)
    out, gx, gp = grads(q, x, torch.ones_like(x))
    assert torch.equal(out.isnan(), twin(x).isnan())
    assert torch.equal(out.nan_to_num(), twin(x).nan_to_num())
    assert gx[:5].eq(0).all() and gx[5:8].eq(1).all()  # nothing passes where the grid is left


@pytest.mark.parametrize("x, rounding, why", [
    (torch.randn(2, 3, dtype=torch.float64), differentiable_round_half_up, "float64"),
    (torch.randn(6, 4).t(), differentiable_round_half_up, "not contiguous"),
    (torch.randn(2, 3), lambda v: differentiable_round_half_up(v), "a rounding of the caller's"),
])
def test_other_inputs_take_the_composite_form(x, rounding, why):
    q = symmetric(1.0, rounding=rounding, dtype=x.dtype, device=x.device)
    out = q(x.requires_grad_())
    assert type(out.grad_fn).__name__ == "MulBackward0", why


def test_one_pass_double_backward_follows_the_composite_form():
    q, twin, x = trained_pair(SymmetricMockstep, None, differentiable_round_half_to_even, (4, 6), seed=3)
    results = []
    for quantizer in (q, twin):
        xx = x.clone().requires_grad_()
        (gx,) = torch.autograd.grad((quantizer(xx) ** 2).sum(), xx, create_graph=True)
        (ggx,) = torch.autograd.grad(gx.sum(), xx)
        results.append((gx.detach(), ggx))
    torch.testing.assert_close(results[0], results[1])


def test_one_pass_sees_an_input_changed_in_place():
    q = symmetric(1.0)
    x = torch.randn(3, 4, requires_grad=True)
    y = x * 1
    out = q(y)
    with torch.no_grad():
        y.add_(1)
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        out.sum().backward()
