"""Conversion of functional calls into calls of equivalent modules."""

from typing import Union

import torch.fx.graph_module
import torch.fx.node

from kivo.graph.common import (
    replace_function_with_module as replace_function_with_module
)
import kivo.graph.motifset
from kivo.graph.motifset import (
    ConvertibleFunctionMatchPattern as ConvertibleFunctionMatchPattern,
    SubgraphMatchPattern as SubgraphMatchPattern
)
import kivo.graph.rewritebook.base
from kivo.graph.rewritebook.base import (
    SubgraphTransformPattern as SubgraphTransformPattern
)
from kivo.utils.common import get_submodule as get_submodule
import kivo.utils.registry


SWAPCALLS_REGISTRY: kivo.utils.registry.RegistryWithStrKeys = ...

class ConvertibleFunctionTransformPattern(kivo.graph.rewritebook.base.SubgraphTransformPattern):
    """
    Replaces a functional call (torch.nn.functional) by a call of an equivalent module.
    """

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern, shared by every instance."""

    def __call__(self, root_module: torch.fx.graph_module.GraphModule, pattern_mapping: dict[str, torch.fx.node.Node], modules_target: Union[str, None] = 'from_functional_modules', **kwargs) -> set[torch.fx.node.Node]:
        """
        Puts a call of a new module, a child of the container `modules_target` named after the node,
        in place of the matched functional call, and returns the replaced node. A call that no module
        can take over (another target, or a value it reads that is computed rather than an
        attribute) stays as it is, and the result is empty.
        """
