"""The TensorRT-style fake-quantization scheme."""

from typing import Union

import torch.nn.modules.module

from kivo.graph.rewritebook.matmul import (
    LinearLikeMatmulTransformPattern as LinearLikeMatmulTransformPattern,
    LinearLikeMatmulWithBiasTransformPattern as LinearLikeMatmulWithBiasTransformPattern
)
from kivo.graph.rewritebook.silu import (
    AssembleSiluTransformPattern as AssembleSiluTransformPattern
)
from kivo.quantization.graph.vertexcheck import (
    TrtQActivationRule as TrtQActivationRule
)
import kivo.quantization.mocknet
from kivo.quantization.mocknet import Mocknet as Mocknet
from kivo.quantization.utils.common import (
    CalibrationMethod as CalibrationMethod,
    QuantizationGranularity as QuantizationGranularity,
    QuantizationStrategy as QuantizationStrategy,
    QuantizationType as QuantizationType,
    RoundingFunction as RoundingFunction
)


class Gpumocknet(kivo.quantization.mocknet.Mocknet):
    """
    Quantized model class for TensorRT which uses int8 convolutions and int8 fully-connected
    layers, for quantization-aware training.
    """

    def __init__(self, model: torch.nn.modules.module.Module, leaf_modules: Union[list[Union[type[torch.nn.modules.module.Module], torch.nn.modules.module.Module]], None] = None, quantization_scheme: str = 'default', use_weight_scale_factors: bool = False, use_bias_scale_factors: bool = True) -> None:
        """
        Args:
            model: The model to quantize; a deep copy is quantized, this one stays unchanged.
            leaf_modules: Modules or module types that tracing treats as leaves.
            quantization_scheme: The GPU architecture to optimise for: "pascal" for Pascal GPUs,
                "default" for newer ones.
            use_weight_scale_factors: Tune the weights with trained scale factors; this about
                doubles the memory taken.
            use_bias_scale_factors: Train scale factors of the biases.
        """

__all__: list = ['Gpumocknet']
