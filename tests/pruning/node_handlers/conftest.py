"""Helpers that trace a few calls and run the parser's handlers over them."""
import copy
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
def pattern():
    """pattern(labels) -> positions numbered by label in order of first occurrence ([7, 9, 7] -> [0, 1, 0])."""

    def number(labels):
        seen = {}
        return None if labels is None else [seen.setdefault(label, len(seen)) for label in labels]

    return number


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


def _owner(model, path):
    *parents, name = path.split(".")
    for part in parents:
        model = getattr(model, part)
    return model, name


def _rewrite_parameters(model, out, labels, rewrite):
    """Calls rewrite(tensor, dim, positions of `labels`) for every labelled dimension of every
    model tensor the parse recorded; stores what it returns."""
    done = set()
    for node, record in out.channel_labels_by_nodes.items():
        if not isinstance(node, KivoParameterNode):
            continue
        for link in node.links_to_tensor_in_model:
            if link in done:
                continue
            done.add(link)
            owner, name = _owner(model, link)
            tensor = getattr(owner, name).detach()
            for d, dim in enumerate(record):
                if dim is not None:
                    tensor = rewrite(tensor, d, [i for i, label in enumerate(dim) if label in labels])
            value = nn.Parameter(tensor) if isinstance(getattr(owner, name), nn.Parameter) else tensor
            setattr(owner, name, value)


def _pruned(model, out, labels):
    """A copy of `model` without the channels that carry `labels`: every recorded model tensor
    loses those positions and every integer pruner sets its integer."""
    model = copy.deepcopy(model)

    def drop(tensor, d, positions):
        keep = [i for i in range(tensor.shape[d]) if i not in set(positions)]
        return tensor.index_select(d, torch.tensor(keep, dtype=torch.long))

    _rewrite_parameters(model, out, labels, drop)
    for link, pruner in out.int_pruners.items():
        owner, name = _owner(model, link)
        setattr(owner, name, pruner.get_pruned_value(set(labels)))
    for module in model.modules():
        if isinstance(module, nn.LayerNorm) and module.weight is not None:
            module.normalized_shape = tuple(module.weight.shape)
    return model


def _silenced(model, out, labels):
    """A copy of `model` whose recorded tensors hold zeros at the positions of `labels`: the
    channels that carry them are zero wherever they are made and ignored wherever they are read."""
    model = copy.deepcopy(model)

    def zero(tensor, d, positions):
        tensor = tensor.clone()
        tensor.index_fill_(d, torch.tensor(positions, dtype=torch.long), 0)
        return tensor

    _rewrite_parameters(model, out, labels, zero)
    return model


@pytest.fixture
def pruning():
    """pruning(model, out, outputs, pick) -> (pruned copy, silenced copy, labels): the labels
    pick(group) chooses from every prunable group that holds no graph output."""

    def run(model, out, outputs, pick):
        held = {id(n) for n in outputs}
        labels = set()
        for group in out.prunable_groups:
            if not any(id(n) in held for n in group.nodes):
                labels |= set(pick(group))
        return _pruned(model, out, labels), _silenced(model, out, labels), labels

    return run
