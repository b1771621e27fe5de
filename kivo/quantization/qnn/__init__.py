"""Fake quantizers and quantized layers."""
from kivo.quantization.qnn.adaptive_avg_pool2d import QuantizedAdaptiveAvgPool2d
from kivo.quantization.qnn.add import QuantizedAdd
from kivo.quantization.qnn.coefmockunit import Coefmockunit
from kivo.quantization.qnn.conv import BaseQuantizedConvNd, QuantizedConvNd, QuantizedConvTransposeNd
from kivo.quantization.qnn.filtswishunit import QuantizedConv2dNormSiLU
from kivo.quantization.qnn.linear import QuantizedLinear
from kivo.quantization.qnn.matmul import QuantizedMatmul
from kivo.quantization.qnn.mockstep import AsymmetricMockstep, Mockstep, SymmetricMockstep
from kivo.quantization.qnn.mockstepmint import MOCKSTEPMINT, Mockstepmint
from kivo.quantization.qnn.mocksteprig import AsymmetricMocksteprig, SymmetricMocksteprig
from kivo.quantization.qnn.mocktier import Mocktier
from kivo.quantization.qnn.se_block import QuantizedSEBlock, QuantizedSEBlockPascal
