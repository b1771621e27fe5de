"""
Optimizers with custom zero_grad method.

Add further optimizers of this kind here for updating normal weights during the architecture
search: with `zero_grad(normal_mode=False)` the weights of unsampled operations keep no
gradient, so momentum, weight decay and moment estimates do not move them.
"""

from typing import Union

import torch.optim.adam
import torch.optim.sgd


class Adam(torch.optim.adam.Adam):
    """Adam with custom zero_grad function."""

    def zero_grad(self, normal_mode: bool = True, *, set_to_none: Union[bool, None] = None) -> None:
        """
        Same zero_grad function except new mode.

        Args:
            normal_mode (bool): when true, the usual reset: every existing gradient is detached and zeroed
                in place. Otherwise gradients are reset by setting every parameter's gradient to None, so
                parameters that take no part in the next backward pass (operations a search block did
                not sample) are left out of the next step.
            set_to_none (bool, optional): torch's own switch, for callers of the base interface; when given
                it decides instead of normal_mode (True drops the gradients, False zeroes them).
        """

class SGD(torch.optim.sgd.SGD):
    """SGD with custom zero_grad function."""

    def zero_grad(self, normal_mode: bool = True, *, set_to_none: Union[bool, None] = None) -> None:
        """
        Same zero_grad function except new mode.

        Args:
            normal_mode (bool): when true, the usual reset: every existing gradient is detached and zeroed
                in place. Otherwise gradients are reset by setting every parameter's gradient to None, so
                parameters that take no part in the next backward pass (operations a search block did
                not sample) are left out of the next step.
            set_to_none (bool, optional): torch's own switch, for callers of the base interface; when given
                it decides instead of normal_mode (True drops the gradients, False zeroes them).
        """

__all__: list = ['Adam', 'SGD']
