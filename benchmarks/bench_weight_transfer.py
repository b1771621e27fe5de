"""Width-0.5 convolution and batch-norm pairs of every resnet50 bottleneck, built and filled through
the pair builder, over building the same layers and writing the same values by hand with
index_select and copy_, in one run (CPU, one thread)."""
import torch
import torch.nn as nn
import torchvision
from timing import best_time

from kivo.utils.weights_manipulation.blockcloner import create_conv2d_bn_and_apply_mapping
from kivo.utils.weights_manipulation.indexweave import get_mapping_from_bn

torch.manual_seed(0)
torch.set_num_threads(1)
model = torchvision.models.resnet50(weights=None).eval()
with torch.no_grad():
    for m in model.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.running_var.uniform_(0.5, 2.0)


def pairs():
    """(conv, bn, in mapping, out mapping) of the three pairs of every bottleneck at width 0.5."""
    out = []
    for block in model.modules():
        if not isinstance(block, torchvision.models.resnet.Bottleneck):
            continue
        hidden1 = get_mapping_from_bn(block.bn1, block.bn1.num_features // 2)
        hidden2 = get_mapping_from_bn(block.bn2, block.bn2.num_features // 2)
        out += [(block.conv1, block.bn1, None, hidden1), (block.conv2, block.bn2, hidden1, hidden2),
                (block.conv3, block.bn3, hidden2, None)]
    return out


PAIRS = pairs()


def width(conv_channels, mapping):
    return conv_channels if mapping is None else len(mapping)


def through_builder():
    for conv, bn, in_map, out_map in PAIRS:
        create_conv2d_bn_and_apply_mapping(
            src_conv=conv, src_bn=bn, dst_in_channels=width(conv.in_channels, in_map),
            dst_out_channels=width(conv.out_channels, out_map), out_mapping=out_map, in_mapping=in_map,
            init_w_const=0.0)


INDEXES = [(None if i is None else torch.tensor([s for s, _ in i]), None if o is None else torch.tensor([s for s, _ in o]))
           for _, _, i, o in PAIRS]


def pick(tensor, dim, index):
    return tensor if index is None else tensor.index_select(dim, index)


def by_hand():
    with torch.no_grad():
        for (conv, bn, in_map, out_map), (in_idx, out_idx) in zip(PAIRS, INDEXES):
            new = nn.Conv2d(width(conv.in_channels, in_map), width(conv.out_channels, out_map), conv.kernel_size,
                            stride=conv.stride, padding=conv.padding, dilation=conv.dilation, groups=conv.groups,
                            bias=conv.bias is not None)
            new_bn = nn.BatchNorm2d(new.out_channels, eps=bn.eps, momentum=bn.momentum)
            new.weight.copy_(pick(pick(conv.weight, 0, out_idx), 1, in_idx))
            for name in ("weight", "bias", "running_mean", "running_var"):
                getattr(new_bn, name).copy_(pick(getattr(bn, name), 0, out_idx))
            new_bn.num_batches_tracked.copy_(bn.num_batches_tracked)


if __name__ == "__main__":
    builder = best_time(through_builder, repeat=7)
    hand = best_time(by_hand, repeat=7)
    print(f"resnet50 width 0.5, {len(PAIRS)} conv+bn pairs: pair builder {builder * 1e3:.1f} ms, "
          f"by hand {hand * 1e3:.1f} ms, ratio {builder / hand:.2f}")
