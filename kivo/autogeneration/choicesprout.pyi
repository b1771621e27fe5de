"""Generation of pruned search-variant models."""

from typing import Any, Union

import torch.fx.graph_module
import torch.nn.modules.module

from kivo.autogeneration.reshaper import (
    PatternsNotFoundError as PatternsNotFoundError,
    reshaper as reshaper
)
import kivo.graph.reshapeknobs
from kivo.graph.reshapeknobs import (
    TransformationParameters as TransformationParameters
)
import kivo.graph.rewritebook.efficientnetv2s
from kivo.graph.rewritebook.efficientnetv2s import (
    EfficientNetV2SInvertedResidualSCTransformPattern as EfficientNetV2SInvertedResidualSCTransformPattern,
    EfficientNetV2SInvertedResidualTransformPattern as EfficientNetV2SInvertedResidualTransformPattern
)
import kivo.graph.rewritebook.mobilenet
from kivo.graph.rewritebook.mobilenet import (
    MobileNetBlockSCTransformPattern as MobileNetBlockSCTransformPattern,
    MobileNetBlockTransformPattern as MobileNetBlockTransformPattern
)
import kivo.graph.rewritebook.resnet
from kivo.graph.rewritebook.resnet import (
    ResNetBlockDownsampleSCTransformPattern as ResNetBlockDownsampleSCTransformPattern,
    ResNetBlockSCTransformPattern as ResNetBlockSCTransformPattern,
    ResNetBlockTransformPattern as ResNetBlockTransformPattern,
    ResNetBottleneckDownsampleSCTransformPattern as ResNetBottleneckDownsampleSCTransformPattern,
    ResNetBottleneckSCTransformPattern as ResNetBottleneckSCTransformPattern,
    ResNetBottleneckTransformPattern as ResNetBottleneckTransformPattern
)
from kivo.graph.rewritebook.yolo import (
    YoloBottleNeckBlockFusePattern as YoloBottleNeckBlockFusePattern,
    YoloC3BlockTransformPattern as YoloC3BlockTransformPattern
)


__all__: list = ['generate_pruned_search_variants_model']

DEFAULT_SPEED_UP_SEARCH_SPACE: tuple = ...

REWRITEBOOK: tuple = ...

FUSE_PATTERNS: list = ...

def generate_pruned_search_variants_model(model: torch.nn.modules.module.Module, search_variant_descriptors: tuple[kivo.graph.reshapeknobs.TransformationParameters, ...] = ..., excluded_modules: Union[list[Union[type[torch.nn.modules.module.Module], torch.nn.modules.module.Module]], None] = None, concrete_args: Union[dict[str, Any], None] = None, keep_debug_names: bool = False) -> torch.fx.graph_module.GraphModule:
    """
    Generate a search-variant model from a source model.

    Runs of YOLO bottlenecks are fused first; then every known block (ResNet, MobileNet,
    EfficientNetV2-S and YOLO C3 blocks, in priority order) is replaced by a choice point holding
    one pruned search variant per descriptor, initialised from the weights of the source block.

    Parameters
    ----------
    model : torch.nn.Module
        Source model; its weights initialise the variants. It is left as it was.
    search_variant_descriptors : Tuple[TransformationParameters, ...]
        One search variant per descriptor in every replaced block. By default widths 1.0, 0.75,
        0.5, 0.25 and 0.0 with the block's own kernel size. The C3 blocks ignore the kernel size.
    excluded_modules : Optional[List[Union[Type[torch.nn.Module], torch.nn.Module]]]
        Module types or module instances kept out of pattern matching. Default value is None.
    concrete_args : Optional[Dict[str, Any]]
        Forward parameters bound to concrete values during symbolic tracing (for example verbose
        or profile flags). Default value is None.
    keep_debug_names : bool
        Keep the names the patterns gave the created modules instead of "0", "1", ...
        Default value is False.

    Returns
    -------
    fx.GraphModule
        The search-variant model, to be wrapped in Arbornet.

    Raises
    ------
    PatternsNotFoundError
        When autogeneration is not possible: no block of the model was replaced.

    Examples
    --------
    >>> from torch import nn
    >>> from torchvision.models.mobilenetv2 import InvertedResidual
    >>> from kivo.autogeneration import TransformationParameters, generate_pruned_search_variants_model
    >>> from kivo.models import Arbornet
    >>> my_model = nn.Sequential(InvertedResidual(3, 32, 2, 6), InvertedResidual(32, 32, 1, 6))
    >>> descriptors = (
    ...     TransformationParameters(width_mult=0.5, kernel_size=5),
    ...     TransformationParameters(kernel_size=7),
    ...     TransformationParameters(width_mult=0.33),
    ... )
    >>> search_variants_model = generate_pruned_search_variants_model(
    ...     my_model, search_variant_descriptors=descriptors, excluded_modules=[my_model[0]]
    ... )  # the first block stays as it is
    >>> search_space = Arbornet(search_variants_model)
    """
