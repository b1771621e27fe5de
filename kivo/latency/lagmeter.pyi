"""Whole-model latency counters and their registry."""

import abc
from typing import Any, Union

import torch
import torch.nn.modules.module

import kivo.utils.registry
from kivo.utils.registry import (
    RegistryWithStrKeys as RegistryWithStrKeys
)


__all__: list = ['Lagmeter', 'Flopmeter', 'FlopmeterThop', 'FlopmeterPthflops', 'FlopmeterFvcore', 'LCALC_REGISTRY']

LCALC_REGISTRY: kivo.utils.registry.RegistryWithStrKeys = ...

class Lagmeter(abc.ABC):
    """Base class of latency counters."""

    def calculate(self, model: torch.nn.modules.module.Module, inputs: tuple[torch.Tensor, ...], keyword_inputs: Union[dict[str, Any], None] = None, ignore_modules: Union[list[type[torch.nn.modules.module.Module]], None] = None, **options) -> float:
        """
        The latency of the whole `model` for one call with `inputs` and
        `keyword_inputs`, leaving out modules of the `ignore_modules` classes.
        """

    __abstractmethods__: frozenset = ...

class Flopmeter(Lagmeter):
    """
    Wrapper around outside multiply-accumulate counters.

    Every counter runs without gradient recording on a deep copy of the model (hooks and
    buffers a library adds land on the copy), counts one sample of each positional input and
    returns millions of multiply-accumulates as a float.
    """

    def calculate(self, model: torch.nn.modules.module.Module, inputs: tuple[torch.Tensor, ...], keyword_inputs: Union[dict[str, Any], None] = None, ignore_modules: Union[list[type[torch.nn.modules.module.Module]], None] = None, **options) -> float:
        """Counts nothing; the counters define it."""

    __abstractmethods__: frozenset = ...

class FlopmeterThop(Flopmeter):
    """Wrapper around the thop project (PyTorch-OpCounter) `profile`."""

    def calculate(self, model: torch.nn.modules.module.Module, inputs: tuple[torch.Tensor, ...], keyword_inputs: Union[dict[str, Any], None] = None, ignore_modules: Union[list[type[torch.nn.modules.module.Module]], None] = None, **options) -> float:
        """
        Millions of multiply-accumulates of one sample, counted by thop. Modules of the
        `ignore_modules` classes count nothing. Keyword inputs need a thop whose `profile` takes
        `keyword_inputs`. Option: `verbose` (default False), handed to thop.
        """

    __abstractmethods__: frozenset = ...

class FlopmeterPthflops(Flopmeter):
    """Wrapper around the pthflops project `count_ops`."""

    def calculate(self, model: torch.nn.modules.module.Module, inputs: tuple[torch.Tensor, ...], keyword_inputs: Union[dict[str, Any], None] = None, ignore_modules: Union[list[type[torch.nn.modules.module.Module]], None] = None, **options) -> float:
        """
        Millions of multiply-accumulates of one sample, counted by pthflops, for a model with a
        single tensor input and no keyword inputs. The class names of `ignore_modules` reach
        `count_ops` as `ignore_layers`. Options: `verbose` (default False), `mode` (default "fx").
        """

    __abstractmethods__: frozenset = ...

class FlopmeterFvcore(Flopmeter):
    """Wrapper around the fvcore project `FlopCountAnalysis`."""

    def calculate(self, model: torch.nn.modules.module.Module, inputs: tuple[torch.Tensor, ...], keyword_inputs: Union[dict[str, Any], None] = None, ignore_modules: Union[list[type[torch.nn.modules.module.Module]], None] = None, **options) -> float:
        """
        Millions of multiply-accumulates of one sample, counted by fvcore, less the count of
        the outermost modules of the `ignore_modules` classes (each taken away once). No keyword
        inputs.
        """

    __abstractmethods__: frozenset = ...

def filter_batch_dimension(inputs: tuple[torch.Tensor, ...]) -> tuple[torch.Tensor, ...]:
    """
    The first sample of every input, each with a leading dimension of 1 (views, no copy).
    """
