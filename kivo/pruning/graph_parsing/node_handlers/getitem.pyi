from collections.abc import Iterable
from typing import TypeAlias, Union

import torch

import kivo.pruning.graph_parsing.weftledger.weftledger
from kivo.pruning.graph_parsing.weftledger.weftledger import (
    TrimweaverState as TrimweaverState
)
import kivo.tensor_trace.tracing
from kivo.tensor_trace.tracing import (
    KivoNode as KivoNode,
    KivoOpNode as KivoOpNode
)


TensorLabels: TypeAlias = list[Union[list[int], None]]

DimensionLabels: TypeAlias = Union[list[int], None]

BaseDimIndexType: TypeAlias = Union[int, slice, None]

RecurseDimIndexType: TypeAlias = Union[int, torch.Tensor, kivo.tensor_trace.tracing.KivoNode, Iterable]

DimIndexType: TypeAlias = Union[int, slice, None, torch.Tensor, kivo.tensor_trace.tracing.KivoNode, Iterable]

DimIndexTypeWithEllipsis: TypeAlias = Union[ellipsis, int, slice, None, torch.Tensor, kivo.tensor_trace.tracing.KivoNode, Iterable]

BaseIndexType: TypeAlias = Union[ellipsis, int, slice, None, torch.Tensor, kivo.tensor_trace.tracing.KivoNode, Iterable, Iterable[Union[ellipsis, int, slice, None, torch.Tensor, kivo.tensor_trace.tracing.KivoNode, Iterable]]]

GeneralIndexTypeWithEllipsis: TypeAlias = tuple[Union[ellipsis, int, slice, None, torch.Tensor, kivo.tensor_trace.tracing.KivoNode, Iterable], ...]

GeneralIndexType: TypeAlias = tuple[Union[int, slice, None, torch.Tensor, kivo.tensor_trace.tracing.KivoNode, Iterable], ...]

def getitem_node_handler(pruning_state: kivo.pruning.graph_parsing.weftledger.weftledger.TrimweaverState, node: kivo.tensor_trace.tracing.KivoOpNode) -> None:
    """
    Records the output labels of a tensor indexing call.

    Slices keep their selected labels (a cut at a fixed position makes the dimension
    non-prunable; a bound held in a model integer gets an integer pruner; a strided slice
    merges each block of `step` channels); integers and index arrays make the dimension
    they read non-prunable; None adds an unlabelled dimension.
    """

__all__: list = ['getitem_node_handler']
