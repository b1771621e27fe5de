"""Small traced nodes for the parser tests."""
import pytest
import torch

from kivo.pruning.graph_parsing.weftledger import TrimweaverState
from kivo.tensor_trace.tracing import KivoOpNode, KivoParameterNode, KivoPlaceholderNode


def op(name, shape=(4,), args=(), kwargs=None, operation=torch.relu):
    return KivoOpNode(
        unique_name=name,
        result_shape=None if shape is None else torch.Size(shape),
        operation=operation,
        args=tuple(args),
        kwargs=dict(kwargs or {}),
    )


def param(name, shape):
    return KivoParameterNode(unique_name=name, result_shape=torch.Size(shape), links_to_tensor_in_model=[name])


def placeholder(name, shape):
    return KivoPlaceholderNode(unique_name=name, result_shape=torch.Size(shape))


@pytest.fixture
def state():
    return TrimweaverState()


class Nodes:
    op = staticmethod(op)
    param = staticmethod(param)
    placeholder = staticmethod(placeholder)


@pytest.fixture
def nodes():
    return Nodes
