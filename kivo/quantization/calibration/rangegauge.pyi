"""Calibration of the fake quantizers' thresholds from data."""

from collections.abc import Callable
import contextlib
from typing import Any, Tuple, TypeAlias, Union

import torch.utils.data.dataloader

from kivo.utils.feedtonet import (
    default_sample_to_model_inputs as default_sample_to_model_inputs
)


DataLoaderSampleToModelInputs: TypeAlias = Callable[[Any], tuple[Tuple, dict[str, Any]]]

class calibration_context(contextlib.ContextDecorator):
    """
    Puts every fake quantizer of a model into calibration mode with fake quantization off for the
    time of a block or of each call of a decorated function, and gives every quantizer its two
    flags back afterwards.

    The quantizers are those below `quantized_model` when the context is built. Each entry
    records their flags and each exit writes back the record of its own entry, so flags set
    between two calls of a decorated function are kept. An entry whose mode switch fails
    gives the flags back before the error propagates.
    """

    def __init__(self, quantized_model: Any) -> None: ...

    def __enter__(self) -> calibration_context: ...

    def __exit__(self, exc_type, exc_value, exc_tb) -> None: ...

def calibrate_quantized_model(quantized_model: Any, dataloader: torch.utils.data.dataloader.DataLoader, n_steps: Union[int, None] = None, epochs: int = 1, sample_to_model_inputs: Callable[[Any], tuple[Tuple, dict[str, Any]]] = ..., verbose: int = 0) -> None:
    """
    Calibrate the thresholds of the model's fake quantizers on batches of `dataloader`, without
    gradients, inside `calibration_context`; every quantizer has its own flags again afterwards.

    Args:
        quantized_model: the fake-quantized model. Prepare it for inference first (call `eval`
            when it holds dropout layers: the run does not switch the mode).
        dataloader: validation-like data, without augmentation but with the inference
            preprocessing.
        n_steps: total number of calibration steps (batches); None means every batch of the
            loader for `epochs` passes.
        epochs: number of passes; not used when `n_steps` is given.
        sample_to_model_inputs: turns a loader sample into the model's (args, kwargs).
        verbose: 0 gives no output, 1 a progress bar, 2 also the start and end lines.

    Raises ValueError when a positive step count meets a data loader of length 0.
    """

__all__: list = ['calibration_context', 'calibrate_quantized_model']
