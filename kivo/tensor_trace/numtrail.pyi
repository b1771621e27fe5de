from collections.abc import Iterator as _Iterator
import contextlib

import torch.nn.modules.module

from kivo.tensor_trace.netsurgery import (
    named_values as named_values,
    replace_named_value as replace_named_value
)


class TraceableInt(int):
    """
    An int that carries the dotted path of the model attribute it replaced and a flag
    that tracing sets when the integer reaches a recorded call.
    """

    def __init__(self, value: int, link_in_model: str) -> None: ...

    def __copy__(self) -> TraceableInt: ...

    def __deepcopy__(self, memo) -> TraceableInt: ...

    def __getnewargs__(self) -> tuple: ...

    @property
    @staticmethod
    def link_in_model(arg: object | None, /) -> object: ...

    @property
    @staticmethod
    def used_during_tracing(arg: object | None, /) -> object: ...

    @used_during_tracing.setter
    @staticmethod
    def used_during_tracing(arg0: object | None, arg1: object | None, /) -> object: ...

def named_ints(model: torch.nn.modules.module.Module) -> _Iterator[tuple[str, int]]:
    """
    Recursively search the model, going over all submodules, for int attributes (exactly int:
    not bool, not TraceableInt) and yield the full attribute name, parent modules and attribute
    name separated by ".", with the collected value.
    """

def named_traceable_ints(model: torch.nn.modules.module.Module) -> _Iterator[tuple[str, TraceableInt]]:
    """
    Recursively search the model, going over all submodules, for TraceableInt attributes and
    yield the full attribute name, parent modules and attribute name separated by ".", with the
    collected value.
    """

def replace_int_with_traceable_int_in_model(model: torch.nn.modules.module.Module) -> dict[str, TraceableInt]:
    """
    Replace all int values in the model with traceable int values and return a dictionary with
    full attribute names as keys and traceable integers as values.
    """

def replace_traceable_int_with_int_in_model(model: torch.nn.modules.module.Module, previous_named_int: dict[str, TraceableInt]) -> None:
    """
    Put plain ints back wherever the model holds a TraceableInt, warning when the model's
    integers were added, removed or changed since `previous_named_int` was taken.
    """

class traceble_int_context(contextlib.ContextDecorator):
    """
    For the length of the context, the model's int attributes are TraceableInt objects;
    `filtered_name_to_int_mapping` then tells which of them reached a traced call.
    """

    def __init__(self, model: torch.nn.modules.module.Module) -> None: ...

    @property
    @staticmethod
    def filtered_name_to_int_mapping(arg: object | None, /) -> object: ...

    def __enter__(self) -> traceble_int_context: ...

    def __exit__(self, exc_type, exc_value, exc_tb) -> None: ...
