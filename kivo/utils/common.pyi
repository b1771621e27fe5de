from collections.abc import Iterator
import os
from typing import Any, TypeAlias, Union

import numpy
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

def cast_to_numpy(tensor: torch.Tensor) -> numpy.ndarray:
    """
    Return the values of an integer (index) tensor on any device as an int64 NumPy array,
    in the same order and shape. A CPU int64 tensor shares its memory with the result.
    """

def named_tensors(model: torch.nn.modules.module.Module) -> Iterator[tuple[str, torch.Tensor]]:
    """
    Iterate over (dotted name, tensor) for every parameter and buffer of `model`, in the model's
    order (per module: parameters, then buffers). A tensor reachable under several names comes
    under each of them. The list is taken in full first, so tensors may be replaced under their
    names while iterating.
    """

def has_submodule(root: torch.nn.modules.module.Module, complex_name: str) -> bool:
    """Whether `root` has a submodule at the dotted name `complex_name`."""

def add_submodule(root: torch.nn.modules.module.Module, complex_name: str, module: torch.nn.modules.module.Module) -> None:
    """
    Register `module` under `root` at the dotted name `complex_name`, making empty containers
    for the missing steps, so that a module-call node with that target reaches it. A module
    already at that name is replaced; on an error nothing stays registered.
    """

def iterate_by_submodules(root_module: torch.nn.modules.module.Module, submodule_class: type) -> Iterator[torch.nn.modules.module.Module]:
    """
    Iterate lazily over every module below `root_module` (at any depth, the root itself left out)
    that is an instance of `submodule_class`, each once, in pre-order.
    """

def scale_channels_number(channels: int, width_mult: float) -> int:
    """
    The channel count of a layer of `channels` channels narrowed by `width_mult`: `channels` at
    1.0, 0 at 0.0, else max(1, round(channels * width_mult)) with halves rounded to even.
    """

def is_floating_tensor(tensor: torch.Tensor) -> bool:
    """Whether `tensor` has a floating-point element type."""

def save(model: torch.nn.modules.module.Module, path: Union[str, 'os.PathLike']) -> None:
    """Write the state dictionary of `model` to `path`."""

def load(model: torch.nn.modules.module.Module, path: Union[str, 'os.PathLike'], cpu: bool = True, strict: bool = True) -> None:
    """
    Load the state written by `save` at `path` into `model` in place. `cpu` reads the stored
    tensors onto the CPU rather than onto the devices they were saved from; `strict` asks that
    the stored keys and the model's keys match exactly.
    """

TRepeatableInt: TypeAlias = Union[int, tuple[int, int]]

def as_pair(value: Union[int, tuple[int, int], str]) -> Union[tuple[int, int], str]:
    """
    (height, width) from an int-or-pair argument: an integer n gives (n, n), a pair comes back
    as a tuple of its two values, and a text setting (a padding of "same" or "valid") comes
    back unchanged.
    """

def input_hw(inputs: tuple[torch.Tensor, ...]) -> tuple[int, int]:
    """
    Height and width (the last two sizes) of the first positional input of a forward call;
    a bare tensor counts as the one input.
    """

def init_convnet_params(model: torch.nn.modules.module.Module) -> None:
    """
    Initialise the parameters of `model` in place: Kaiming He normal weights (fan-out) for
    convolutions, ones and zeros for normalisation layers, normal weights of standard deviation
    0.01 for linear layers, and zero biases.
    """

def compare_model_with_checkpoint(model: torch.nn.modules.module.Module, checkpoint_path: Union[str, 'os.PathLike'], eps: float = 1e-06) -> float:
    """
    How far the state of `model` is from the state dictionary at `checkpoint_path`: the largest,
    over the entries, of the largest absolute difference divided by `eps` plus the larger of the
    two largest absolute values (0.0 when equal, NaN when a NaN takes part).
    The file is read with tensors and plain containers only; both must hold the same entries
    with the same shapes.
    """
