import contextlib
from typing import Any

import torch


class Kivoarray(torch.Tensor):
    """
    Base of the tensor classes that intercept tensor-library calls while their class's
    trace switch is on.
    """

    @classmethod
    def ignore_list(cls, /) -> object: ...

    @classmethod
    def is_trace_enabled(cls, /) -> object: ...

    @classmethod
    def set_trace_enabled(cls, enable: bool = True) -> None:
        """Set the trace switch of exactly this class."""

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None): ...

class trace_context(contextlib.ContextDecorator):
    """
    Switch a tracing tensor class's trace on or off for a block or a decorated call.
    """

    def __init__(self, tensor_class, enable: bool = True) -> None: ...

    __enter__: instancemethod = ...

    def __exit__(self, exc_type, exc_value, exc_tb): ...

def tensor_to_custom_tensor(tensor_type, obj):
    """
    Re-type every tensor inside `obj` (and `obj` itself when it is one) to `tensor_type`.
    """

def convert_args(tensor_type, args, kwargs=None) -> tuple[tuple, dict[str, Any]]:
    """
    Re-type every tensor in call arguments; None keyword arguments become an empty dict.
    """

__all__: list = ['Kivoarray', 'trace_context', 'tensor_to_custom_tensor', 'convert_args']
