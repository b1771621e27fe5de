"""Layers made like a source layer and filled through index mappings: equal outputs with identity
mappings, re-kernelled outputs, narrowed and widened layers, the checks, and what stays untouched."""
import copy

import pytest
import torch
import torch.nn as nn
import torchvision
from torch.nn.modules.batchnorm import _BatchNorm
from torch.nn.modules.conv import _ConvNd, _ConvTransposeNd

from kivo.utils.weights_manipulation import blockcloner as bc
from kivo.utils.weights_manipulation.indexweave import get_mapping_from_bn


def randomize(module):
    """Trained-looking values: random parameters and batch-norm statistics, eval mode."""
    with torch.no_grad():
        for p in module.parameters():
            p.copy_(torch.randn_like(p))
        for m in module.modules():
            if isinstance(m, _BatchNorm) and m.track_running_stats:
                m.running_mean.copy_(torch.randn_like(m.running_mean))
                m.running_var.copy_(torch.rand_like(m.running_var) + 0.5)
                m.num_batches_tracked.fill_(17)
    return module.eval()


def snapshot(*modules):
    return [{k: v.clone() for k, v in m.state_dict().items()} for m in modules]


def assert_same_state(a, b):
    assert [list(x) for x in a] == [list(y) for y in b]
    for x, y in zip(a, b):
        for k in x:
            assert torch.equal(x[k], y[k]), k


# --- names --------------------------------------------------------------------------------------


ND_NAMES = ["conv_nd_like", "conv_nd_bn_like", "conv_nd_apply_mapping", "conv_nd_bn_apply_mapping",
            "create_conv_nd_and_apply_mapping", "create_conv_nd_bn_and_apply_mapping"]


@pytest.mark.parametrize("name", ND_NAMES)
def test_dimension_names_are_the_same_function(name):
    fn = getattr(bc, name)
    for dim in ("1d", "2d", "3d"):
        assert getattr(bc, name.replace("_nd", dim)) is fn


def test_type_aliases_are_torch_classes():
    assert bc.ConvNd is _ConvNd and bc.ConvTransposeNd is _ConvTransposeNd and bc.BatchNormNd is _BatchNorm


# --- identity mappings give the source's outputs ------------------------------------------------


CONV_CASES = [
    (lambda: nn.Conv1d(3, 5, 3, padding=1), lambda: nn.BatchNorm1d(5), (2, 3, 9)),
    (lambda: nn.Conv2d(4, 6, 3, stride=2, padding=1, groups=2), lambda: nn.BatchNorm2d(6), (2, 4, 9, 9)),
    (lambda: nn.Conv2d(4, 6, 1, bias=False), lambda: nn.BatchNorm2d(6, affine=False), (2, 4, 5, 5)),
    (lambda: nn.Conv3d(2, 4, 3, padding=1, padding_mode="reflect"), lambda: nn.BatchNorm3d(4), (1, 2, 5, 5, 5)),
    (lambda: nn.ConvTranspose2d(4, 3, 3, stride=2, padding=1, output_padding=1), lambda: nn.BatchNorm2d(3),
     (2, 4, 5, 5)),
]


@pytest.mark.parametrize("make_conv, make_bn, shape", CONV_CASES)
def test_identity_mappings_copy_conv_bn_pairs_exactly(make_conv, make_bn, shape):
    conv, bn = randomize(make_conv()), randomize(make_bn())
    new_conv, new_bn = bc.create_conv_nd_bn_and_apply_mapping(conv, bn, conv.in_channels, conv.out_channels, None, None)
    assert type(new_conv) is type(conv) and type(new_bn) is type(bn)
    assert not new_conv.training and not new_bn.training
    x = torch.randn(shape)
    assert torch.equal(new_bn(new_conv(x)), bn(conv(x)))
    assert_same_state(snapshot(new_conv, new_bn), snapshot(conv, bn))


@pytest.mark.parametrize(
    "make, create, shape",
    [
        (lambda: nn.Linear(5, 3), lambda s: bc.create_linear_and_apply_mapping(s, 5, 3, None, None), (4, 5)),
        (lambda: nn.Linear(5, 3, bias=False), lambda s: bc.create_linear_and_apply_mapping(s, 5, 3, None, None),
         (4, 5)),
        (lambda: nn.LayerNorm((4, 6)), lambda s: bc.create_ln_and_apply_mapping(s, (4, 6), None), (2, 4, 6)),
        (lambda: nn.LayerNorm(6, bias=False), lambda s: bc.create_ln_and_apply_mapping(s, 6, None), (2, 6)),
        (lambda: nn.BatchNorm1d(5), lambda s: bc.create_bn_and_apply_mapping(s, 5, None), (4, 5)),
    ],
)
def test_identity_mappings_copy_linear_and_norm_layers_exactly(make, create, shape):
    src = randomize(make())
    new = create(src)
    x = torch.randn(shape)
    assert torch.equal(new(x), src(x))
    assert_same_state(snapshot(new), snapshot(src))


@pytest.mark.parametrize("stride", [1, 2])
def test_grown_kernel_gives_the_same_outputs(stride):
    conv = randomize(nn.Conv2d(3, 4, 3, stride=stride, padding=1).double())
    new = bc.create_conv2d_and_apply_mapping(conv, 3, 4, None, None, dst_kernel_size=5)
    assert new.kernel_size == (5, 5) and new.padding == (2, 2)
    assert torch.equal(new.weight[:, :, 1:4, 1:4], conv.weight) and new.weight[:, :, 0].abs().sum() == 0
    x = torch.randn(2, 3, 11, 11, dtype=torch.float64)
    torch.testing.assert_close(new(x), conv(x), rtol=0, atol=1e-12)


def test_dilated_convolution_re_kernelled_keeps_its_output():
    conv = randomize(nn.Conv2d(3, 4, 3, padding=2, dilation=2).double())
    new = bc.create_conv2d_and_apply_mapping(conv, 3, 4, None, None, dst_kernel_size=5)
    assert new.padding == (4, 4) and new.dilation == (2, 2)
    x = torch.randn(1, 3, 12, 12, dtype=torch.float64)
    torch.testing.assert_close(new(x), conv(x), rtol=0, atol=1e-12)


def test_transposed_layer_keeps_its_output_size():
    conv = nn.ConvTranspose2d(4, 4, 3, stride=2, padding=1, output_padding=1)
    x = torch.randn(1, 4, 6, 6)
    for kernel in (None, 5):
        new = bc.conv2d_like(conv, 4, 4, kernel)
        assert new.output_padding == (1, 1) and new.stride == (2, 2)
        assert new(x).shape == conv(x).shape == (1, 4, 12, 12)


@pytest.mark.parametrize("dtype", [torch.float64, torch.float16])
def test_shrunk_kernel_takes_the_strongest_window_in_any_dtype(dtype):
    conv = nn.Conv2d(2, 3, 5, padding=2).to(dtype)
    with torch.no_grad():
        conv.weight.fill_(0.1)
        conv.weight[:, :, 2:5, 0:3] = 1.0
    new = bc.create_conv2d_and_apply_mapping(conv, 2, 3, None, None, dst_kernel_size=3)
    assert new.weight.dtype == dtype and new.padding == (1, 1)
    assert torch.equal(new.weight, conv.weight[:, :, 2:5, 0:3]) and torch.equal(new.bias, conv.bias)


# --- narrower and wider layers ------------------------------------------------------------------


def test_narrowed_depthwise_convolution_stays_depthwise():
    conv, bn = randomize(nn.Conv2d(32, 32, 3, padding=1, groups=32)), randomize(nn.BatchNorm2d(32))
    kept = get_mapping_from_bn(bn, 16)
    new_conv, new_bn = bc.create_conv2d_bn_and_apply_mapping(
        src_conv=conv, src_bn=bn, dst_in_channels=16, dst_out_channels=16, out_mapping=kept, in_mapping=None,
        init_w_const=0.0)
    index = torch.tensor([s for s, _ in kept])
    assert new_conv.groups == 16 and new_conv.weight.shape == (16, 1, 3, 3)
    assert torch.equal(new_conv.weight, conv.weight[index]) and torch.equal(new_conv.bias, conv.bias[index])
    for name in ("weight", "bias", "running_mean", "running_var"):
        assert torch.equal(getattr(new_bn, name), getattr(bn, name)[index]), name
    x = torch.randn(2, 32, 6, 6)
    assert torch.equal(new_bn(new_conv(x[:, index])), bn(conv(x))[:, index])


def test_wider_destination_has_zero_weights_and_statistics_on_extra_channels():
    conv, bn = randomize(nn.Conv2d(3, 4, 3)), randomize(nn.BatchNorm2d(4))
    identity = [(i, i) for i in range(4)]
    new_conv, new_bn = bc.create_conv2d_bn_and_apply_mapping(conv, bn, 3, 6, identity, None, init_w_const=None)
    assert torch.equal(new_conv.weight[:4], conv.weight) and torch.equal(new_conv.bias[:4], conv.bias)
    assert new_conv.weight[4:].abs().sum() == 0 and new_conv.bias[4:].abs().sum() == 0
    for name in ("weight", "bias", "running_mean", "running_var"):
        tensor = getattr(new_bn, name)
        assert torch.equal(tensor[:4], getattr(bn, name)[:4]) and tensor[4:].abs().sum() == 0, name
    assert new_bn.num_batches_tracked == 17


def test_transposed_mappings_address_the_transposed_layout():
    conv = randomize(nn.ConvTranspose2d(4, 6, 3))
    dst = bc.conv2d_like(conv, 1, 6)
    bc.conv2d_apply_mapping(conv, dst, None, [(2, 0)])
    assert torch.equal(dst.weight[0], conv.weight[2]) and torch.equal(dst.bias, conv.bias)
    # A depthwise transposed layer's bias follows the input channels; its batch norm the output mapping.
    dw, bn = randomize(nn.ConvTranspose2d(4, 4, 3, groups=4)), randomize(nn.BatchNorm2d(4))
    new_dw, new_bn = bc.conv2d_bn_like(dw, bn, 1, 1)
    bc.conv2d_bn_apply_mapping(dw, bn, new_dw, new_bn, [(0, 0)], [(2, 0)])
    assert torch.equal(new_dw.weight[0], dw.weight[2]) and new_dw.bias.item() == dw.bias[2].item()
    assert new_bn.weight.item() == bn.weight[0].item()


def test_linear_and_layer_norm_through_mappings():
    linear = randomize(nn.Linear(5, 4))
    new = bc.create_linear_and_apply_mapping(linear, 5, 3, [(3, 0), (1, 2)], None)
    assert torch.equal(new.weight, torch.stack([linear.weight[3], torch.zeros(5), linear.weight[1]]))
    assert new.bias.tolist() == [linear.bias[3].item(), 0.0, linear.bias[1].item()]
    ln = randomize(nn.LayerNorm((4, 8)))
    new_ln = bc.create_ln_and_apply_mapping(ln, (4, 2), [None, [(5, 0), (7, 1)]])
    assert torch.equal(new_ln.weight, ln.weight[:, [5, 7]]) and torch.equal(new_ln.bias, ln.bias[:, [5, 7]])


def test_layer_norm_without_bias_is_rebuilt_without_bias():
    ln = randomize(nn.LayerNorm(8, bias=False))
    new = bc.create_ln_and_apply_mapping(ln, 4, [[(1, 0), (3, 1), (5, 2), (7, 3)]])
    assert new.bias is None and torch.equal(new.weight, ln.weight[1::2])


@pytest.mark.parametrize("shape", [16, [16], torch.Size([16])])
def test_layer_norm_shape_forms(shape):
    new = bc.layer_norm_like(nn.LayerNorm(8, eps=1e-3), shape)
    assert new.normalized_shape == (16,) and new.eps == 1e-3


# --- how the new layers are configured ----------------------------------------------------------


@pytest.mark.parametrize(
    "src, in_channels, out_channels, groups",
    [(nn.Conv2d(32, 32, 3, groups=32), 16, 16, 16), (nn.Conv2d(32, 32, 3, groups=4), 16, 16, 4),
     (nn.Conv2d(1, 1, 3), 4, 8, 4), (nn.Conv2d(8, 8, 3), 4, 6, 1)],
)
def test_groups_follow_a_depthwise_source(src, in_channels, out_channels, groups):
    assert bc.conv2d_like(src, in_channels, out_channels).groups == groups


@pytest.mark.parametrize(
    "kernel, expected_kernel, expected_padding",
    [(None, (3, 3), (0, 0)), (0, (3, 3), (0, 0)), (5, (5, 5), (2, 2)), (3, (3, 3), (1, 1)), ((1, 3), (1, 3), (0, 1))],
)
def test_kernel_size_and_padding(kernel, expected_kernel, expected_padding):
    new = bc.conv_nd_like(nn.Conv2d(4, 4, 3, padding=0), 4, 4, kernel)
    assert new.kernel_size == expected_kernel and new.padding == expected_padding


@pytest.mark.parametrize("init", [0.0, 0.5, None])
def test_init_w_const_fills_only_the_weight_and_never_shows_after_a_copy(init):
    conv, linear = randomize(nn.Conv2d(3, 4, 3)), randomize(nn.Linear(3, 4))
    made = bc.conv2d_like(conv, 3, 4, init_w_const=init)
    if init is not None:
        assert torch.all(made.weight == init)
    assert not torch.equal(made.bias, conv.bias)
    new_conv = bc.create_conv2d_and_apply_mapping(conv, 3, 4, [(1, 0), (2, 1)], None, init_w_const=init)
    new_linear = bc.create_linear_and_apply_mapping(linear, 3, 4, [(1, 0)], None, init_w_const=init)
    reference = bc.create_conv2d_and_apply_mapping(conv, 3, 4, [(1, 0), (2, 1)], None, init_w_const=1.25)
    assert_same_state(snapshot(new_conv), snapshot(reference))
    assert torch.equal(new_linear.weight[0], linear.weight[1]) and new_linear.weight[1:].abs().sum() == 0
    assert new_linear.bias[1:].abs().sum() == 0


def test_other_settings_come_from_the_source():
    class MyLinear(nn.Linear):
        pass

    assert type(bc.linear_like(MyLinear(3, 4), 2, 2)) is nn.Linear
    bn = bc.bn_like(nn.BatchNorm2d(4, eps=1e-3, momentum=None), 8)
    assert bn.num_features == 8 and bn.eps == 1e-3 and bn.momentum is None
    bare = nn.BatchNorm2d(4, affine=False, track_running_stats=False).double()
    assert list(bc.bn_like(bare, 8).state_dict()) == []
    stats_only = nn.BatchNorm2d(4, affine=False).double()
    assert bc.bn_like(stats_only, 8).running_mean.dtype == torch.float64
    assert bc.layer_norm_like(nn.LayerNorm(4, elementwise_affine=False), 8).weight is None
    assert type(bc.conv1d_like(nn.Conv2d(3, 3, 3), 3, 3)) is nn.Conv2d
    conv, sync_bn = bc.conv2d_bn_like(nn.Conv2d(3, 4, 3), nn.SyncBatchNorm(4), 3, 8)
    assert conv.weight.abs().sum() > 0 and type(sync_bn) is nn.SyncBatchNorm and sync_bn.num_features == 8
    half = nn.Conv2d(3, 3, 3).half().eval()
    new = bc.conv2d_like(half, 3, 3)
    assert new.weight.dtype == torch.float16 and not new.training


# --- checks, atomicity and gradients ------------------------------------------------------------


class MyConv(nn.Conv2d):
    pass


@pytest.mark.parametrize(
    "apply, make_src, make_dst, message",
    [
        (bc.conv_nd_apply_mapping, lambda: nn.Conv2d(3, 3, 3), lambda: nn.ConvTranspose2d(3, 3, 3),
         "src_conv type is <class 'torch.nn.modules.conv.Conv2d'>, but dst_conv type is "
         "<class 'torch.nn.modules.conv.ConvTranspose2d'>"),
        (bc.conv_nd_apply_mapping, lambda: nn.Conv2d(3, 3, 3), lambda: MyConv(3, 3, 3),
         "src_conv type is <class 'torch.nn.modules.conv.Conv2d'>, but dst_conv type is "
         f"<class '{__name__}.MyConv'>"),
        (bc.conv_nd_apply_mapping, lambda: nn.Conv2d(3, 3, 3), lambda: nn.Conv2d(3, 3, 3, bias=False),
         "(src_conv.bias is None) != (dst_conv.bias is None)"),
        (bc.linear_apply_mapping, lambda: nn.Linear(3, 3, bias=False), lambda: nn.Linear(3, 3),
         "(src_linear.bias is None) != (dst_linear.bias is None)"),
        (bc.bn_apply_mapping, lambda: nn.BatchNorm2d(3), lambda: nn.BatchNorm2d(3, affine=False),
         "src_bn.affine != dst_bn.affine"),
        (bc.bn_apply_mapping, lambda: nn.BatchNorm2d(3), lambda: nn.BatchNorm2d(3, track_running_stats=False),
         "src_bn.track_running_stats != dst_bn.track_running_stats"),
        (bc.ln_apply_mapping, lambda: nn.LayerNorm(3), lambda: nn.LayerNorm(3, elementwise_affine=False),
         "src_ln.elementwise_affine != dst_ln.elementwise_affine"),
        (bc.ln_apply_mapping, lambda: nn.LayerNorm(3), lambda: nn.LayerNorm(3, bias=False),
         "(src_ln.bias is None) != (dst_ln.bias is None)"),
    ],
)
def test_mismatched_layers_are_refused_and_left_unchanged(apply, make_src, make_dst, message):
    src, dst = randomize(make_src()), make_dst()
    before = snapshot(dst)
    with pytest.raises(ValueError) as info:
        apply(src, dst, None, None) if apply in (bc.conv_nd_apply_mapping, bc.linear_apply_mapping) else apply(
            src, dst, None)
    assert str(info.value) == message
    assert_same_state(snapshot(dst), before)


@pytest.mark.parametrize(
    "make_bn, out_mapping, error",
    [
        (lambda: nn.BatchNorm2d(4, affine=False), [(0, 0)], ValueError),  # refused by the batch-norm check
        (lambda: nn.BatchNorm2d(1), [(0, 0), (1, 1)], IndexError),  # the batch norm is too narrow
        (lambda: nn.BatchNorm2d(4), [(0, 0), (1, 0)], RuntimeError),  # repeated destination
    ],
)
def test_a_failed_pair_transfer_writes_neither_layer(make_bn, out_mapping, error):
    conv, bn = randomize(nn.Conv2d(3, 4, 3)), randomize(nn.BatchNorm2d(4))
    dst_conv, dst_bn = nn.Conv2d(3, 4, 3), make_bn()
    before = snapshot(dst_conv, dst_bn)
    with pytest.raises(error):
        bc.conv2d_bn_apply_mapping(conv, bn, dst_conv, dst_bn, out_mapping, None)
    assert_same_state(snapshot(dst_conv, dst_bn), before)


@pytest.mark.parametrize("grad_enabled", [True, False])
def test_parameters_stay_parameters_without_history_and_grad_mode_is_kept(grad_enabled):
    conv, bn = randomize(nn.Conv2d(3, 4, 3)), randomize(nn.BatchNorm2d(4))
    dst_conv, dst_bn = nn.Conv2d(3, 2, 3), nn.BatchNorm2d(2)
    dst_conv.bias.requires_grad_(False)
    weight = dst_conv.weight
    with torch.set_grad_enabled(grad_enabled):
        bc.conv2d_bn_apply_mapping(conv, bn, dst_conv, dst_bn, [(1, 0), (3, 1)], None)
        new_conv, _ = bc.create_conv2d_bn_and_apply_mapping(conv, bn, 3, 2, [(1, 0), (3, 1)], None)
        assert torch.is_grad_enabled() == grad_enabled
    assert dst_conv.weight is weight and torch.equal(weight, conv.weight[[1, 3]])
    for layer, bias_grad in ((dst_conv, False), (new_conv, True)):
        assert isinstance(layer.weight, nn.Parameter) and layer.weight.requires_grad and layer.weight.grad_fn is None
        assert isinstance(layer.bias, nn.Parameter) and layer.bias.requires_grad == bias_grad
        assert layer.bias.grad_fn is None
    assert dst_bn.running_mean.grad_fn is None and dst_bn.num_batches_tracked == 17


def test_sources_are_only_read():
    conv, bn = randomize(nn.Conv2d(3, 8, 5)), randomize(nn.BatchNorm2d(8))
    before = snapshot(conv, bn)
    bc.create_conv2d_bn_and_apply_mapping(conv, bn, 3, 8, None, None, dst_kernel_size=3)
    bc.create_conv2d_bn_and_apply_mapping(conv, bn, 3, 4, get_mapping_from_bn(bn, 4), None)
    assert_same_state(snapshot(conv, bn), before)


def test_batch_norm_statistics_cross_dimensionality_and_flags():
    src = randomize(nn.BatchNorm1d(4, affine=False))
    dst = nn.BatchNorm2d(2, affine=False)
    bc.bn_apply_mapping(src, dst, [(3, 0), (0, 1)])
    assert torch.equal(dst.running_mean, src.running_mean[[3, 0]]) and dst.num_batches_tracked == 17
    untracked = randomize(nn.BatchNorm2d(4, track_running_stats=False))
    new = bc.create_bn_and_apply_mapping(untracked, 4, None)
    assert new.running_mean is None and torch.equal(new.weight, untracked.weight)


def test_width_halved_resnet_pairs_match_index_select():
    model = randomize(torchvision.models.resnet18(weights=None))
    for block in (model.layer1[0], model.layer3[0]):
        kept = get_mapping_from_bn(block.bn1, block.bn1.num_features // 2)
        index = torch.tensor([s for s, _ in kept])
        conv1, bn1 = bc.create_conv2d_bn_and_apply_mapping(
            block.conv1, block.bn1, block.conv1.in_channels, len(kept), kept, None)
        conv2, bn2 = bc.create_conv2d_bn_and_apply_mapping(
            block.conv2, block.bn2, len(kept), block.conv2.out_channels, None, kept, dst_kernel_size=5)
        assert torch.equal(conv1.weight, block.conv1.weight.index_select(0, index))
        assert torch.equal(bn1.running_var, block.bn1.running_var.index_select(0, index))
        assert torch.equal(conv2.weight[:, :, 1:4, 1:4], block.conv2.weight.index_select(1, index))
        assert torch.equal(bn2.weight, block.bn2.weight) and conv2.stride == block.conv2.stride
        x = torch.randn(1, block.conv1.in_channels, 16, 16)
        assert bn2(conv2(torch.relu(bn1(conv1(x))))).shape == block.bn2(block.conv2(block.conv1(x))).shape
