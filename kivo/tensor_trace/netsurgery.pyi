from collections.abc import Callable, Iterator
from typing import Any

import torch.nn.modules.module

from kivo.utils.common import getattr_complex as getattr_complex


def named_values(model: torch.nn.modules.module.Module, accept_fn: Callable[[Any], bool]) -> Iterator[tuple[str, Any]]:
    """
    Lazily yield (dotted path, value) for every attribute of `model` and of each of its
    submodules whose value `accept_fn` accepts. Modules come in `named_modules()` order and the
    attributes of one module in `dir()` order; nothing is read until the iterator is advanced.
    """

def replace_named_value(model: torch.nn.modules.module.Module, attr_name: str, attr: Any) -> None:
    """
    Assign `attr` to the attribute at the dotted path `attr_name` in `model`.
    """
