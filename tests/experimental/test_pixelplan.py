"""Batch resizing strategies and the resolution arithmetic."""
import warnings

import numpy as np
import pytest
import torch

from kivo.experimental.resolution_search.pixelplan import (ConstantPixelplan, DefaultResizeStrategy,
                                                           InterpolationUserWarning, Pixelplan, PretrainPixelplan,
                                                           _make_divisible, resolution_resize_keep_aspect_ratio,
                                                           resolution_round)

RECOMMEND = ('Using "{}" interpolation method for resolution search. To resize images, we highly recommend you to use '
             '"bicubic" interpolation method, as it is a de-facto standard for image resizing in neural networks.')
BICUBIC = ('Using "bicubic" interpolation method for resolution search. This can be a problem if you plan to use your '
           'model on certain devices which does not support bicubic interpolation. If this is not an issue, keep using '
           'this interpolation as it provides better resize quality.')


@pytest.fixture(autouse=True)
def _quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", InterpolationUserWarning)
        yield


def batch(h, w, n=1):
    return torch.rand(n, 3, h, w), torch.arange(n)


class RecordingLoader:
    """An iterable of batches that counts the iterations started over it."""

    def __init__(self, batches):
        self.batches, self.iterations = batches, 0

    def __iter__(self):
        self.iterations += 1
        return iter(self.batches)


@pytest.mark.parametrize("value, divisor, expected", [
    (100, 32, 96), (112, 32, 128), (80, 32, 64), (208, 32, 192), (240, 32, 256), (10, 32, 32), (0, 8, 8), (-5, 4, 4)])
def test_make_divisible(value, divisor, expected):
    assert _make_divisible(value, divisor) == expected


@pytest.mark.parametrize("resolution, factor, expected", [
    ((225, 300), 32, (224, 288)), ((3, 5, 7), 2, (4, 4)), (224.7, 1, 225), (0, 1, 1), ([3, 5], 1, TypeError),
    ((3,), 2, IndexError), (10, 0, ZeroDivisionError)])
def test_resolution_round(resolution, factor, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            resolution_round(resolution, factor)
    else:
        assert resolution_round(resolution, factor) == expected


@pytest.mark.parametrize("hw, side, expected", [
    ((480, 640), 224, (168, 224)), ((640, 480), 224, (224, 168)), ((333, 500), 224, (149, 224)),
    ((100, 100), 50, (50, 50)), ((1, 4), 2, (0, 2))])
def test_resize_keeping_the_aspect_ratio(hw, side, expected):
    assert resolution_resize_keep_aspect_ratio(hw, side) == expected


@pytest.mark.parametrize("hw, resolution, divisor, expected", [
    ((480, 640), 224, None, (168, 224)), ((480, 640), 224, 32, (160, 224)), ((720, 1280), 300, 32, (160, 288)),
    ((480, 640), (200, 300), None, (200, 300)), ((64, 32), True, None, (1, 1))])
def test_default_resize_shapes(hw, resolution, divisor, expected):
    keywords = {} if divisor is None else {"resolution_divisible_to": divisor}
    images, labels = batch(*hw)
    resized, same = DefaultResizeStrategy()((images, labels), resolution, "ignored", **keywords)
    assert tuple(resized.shape) == (1, 3) + expected and same is labels


def test_labels_are_resized_on_request_with_the_same_mode():
    masks = torch.rand(2, 1, 8, 8)
    images, labels = DefaultResizeStrategy("nearest", resize_labels=True)((torch.rand(2, 3, 8, 8), masks), (4, 4))
    assert torch.equal(labels, torch.nn.functional.interpolate(masks, (4, 4), mode="nearest"))


@pytest.mark.parametrize("data, error", [
    ((torch.rand(1, 3, 4, 4),), ValueError), ((torch.rand(1, 3, 4, 4), 0, 1), ValueError),
    ((torch.rand(3, 4, 4), 0), IndexError), (batch(0, 0), ZeroDivisionError)], ids=["one", "three", "3d", "empty"])
def test_bad_batches(data, error):
    with pytest.raises(error):
        DefaultResizeStrategy()(data, 2)


@pytest.mark.parametrize("method, error, message", [
    ("area", ValueError, "^Invalid interpolation method$"), ("Bilinear", ValueError, "^Invalid interpolation method$"),
    (None, ValueError, "^Invalid interpolation method$"), (3, TypeError, "'method'")])
def test_bad_methods_warn_nothing(method, error, message):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(error, match=message):
            DefaultResizeStrategy(method)
    assert caught == []


@pytest.mark.parametrize("make, text", [
    (lambda: DefaultResizeStrategy("bicubic"), BICUBIC), (lambda: DefaultResizeStrategy("nearest"), RECOMMEND.format("nearest")),
    (lambda: ConstantPixelplan(224), RECOMMEND.format("bilinear")),
    (lambda: PretrainPixelplan(128, 256), RECOMMEND.format("bilinear"))])
def test_one_warning_per_construction_naming_the_callers_line(make, text):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        make()
    assert [(w.category, str(w.message)) for w in caught] == [(InterpolationUserWarning, text)]
    assert caught[0].filename == __file__
    assert issubclass(InterpolationUserWarning, UserWarning)


@pytest.mark.parametrize("make", [lambda f: ConstantPixelplan(224, f), lambda f: PretrainPixelplan(8, 16, f)])
def test_streams_are_lazy_fresh_and_pass_extra_arguments_to_every_batch(make):
    seen = []

    def resize(data, resolution, *args, **kwargs):
        seen.append((args, dict(kwargs)))
        kwargs.pop("flag")
        return data

    loader = RecordingLoader([batch(4, 4), batch(4, 4)])
    strategy = make(resize)
    stream = strategy(loader, "extra", flag=1)
    assert loader.iterations == 0 and seen == []
    assert len(list(stream)) == 2 and len(list(strategy(loader, "extra", flag=1))) == 2
    assert loader.iterations == 2 and seen == [(("extra",), {"flag": 1})] * 4
    assert list(strategy([])) == []


def test_constant_strategy_keeps_the_aspect_ratio_and_rounds():
    out = list(ConstantPixelplan(224)([batch(480, 640), batch(240, 320)], resolution_divisible_to=32))
    assert [tuple(images.shape[2:]) for images, _ in out] == [(160, 224), (160, 224)]


def test_pretrain_draws_lie_in_the_half_open_range():
    np.random.seed(0)
    single = PretrainPixelplan(100, 104)([batch(10, 20)] * 30)
    sides = [tuple(images.shape[2:]) for images, _ in single]
    assert all(h == w for h, w in sides) and {h for h, _ in sides} == {100, 101, 102, 103}
    both = PretrainPixelplan(100, 104, randomize_both_sides=True)([batch(10, 20)] * 30)
    sides = [tuple(images.shape[2:]) for images, _ in both]
    assert any(h != w for h, w in sides) and {s for hw in sides for s in hw} == {100, 101, 102, 103}
    assert {tuple(i.shape[2:]) for i, _ in PretrainPixelplan(224, 225)([batch(4, 4)] * 5)} == {(224, 224)}


def test_pretrain_with_an_empty_range_fails_at_the_first_batch():
    stream = PretrainPixelplan(256, 128)([batch(4, 4)])
    with pytest.raises(ValueError):
        next(stream)


def test_the_base_strategy_does_nothing():
    plan = Pixelplan(None)
    assert isinstance(plan._resize_function, DefaultResizeStrategy)
    assert plan([batch(4, 4)]) is None and Pixelplan.__call__.__isabstractmethod__
    with pytest.raises(TypeError):
        Pixelplan()
