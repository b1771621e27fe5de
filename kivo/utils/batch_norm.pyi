from collections.abc import Callable, Iterator
import logging
from typing import Any, Tuple, TypeAlias, Union

import torch
import torch.nn.modules.batchnorm
import torch.nn.modules.module
import torch.utils.data.dataloader

from kivo.utils.common import get_submodule as get_submodule
from kivo.utils.feedtonet import (
    default_sample_to_model_inputs as default_sample_to_model_inputs
)


DataLoaderSampleToModelInputs: TypeAlias = Callable[[Any], tuple[Tuple, dict[str, Any]]]

_LOGGER: logging.Logger = ...

__all__: list = ['is_bn', 'reset_bn', 'model_reset_bn', 'model_set_bn_momentum', 'tune_bn_stats', 'share_affine_for_last_batchnorms', 'make_sync_bn', 'make_base_bn', 'remove_bn', 'replace_batch_norms', 'replace_batch_norms_wrapper']

class _DefaultParameter:
    """
    Marks a batch-norm setting that is taken from the batch norm being replaced.
    """

def is_bn(module: torch.nn.modules.module.Module) -> bool:
    """
    True when `module` is a batch norm: an instance of the library's batch-norm base class.
    """

def reset_bn(module: torch.nn.modules.module.Module) -> None:
    """Reset the running statistics of `module` when it is a batch norm."""

def model_reset_bn(model: torch.nn.modules.module.Module) -> None:
    """
    Reset the running statistics of every batch norm of `model`, the model itself included.
    """

def model_set_bn_momentum(model: torch.nn.modules.module.Module, momentum: Union[float, None] = None) -> None:
    """
    Set `momentum` on every batch norm of `model`; None means a cumulative average.
    """

def model_get_bn_momentums(model: torch.nn.modules.module.Module) -> Iterator[Union[float, None]]:
    """
    The momentums of every batch norm of `model` in `modules()` order, read now, as an iterator.
    """

def model_set_bn_momentums(model: torch.nn.modules.module.Module, momentums: Iterator[Union[float, None]]) -> None:
    """
    Give the batch norms of `model`, in `modules()` order, the next value of `momentums` each.
    """

def tune_bn_stats(model: torch.nn.modules.module.Module, dataloader: torch.utils.data.dataloader.DataLoader, reset_bns: bool = False, set_momentums_none: bool = False, n_steps: Union[int, None] = None, epochs: int = 1, sample_to_model_inputs: Callable[[Any], tuple[Tuple, dict[str, Any]]] = ..., verbose: int = 0) -> None:
    """
    Re-estimate the running statistics of every batch norm of `model` by running it in training mode,
    without gradients, over `epochs` passes of at most `n_steps` batches of `dataloader`.
    `reset_bns` resets the statistics first; `set_momentums_none` makes them cumulative averages for
    the duration. Momentums and every module's training flag are restored at the end; when the call
    fails, the statistics are restored too. A non-zero `verbose` shows a progress bar.
    """

def replace_batch_norms(module: torch.nn.modules.module.Module, bn_constructor: Union[Callable[..., torch.nn.modules.module.Module], None] = None, eps: Union[float, type[_DefaultParameter]] = _DefaultParameter, momentum: Union[float, None, type[_DefaultParameter]] = _DefaultParameter, affine: Union[bool, type[_DefaultParameter]] = _DefaultParameter, track_running_stats: Union[bool, type[_DefaultParameter]] = _DefaultParameter, **kwargs) -> torch.nn.modules.module.Module:
    """
    Replace every batch norm of the tree `module` by `bn_constructor(cls, num_features, eps=..., momentum=...,
    affine=..., track_running_stats=..., **kwargs)`. Settings left at `_DefaultParameter` come from the
    original; its parameters and buffers are shared with the replacement where both have them. Works in
    place and returns the root (a new object when `module` itself is a batch norm). On an error the tree
    is left as it was.
    """

def replace_batch_norms_wrapper(model: torch.nn.modules.module.Module, remove_batch_norm: bool = False, use_sync: bool = False, **kwargs) -> torch.nn.modules.module.Module:
    """
    `replace_batch_norms` with a synchronised batch norm (`use_sync`), the identity
    (`remove_batch_norm`) or a batch norm of the original's class; `kwargs` are passed on.
    """

def make_sync_bn(*args, **kwargs) -> torch.nn.modules.module.Module:
    """
    A `SyncBatchNorm` from the arguments after the first (the original's class).
    """

def make_base_bn(*args, **kwargs) -> torch.nn.modules.module.Module:
    """
    An instance of the first argument (the original's class) from the remaining arguments.
    """

def remove_bn(*args, **kwargs) -> torch.nn.modules.module.Module:
    """An identity module (removes the batch norm)."""

def _add_kwarg_parameter(original_bn: torch.nn.modules.module.Module, kwargs: dict[str, Any], parameter_name: str, parameter: Any) -> None:
    """
    Store `parameter`, or the original's attribute when it is `_DefaultParameter`, in `kwargs`.
    """

def _transfer_class_attribute(src: Any, dest: Any, param_name: str) -> None:
    """
    Set `dest.<param_name>` to `src.<param_name>` when both exist and are not None.
    """

class _MaskClosenessGenerator:
    """Masks of the outputs close to one reference output after another."""

    def __iter__(self) -> object: ...

    def __next__(self) -> object: ...

def _get_last_batch_norm(operation: torch.nn.modules.module.Module, operation_args: Tuple, operation_kwargs: dict[str, Any]) -> tuple[Union[torch.nn.modules.batchnorm._BatchNorm, None], Union[str, None], Union[torch.Tensor, None]]:
    """
    Run a copy of `operation` once and return the batch norm of `operation` that finished last, its
    dotted name and its output; (None, None, None) when none ran.
    """

def _get_operation_output_with_substituted_bn_output(operation: torch.nn.modules.module.Module, operation_args: Tuple, operation_kwargs: dict[str, Any], last_bn_name: str, template_bn_output: torch.Tensor):
    """
    Run a copy of `operation` whose batch norm `last_bn_name` returns a clone of
    `template_bn_output`, and return the operation's output.
    """

def _group_mask_closeness_generator(outputs: list[torch.Tensor], rtol: float = 0.0) -> Iterator[list[bool]]:
    """
    Yield masks of the outputs close (`torch.allclose`) to a reference output, taking as the next
    reference the first output no mask holds yet, until every output lies in some mask.
    """

def _check_last_bns_num_features(last_bns: list[torch.nn.modules.batchnorm.BatchNorm2d]) -> bool:
    """True when all batch norms have the same `num_features`."""

def _group_by_last_bns_num_features(last_bns: list[torch.nn.modules.batchnorm._BatchNorm], operations_with_affine: list[torch.nn.modules.module.Module], last_bn_names_with_affine: list[str], last_bn_output: list[torch.Tensor]) -> tuple[dict[int, list[torch.nn.modules.batchnorm._BatchNorm]], dict[int, list[torch.nn.modules.module.Module]], dict[int, list[str]], dict[int, list[torch.Tensor]]]:
    """Split the four aligned lists by the batch norms' `num_features`."""

def _share_affine_parameters(batch_norm_layers: list[torch.nn.modules.batchnorm._BatchNorm]) -> None:
    """
    Give every batch norm after the first the first one's `weight` and `bias` objects.
    """

def _discard_share_affine_parameters(batch_norm_layers: list[torch.nn.modules.batchnorm._BatchNorm]) -> None:
    """
    Give every batch norm its own `weight` and `bias` parameters again, with the same values.
    """

def share_affine_for_last_batchnorms(operations: list[torch.nn.modules.module.Module], *input_args, **input_kwargs) -> None:
    """
    Make the last batch norms of those `operations` that compute the same after them share one
    `weight` and `bias`; unsuitable search blocks are reported with a RuntimeWarning.
    """
