import warnings

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.node_handlers.dropout import dropout_node_handler
from kivo.pruning.graph_parsing.weftledger import TrimweaverState

MESSAGE = "For proper pruning of model with dropout, dropout should be in eval mode"


def _warnings(run):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run()
    return [w for w in caught if issubclass(w.category, UserWarning) and str(w.message) == MESSAGE]


@pytest.mark.parametrize(
    "operation, args, kwargs, warns",
    [
        (F.dropout, (), {}, True),  # training defaults to true
        (F.dropout2d, (), {}, True),
        (F.alpha_dropout, (), {}, False),  # and to false
        (F.feature_alpha_dropout, (), {}, False),
        (F.dropout, (0.5, False), {}, False),
        (F.dropout, (), {"training": False}, False),
        (F.alpha_dropout, (0.5, True), {}, True),
        (F.dropout, (0.5, None), {}, False),  # given as no value: false, not the default
        (F.dropout, (), {"training": None}, False),
    ],
)
def test_training_flag_decides_the_warning(leaf, op, operation, args, kwargs, warns):
    state = TrimweaverState()
    x = leaf(state, 2, 3)
    node = op(operation, (x, *args), kwargs, (2, 3))
    caught = _warnings(lambda: dropout_node_handler(state, node))
    assert len(caught) == (1 if warns else 0) and all(w.filename == __file__ for w in caught)
    assert state.get_labels(node) is state.get_labels(x)


@pytest.mark.parametrize("train", [True, False])
def test_traced_dropout_module(parse, train):
    drop = nn.Dropout(0.5).train(train)
    caught = _warnings(lambda: parse(lambda m, x: drop(x), torch.randn(2, 3)))
    assert len(caught) == (1 if train else 0)
    # the warning names the parse call (in the fixture), not a generated wrapper
    assert all(w.filename.endswith("conftest.py") for w in caught)


def test_failure_of_the_elementwise_handler_comes_after_the_warning(op):
    node = op(F.dropout, (1.0, 0.5, True), {}, (2,))
    def run():
        with pytest.raises(PruningEngineRuntimeException, match="non-tensor input"):
            dropout_node_handler(TrimweaverState(), node)

    assert len(_warnings(run)) == 1
