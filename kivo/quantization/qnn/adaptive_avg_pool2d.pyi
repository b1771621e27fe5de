import torch.nn.modules.pooling

import kivo.quantization.qnn.mocktier


class QuantizedAdaptiveAvgPool2d(torch.nn.modules.pooling.AdaptiveAvgPool2d, kivo.quantization.qnn.mocktier.Mocktier):
    """Marks AdaptiveAvgPool2d operation as Mocktier."""

    def __init__(self, pool: torch.nn.modules.pooling.AdaptiveAvgPool2d) -> None: ...
