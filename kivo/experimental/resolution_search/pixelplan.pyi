"""
Resolution strategies: data-loader batches resized to a chosen input resolution.
"""

from collections.abc import Callable, Iterable, Iterator
from typing import Any, TypeAlias, Union

import torch


ResolutionType: TypeAlias = Union[int, tuple[int, int]]

class InterpolationUserWarning(UserWarning):
    """Warns about the interpolation method chosen for resolution search."""

def resolution_round(resolution: Union[int, tuple[int, int]], factor: int = 1) -> Union[int, tuple[int, int]]:
    """
    Makes every side a multiple of `factor` (at least `factor`): a tuple gives a (height, width)
    pair, anything else one number.
    """

def resolution_resize_keep_aspect_ratio(image_resolution: tuple[int, int], resize_to: int) -> tuple[int, int]:
    """
    The (height, width) whose larger side is `resize_to`, the other keeping the aspect ratio
    (rounded, with no lower bound: it can be 0).
    """

class DefaultResizeStrategy:
    """
    Resizes the images (and on request the labels) of an (images, labels) batch with
    torch.nn.functional.interpolate.

    An integer resolution is the larger image side, the other follows the aspect ratio; a
    (height, width) pair is taken as is. Both sides are then rounded to multiples of the
    keyword `resolution_divisible_to` (1).
    """

    def __init__(self, method: str = 'bilinear', resize_labels: bool = False) -> None:
        """
        Args:
            method: "nearest", "bilinear" or "bicubic"; every choice issues an
                InterpolationUserWarning about it.
            resize_labels: whether the labels are interpolated to the same size.

        Raises:
            ValueError: for any other method ("Invalid interpolation method").
        """

    def __call__(self, data: tuple[torch.Tensor, Any], resolution: Union[int, tuple[int, int]], *args, **kwargs) -> tuple[torch.Tensor, Any]:
        """
        The batch with its images (batch, channels, height, width) resized; only the keyword
        `resolution_divisible_to` is read, other arguments are ignored.
        """

class Pixelplan:
    """
    A callable over a data loader that yields its batches resized to a resolution.

    Every batch goes to the resize function as resize_function(batch, resolution, *args,
    **kwargs), and its result is yielded unchanged.
    """

    def __init__(self, resize_function: Union[Callable, None]) -> None:
        """
        Args:
            resize_function: called for every batch; None selects a new
                DefaultResizeStrategy().
        """

    def __call__(self, dataloader: Iterable, *args, **kwargs) -> Any:
        """The stream of resized batches (here: nothing, None)."""

class PretrainPixelplan(Pixelplan):
    """
    A random resolution for every batch, drawn from NumPy's global generator in
    [min_resolution, max_resolution - 1]: for pretraining a search space that works at many
    input resolutions. One side for both dimensions unless `randomize_both_sides`.
    """

    def __init__(self, min_resolution: int, max_resolution: int, resize_function: Union[Callable, None] = None, randomize_both_sides: bool = False) -> None:
        """
        Args:
            min_resolution: smallest side drawn.
            max_resolution: one past the largest side drawn.
            resize_function: None selects a new DefaultResizeStrategy().
            randomize_both_sides: draw height and width independently.
        """

    def __call__(self, dataloader: Iterable, *args, **kwargs) -> Iterator:
        """
        A new generator of the loader's batches, each resized by the resize function; the loader is
        first iterated when the first batch is asked for. Extra arguments reach the resize function
        after (batch, resolution), the keywords as a fresh copy for every batch.
        """

class ConstantPixelplan(Pixelplan):
    """
    One fixed resolution for every batch: for tuning or evaluating a model at the resolution a
    search found.
    """

    def __init__(self, resolution: Union[int, tuple[int, int]], resize_function: Union[Callable, None] = None) -> None:
        """
        Args:
            resolution: an integer (with the default resize function: the larger side) or a
                (height, width) pair.
            resize_function: None selects a new DefaultResizeStrategy().
        """

    def __call__(self, dataloader: Iterable, *args, **kwargs) -> Iterator:
        """
        A new generator of the loader's batches, each resized by the resize function; the loader is
        first iterated when the first batch is asked for. Extra arguments reach the resize function
        after (batch, resolution), the keywords as a fresh copy for every batch.
        """
