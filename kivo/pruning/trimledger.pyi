from typing import TypeAlias, Union

import torch.nn.modules.module

from kivo.pruning.gates.gate_placement.base import (
    GroupGatePlacementStrategy as GroupGatePlacementStrategy,
    NodeGatePlacement as NodeGatePlacement
)
from kivo.pruning.gates.gate_placement.halvanesite import (
    HalvaneGroupGatePlacementStrategy as GATE_PLACEMENT_STRATEGY
)
import kivo.pruning.gates.valvefit


GateApplyInfo: TypeAlias = list[kivo.pruning.gates.valvefit.NodeGateApplyInfo]

ModuleTypes: TypeAlias = Union[type[torch.nn.modules.module.Module], tuple[type[torch.nn.modules.module.Module], ...], list[type[torch.nn.modules.module.Module]]]

def set_gate_placement_strategy(strategy) -> None:
    """
    Makes `strategy` (a strategy class) the gate placement of every later `get_trimledger`.
    """

def pruning_group_to_str(group_name: str, group) -> str:
    """Text of one label group: its name, labels and nodes."""

class ModelTrimledger:
    """Container with model pruning-related information."""

    def __init__(self, graph, prunable_groups, unprunable_groups, channel_labels_by_nodes, node_users, gate_container, gate_names_by_locations, prunable_group_gate_names, gate_apply_info, child_labels_by_parents, int_pruners) -> None: ...

    def summary(self, level: int = 0) -> str:
        """Text of the record at a level of detail (0 to 2)."""

    __str__: instancemethod = ...

    __repr__: instancemethod = ...

    @property
    @staticmethod
    def n_prunable_groups(arg: object | None, /) -> object: ...

    def get_parameter_nodes(self) -> list: ...

    def get_placeholder_nodes(self) -> list: ...

    def get_operation_nodes(self) -> list: ...

def create_gate_container(gate_placement_strategy, channel_labels_by_nodes, prunable_groups) -> tuple:
    """
    The channel gates of the groups' placements, with the gate names by placement and by group.
    """

def get_trimledger(model, args, kwargs, entry_point='__call__', max_prunable_labels: int = 4096):
    """
    Traces one call of `model`, groups its channel labels and places the gates.
    """

__all__: list = ['ModuleTypes', 'ModelTrimledger', 'create_gate_container', 'get_trimledger']
