"""
Symbolic tracing with leaf modules and soft tracing of submodules that cannot be traced.
"""

from collections.abc import Callable
from typing import Any, Union

import torch.fx
import torch.fx._symbolic_trace
import torch.fx.graph_module
import torch.nn
import torch.nn.modules.module


class Graphsnoop(torch.fx._symbolic_trace.Tracer):
    """
    Symbolic tracer that keeps listed submodules as single calls and, with soft tracing,
    every submodule whose forward cannot be traced.

    A module counts as listed when its exact class or the instance itself is in leaf_modules.
    """

    def __init__(self, leaf_modules: Union[list[Union[type[torch.nn.modules.module.Module], torch.nn.modules.module.Module]], None] = None, soft_tracing: bool = False) -> None:
        """
        Args:
            leaf_modules: Module classes and module instances to keep as leaves (kept by reference).
            soft_tracing: Whether submodules that fail to trace become leaves.
        """

    def is_leaf_module(self, m: torch.nn.Module, module_qualified_name: str | None) -> bool:
        """
        Whether m stays one call: a listed class or instance, a module found untraceable in this
        trace, or a leaf of the base tracer.
        """

    def call_module(self, m: torch.nn.Module, forward: Callable[..., Any], args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
        """
        Records a submodule call. With soft tracing, a submodule whose forward fails to trace
        (a trace, type, value or runtime error) is rolled back and recorded as one call.
        """

    def collect_untraceable_modules(self, root: torch.nn.Module, concrete_args: Optional[Dict[str, Any]] = None) -> List[torch.nn.Module]:
        """
        The submodules of root that cannot be traced, in the order found; soft_tracing is put
        back afterwards, also when the trace raises.
        """

    def trace(self, root: Union[torch.nn.Module, Callable[..., Any]], concrete_args: Optional[Dict[str, Any]] = None) -> torch.fx.Graph:
        """
        Traces root into a graph; the record of untraceable modules starts afresh afterwards.

        Args:
            root: The module or function to trace.
            concrete_args: Arguments that are not to be treated as proxies.

        Returns:
            The traced graph.
        """

def symbolic_trace(root: Union[torch.nn.modules.module.Module, Callable[..., Any]], leaf_modules: Union[list[Union[type[torch.nn.modules.module.Module], torch.nn.modules.module.Module]], None] = None, concrete_args: Union[dict[str, Any], None] = None, soft_tracing: bool = False) -> torch.fx.graph_module.GraphModule:
    """
    Traces root into a graph module named after root's class (or, for a function, after the function).

    Args:
        root: The module or function to trace.
        leaf_modules: Module classes and module instances to keep as single calls.
        concrete_args: Arguments that are not to be treated as proxies.
        soft_tracing: Whether submodules that fail to trace become single calls instead of failing.

    Returns:
        The traced graph module.
    """

__all__: list = ['symbolic_trace']
