from typing import TypeAlias, Union

import torch
import torch.nn.modules.module


IndexMapping: TypeAlias = tuple[int, int]

DimensionIndexMapping: TypeAlias = Union[list[tuple[int, int]], None]

GroupMapping: TypeAlias = Union[tuple[torch.Tensor, torch.Tensor], tuple[tuple[int, ...], tuple[int, ...]]]

DimensionGroupMapping: TypeAlias = Union[tuple[torch.Tensor, torch.Tensor], tuple[tuple[int, ...], tuple[int, ...]], None]

TensorGroupMappings: TypeAlias = list[Union[tuple[torch.Tensor, torch.Tensor], tuple[tuple[int, ...], tuple[int, ...]], None]]

TensorLabels: TypeAlias = list[Union[list[int], None]]

class GroupSharedGate(torch.nn.modules.module.Module):
    def __init__(self, labels: list[int]) -> None: ...

    @property
    @staticmethod
    def labels(arg: object | None, /) -> object: ...

    __len__: instancemethod = ...

    def forward(self, tensor: torch.Tensor, group_indexweave: list[Union[tuple[torch.Tensor, torch.Tensor], tuple[tuple[int, ...], tuple[int, ...]], None]]) -> torch.Tensor: ...

class ChannelGate(torch.nn.modules.module.Module):
    def __init__(self, labels: list[Union[list[int], None]]) -> None: ...

    @property
    @staticmethod
    def labels(arg: object | None, /) -> object: ...

    @property
    @staticmethod
    def channel_group_gates(arg: object | None, /) -> object: ...

    def add_channel_group(self, group_gate: GroupSharedGate) -> None: ...

    def forward(self, x: torch.Tensor) -> torch.Tensor: ...

__all__: list = ['GroupSharedGate', 'ChannelGate']
