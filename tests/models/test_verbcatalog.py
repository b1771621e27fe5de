"""Activation and searchable-operation registries and the reader of operation strings."""
import functools
import threading

import pytest
import torch.nn as nn

import kivo.models.operations as operations
from kivo.models.operations import common_operations, verbcatalog
from kivo.models.operations.verbcatalog import (
    GLOBAL_ACTIVATION_FUNCTION_REGISTRY,
    SEARCHABLE_OPS_REGISTRY,
    _SEARCHABLE_OPS_PARAMS_REGISTRY,
    get_searchable_op_class_with_params,
    reg_activation_class,
    register_searchable_op,
)
from kivo.utils.registry import RegistryWithStrKeys


class Recorder:
    """An operation class that keeps the keywords it was built with."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


class Text(str):
    pass


@pytest.fixture
def conv(registries):
    register_searchable_op("conv", {"k": ("kernel_size", int)})(Recorder)
    return Recorder


def test_module_surface():
    assert verbcatalog.__all__ == ["GLOBAL_ACTIVATION_FUNCTION_REGISTRY", "reg_activation_class",
                                   "reg_activation_class_decorator", "SEARCHABLE_OPS_REGISTRY",
                                   "register_searchable_op", "get_searchable_op_class_with_params"]
    assert verbcatalog.reg_activation_class_decorator is reg_activation_class
    for table in (GLOBAL_ACTIVATION_FUNCTION_REGISTRY, SEARCHABLE_OPS_REGISTRY, _SEARCHABLE_OPS_PARAMS_REGISTRY):
        assert type(table) is RegistryWithStrKeys
    assert get_searchable_op_class_with_params.__doc__.startswith(
        "Convert op_name_with_params to constructor of operation from registry.")


def test_the_eleven_activations_in_order():
    assert list(GLOBAL_ACTIVATION_FUNCTION_REGISTRY) == [
        "relu", "relu6", "leakyrelu", "sigmoid", "hardsigmoid", "tanh", "silu", "hardswish", "selu", "gelu",
        "logsigmoid"]
    assert GLOBAL_ACTIVATION_FUNCTION_REGISTRY["relu6"] is nn.ReLU6
    assert GLOBAL_ACTIVATION_FUNCTION_REGISTRY["logsigmoid"] is nn.LogSigmoid
    assert "ReLU" not in GLOBAL_ACTIVATION_FUNCTION_REGISTRY
    for cls in GLOBAL_ACTIVATION_FUNCTION_REGISTRY.values():
        assert isinstance(cls(), nn.Module)


@pytest.mark.parametrize("name", ["GLOBAL_ACTIVATION_FUNCTION_REGISTRY", "SEARCHABLE_OPS_REGISTRY",
                                  "reg_activation_class", "reg_activation_class_decorator",
                                  "register_searchable_op", "get_searchable_op_class_with_params"])
def test_every_import_path_hands_out_the_same_object(name):
    assert getattr(operations, name) is getattr(verbcatalog, name)
    assert getattr(common_operations, name) is getattr(verbcatalog, name)


def test_activation_registration_replaces_by_lower_case_name(registries):
    class RELU(nn.Module):
        pass

    assert reg_activation_class(RELU) is RELU
    assert GLOBAL_ACTIVATION_FUNCTION_REGISTRY["relu"] is RELU
    assert len(GLOBAL_ACTIVATION_FUNCTION_REGISTRY) == 11

    @verbcatalog.reg_activation_class_decorator
    class Mish(nn.Module):
        pass

    assert GLOBAL_ACTIVATION_FUNCTION_REGISTRY["mish"] is Mish
    with pytest.raises(AttributeError):
        reg_activation_class(object())
    assert len(GLOBAL_ACTIVATION_FUNCTION_REGISTRY) == 12


# (operation string, the keywords bound, or the error and its message)
STRINGS = [
    ("conv_k=3", {"kernel_size": 3}),
    ("conv", {}),
    ("conv_k=3_k=5", {"kernel_size": 5}),  # the later field wins
    ("", (KeyError, "''")),
    ("_k=3", (KeyError, "''")),
    ("conv_", (ValueError, "need more than 1 value to unpack")),
    ("conv__k=3", (ValueError, "need more than 1 value to unpack")),
    ("conv_k", (ValueError, "need more than 1 value to unpack")),
    ("conv_k=3=4", (ValueError, r"too many values to unpack \(expected 2\)")),
    ("conv_q=1", (KeyError, "'q'")),
    ("conv_=1", (KeyError, "''")),
    ("x_k=3", (KeyError, "'x'")),
    ("Conv_k=3", (KeyError, "'Conv'")),
    ("conv=1_k=3", (KeyError, "'conv=1'")),  # the name keeps its "="
    ("conv_k=three", (ValueError, "invalid literal for int")),  # the parser's own error
    ("conv_k=1+1", (ValueError, "invalid literal for int")),  # converted, never evaluated
]


@pytest.mark.parametrize("text, expected", STRINGS, ids=[s or "<empty>" for s, _ in STRINGS])
def test_operation_strings(conv, text, expected):
    before = [dict(table) for table in (SEARCHABLE_OPS_REGISTRY, _SEARCHABLE_OPS_PARAMS_REGISTRY)]
    if isinstance(expected, dict):
        made = get_searchable_op_class_with_params(text)
        assert type(made) is functools.partial and made.func is conv
        assert made.args == () and made.keywords == expected
        assert made(in_channels=4).kwargs == dict(expected, in_channels=4)
    else:
        error, message = expected
        with pytest.raises(error, match=message):
            get_searchable_op_class_with_params(text)
    assert [dict(table) for table in (SEARCHABLE_OPS_REGISTRY, _SEARCHABLE_OPS_PARAMS_REGISTRY)] == before


def test_call_time_keyword_replaces_the_bound_one(conv):
    assert get_searchable_op_class_with_params("conv_k=3")(kernel_size=7, stride=2).kwargs == {
        "kernel_size": 7, "stride": 2}


def test_parsers_and_description_entries(registries):
    seen = []

    def parser(text):
        seen.append(text)
        return text.upper()

    descriptions = {"a": ["alpha", parser], "b": ("alpha", parser), "bad": (), "three": ("x", parser, 1)}
    register_searchable_op("op", descriptions)(Recorder)
    assert get_searchable_op_class_with_params("op_a=x_b=y").keywords == {"alpha": "Y"}  # same keyword: later wins
    assert get_searchable_op_class_with_params("op_a=").keywords == {"alpha": ""}
    assert seen == ["x", "y", ""]
    with pytest.raises(ValueError, match="^need more than 0 values to unpack$"):
        get_searchable_op_class_with_params("op_bad=1")
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        get_searchable_op_class_with_params("op_three=1")
    # The descriptions are held, so a later change changes how strings are read.
    descriptions["c"] = ("gamma", int)
    assert get_searchable_op_class_with_params("op_c=2").keywords == {"gamma": 2}

    def failing(text):
        raise LookupError(text)

    register_searchable_op("fails", {"f": ("x", failing)})(Recorder)
    with pytest.raises(LookupError, match="boom"):
        get_searchable_op_class_with_params("fails_f=boom")


def test_argument_types(registries):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'split'"):
        get_searchable_op_class_with_params(None)
    for value, name in ((Text("conv"), "Text"), (b"conv", "bytes")):
        with pytest.raises(TypeError, match=rf"^Argument 'op_name_with_params' has incorrect type \(expected str, "
                                            rf"got {name}\)$"):
            get_searchable_op_class_with_params(value)
    with pytest.raises(TypeError, match=r"^Argument 'op_name' has incorrect type \(expected str, got Text\)$"):
        register_searchable_op(Text("conv"))
    deco = register_searchable_op(None)  # passes here, fails when applied
    with pytest.raises(ValueError, match="^Validation of key is failed.$"):
        deco(Recorder)
    assert None not in SEARCHABLE_OPS_REGISTRY and None not in _SEARCHABLE_OPS_PARAMS_REGISTRY


def test_a_second_registration_is_refused_and_keeps_the_first(conv, registries):
    descriptions = _SEARCHABLE_OPS_PARAMS_REGISTRY["conv"]
    first, second = register_searchable_op("conv"), register_searchable_op("conv", {"z": ("z", int)})
    assert first.__name__ == "deco" and first.__qualname__ == "register_searchable_op.<locals>.deco"
    for deco in (first, second):
        with pytest.raises(ValueError, match='^Operation with name "conv" already exists$'):
            deco(dict)
    assert SEARCHABLE_OPS_REGISTRY["conv"] is conv
    assert _SEARCHABLE_OPS_PARAMS_REGISTRY["conv"] is descriptions


def test_registration_keeps_both_tables_on_the_same_keys(registries):
    assert register_searchable_op("plain")(Recorder) is Recorder
    assert _SEARCHABLE_OPS_PARAMS_REGISTRY["plain"] == {}
    assert get_searchable_op_class_with_params("plain")().kwargs == {}
    register_searchable_op("")(dict)  # the empty name is reached by "" and by "_..." strings
    assert get_searchable_op_class_with_params("")() == {}
    assert list(SEARCHABLE_OPS_REGISTRY) == list(_SEARCHABLE_OPS_PARAMS_REGISTRY)


def test_threads_registering_one_name_leave_one_consistent_entry(registries):
    classes = [type(f"Op{i}", (Recorder,), {}) for i in range(8)]
    descriptions = [{"i": (f"k{i}", int)} for i in range(8)]
    errors, start = [], threading.Barrier(8)

    def register(i):
        start.wait()
        try:
            register_searchable_op("raced", descriptions[i])(classes[i])
        except ValueError as e:
            errors.append(e)

    threads = [threading.Thread(target=register, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(errors) == 7
    winner = classes.index(SEARCHABLE_OPS_REGISTRY["raced"])
    assert _SEARCHABLE_OPS_PARAMS_REGISTRY["raced"] is descriptions[winner]
