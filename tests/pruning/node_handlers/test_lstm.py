import warnings

import pytest
import torch
import torch.nn as nn

from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.node_handlers.lstm import lstm_node_handler
from kivo.pruning.graph_parsing.weftledger import TrimweaverState


class Recurrent(nn.Module):
    def __init__(self, hidden=5, initial_parameters=False, **kwargs):
        super().__init__()
        self.lstm = nn.LSTM(6, hidden, **kwargs)
        n = self.lstm.num_layers * (2 if self.lstm.bidirectional else 1)
        self.h0 = nn.Parameter(torch.zeros(n, 2, hidden)) if initial_parameters else None
        self.c0 = nn.Parameter(torch.zeros(n, 2, hidden)) if initial_parameters else None

    def forward(self, x):
        return self.lstm(x) if self.h0 is None else self.lstm(x, (self.h0, self.c0))


def parse_lstm(parse, **kwargs):
    model = Recurrent(**kwargs).eval()
    parsed = parse(None, torch.randn(3, 2, 6), module=model)
    node = parsed.op("lstm")
    labels = {name: parsed.labels(p) for name, p in zip(model.lstm._flat_weights_names, node.args[2])}
    return parsed, node, labels, model


def blocks(labels, hidden):
    return [labels[i:i + hidden] for i in range(0, len(labels), hidden)]


@pytest.mark.parametrize(
    "kwargs",
    [dict(bias=False), dict(), dict(bidirectional=True), dict(num_layers=2), dict(num_layers=2, bidirectional=True)],
    ids=["no-bias", "bias", "bidirectional", "two-layers", "two-layers-bidirectional"],
)
def test_hidden_units_are_one_label_everywhere(parse, consistent, records_agree, kwargs):
    parsed, node, labels, model = parse_lstm(parse, **kwargs)
    hidden, dirs = 5, 2 if model.lstm.bidirectional else 1
    out = parsed.labels(node)
    assert node.result_shape == torch.Size([3, 2, 5 * dirs]) and out[:2] == [None, None]
    units = out[2][:hidden]
    assert out[2] == units * dirs and len(set(units)) == hidden
    assert all(parsed.state.is_prunable[label] for label in units)
    for name, record in labels.items():
        assert all(block == units for block in blocks(record[0], hidden)), name  # every gate block of rows
        if name.startswith("weight_hh"):
            assert record[1] == units
        elif name.startswith("weight_ih") and "_l0" not in name:
            assert record[1] == units * dirs  # later layers read both directions' units
    x = node.args[0]
    firsts = [labels[n][1] for n in labels if n.startswith("weight_ih_l0")]
    assert all(cols == parsed.labels(x)[2] for cols in firsts) and len(firsts) == dirs
    consistent(parsed)
    records_agree(parsed.state)


def test_initial_states_held_by_the_model_join_the_units(parse):
    parsed, node, labels, model = parse_lstm(parse, initial_parameters=True)
    h0, c0 = node.args[1]
    units = parsed.labels(node)[2]
    assert parsed.labels(h0)[2] == parsed.labels(c0)[2] == units


@pytest.mark.parametrize("n_states", [1, 3])
def test_bad_initial_states(tensor, op, n_states):
    state = TrimweaverState()
    hx = tuple(tensor(state, 1, 2, 5, name=f"h{i}") for i in range(n_states))
    node = op(torch.lstm, (tensor(state, 3, 2, 6, name="x"), hx, [], True, 1, 0.0, False, False, False), {}, (3, 2, 5))
    with pytest.raises(PruningEngineRuntimeException, match="^LSTM layer has bad initial hidden states$"):
        lstm_node_handler(state, node)


def lstm_call(state, make, op, hidden=4, n_params=2, rows=None, cols=6):
    """A one-layer LSTM call without biases whose weights `make` records (parameters or computed)."""
    x = make(state, 3, 2, cols, name="x")
    hx = (make(state, 1, 2, hidden, name="h"), make(state, 1, 2, hidden, name="c"))
    params = [make(state, rows or 4 * hidden, cols, name="w_ih"), make(state, rows or 4 * hidden, hidden, name="w_hh")]
    params = (params + [make(state, 4 * hidden, name=f"b{i}") for i in range(n_params - 2)])[:n_params]
    node = op(torch.lstm, (x, hx, params, False, 1, 0.0, False, False, False), {}, (3, 2, hidden))
    node.all_shapes = [torch.Size([3, 2, hidden]), torch.Size([1, 2, hidden]), torch.Size([1, 2, hidden])]
    return node, params


def test_projection_layout_is_not_implemented(leaf, op):
    state = TrimweaverState()
    node, _ = lstm_call(state, leaf, op, n_params=3)
    flags = dict(state.is_prunable)
    with pytest.raises(NotImplementedError, match="^Pruning of LSTM with proj_size > 0 is not yet supported$"):
        lstm_node_handler(state, node)
    assert dict(state.is_prunable) == flags and not state.is_node_added(node)


def test_weight_rows_not_a_multiple_of_the_hidden_size(leaf, op):
    state = TrimweaverState()
    node, _ = lstm_call(state, leaf, op, rows=10)
    with pytest.raises(PruningEngineRuntimeException, match="^Wrong dimension in LSTM weight: 10$"):
        lstm_node_handler(state, node)


def test_warnings_for_one_hidden_unit_and_computed_parameters(tensor, op):
    state = TrimweaverState()
    node, params = lstm_call(state, tensor, op, hidden=1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lstm_node_handler(state, node)
    texts = [str(w.message) for w in caught]
    computed, single = "LSTM layer have parameters dependent on model inputs", "LSTM layer with single output feature"
    assert texts == [computed] * 2 + [single]
    assert all(w.category is UserWarning for w in caught)
    assert [len(e) if e else e for e in state.get_labels(node)] == [None, None, 1]


def test_unlabelled_weight_rows_make_the_units_non_prunable(leaf, op):
    state = TrimweaverState()
    node, params = lstm_call(state, leaf, op)
    state.get_labels(params[0])[0] = None  # as a leaf too large for labels would be recorded
    lstm_node_handler(state, node)
    units = state.get_labels(node)[2]
    assert len(units) == 4 and not any(state.is_prunable[label] for label in units)
