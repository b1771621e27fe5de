"""The operation catalogue: name lookups across torch's namespaces and the tables built from them."""
import importlib
import operator

import pytest
import torch
import torch.nn.functional as F

import kivo.tensor_trace.callsorter as cs
from kivo.tensor_trace.callsorter import (
    _add_not_exists,
    get_all_torch_methods,
    get_tensor_methods,
    get_torch_and_tensor_methods,
)

GETTERS = [get_tensor_methods, get_torch_and_tensor_methods, get_all_torch_methods]
TABLES = ["ELEMENTWISE_OPS", "CHANNELWISE_OPS", "TWINFOLD_OPS", "UNARY_REDUCE_OPS", "DROPOUT_OPS",
          "MATMUL_OPS", "ADDMM_OPS", "RESHAPE_LIKE_OPS", "TENSOR_INFO_OPERATIONS"]
TensorBase = torch._C.TensorBase


def holds(table, obj):
    return any(entry is obj for entry in table)


# -- lookups ------------------------------------------------------------------------------------

@pytest.mark.parametrize("getter, name, expected", [
    # a method inherited from the base tensor class is listed once
    (get_tensor_methods, "relu", [TensorBase.relu]),
    # tensor method, then top-level function, then the functional namespace's
    (get_all_torch_methods, "relu", [TensorBase.relu, torch.relu, F.relu]),
    # top-level only
    (get_tensor_methods, "conv2d", []),
    (get_torch_and_tensor_methods, "conv2d", [torch.conv2d]),
    # torch.norm is torch.functional.norm: listed once, at the top-level position
    (get_all_torch_methods, "norm", [torch.Tensor.norm, TensorBase.norm, torch.norm, torch._C._linalg.linalg_norm]),
    # only torch.special offers it
    (get_torch_and_tensor_methods, "expit", []),
    (get_all_torch_methods, "expit", [torch.special.expit]),
    # non-callable attributes are listed like any other
    (get_all_torch_methods, "float32", [torch.float32]),
])
def test_getter_results(getter, name, expected):
    found = getter(name)
    assert type(found) is list
    assert len(found) == len(expected)
    assert all(a is b for a, b in zip(found, expected))


@pytest.mark.parametrize("getter", GETTERS)
def test_absent_name_gives_empty_list(getter):
    assert getter("no_such_operation_anywhere") == []


@pytest.mark.parametrize("getter", GETTERS)
def test_each_call_returns_a_new_list(getter):
    first = getter("add")
    first.append("junk")
    second, third = getter("add"), getter("add")
    assert second == third and second is not third
    assert "junk" not in second


@pytest.mark.parametrize("getter", GETTERS)
@pytest.mark.parametrize("bad", [None, 1, b"relu"])
def test_name_must_be_a_string(getter, bad):
    with pytest.raises(TypeError):
        getter(bad)


class Namespace:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Raising:
    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        if name.startswith("__"):  # keep pytest's own probing working
            raise AttributeError(name)
        raise self.error


class NoEqual:
    def __eq__(self, other):
        raise ValueError("no comparing")


@pytest.mark.parametrize("module, start, expected", [
    (Namespace(x=3), [], [3]),
    (Namespace(x=3), [3.0], [3.0]),           # an equal entry counts as held
    (Namespace(y=3), [1], [1]),               # absent
    (Raising(RuntimeError("boom")), [], []),  # any failing lookup counts as absent
    (Raising(KeyError("x")), [2], [2]),
])
def test_add_not_exists(module, start, expected):
    assert _add_not_exists(module=module, fn_name="x", functions=start) is None
    assert start == expected


def test_add_not_exists_propagates_comparison_errors():
    functions = [NoEqual()]
    before = list(functions)
    with pytest.raises(ValueError, match="no comparing"):
        _add_not_exists(Namespace(x=object()), "x", functions)
    assert len(functions) == 1 and functions[0] is before[0]


# -- tables -------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, length", [
    ("CHANNELWISE_OPS", 21), ("DROPOUT_OPS", 5), ("MATMUL_OPS", 8), ("ADDMM_OPS", 2),
    ("RESHAPE_LIKE_OPS", 9), ("TENSOR_INFO_OPERATIONS", 2),
])
def test_fixed_table_lengths(name, length):
    assert len(getattr(cs, name)) == length


@pytest.mark.skipif(not torch.__version__.startswith("2.14.1"), reason="lengths follow the torch version")
@pytest.mark.parametrize("name, length", [("ELEMENTWISE_OPS", 174), ("TWINFOLD_OPS", 41), ("UNARY_REDUCE_OPS", 24)])
def test_lookup_table_lengths_on_pinned_torch(name, length):
    assert len(getattr(cs, name)) == length


def test_tables_are_distinct_plain_lists():
    tables = [getattr(cs, name) for name in TABLES]
    assert all(type(t) is list for t in tables)
    assert len({id(t) for t in tables}) == len(tables)


@pytest.mark.parametrize("name, expected", [
    ("CHANNELWISE_OPS", [F.adaptive_avg_pool1d, F.adaptive_max_pool1d, F.adaptive_avg_pool2d,
                         F.adaptive_max_pool2d, F.adaptive_avg_pool3d, F.adaptive_max_pool3d, F.avg_pool1d,
                         F.max_pool1d, F.avg_pool2d, F.max_pool2d, F.avg_pool3d, F.max_pool3d, F.upsample,
                         F.upsample_nearest, F.upsample_bilinear, F.max_unpool1d, F.max_unpool2d,
                         F.max_unpool3d, F.interpolate, F.pad, F.grid_sample]),
    ("DROPOUT_OPS", [F.dropout, F.dropout2d, F.dropout3d, F.alpha_dropout, F.feature_alpha_dropout]),
    ("MATMUL_OPS", [torch.matmul, torch.Tensor.matmul, torch.linalg.matmul, torch.Tensor.__matmul__,
                    torch.mm, torch.Tensor.mm, torch.bmm, torch.Tensor.bmm]),
    ("ADDMM_OPS", [torch.addmm, torch.Tensor.addmm]),
    ("RESHAPE_LIKE_OPS", [torch.reshape, torch.Tensor.reshape, torch.Tensor.reshape_as, torch.Tensor.view,
                          torch.Tensor.view_as, torch.flatten, torch.Tensor.flatten, torch.unsqueeze,
                          torch.Tensor.unsqueeze]),
])
def test_direct_tables_hold_the_library_objects_in_order(name, expected):
    table = getattr(cs, name)
    assert len(table) == len(expected)
    assert all(a is b for a, b in zip(table, expected))


def test_tensor_info_operations():
    assert cs.TENSOR_INFO_OPERATIONS == ["__get__", "__hash__"]


def test_twinfold_starts_with_operators_then_lookups():
    head = [operator.add, operator.sub, operator.mul, operator.floordiv, operator.truediv]
    table = cs.TWINFOLD_OPS
    assert all(a is b for a, b in zip(table[:5], head))
    assert holds(table, torch.add) and holds(table, TensorBase.add_) and holds(table, torch.logical_xor)
    # only the tensor classes and the top-level namespace are searched
    rest = table[5:]
    assert all(holds([torch.Tensor.__dict__.get(f.__name__), getattr(TensorBase, f.__name__, None),
                      getattr(torch, f.__name__, None)], f) for f in rest)


@pytest.mark.parametrize("table, obj, present", [
    ("ELEMENTWISE_OPS", F.relu, True),
    ("ELEMENTWISE_OPS", torch.special.expit, True),    # all nine namespaces for element-wise names
    ("ELEMENTWISE_OPS", TensorBase.exp2_, True),       # in-place names are their own entries
    ("ELEMENTWISE_OPS", torch.float16, True),
    ("ELEMENTWISE_OPS", F.relu6, True),
    ("UNARY_REDUCE_OPS", torch._C._linalg.linalg_norm, True),  # norm searches every namespace
    ("UNARY_REDUCE_OPS", torch.special.logsumexp, False),     # the others only the first three
    ("UNARY_REDUCE_OPS", torch.sum, True),
    ("UNARY_REDUCE_OPS", TensorBase.var, True),
])
def test_table_membership(table, obj, present):
    assert holds(getattr(cs, table), obj) is present


def test_elementwise_is_concatenation_of_lookups_in_order():
    first = get_all_torch_methods("celu") + get_all_torch_methods("elu")
    assert cs.ELEMENTWISE_OPS[: len(first)] == first
    last = get_all_torch_methods("quint4x2")
    assert cs.ELEMENTWISE_OPS[-len(last):] == last


def test_reimport_gives_the_same_tables():
    again = importlib.import_module("kivo.tensor_trace.callsorter")
    from kivo.tensor_trace.callsorter import TWINFOLD_OPS
    assert again is cs and TWINFOLD_OPS is cs.TWINFOLD_OPS
