from collections.abc import Callable
from typing import Any, Tuple, TypeAlias, Union

import torch
import torch.nn.modules.module
import torch.utils.data.dataloader

from kivo.pruning.trimgauge import (
    KivoPruningCalibrator as KivoPruningCalibrator
)
import kivo.pruning.trimledger
from kivo.pruning.trimledger import (
    ModelTrimledger as ModelTrimledger
)
from kivo.utils.feedtonet import (
    default_sample_to_model_inputs as default_sample_to_model_inputs,
    default_sample_to_n_samples as default_sample_to_n_samples
)


DataLoaderSampleToModelInputs: TypeAlias = Callable[[Any], tuple[Tuple, dict[str, Any]]]

DataLoaderSampleToNSamples: TypeAlias = Callable[[Any], int]

def calibrate_model_for_pruning(model: torch.nn.modules.module.Module, dataloader: torch.utils.data.dataloader.DataLoader, loss_function: Callable[[Any, Any], torch.Tensor], n_steps: Union[int, None] = None, epochs: int = 1, sample_to_n_samples: Callable[[Any], int] = ..., sample_to_model_inputs: Callable[[Any], tuple[Tuple, dict[str, Any]]] = ..., show_tqdm: bool = False, entry_point: str = 'forward', max_prunable_labels: int = 4096) -> kivo.pruning.trimledger.ModelTrimledger:
    """
    Estimate the importance of the model's channels for pruning: run one forward and one backward
    pass per step inside KivoPruningCalibrator, over `n_steps` steps in total, or `epochs` full
    passes over `dataloader` when `n_steps` is None, and return the pruning-info record.

    Each step's loss is multiplied in place by the sample's instance count before `backward`;
    gradients are never zeroed, so the gate gradients add up over the whole run. The model is
    used in the mode it is in (put it in eval mode when it has dropout), in place, and its entry
    point and gradient flags are restored on the way out.

    Raises ValueError when the run would have no step (an empty dataloader, `n_steps` not above
    0, `epochs` 0) or when no call reached the entry point.
    """
