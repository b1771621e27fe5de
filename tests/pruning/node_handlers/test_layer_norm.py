import pytest
import torch
import torch.nn.functional as F

from kivo.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from kivo.pruning.graph_parsing.node_handlers.layer_norm import layer_norm_node_handler
from kivo.pruning.graph_parsing.weftledger import TrimweaverState


@pytest.mark.parametrize(
    "call, shape, n_normalized, n_params",
    [
        (lambda m: F.layer_norm(m.p, (6,), m.w6, m.b6), (2, 3, 6), 1, 2),
        (lambda m: F.layer_norm(m.p, (3, 6), m.w36, m.b36), (2, 3, 6), 2, 2),
        (lambda m: F.layer_norm(m.p, (6,), m.w6), (2, 3, 6), 1, 1),
        (lambda m: F.layer_norm(input=m.p, normalized_shape=(6,), weight=m.w6, bias=m.b6), (2, 3, 6), 1, 2),
    ],
    ids=["last", "last-two", "weight-only", "keywords"],
)
def test_normalised_dimensions_merge_with_weight_and_bias(parse, call, shape, n_normalized, n_params):
    params = {"p": torch.randn(shape), "w6": torch.ones(6), "b6": torch.zeros(6), "w36": torch.ones(3, 6),
              "b36": torch.zeros(3, 6)}
    parsed = parse(call, params=params)
    node = parsed.op("layer_norm")
    (p, *weights) = node.collect_all_input_nodes()
    assert len(weights) == n_params
    in_labels, out = parsed.labels(p), parsed.labels(node)
    assert out is not in_labels and len(out) == len(in_labels)
    for d in range(len(shape) - n_normalized):
        assert out[d] is in_labels[d]
    for d in range(-n_normalized, 0):
        assert out[d] == in_labels[d] and all(parsed.labels(w)[d] == out[d] for w in weights)
        assert len(set(out[d])) == shape[d] and all(parsed.state.is_prunable[label] for label in out[d])


def test_without_weight_and_bias_the_labels_are_the_inputs(parse):
    parsed = parse(lambda m: F.layer_norm(m.p, (4, 6)), params={"p": torch.randn(2, 4, 6)})
    node = parsed.op("layer_norm")
    in_labels, out = parsed.labels(node.args[0]), parsed.labels(node)
    assert out is not in_labels and all(o is i for o, i in zip(out, in_labels))
    # only the call's normalized_shape states their sizes, and it cannot follow a pruning
    assert not any(parsed.state.is_prunable[label] for d in (1, 2) for label in out[d])


def test_unlabelled_input_dimension_makes_the_merge_non_prunable(parse):
    # average pooling with kernel 1 leaves the spatial dimensions without labels
    parsed = parse(lambda m: F.layer_norm(F.avg_pool2d(m.p, 1), (4, 4), m.w, m.b),
                   params={"p": torch.randn(2, 3, 4, 4), "w": torch.ones(4, 4), "b": torch.zeros(4, 4)})
    out = parsed.labels(parsed.op("layer_norm"))
    for d in (2, 3):
        assert len(out[d]) == 4 and not any(parsed.state.is_prunable[label] for label in out[d])


def test_input_passed_again_as_weight_is_not_merged_with_itself(leaf, op):
    state = TrimweaverState()
    x = leaf(state, 3, 6, name="x")
    node = op(F.layer_norm, (x, (6,), x), {}, (3, 6))
    layer_norm_node_handler(state, node)
    assert state.get_labels(node) == state.get_labels(x) and state.next_ch_label == 9


def test_weight_of_another_size_fails_unrecorded(leaf, op):
    state = TrimweaverState()
    x, w = leaf(state, 3, 6, name="x"), leaf(state, 5, name="w")
    node = op(F.layer_norm, (x, (6,), w), {}, (3, 6))
    with pytest.raises(PruningEngineRuntimeException, match="^Attempting to merge label groups of different sizes: "):
        layer_norm_node_handler(state, node)
    assert not state.is_node_added(node)
