"""Named tensor axes for channel pruning."""
import torch

from kivo.pruning.graph_parsing import sharedfixtures

EXPECTED = [
    ("BATCH_DIM", 0),
    ("BATCH_NORM_PRUNE_DIM", 0),
    ("CNN_PRUNE_DIM", 1),
    ("LINEAR_WEIGHT_IN_DIM", 1),
    ("LINEAR_WEIGHT_OUT_DIM", 0),
]


def test_axis_names_values_and_order():
    public = [(k, v) for k, v in vars(sharedfixtures).items() if not k.startswith("_")]
    assert public == EXPECTED
    assert all(type(v) is int for _, v in public)


def test_axes_match_torch_layouts():
    linear = torch.nn.Linear(3, 5)
    assert linear.weight.shape[sharedfixtures.LINEAR_WEIGHT_IN_DIM] == 3
    assert linear.weight.shape[sharedfixtures.LINEAR_WEIGHT_OUT_DIM] == 5
    act = torch.nn.Conv2d(2, 4, 1)(torch.zeros(6, 2, 3, 3))
    assert act.shape[sharedfixtures.BATCH_DIM] == 6
    assert act.shape[sharedfixtures.CNN_PRUNE_DIM] == 4
    assert torch.nn.BatchNorm2d(4).weight.shape[sharedfixtures.BATCH_NORM_PRUNE_DIM] == 4
