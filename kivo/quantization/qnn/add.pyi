import torch
import torch.nn.modules.module

import kivo.quantization.qnn.mocktier


class QuantizedAdd(torch.nn.modules.module.Module, kivo.quantization.qnn.mocktier.Mocktier):
    """Module version of add, which marks fake quantized add."""

    def forward(self, value_0: torch.Tensor, value_1: torch.Tensor) -> torch.Tensor: ...
