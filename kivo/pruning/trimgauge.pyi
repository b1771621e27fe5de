import contextlib
from typing import Union

import torch.nn.modules.module

import kivo.pruning.trimledger
from kivo.pruning.trimledger import (
    ModelTrimledger as ModelTrimledger
)


class KivoPruningCalibrator(contextlib.ContextDecorator):
    """
    Scope in which a model's entry point is traced once and run with pruning gates, so that
    backward passes accumulate channel importance on the gates' weights.

    Inside the scope every parameter of the model has requires_grad off and the entry point
    (a dotted path from the model, "forward" by default) is replaced by a wrapper; leaving
    puts both back and makes the groups whose gates received no gradient unprunable.
    """

    def __init__(self, model: torch.nn.modules.module.Module, entry_point: str = 'forward', max_prunable_labels: int = 4096) -> None: ...

    @property
    def trimledger(self) -> Union[kivo.pruning.trimledger.ModelTrimledger, None]:
        """
        The pruning-info record built on the first call inside a scope, else None.
        """

    __enter__: instancemethod = ...

    __exit__: instancemethod = ...

__all__: list = ['KivoPruningCalibrator']
