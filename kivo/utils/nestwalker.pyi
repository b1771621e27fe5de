import collections
from collections.abc import Callable
from typing import Any


SUPPORTED_CONTAINERS: tuple = ...

def apply_to_containers_recursively(obj: Any, fn: Callable[[Any], Any], apply_to_self: bool = True) -> Any:
    """
    Walk `obj` pre-order, replacing every object by `fn(object)` (the root only when
    `apply_to_self`), and rebuild every list, tuple, set, frozenset and dict through its own class.
    """

def apply_to_non_containers(obj: Any, fn: Callable[[Any], Any], apply_to_self: bool = True) -> Any:
    """
    Like `apply_to_containers_recursively`, but `fn` never sees an object whose type is one of
    `SUPPORTED_CONTAINERS`.
    """

def apply_to_types(obj: Any, fn: Callable[[Any], Any], types: Any, apply_to_self: bool = True) -> Any:
    """
    Like `apply_to_containers_recursively`, but `fn` is applied only to instances of `types`.
    """

def collect_instances(obj: Any, types: Any, include_self: bool = True) -> list:
    """
    Return a new list of the objects inside `obj` that are instances of `types`, in visit order.
    """
