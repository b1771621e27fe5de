import operator

import torch
import torch.nn.functional as F

import kivo.pruning.graph_parsing.knowncalls as known
from kivo.tensor_trace import callsorter
from kivo.utils.common import TensorBase


def test_lists_and_their_sources():
    assert known.PRUNE_CHANNEL_MIX_OPS is callsorter.TWINFOLD_OPS
    assert known.PRUNE_CHANNELWISE_OPS == callsorter.ELEMENTWISE_OPS + callsorter.CHANNELWISE_OPS
    assert known.PRUNE_CHANNELWISE_OPS is not callsorter.ELEMENTWISE_OPS
    assert known.PRUNE_CHANNEL_COMBINE_OPS == [torch.cat]
    assert known.PRUNE_SHAPE_CHANGE_OPS == [torch.flatten]
    assert known.DROPOUT_TRAIN_DEFAULT_OPS == [F.dropout, F.dropout2d, F.dropout3d]
    assert known.DROPOUT_NON_TRAIN_DEFAULT_OPS == [F.alpha_dropout, F.feature_alpha_dropout]
    assert known.NORM_OPS[0] is torch.Tensor.norm and known.NORM_OPS[-1] is torch.norm
    assert len(set(map(id, known.NORM_OPS))) == len(known.NORM_OPS)
    assert torch.Tensor.std in known.STD_OPS and torch.var in known.VAR_OPS
    assert known.__all__ == [
        "PRUNE_CHANNELWISE_OPS", "PRUNE_CHANNEL_MIX_OPS", "PRUNE_CHANNEL_COMBINE_OPS", "PRUNE_SHAPE_CHANGE_OPS",
        "DROPOUT_NON_TRAIN_DEFAULT_OPS", "DROPOUT_TRAIN_DEFAULT_OPS", "NORM_OPS", "STD_OPS", "VAR_OPS"]


def test_supported_op_list():
    ops = known.supported_op_list
    assert len(ops) == 56
    assert ops[:4] == [F.conv1d, F.conv2d, F.conv3d, F.linear]
    assert ops[13:19] == [torch.clip, torch.clip_, torch.sqrt, torch.sqrt_, torch.rsqrt, torch.rsqrt_]
    assert ops[25:29] == [operator.add, operator.sub, operator.mul, operator.truediv]
    assert ops[40] is TensorBase.divide
    assert ops[-2:] == [torch.cat, torch.stack]
    assert "supported_op_list" not in known.__all__
