import torch.nn.modules.module

import kivo.core.lagaware
from kivo.core.lagaware import (
    IOperationWithLatency as IOperationWithLatency
)


class NamedMixin:
    """Base class for all classes that could have some custom class name."""

    def __init__(self) -> None: ...

    @property
    def name(self) -> str:
        """
        The object's name: its class name by default; `_set_custom_name` sets another.
        """

class NamedLatencyModule(torch.nn.modules.module.Module, NamedMixin, kivo.core.lagaware.IOperationWithLatency):
    """
    Named latency module.

    A module whose latency can be measured (and need not be constant) and which has a specific
    name, a string identifier of its kind inside a search space. Subclasses define the four
    latency properties of `IOperationWithLatency`.
    """

    def __init__(self, name: str = None) -> None:
        """
        Args:
            name: the module's custom name; None keeps the class name.
        """

    __abstractmethods__: frozenset = ...
