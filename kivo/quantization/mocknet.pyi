"""The fake-quantized model."""

from collections.abc import Iterator, Sequence
from typing import Any, Union

import torch.fx.graph_module
import torch.nn.modules.module
import torch.nn.parameter

import kivo.graph.rewritebook.base
from kivo.graph.rewritebook.base import (
    SubgraphTransformPattern as SubgraphTransformPattern
)
import kivo.quantization.utils.common
from kivo.quantization.utils.common import (
    QuantizationType as QuantizationType
)


class Mocknet(torch.nn.modules.module.Module):
    """
    Fake-quantized model, the base of fake-quantization schemes.

    Deep-copies `model` (the caller's model is never changed), rewrites the copy with the transform
    driver once per group of `rewritebook`, so that quantizable subgraphs become quantized layers,
    then puts an activation fake quantizer ("kivo_modules.fq_<n>") in front of every input of a
    quantized layer. The result, a torch.fx.GraphModule, is the only child, `mocknet`.

    Keyword options: "quantize_whole_acts" (every user of a quantized activation reads the
    quantized value, not only the quantized layers) and "share_fq_modules" (the operands and
    the result of a QuantizedAdd share one quantizer); other keywords are ignored. The caller's
    `leaf_modules` list is read, never edited.
    """

    def __init__(self, model: torch.nn.modules.module.Module, rewritebook: Sequence[tuple[kivo.graph.rewritebook.base.SubgraphTransformPattern, ...]], activations_quantization_type: kivo.quantization.utils.common.QuantizationType, leaf_modules: Union[list[Union[type[torch.nn.modules.module.Module], torch.nn.modules.module.Module]], None] = None, **kwargs) -> None: ...

    @property
    def mocknet(self) -> torch.fx.graph_module.GraphModule:
        """The fake-quantized graph module."""

    @property
    def is_full_calibration_enabled(self) -> bool:
        """
        Whether all quantized layers in the model are in calibration mode or not.
        """

    @property
    def is_full_mockstep_enabled(self) -> bool:
        """
        Whether fake quantization is enabled in all quantized layers in the model or not.
        """

    def quantization_parameters(self) -> Iterator[torch.nn.parameter.Parameter]:
        """Lazily yields the parameters of every fake quantizer."""

    def scale_factors(self) -> Iterator[torch.nn.parameter.Parameter]:
        """
        Lazily yields the parameters of the weight quantization modules that are not quantization
        parameters: the weight and bias scale factors and their export parameters.
        """

    def regular_parameters(self) -> Iterator[torch.nn.parameter.Parameter]:
        """
        Lazily yields every parameter that is neither a quantization parameter nor a scale factor.
        """

    def enable_calibration_mode(self, mode: bool = True) -> Mocknet:
        """
        Sets calibration to `mode` in every fake quantizer and returns the model. In calibration
        mode the model collects statistics of its input data, which initialise the quantization
        parameters; fake quantization must be off first.
        """

    def enable_quantization_mode(self, mode: bool = True) -> Mocknet:
        """
        Sets fake quantization to `mode` in every fake quantizer and returns the model. In
        fake-quantization mode the quantized layers use their fake quantizers to produce quantized
        weights and activations in the forward pass; calibration must be off first.
        """

    def forward(self, *args, **kwargs) -> Any:
        """
        Calls `mocknet` with the arguments unchanged. The Mocknet itself is no root for
        torch.fx.symbolic_trace, which cannot unpack a proxy into *args: trace `mocknet` instead.
        """

__all__: list = ['Mocknet']
