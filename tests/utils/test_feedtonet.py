"""Turning one data-loader sample into a model call and a sample count."""
import types
import typing

import pytest
import torch

from kivo.utils import feedtonet
from kivo.utils.feedtonet import (
    apply_sample_to_model,
    default_sample_to_model_inputs,
    default_sample_to_n_samples,
)


class Recording(torch.nn.Module):
    """Returns what it was called with; a forward hook proves the call went through __call__."""

    def __init__(self):
        super().__init__()
        self.hooked = 0
        self.register_forward_hook(self._hook)

    def _hook(self, *_):
        self.hooked += 1

    def forward(self, *args, **kwargs):
        return args, kwargs


def test_type_aliases():
    pair = typing.Tuple[typing.Tuple, typing.Dict[str, typing.Any]]
    assert feedtonet.GeneralizedModelInput == pair
    assert feedtonet.DataLoaderSampleToModelInputs == typing.Callable[[typing.Any], pair]
    assert feedtonet.DataLoaderSampleToNSamples == typing.Callable[[typing.Any], int]


# --- defaults ----------------------------------------------------------------------------------


@pytest.mark.parametrize("wrap", [lambda im: (im, torch.zeros(4)), lambda im: [im]], ids=["pair", "list"])
def test_defaults_take_first_item(wrap):
    images = torch.randn(4, 3, 2, 2)
    sample = wrap(images)
    args, kwargs = default_sample_to_model_inputs(sample)
    assert type(args) is tuple and len(args) == 1 and args[0] is images
    assert type(kwargs) is dict and kwargs == {}
    assert default_sample_to_n_samples(sample) == 4


def test_defaults_do_not_recognise_a_bare_tensor():
    batch = torch.randn(5, 3, 7, 6)
    (first,), kwargs = default_sample_to_model_inputs(batch)
    assert first.shape == (3, 7, 6) and torch.equal(first, batch[0]) and kwargs == {}
    assert default_sample_to_n_samples(batch) == 3


def test_defaults_index_dicts_by_key_zero():
    t = torch.zeros(2, 1)
    assert default_sample_to_model_inputs({0: t})[0][0] is t
    assert default_sample_to_n_samples({0: t}) == 2


@pytest.mark.parametrize(
    "sample, error",
    [
        ({"images": torch.zeros(1)}, KeyError),
        ((), IndexError),
        ([], IndexError),
        (5, TypeError),
    ],
    ids=["dict without 0", "empty tuple", "empty list", "not indexable"],
)
@pytest.mark.parametrize("default", [default_sample_to_model_inputs, default_sample_to_n_samples])
def test_defaults_propagate_indexing_errors(default, sample, error):
    with pytest.raises(error):
        default(sample)


def test_counter_needs_shape_and_returns_it_unconverted():
    with pytest.raises(AttributeError):
        default_sample_to_n_samples(([1, 2],))
    marker = object()
    assert default_sample_to_n_samples((types.SimpleNamespace(shape=[marker]),)) is marker


def test_converter_returns_fresh_dict_each_call():
    sample = (torch.zeros(1),)
    _, first = default_sample_to_model_inputs(sample)
    _, second = default_sample_to_model_inputs(x=sample)
    assert first is not second
    first["k"] = 1
    assert second == {}


@pytest.mark.parametrize("default", [default_sample_to_model_inputs, default_sample_to_n_samples])
def test_defaults_take_exactly_one_argument(default):
    with pytest.raises(TypeError):
        default()
    with pytest.raises(TypeError):
        default((1,), (2,))
    with pytest.raises(TypeError):
        default(sample=(1,))


# --- apply_sample_to_model ---------------------------------------------------------------------


def test_apply_with_default_converter_feeds_images_through_call():
    model = Recording()
    images = torch.randn(2, 3)
    (args, kwargs) = apply_sample_to_model((images, torch.zeros(2)), model, default_sample_to_model_inputs)
    assert args[0] is images and kwargs == {}
    assert model.hooked == 1


def test_apply_with_list_result_and_keyword_arguments():
    model = Recording()
    t = torch.ones(1)
    out = apply_sample_to_model(
        sample="s", model=model, conversion_function=lambda s: [[t, s], {"scale": 2}]
    )
    assert out[0] == (t, "s") and out[1] == {"scale": 2}
    assert model.hooked == 1


def test_apply_returns_model_output_unchanged():
    marker = object()
    assert apply_sample_to_model(None, lambda: marker, lambda s: ((), {})) is marker


def test_apply_hands_model_a_copy_of_kwargs():
    kwargs = {"a": 1}

    def model(**kw):
        kw["a"] = 99
        kw["new"] = 1
        return kw

    assert apply_sample_to_model(0, model, lambda s: ((), kwargs)) == {"a": 99, "new": 1}
    assert kwargs == {"a": 1}


def test_apply_converts_other_iterables_and_mappings():
    seen = []
    model = lambda *a, **k: seen.append((a, k))  # noqa: E731
    apply_sample_to_model(0, model, lambda s: (iter([1, 2]), [("k", 3)]))
    apply_sample_to_model(0, model, lambda s: ([4], types.MappingProxyType({"m": 5})))
    assert seen == [((1, 2), {"k": 3}), ((4,), {"m": 5})]


def test_apply_accepts_a_generator_of_two():
    def converter(sample):
        yield (sample,)
        yield {"flag": True}

    assert apply_sample_to_model(7, lambda *a, **k: (a, k), converter) == ((7,), {"flag": True})


@pytest.mark.parametrize(
    "result, message",
    [
        ((), "need more than 0 values to unpack"),
        (((1,),), "need more than 1 value to unpack"),
        (((1,), {}, 3), "too many values to unpack (expected 2)"),
        ([], "need more than 0 values to unpack"),
        ([(1,)], "need more than 1 value to unpack"),
        ([(1,), {}, 3], "too many values to unpack (expected 2)"),
    ],
)
@pytest.mark.parametrize("as_iter", [False, True], ids=["sequence", "iterator"])
def test_apply_unpack_errors(result, message, as_iter):
    ran = []
    converter = (lambda s: iter(result)) if as_iter else (lambda s: result)
    with pytest.raises(ValueError) as err:
        apply_sample_to_model(0, lambda *a, **k: ran.append(1), converter)
    assert str(err.value) == message
    assert ran == []


def test_apply_too_many_raised_after_third_item_drawn():
    drawn = []

    def converter(sample):
        for item in ((), {}, "third", "fourth"):
            drawn.append(item)
            yield item

    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        apply_sample_to_model(0, lambda: None, converter)
    assert drawn == [(), {}, "third"]


def test_apply_refuses_none_kwargs_before_model_runs():
    ran = []
    with pytest.raises(TypeError) as err:
        apply_sample_to_model(0, lambda *a: ran.append(a), lambda s: ((s,), None))
    assert str(err.value) == "argument after ** must be a mapping, not NoneType"
    assert ran == []


@pytest.mark.parametrize(
    "result",
    [5, ((1,), 5), (3, {}), ((), {1: "not a str key"})],
    ids=["not iterable", "kwargs not convertible", "args not iterable", "non-str keyword"],
)
def test_apply_conversion_type_errors(result):
    with pytest.raises(TypeError):
        apply_sample_to_model(0, lambda *a, **k: None, lambda s: result)


def test_apply_propagates_converter_and_model_errors():
    class Boom(Exception):
        pass

    def explode(*_a, **_k):
        raise Boom

    with pytest.raises(Boom):
        apply_sample_to_model(0, lambda: None, explode)
    with pytest.raises(Boom):
        apply_sample_to_model(0, explode, lambda s: ((), {}))


def test_apply_requires_all_three_arguments():
    with pytest.raises(TypeError):
        apply_sample_to_model((torch.zeros(1),), Recording())
    with pytest.raises(TypeError):
        apply_sample_to_model(0, Recording(), lambda s: ((), {}), extra=1)
