from typing import Any

import torch
import torch.nn.modules.module


class Teacherbridge(torch.nn.modules.module.Module):
    """
    Marks a tensor to distill.

    Its forward takes exactly one input tensor and returns it unchanged (the same object);
    anything else is refused with a ValueError.
    """

    def forward(self, x: torch.Tensor) -> Any: ...

__all__: list = ['Teacherbridge']
