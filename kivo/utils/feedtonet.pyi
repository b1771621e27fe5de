from collections.abc import Callable
from typing import Any, Tuple, TypeAlias

import torch.nn.modules.module


GeneralizedModelInput: TypeAlias = tuple[Tuple, dict[str, Any]]

DataLoaderSampleToModelInputs: TypeAlias = Callable[[Any], tuple[Tuple, dict[str, Any]]]

DataLoaderSampleToNSamples: TypeAlias = Callable[[Any], int]

def default_sample_to_model_inputs(x: tuple) -> tuple[Tuple, dict[str, Any]]:
    """
    Default converter for data loaders that return (images, labels) pairs: only the first item
    is passed to the model, so the model's forward must take a single positional argument.
    """

def default_sample_to_n_samples(x: tuple) -> int:
    """
    Default sample counter: expects a tuple whose first element is a tensor with the batch
    dimension at axis 0, and returns the size of that axis.
    """

def apply_sample_to_model(sample: Any, model: torch.nn.modules.module.Module, conversion_function: Callable[[Any], tuple[Tuple, dict[str, Any]]]) -> Any:
    """
    Extract the model arguments from a sample of torch.utils.data.DataLoader with
    `conversion_function`, execute the model with them and return the model output.
    """
