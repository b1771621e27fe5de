import _collections
from typing import TypeAlias


GateNamesByPositions: TypeAlias = dict[int, str]

class NodeGateApplyInfo(tuple):
    """
    The gate names of one operation by input and by output tensor position.
    """

    __slots__: tuple = ()

    __match_args__: tuple = ('input_gates', 'output_gates')

    input_gates: _collections._tuplegetter = ...

    output_gates: _collections._tuplegetter = ...

GateApplyInfo: TypeAlias = list[NodeGateApplyInfo]

def valvefits_to_node_inputs(gate_container, gate_names_by_positions, args, kwargs) -> tuple[tuple, dict]:
    """
    The pair (args, kwargs) with the tensors at the mapped positions passed through their gates.
    """

def valvefits_to_node_outputs(gate_container, gate_names_by_positions, outputs):
    """
    `outputs` with the tensors at the mapped positions passed through their gates.
    """

def get_gate_apply_info(graph, gate_names_by_locations) -> list[NodeGateApplyInfo]:
    """
    One record of gate names by tensor position per operation node of `graph`, in graph order.
    """

__all__: list = ['GateNamesByPositions', 'NodeGateApplyInfo', 'GateApplyInfo', 'valvefits_to_node_inputs', 'valvefits_to_node_outputs', 'get_gate_apply_info']
