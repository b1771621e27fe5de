"""Reading one argument of a recorded call: by position, then by keyword, then a default."""
import functools

import pytest
import torch

from kivo.utils.paramgrab import get_argument

X, W, W2 = torch.zeros(1), torch.ones(2), torch.full((2,), 2.0)
MISSING = object()


@pytest.mark.parametrize(
    "pos, key, args, kwargs, default, expected",
    [
        (1, "weight", (X, W), {}, MISSING, W),
        (1, "weight", (X,), {"weight": W}, MISSING, W),
        (1, "weight", (X, W), {"weight": W2}, MISSING, W),  # position wins over keyword
        (1, "weight", (X,), None, 7, 7),
        (1, "weight", (X,), None, MISSING, None),
        (1, "weight", (X,), {"other": W}, 7, 7),
        (3, "bias", (X,), {"bias": None}, 5, None),  # present keyword, even if None
        (0, "input", (), {"input": X}, MISSING, X),
        (0, None, (), {"input": X}, 7, 7),
        (0, None, (X,), {"input": W}, 7, X),
        (-1, "weight", (X, W), {"weight": W2}, 7, W),
        (-2, "weight", (X, W), None, 7, X),
    ],
    ids=[
        "positional", "keyword", "positional wins", "default", "default none", "keyword absent",
        "keyword none", "empty args", "key none", "key none positional", "negative last", "negative",
    ],
)
def test_lookup(pos, key, args, kwargs, default, expected):
    extra = {} if default is MISSING else {"default_value": default}
    assert get_argument(pos, key, args, kwargs, **extra) is expected


def test_negative_position_beyond_args_raises_index_error():
    with pytest.raises(IndexError):
        get_argument(-2, "weight", (X,), {"weight": W}, 7)


def test_partially_bound_reader_like_a_conv_handler():
    read = functools.partial(get_argument, args=(X, W), kwargs={"stride": 2, "groups": 4})
    assert read(arg_pos=1, arg_key="weight") is W
    assert read(arg_pos=2, arg_key="bias", default_value=None) is None
    assert read(arg_pos=3, arg_key="stride", default_value=1) == 2
    assert read(arg_pos=4, arg_key="padding", default_value=0) == 0
    assert read(arg_pos=6, arg_key="groups", default_value=1) == 4


def test_any_sized_indexable_args_and_membership_kwargs():
    assert get_argument(1, "k", [X, W]) is W
    assert get_argument(1, "k", "ab") == "b"
    # A container with a membership test serves as kwargs; its indexing decides the rest.
    with pytest.raises(TypeError):
        get_argument(1, "weight", (), ["weight"])


class Name(str):
    pass


@pytest.mark.parametrize(
    "key, message",
    [
        (b"weight", "Argument 'arg_key' has incorrect type (expected str, got bytes)"),
        (1, "Argument 'arg_key' has incorrect type (expected str, got int)"),
        (Name("weight"), "Argument 'arg_key' has incorrect type (expected str, got Name)"),
    ],
)
def test_key_must_be_exactly_str_checked_first(key, message):
    # Valid args and kwargs holding the key must not matter.
    with pytest.raises(TypeError) as err:
        get_argument(0, key, (X,), {"weight": W})
    assert str(err.value) == message
    # The check also comes before args are looked at.
    with pytest.raises(TypeError, match="arg_key"):
        get_argument(0, key, None)


@pytest.mark.parametrize(
    "call",
    [
        lambda: get_argument(0, "k", None),  # args without a length
        lambda: get_argument(None, "k", (X,)),  # position not comparable
        lambda: get_argument(5, "k", (X,), 3),  # kwargs without membership test
        lambda: get_argument(0, "k"),
        lambda: get_argument(0, "k", (), None, None, None),
        lambda: get_argument(0, "k", (), default=None),
        lambda: get_argument(0, "k", (), arg_pos=0),
    ],
    ids=["args no len", "pos none", "kwargs int", "too few", "too many", "bad keyword", "given twice"],
)
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_kwargs_lookup_errors_propagate():
    class Broken(dict):
        def __getitem__(self, key):
            raise LookupError("broken")

    with pytest.raises(LookupError, match="broken"):
        get_argument(1, "k", (), Broken(k=1))
