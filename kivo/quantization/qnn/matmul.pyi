import torch
import torch.nn.modules.module

import kivo.quantization.qnn.mocktier


class QuantizedMatmul(torch.nn.modules.module.Module, kivo.quantization.qnn.mocktier.Mocktier):
    """Module version of matmul, which marks fake quantized matmul."""

    def forward(self, value_0: torch.Tensor, value_1: torch.Tensor) -> torch.Tensor: ...

__all__: list = ['QuantizedMatmul']
