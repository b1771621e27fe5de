from collections.abc import (
    Callable as _Callable,
    Iterator as _Iterator
)
import pathlib
from typing import Any, TypeAlias, Union

import PIL.Image
import numpy
import torch
import torch.utils.data.dataloader
import torch.utils.data.dataset
import torch.utils.data.sampler
import torchvision.transforms.transforms

from kivo.utils.common import (
    is_floating_tensor as is_floating_tensor
)
from kivo.utils.data.labelsheet import Labelsheet as Labelsheet
from kivo.utils.nestwalker import (
    apply_to_non_containers as apply_to_non_containers
)


AnyImage: TypeAlias = Union[numpy.ndarray, PIL.Image.Image, torch.Tensor]

TCollateFunction: TypeAlias = _Callable[[tuple[list[Union[numpy.ndarray, PIL.Image.Image, torch.Tensor]], list[Any]]], tuple[torch.Tensor, torch.Tensor]]

def recursive_to(item: Any, device: Union[int, str, torch.device], dtype: Union[torch.dtype, None] = None, ignore_non_tensors: bool = True) -> Any:
    """
    Send every tensor inside the nested dicts, lists, tuples, sets and frozensets of `item` (or
    `item` itself) to `device`; with `dtype`, floating-point tensors also become that dtype.
    Containers are rebuilt, never changed; other leaves pass through unchanged, or raise
    TypeError when `ignore_non_tensors` is false (dict keys are leaves too).
    """

def fast_collate(batch, channels: int = 3) -> tuple[torch.Tensor, torch.Tensor]:
    """
    Collate (image, label) samples into one (N, channels, height, width) tensor in the images'
    own element type (8-bit for Pillow images; no scaling) and an int64 label tensor. Images
    may be Pillow images, height x width (x channels) arrays or channel-first tensors; the
    first image decides which.
    """

class CudaDataLoader(torch.utils.data.dataloader.DataLoader):
    """
    Data loader that copies data to the GPU: every tensor of every batch arrives on the
    current CUDA device, its floating-point tensors converted to `dtype` when set.
    """

    def __init__(self, *args, dtype: Union[torch.dtype, None] = None, **kwargs) -> None: ...

    def __iter__(self) -> _Iterator[Any]: ...

    __parameters__: tuple = ()

def create_data_loader(dataset: torch.utils.data.dataset.Dataset, batch_size: int, *, check_sampler: bool = True, sampler: Union[torch.utils.data.sampler.Sampler, None] = None, collate_fn: _Callable[[tuple[list[Union[numpy.ndarray, PIL.Image.Image, torch.Tensor]], list[Any]]], tuple[torch.Tensor, torch.Tensor]] = ..., **kwargs) -> torch.utils.data.dataloader.DataLoader:
    """
    A CudaDataLoader over `dataset`. When a process group is initialised (and `check_sampler`),
    every process reads its own share through a DistributedSampler, shuffled only when the
    `shuffle` option is true; a sampler given then must be a DistributedSampler. Other keyword
    arguments go to the loader (`dtype` and every DataLoader option).
    """

def get_default_train_transform(input_size: Union[int, tuple[int, int], list[int]], mean: tuple[float, float, float], std: tuple[float, float, float]) -> torchvision.transforms.transforms.Compose:
    """
    Training pipeline: random resized crop to `input_size`, random horizontal flip, tensor,
    in-place normalisation with `mean` and `std`, random erasing with random values.
    """

def get_default_validation_transform(input_size: Union[int, tuple[int, int], list[int]], mean: tuple[float, float, float], std: tuple[float, float, float]) -> torchvision.transforms.transforms.Compose:
    """
    Validation pipeline: resize to `input_size`, tensor, in-place normalisation.
    """

def get_cifar_transform() -> torchvision.transforms.transforms.Compose:
    """
    CIFAR-10 pipeline: tensor, then normalisation to [-1, 1] (mean and std 0.5 per channel).
    """

def create_data_loader_from_csv_annotation(csv_annotation_path: Union[str, pathlib.Path], dataset_root_dir: Union[str, pathlib.Path, None] = None, dataset_transform: Union[_Callable, None] = None, **kwargs) -> torch.utils.data.dataloader.DataLoader:
    """
    A loader (see `create_data_loader`, which takes the keyword arguments, `batch_size` among
    them) over the Labelsheet of the CSV annotation file.
    """

def create_cifar_data_loader(cifar_data_dir: str, cifar_train: bool, **kwargs) -> torch.utils.data.dataloader.DataLoader:
    """
    A loader (see `create_data_loader`, which takes the keyword arguments, `batch_size` among
    them) over TorchVision's CIFAR-10 training or test split in `cifar_data_dir`, with the
    CIFAR-10 pipeline. Missing data is downloaded there by TorchVision.
    """

__all__: list = ['recursive_to', 'get_default_train_transform', 'get_default_validation_transform', 'get_cifar_transform', 'create_data_loader', 'create_data_loader_from_csv_annotation', 'create_cifar_data_loader']
