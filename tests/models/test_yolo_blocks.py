import copy

import pytest
import torch
from torch import nn

from kivo.models.yolo.blocks import C3, BottleNecksSequence, Bottleneck, ConvBNActivation


def cba(i, o):
    return ConvBNActivation(conv=nn.Conv2d(i, o, 1), bn=nn.BatchNorm2d(o), act=nn.SiLU())


def bottleneck(c, inner, skip=True):
    return Bottleneck(conv1=cba(c, inner), conv2=cba(inner, c), skip=skip)


def test_conv_bn_activation_and_fused_forward():
    block = cba(4, 6)
    block.bn.running_mean.fill_(3.0)
    block.eval()
    x = torch.randn(2, 4, 5, 5)
    assert torch.allclose(block(x), block.act(block.bn(block.conv(x))))
    assert torch.allclose(block.forward_fuse(x), block.act(block.conv(x)))
    assert not torch.allclose(block(x), block.forward_fuse(x))


def test_bottleneck_residual_follows_add_on_every_call():
    b = bottleneck(8, 4, skip=False)
    x = torch.randn(1, 8, 3, 3)
    plain = b.cv2(b.cv1(x))
    assert torch.equal(b(x), plain)
    b.add = True
    assert torch.equal(b(x), x + plain)
    assert [n for n, _ in b.named_modules()][1:] == ["cv1", "cv1.conv", "cv1.bn", "cv1.act", "cv2", "cv2.conv",
                                                    "cv2.bn", "cv2.act"]
    assert "add" not in b.state_dict()


def test_bottleneck_with_mismatched_residual_fails_only_when_run():
    b = Bottleneck(cba(8, 4), cba(4, 6), True)
    with pytest.raises(RuntimeError):
        b(torch.randn(1, 8, 3, 3))


@pytest.mark.parametrize("as_sequential", [False, True])
def test_chain_facts_come_from_the_first_bottleneck(as_sequential):
    items = [bottleneck(64, 32), bottleneck(64, 16, skip=False), bottleneck(64, 8)]
    given = nn.Sequential(*items) if as_sequential else items
    chain = BottleNecksSequence(given)
    assert (chain.bottlenecks_count, chain.width_expansion) == (3, 0.5)
    assert chain.args == {"in_channels": 64, "skip": True} and chain.args is chain.args
    assert list(chain.body) == items and all(m is not given for m in chain.modules())
    assert list(chain.state_dict()) == list(nn.Sequential(*items).state_dict(prefix="body."))
    x = torch.randn(1, 64, 2, 2)
    assert torch.equal(chain(x), items[2](items[1](items[0](x))))
    for name in ("bottlenecks_count", "width_expansion", "args"):
        with pytest.raises(AttributeError):
            setattr(chain, name, 1)


def test_empty_chain_is_refused():
    with pytest.raises(IndexError):
        BottleNecksSequence([])


def test_c3_puts_the_chain_channels_first():
    chain = BottleNecksSequence([bottleneck(32, 16)])
    c3 = C3(cv1=cba(16, 32), cv2=cba(16, 32), cv3=nn.Identity(), bottlenecks=chain)
    x = torch.randn(2, 16, 4, 4)
    out = c3(x)
    assert out.shape == (2, 64, 4, 4)
    assert torch.equal(out[:, :32], chain(c3.cv1(x))) and torch.equal(out[:, 32:], c3.cv2(x))
    assert c3.bottle is chain and "bottle.body.0.cv1.conv.weight" in c3.state_dict()


def test_blocks_trace_and_deep_copy():
    c3 = C3(cba(16, 32), cba(16, 32), cba(64, 16), BottleNecksSequence([bottleneck(32, 16), bottleneck(32, 16)]))
    c3.eval()
    x = torch.randn(1, 16, 4, 4)
    traced = torch.fx.symbolic_trace(c3)
    clone = copy.deepcopy(c3)
    assert torch.allclose(traced(x), c3(x)) and torch.allclose(clone(x), c3(x))
    assert clone.bottle.bottlenecks_count == 2 and clone.bottle.args == c3.bottle.args
