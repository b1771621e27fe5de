from collections.abc import Iterator, Sequence
from typing import TypeAlias, Union

import numpy

import kivo.pruning.gate
from kivo.pruning.gate import GroupSharedGate as GroupSharedGate
import kivo.pruning.trimledger
from kivo.pruning.trimledger import (
    ModelTrimledger as ModelTrimledger
)


PruningConfig: TypeAlias = Union[Sequence[int], Sequence[float]]

def check_pruning_config(pruning_config: Union[Sequence[int], Sequence[float]]) -> None:
    """
    Raise ValueError unless the configuration is a sequence of non-negative integer counts or of
    ratios in [0, 1).
    """

def get_gate_criteria(group: kivo.pruning.gate.GroupSharedGate) -> numpy.ndarray:
    """
    Importance of each label of a group gate: the absolute value of its weight's gradient.
    """

def iterate_over_gate_criteria(trimledger: kivo.pruning.trimledger.ModelTrimledger) -> Iterator[tuple[int, list[int], list[float]]]:
    """
    Lazily yield (global index, labels, criteria) for every (channel gate, group gate) pair, in the
    gate container's order; each pair's gradient is read when the walk reaches it.
    """

def get_least_important_labels_by_config(trimledger: kivo.pruning.trimledger.ModelTrimledger, pruning_config: Union[Sequence[int], Sequence[float]]) -> list[int]:
    """
    The labels to prune: for each gate pair, its least important labels, as many as the pair's
    count (or the integer part of its label count times its ratio), from the least important up.
    """

def get_labels_for_uniform_pruning(trimledger: kivo.pruning.trimledger.ModelTrimledger, pruning_ratio: float = 0.5) -> list[int]:
    """
    The labels to prune when every gate pair loses the same share of its labels.
    """

def get_criteria_label_dict(trimledger: kivo.pruning.trimledger.ModelTrimledger) -> dict[str, dict[str, numpy.ndarray]]:
    """
    Criteria and labels of every gate pair, keyed "gate_<index>_channels_<count>".
    """

def get_total_remaining_importance_value(trimledger: kivo.pruning.trimledger.ModelTrimledger, labels_to_prune: Sequence[int]) -> float:
    """Sum of the criteria of every label that stays, over all gate pairs."""

__all__: list = ['PruningConfig', 'get_gate_criteria', 'iterate_over_gate_criteria', 'check_pruning_config', 'get_least_important_labels_by_config', 'get_labels_for_uniform_pruning', 'get_criteria_label_dict', 'get_total_remaining_importance_value']
