"""The OpenVINO-style fake-quantization scheme."""

from typing import Union

import torch.nn.modules.module

from kivo.graph.rewritebook.matmul import (
    LinearLikeMatmulTransformPattern as LinearLikeMatmulTransformPattern,
    LinearLikeMatmulWithBiasTransformPattern as LinearLikeMatmulWithBiasTransformPattern
)
from kivo.quantization.graph.vertexcheck import (
    OpenvinoQActivationRule as OpenvinoQActivationRule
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


class Cpumocknet(kivo.quantization.mocknet.Mocknet):
    """
    Quantized model class for OpenVINO which uses int8 convolutions and int8 fully-connected
    layers, for quantization-aware training.
    """

    def __init__(self, model: torch.nn.modules.module.Module, leaf_modules: Union[list[Union[type[torch.nn.modules.module.Module], torch.nn.modules.module.Module]], None] = None, apply_avx2_fix: bool = True, use_weight_scale_factors: bool = False, use_bias_scale_factors: bool = True, **kwargs) -> None:
        """
        Args:
            model: The model to quantize; a deep copy is quantized, this one stays unchanged.
            leaf_modules: Modules or module types that tracing treats as leaves.
            apply_avx2_fix: Fix the quantization parameters for the engine's AVX2 kernels (7-bit
                weights); without it (8-bit weights, best for AVX-512 kernels) a stable result is
                not guaranteed on hosts that mix both. Do not change it unless you know why.
            use_weight_scale_factors: Tune the weights with trained scale factors; this about
                doubles the memory taken.
            use_bias_scale_factors: Train scale factors of the biases.
            **kwargs: Accepted and ignored.
        """

__all__: list = ['Cpumocknet']
