import pytest
import torch
import torch.fx as fx
import torchvision
from torch import nn

from kivo.graph import motifset
from kivo.graph.rewritebook import base
from kivo.graph.rewritebook.assertion import AssertTransformPattern
from kivo.graph.rewritebook.identity import IdentityTransformPattern


def test_base_is_built_without_arguments_and_subclassed():
    assert base.SubgraphMatchPattern is motifset.SubgraphMatchPattern

    class Own(base.SubgraphTransformPattern):
        @property
        def pattern(self):
            return motifset.IdentityMatchPattern()

        def __call__(self, root_module, pattern_mapping, kivo_modules_target="kivo_modules", **kwargs):
            return set()

    plain = base.SubgraphTransformPattern()
    with pytest.raises(NotImplementedError):
        plain.pattern
    with pytest.raises(NotImplementedError):
        plain(fx.symbolic_trace(nn.Identity()), {})
    assert isinstance(Own().pattern, motifset.SubgraphMatchPattern) and Own()(None, {}) == set()


def small_vit():
    # torch._assert calls on the input shape and in the encoder
    return torchvision.models.VisionTransformer(image_size=32, patch_size=16, num_layers=1, num_heads=2,
                                                hidden_dim=8, mlp_dim=16, num_classes=4)


def resnet18_without_head():
    model = torchvision.models.resnet18(weights=None, num_classes=4)
    model.fc = nn.Identity()
    return model


CASES = [
    pytest.param(AssertTransformPattern, motifset.AssertMatchPattern, "assert", "_assert", small_vit, id="assert"),
    pytest.param(IdentityTransformPattern, motifset.IdentityMatchPattern, "identity", "fc",
                 resnet18_without_head, id="identity"),
]


def matched(gm, name):
    return [n for n in gm.graph.nodes if n.name.startswith(name)]


@pytest.mark.parametrize("cls, match_cls, key, name, build", CASES)
def test_removal_keeps_the_result(cls, match_cls, key, name, build):
    assert issubclass(cls, base.SubgraphTransformPattern)
    assert cls().pattern is cls().pattern and type(cls().pattern) is match_cls
    model = build().eval()
    gm = fx.symbolic_trace(model)
    x = torch.randn(2, 3, 32, 32)
    nodes = matched(gm, name)
    assert nodes
    for node in nodes:
        # extra keys are ignored, None names no container
        assert cls()(gm, {key: node, "other": nodes[0]}, None, unused=1) == {node}
    gm.recompile()
    gm.graph.lint()
    assert not matched(gm, name)
    assert torch.allclose(gm(x), model(x))


@pytest.mark.parametrize("cls, match_cls, key, name, build", CASES)
@pytest.mark.parametrize("mapping, target, error", [
    ("wrong key", "kivo_modules", KeyError),
    ("right key", 3, TypeError),
])
def test_removal_refusals_leave_the_graph(cls, match_cls, key, name, build, mapping, target, error):
    gm = fx.symbolic_trace(build().eval())
    node = matched(gm, name)[0]
    before = str(gm.graph)
    with pytest.raises(error, match=key if error is KeyError else "kivo_modules_target"):
        cls()(gm, {key if mapping == "right key" else "x": node}, target)
    assert str(gm.graph) == before
