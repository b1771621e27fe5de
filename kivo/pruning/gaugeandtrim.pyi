from collections.abc import Callable
from typing import Any, Tuple, TypeAlias, Union

import torch
import torch.nn.modules.module
import torch.utils.data.dataloader

from kivo.pruning.calibrate import (
    calibrate_model_for_pruning as calibrate_model_for_pruning
)
from kivo.pruning.prune import prune_model as prune_model
import kivo.pruning.tagpicker
from kivo.pruning.tagpicker import (
    OptimalPruningTagpicker as OptimalPruningTagpicker,
    PruningTagpicker as PruningTagpicker,
    UniformPruningTagpicker as UniformPruningTagpicker,
    default_channel_search_step as default_channel_search_step,
    default_min_channels_to_leave as default_min_channels_to_leave
)
from kivo.utils.batch_norm import tune_bn_stats as tune_bn_stats
from kivo.utils.feedtonet import (
    default_sample_to_model_inputs as default_sample_to_model_inputs,
    default_sample_to_n_samples as default_sample_to_n_samples
)


DataLoaderSampleToModelInputs: TypeAlias = Callable[[Any], tuple[Tuple, dict[str, Any]]]

DataLoaderSampleToNSamples: TypeAlias = Callable[[Any], int]

def gaugeandtrim_model(tagpicker: kivo.pruning.tagpicker.PruningTagpicker, model: torch.nn.modules.module.Module, dataloader: torch.utils.data.dataloader.DataLoader, loss_function: Callable[[Any, Any], torch.Tensor], finetune_bn: bool = False, calibration_steps: Union[int, None] = None, calibration_epochs: int = 1, sample_to_n_samples: Callable[[Any], int] = ..., sample_to_model_inputs: Callable[[Any], tuple[Tuple, dict[str, Any]]] = ..., show_tqdm: bool = False, entry_point: str = 'forward') -> torch.nn.modules.module.Module:
    """
    Calibrates `model`, selects the labels to prune with `tagpicker` and returns a pruned copy.

    Prepare the model as close to its inference use as possible before the call: calibration runs it
    forward and backward in whatever mode it is in, so put it into evaluation mode when inference needs
    that (for example when it holds dropout layers). Calibration works best on validation-like data
    without augmentation but with the inference preprocessing.

    `entry_point` names the method that is traced and calibrated: "forward" by default, or another
    method such as "execute_model" or "forward_train"; a method of a submodule is its dotted path,
    such as "submodule.forward", "head.predict_features" or "submodule1.submodule2.forward".

    The caller's model is calibrated, not pruned: the pruned model is a new object. With
    `finetune_bn` the running statistics of its batch norms are re-estimated on `dataloader`.

    A selector of your own subclasses `PruningTagpicker`::

        from kivo.pruning import ModelTrimledger, PruningTagpicker, iterate_over_gate_criteria

        class RatioTagpicker(PruningTagpicker):
            def __init__(self, pruning_ratio):
                super().__init__()
                self.pruning_ratio = pruning_ratio

            def select(self, trimledger: ModelTrimledger):
                labels = []
                for _, group_labels, criteria in iterate_over_gate_criteria(trimledger):
                    order = sorted(range(len(criteria)), key=criteria.__getitem__)
                    labels += [group_labels[i] for i in order[: int(len(criteria) * self.pruning_ratio)]]
                self._labels = labels
                return labels
    """

def gaugeandtrim_model_equal(model: torch.nn.modules.module.Module, dataloader: torch.utils.data.dataloader.DataLoader, loss_function: Callable[[Any, Any], torch.Tensor], pruning_ratio: float = 0.5, finetune_bn: bool = False, calibration_steps: Union[int, None] = None, calibration_epochs: int = 1, sample_to_n_samples: Callable[[Any], int] = ..., sample_to_model_inputs: Callable[[Any], tuple[Tuple, dict[str, Any]]] = ..., show_tqdm: bool = False, entry_point: str = 'forward') -> torch.nn.modules.module.Module:
    """
    Prunes the same share `pruning_ratio` of channels from every prunable group.

    A ratio of 0.5 typically reduces the floating-point operations and parameters by a factor of 4.

    Prepare the model as close to its inference use as possible before the call: calibration runs it
    forward and backward in whatever mode it is in, so put it into evaluation mode when inference needs
    that (for example when it holds dropout layers). Calibration works best on validation-like data
    without augmentation but with the inference preprocessing.

    `entry_point` names the method that is traced and calibrated: "forward" by default, or another
    method such as "execute_model" or "forward_train"; a method of a submodule is its dotted path,
    such as "submodule.forward", "head.predict_features" or "submodule1.submodule2.forward".

    The caller's model is calibrated, not pruned: the pruned model is a new object. With
    `finetune_bn` the running statistics of its batch norms are re-estimated on `dataloader`.
    """

def gaugeandtrim_model_optimal(model: torch.nn.modules.module.Module, dataloader: torch.utils.data.dataloader.DataLoader, loss_function: Callable[[Any, Any], torch.Tensor], latency_calculation_function: Callable[[torch.nn.modules.module.Module], float], target_latency: float, finetune_bn: bool = False, calibration_steps: Union[int, None] = None, calibration_epochs: int = 1, sample_to_n_samples: Callable[[Any], int] = ..., sample_to_model_inputs: Callable[[Any], tuple[Tuple, dict[str, Any]]] = ..., show_tqdm: bool = False, min_channels_to_leave_fn: Callable[[int], int] = ..., channel_search_step_fn: Callable[[int], int] = ..., n_search_steps: int = 200, entry_point: str = 'forward', **kwargs) -> torch.nn.modules.module.Module:
    """
    Prunes each group by the share a search finds for `target_latency`.

    `latency_calculation_function` measures a candidate pruned model (a count of operations, a
    measured time, ...; smaller is faster), in the unit of `target_latency`. `min_channels_to_leave_fn`
    and `channel_search_step_fn` bound each group's search; `n_search_steps` is the number of
    candidates measured. Further keywords go to `OptimalPruningTagpicker` (`show_progress_bar`,
    `latency_penalty`, `seed`). A search whose best candidate stays more than 5% of the unpruned
    latency from the target warns, naming the target, the latency reached and what to change.

    Prepare the model as close to its inference use as possible before the call: calibration runs it
    forward and backward in whatever mode it is in, so put it into evaluation mode when inference needs
    that (for example when it holds dropout layers). Calibration works best on validation-like data
    without augmentation but with the inference preprocessing.

    `entry_point` names the method that is traced and calibrated: "forward" by default, or another
    method such as "execute_model" or "forward_train"; a method of a submodule is its dotted path,
    such as "submodule.forward", "head.predict_features" or "submodule1.submodule2.forward".

    The caller's model is calibrated, not pruned: the pruned model is a new object. With
    `finetune_bn` the running statistics of its batch norms are re-estimated on `dataloader`.
    """
