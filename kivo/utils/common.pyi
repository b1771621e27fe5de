from collections.abc import Iterator
from typing import Any

import torch
import torch.nn.modules.module


def getattr_complex(obj: Any, path: str) -> Any:
    """
    Read the attributes named by the "."-separated parts of `path` one after another, starting
    at `obj`; the empty path returns `obj` itself.
    """

def get_submodule(model: torch.nn.modules.module.Module, name: str) -> torch.nn.modules.module.Module:
    """
    Return the submodule of `model` called `name`; the empty name stands for `model` itself.
    """

def named_tensors(model: torch.nn.modules.module.Module) -> Iterator[tuple[str, torch.Tensor]]:
    """
    Iterate over (dotted name, tensor) for every parameter and buffer of `model`, in the model's
    order (per module: parameters, then buffers). A tensor reachable under several names comes
    under each of them. The list is taken in full first, so tensors may be replaced under their
    names while iterating.
    """
