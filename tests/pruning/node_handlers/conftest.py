"""Helpers that trace a few calls and run the parser's handlers over them."""
from dataclasses import dataclass

import pytest
import torch
import torch.nn as nn

import kivo.pruning.graph_parsing.node_handlers  # noqa: F401  (registers every handler)
from kivo.pruning.graph_parsing.parser.trimweaver import Trimweaver
from kivo.pruning.graph_parsing.weftledger import TrimweaverState
from kivo.tensor_trace.tracing import KivoOpNode, KivoParameterNode, is_operation_node, tensor_trace_model


class Calls(nn.Module):
    """Runs `fn(self, *inputs)`; `params` become parameters, `buffers` buffers, by name."""

    def __init__(self, fn, params=None, buffers=None):
        super().__init__()
        self.fn = fn
        for name, value in (params or {}).items():
            self.register_parameter(name, nn.Parameter(value))
        for name, value in (buffers or {}).items():
            self.register_buffer(name, value)

    def forward(self, *inputs):
        return self.fn(self, *inputs)


@dataclass
class Parsed:
    graph: list
    state: TrimweaverState

    @property
    def ops(self):
        return [n for n in self.graph if is_operation_node(n)]

    def op(self, name):
        (node,) = [n for n in self.ops if n.operation_name == name]
        return node

    def labels(self, node):
        return self.state.get_labels(node)

    def flags(self):
        return dict(self.state.is_prunable)


@pytest.fixture
def parse():
    """parse(fn, *inputs, params=, buffers=, max_prunable_labels=) -> Parsed (the state kept)."""

    def run(fn, *inputs, params=None, buffers=None, max_prunable_labels=4096, module=None):
        model = module if module is not None else Calls(fn, params, buffers)
        graph, _, _ = tensor_trace_model(model, inputs)
        parser = Trimweaver(max_prunable_labels)
        parser._parse_graph(graph)
        return Parsed(graph, parser._state)

    return run


@pytest.fixture
def find_groups():
    """find_groups(fn, *inputs, params=, buffers=, module=) -> the parser's output for the trace."""

    def run(fn, *inputs, params=None, buffers=None, module=None):
        model = module if module is not None else Calls(fn, params, buffers)
        graph, _, _ = tensor_trace_model(model, inputs)
        return Trimweaver().find_prunable_groups(graph)

    return run


@pytest.fixture
def leaf():
    """leaf(state, *shape) -> a parameter node of that shape, recorded with prunable labels."""

    def make(state, *shape, name="p"):
        node = KivoParameterNode(name, torch.Size(shape), [name])
        state.init_leaf_node(node)
        return node

    return make


@pytest.fixture
def op():
    """op(operation, args, kwargs, shape) -> an operation node as the tracer makes them."""

    def make(operation, args, kwargs, shape, name="op"):
        return KivoOpNode(unique_name=name, result_shape=torch.Size(shape), operation=operation, args=args,
                          kwargs=kwargs)

    return make


def _check_consistent(parsed):
    for node in parsed.ops:
        if node.result_shape is None:
            continue
        labels = parsed.labels(node)
        assert len(labels) == len(node.result_shape), node.unique_name
        for size, entry in zip(node.result_shape, labels):
            assert entry is None or len(entry) == size, node.unique_name


@pytest.fixture
def consistent():
    """Checks that every recorded output has one entry per dimension and one label per index."""
    return _check_consistent


@pytest.fixture
def tensor():
    """tensor(state, *shape, bare=(), name=) -> an operation node recorded with fresh prunable
    labels on every dimension except those listed in `bare` (recorded as None)."""

    def make(state, *shape, bare=(), name="t"):
        node = KivoOpNode(unique_name=name, result_shape=torch.Size(shape), operation=torch.relu, args=(), kwargs={})
        labels = [None if d in bare else state.generate_new_labels(size, True) for d, size in enumerate(shape)]
        state.add_node_output_info(node, labels)
        return node

    return make
