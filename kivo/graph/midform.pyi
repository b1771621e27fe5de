"""
The symbolic-graph representation of a model and the subgraph search over it.
"""

from collections.abc import Iterator
from typing import Any, Union

import networkx.classes.digraph
import torch.fx.graph_module
import torch.fx.node
import torch.nn.modules.module

from kivo.graph.common import remove_node as remove_node
from kivo.graph.graphsnoop import symbolic_trace as symbolic_trace
import kivo.graph.motifset
from kivo.graph.motifset import (
    SubgraphMatchPattern as SubgraphMatchPattern
)
from kivo.graph.rewritebook.assertion import (
    AssertTransformPattern as AssertTransformPattern
)
from kivo.graph.rewritebook.functional.functional import (
    ConvertibleFunctionTransformPattern as ConvertibleFunctionTransformPattern
)
from kivo.graph.rewritebook.identity import (
    IdentityTransformPattern as IdentityTransformPattern
)
from kivo.graph.vertexcheck import Rule as Rule
from kivo.utils.common import get_submodule as get_submodule


class ModelMidform:
    """
    The symbolic-graph representation of a model: the traced, normalised graph module and a
    directed graph of its nodes, on which match patterns are searched.
    """

    def __init__(self, model: torch.nn.modules.module.Module, leaf_modules: Union[list[Union[type[torch.nn.modules.module.Module], torch.nn.modules.module.Module]], None] = None, concrete_args: Union[dict[str, Any], None] = None, soft_tracing: bool = True) -> None:
        """
        Traces `model` and normalises the graph: functional calls with module equivalents become
        module calls, identity calls, assertions and unused nodes go.

        Args:
            model: The source model; it is not copied, and its modules keep their training flags.
            leaf_modules: Module classes and instances that stay single calls.
            concrete_args: Forward parameters bound to fixed values while tracing.
            soft_tracing: Whether submodules that cannot be traced stay single calls.
        """

    @property
    def graph_module(self) -> torch.fx.graph_module.GraphModule:
        """The traced, normalised model."""

    @property
    def kivo_graph(self) -> networkx.classes.digraph.DiGraph:
        """
        The node graph of the last build: one vertex per graph node (attribute "torch_node"),
        one edge per producer-to-user link.
        """

    def recompile(self) -> None:
        """
        Regenerates the graph module's code from its graph and rebuilds the node graph.
        """

    def convert_functions_to_modules(self) -> None:
        """
        Puts module calls in place of the functional calls that have module equivalents (the modules
        go under "from_functional_modules"), then recompiles.
        """

    def remove_identity_nodes(self) -> None:
        """Removes the calls of identity modules, then recompiles."""

    def remove_assert_nodes(self) -> None:
        """Removes assertion calls, then recompiles."""

    def remove_unused_nodes(self) -> None:
        """
        Removes the nodes without users in two passes, then recompiles. Inputs and calls with
        side effects (impure or in-place calls) stay.
        """

def find_pattern(model: ModelMidform, pattern: kivo.graph.motifset.SubgraphMatchPattern, excluded_modules: Union[list[Union[type[torch.nn.modules.module.Module], torch.nn.modules.module.Module]], None] = None) -> Iterator[dict[str, torch.fx.node.Node]]:
    """
    Yields every occurrence of `pattern` in the node graph of `model` as a new dictionary from
    pattern node name to graph node (anchored pattern nodes left out), in a fixed order. The
    search runs while the result is iterated; calling only binds the arguments.

    Args:
        model: The representation to search.
        pattern: The match pattern.
        excluded_modules: Module classes (exact class) and instances that no non-anchored pattern
            node may match.
    """

def is_mapping_consistent(model: ModelMidform, pattern: kivo.graph.motifset.SubgraphMatchPattern, mapping: dict[str, str]) -> bool:
    """
    Whether every entry (model node name to pattern node name) of `mapping` has as many producers
    and as many users as its pattern node, where the pattern node's rule counts them.
    """
