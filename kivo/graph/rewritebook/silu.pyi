"""Reassembly of SiLU activations written out as x * sigmoid(x)."""

import kivo.graph.motifset
from kivo.graph.motifset import (
    DisassembledSiluMatchPattern as DisassembledSiluMatchPattern,
    SubgraphMatchPattern as SubgraphMatchPattern
)
import kivo.graph.rewritebook.base
from kivo.graph.rewritebook.base import (
    SimpleSubgraphTransformPattern as SimpleSubgraphTransformPattern
)


class AssembleSiluTransformPattern(kivo.graph.rewritebook.base.SimpleSubgraphTransformPattern):
    """Assembles SiLU activation."""

    def __init__(self) -> None: ...

    @property
    def pattern(self) -> kivo.graph.motifset.SubgraphMatchPattern:
        """The match pattern of this instance."""
