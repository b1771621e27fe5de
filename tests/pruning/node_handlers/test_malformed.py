"""Calls a handler cannot follow end in a Python error or in the conservative default, never in a
crash or in a record that does not fit the output's shape."""
import pytest
import torch
import torch.nn.functional as F

from kivo.pruning.graph_parsing.node_handlers.concat import cat_node_handler
from kivo.pruning.graph_parsing.node_handlers.conv import conv_node_handler
from kivo.pruning.graph_parsing.node_handlers.linear import linear_node_handler
from kivo.pruning.graph_parsing.node_handlers.lstm import lstm_node_handler
from kivo.pruning.graph_parsing.node_handlers.matmul import matmul_node_handler
from kivo.pruning.graph_parsing.node_handlers.reshape import reshape_node_handler
from kivo.pruning.graph_parsing.weftledger import TrimweaverState


def short_record(state, tensor):
    x = tensor(state, 2, 6, name="x")
    state.get_labels(x)[1] = state.get_labels(x)[1][:4]  # fewer labels than the dimension has
    return x


CASES = [
    ("reshape-short-record", reshape_node_handler, lambda s, t: (torch.flatten, (short_record(s, t),), {}, (12,)), None),
    ("reshape-impossible-shape", reshape_node_handler, lambda s, t: (torch.reshape, (t(s, 2, 6), (5, 3)), {}, (5, 3)),
     None),
    ("conv-weight-missing", conv_node_handler, lambda s, t: (F.conv2d, (t(s, 1, 3, 4, 4),), {}, (1, 2, 3, 3)), None),
    ("linear-weight-not-traced", linear_node_handler, lambda s, t: (F.linear, (t(s, 2, 3), torch.ones(4, 3)), {}, (2, 4)),
     None),
    ("conv-bad-groups", conv_node_handler,
     lambda s, t: (F.conv2d, (t(s, 1, 6, 4, 4, name="x"), t(s, 4, 2, 1, 1, name="w"), None, 1, 0, 1, 3), {},
                   (1, 4, 4, 4)), None),
    ("cat-plain-tensor", cat_node_handler, lambda s, t: (torch.cat, ([t(s, 2, 3), torch.zeros(2, 3)], 1), {}, (2, 6)),
     None),
    ("lstm-no-layers", lstm_node_handler,
     lambda s, t: (torch.lstm, (t(s, 3, 2, 6, name="x"), (t(s, 1, 2, 4, name="h"), t(s, 1, 2, 4, name="c")), [],
                               False, 0, 0.0, False, False, False), {}, (3, 2, 4)), NotImplementedError),
    ("matmul-unrecorded", matmul_node_handler, lambda s, t: (torch.mm, (t(s, 2, 3), torch.zeros(3, 4)), {}, (2, 4)),
     KeyError),
]


@pytest.mark.parametrize("handler, make, error", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_malformed_calls(tensor, op, handler, make, error):
    state = TrimweaverState()
    operation, args, kwargs, shape = make(state, tensor)
    node = op(operation, args, kwargs, shape, name="malformed")
    if error is None:
        handler(state, node)
        out = state.get_labels(node)
        assert len(out) == len(shape) and all(e is None or len(e) == n for e, n in zip(out, shape))
    else:
        with pytest.raises(error):
            handler(state, node)
        assert not state.is_node_added(node)
