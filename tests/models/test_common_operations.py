"""Operation modules and the package's searchable operation vocabulary."""
import copy
import math
import pickle
import subprocess
import sys

import pytest
import torch
import torch.fx
import torch.nn as nn

import kivo.latency
import kivo.models
import kivo.models.operations as operations
from kivo.models.operations import common_operations
from kivo.models.operations.common_operations import ConvBN, SearchableMobileInvertedBottleneck
from kivo.models.operations.verbcatalog import (
    SEARCHABLE_OPS_REGISTRY,
    _SEARCHABLE_OPS_PARAMS_REGISTRY,
    get_searchable_op_class_with_params,
)


def test_surface_and_re_exports():
    assert common_operations.__all__[-2:] == ["ConvBN", "SearchableMobileInvertedBottleneck"]
    assert operations.ConvBN is ConvBN and kivo.models.ConvBN is ConvBN
    assert operations.SearchableMobileInvertedBottleneck is SearchableMobileInvertedBottleneck
    assert SEARCHABLE_OPS_REGISTRY["mib"] is SearchableMobileInvertedBottleneck
    assert SEARCHABLE_OPS_REGISTRY["convbn"] is ConvBN


@pytest.mark.parametrize(
    "kernel_size, dilation, expected",
    [(1, 1, 0), (3, 1, 1), (5, 1, 2), (4, 1, 1), (3, 2, 2), (5, 3, 6), ((3, 5), 1, (1, 2)), ((3, 5), (1, 2), (1, 4)),
     (5, (1, 3), (2, 6)), ([3], 2, (2,))],
)
def test_same_padding(kernel_size, dilation, expected):
    assert common_operations.same_padding(kernel_size, dilation=dilation) == expected
    if dilation == 1:
        assert common_operations.same_padding(kernel_size) == expected


@pytest.mark.parametrize(
    "kernel_size, dilation, error",
    [(0, 1, ValueError), (3, 0, ValueError), ((3, 5), (1, 2, 3), ValueError), (3.0, 1, TypeError)],
)
def test_same_padding_refuses_bad_sizes(kernel_size, dilation, error):
    with pytest.raises(error):
        common_operations.same_padding(kernel_size, dilation=dilation)


def test_same_padding_keeps_the_output_size_of_odd_dilated_kernels():
    x = torch.randn(1, 2, 11, 11)
    for kernel, dilation in [(3, 1), (5, 2), (7, 3)]:
        conv = nn.Conv2d(2, 2, kernel, dilation=dilation, padding=common_operations.same_padding(kernel, dilation=dilation))
        assert conv(x).shape == x.shape


def test_the_package_parsers_are_plain_converters():
    assert dict(_SEARCHABLE_OPS_PARAMS_REGISTRY["mib"]) == {"k": ("kernel_size", int), "e": ("expand_ratio", float)}
    bn_keyword, parse_bool = _SEARCHABLE_OPS_PARAMS_REGISTRY["convbn"]["bn"]
    assert bn_keyword == "bn" and _SEARCHABLE_OPS_PARAMS_REGISTRY["convbn"]["k"] == ("kernel_size", int)
    assert [parse_bool(t) for t in ("True", "true", "1", "False", "false", "0")] == [True] * 3 + [False] * 3
    for text in ("yes", "", "TRUE", " 1", "not 0", "[]"):
        with pytest.raises(ValueError, match="as a bool value, got"):
            parse_bool(text)
    # Value texts are converted, never evaluated.
    for text in ("mib_k=2+3", "mib_e=6*1", "convbn_bn=bool(1)", "mib_k=len('ab')"):
        with pytest.raises(ValueError):
            get_searchable_op_class_with_params(text)


def spatial(size, kernel, stride):
    padding = (kernel - 1) // 2
    return math.ceil((size + 2 * padding - (kernel - 1)) / stride)


# (operation string, stride, in, out, expansion width or None)
MIB_CASES = [
    ("mib", 1, 8, 8, None),
    ("mib", 2, 8, 16, None),
    ("mib_k=5_e=6", 1, 8, 16, 48),
    ("mib_k=5_e=6", 2, 8, 16, 48),
    ("mib_k=7_e=3", 1, 16, 16, 48),
    ("mib_e=2.5_k=3", 2, 5, 4, 12),  # 12.5 rounds half to even
    ("mib_k=3_e=1", 1, 4, 4, 4),  # a ratio always gives the expansion layer
]


@pytest.mark.parametrize("text, stride, c_in, c_out, hidden", MIB_CASES)
def test_bottleneck_from_operation_strings(text, stride, c_in, c_out, hidden):
    block = get_searchable_op_class_with_params(text)(in_channels=c_in, out_channels=c_out, stride=stride)
    assert type(block) is SearchableMobileInvertedBottleneck
    kernel = block.depthwise.conv.kernel_size[0]
    assert block.depthwise.conv.padding == ((kernel - 1) // 2,) * 2
    if hidden is None:
        assert block.expand is None and block.depthwise.conv.in_channels == c_in
    else:
        assert block.expand.conv.out_channels == hidden and block.depthwise.conv.groups == hidden
    assert block.use_residual == (stride == 1 and c_in == c_out)
    x = torch.randn(2, c_in, 15, 15)
    out = block(x)
    assert out.shape == (2, c_out, spatial(15, kernel, stride), spatial(15, kernel, stride))
    # The residual, when there is one, is the input added back.
    plain = block.project(block.depthwise(block.expand(x) if block.expand is not None else x))
    assert torch.allclose(out, plain + x if block.use_residual else plain)


def test_bottleneck_layers():
    block = SearchableMobileInvertedBottleneck(in_channels=8, out_channels=8, dw_channels=24, kernel_size=5,
                                               activation="hardswish")
    assert [type(m) for m in (block.expand.activation, block.depthwise.activation)] == [nn.Hardswish] * 2
    assert block.project.activation is None and type(block.project.bn) is nn.BatchNorm2d
    assert block.expand.conv.out_channels == 24 and block.depthwise.conv.padding == (2, 2)
    assert all(m.conv.bias is None for m in (block.expand, block.depthwise, block.project))
    same = SearchableMobileInvertedBottleneck(8, 8, dw_channels=24, expand_ratio=3)
    assert same.expand.conv.out_channels == 24
    with pytest.raises(ValueError, match="ask for different widths"):
        SearchableMobileInvertedBottleneck(8, 8, dw_channels=20, expand_ratio=3)
    none = SearchableMobileInvertedBottleneck(8, 6, activation=None, padding=0)
    assert none.depthwise.activation is None and none(torch.randn(1, 8, 5, 5)).shape == (1, 6, 3, 3)
    with pytest.raises(KeyError, match="'ReLU6'"):
        SearchableMobileInvertedBottleneck(8, 8, activation="ReLU6")


def test_conv_bn_as_the_head_and_the_stem_call_it():
    head = ConvBN(320, 1280, 1, 1, None, bn=True, activation="relu6")
    assert head.conv.kernel_size == (1, 1) and head.conv.padding == (0, 0) and head.conv.bias is None
    assert type(head.bn) is nn.BatchNorm2d and type(head.activation) is nn.ReLU6
    assert head(torch.randn(2, 320, 7, 7)).shape == (2, 1280, 7, 7)
    stem = ConvBN(in_channels=3, out_channels=32, kernel_size=3, stride=2, padding=None, bn=True, activation=None)
    assert stem.conv.padding == (1, 1) and stem.activation is None
    assert stem(torch.randn(1, 3, 225, 225)).shape == (1, 32, 113, 113)
    bare = ConvBN(4, 6, 3, bn=False)
    assert bare.bn is None and bare.conv.bias is not None
    assert list(dict(bare.named_children())) == ["conv"]
    with pytest.raises(TypeError):
        ConvBN(4, 6, 3, 1, None, True)  # bn and activation are keywords
    built = get_searchable_op_class_with_params("convbn_k=5_bn=false")(in_channels=4, out_channels=6, stride=2)
    assert built.conv.kernel_size == (5, 5) and built.bn is None and built(torch.randn(1, 4, 9, 9)).shape == (1, 6, 5, 5)


@pytest.mark.parametrize("make", [
    lambda: ConvBN(3, 8, 3, 2, None, bn=True, activation="relu"),
    lambda: ConvBN(3, 8, 1, bn=False),
    lambda: SearchableMobileInvertedBottleneck(8, 8, expand_ratio=4, activation="silu"),
    lambda: SearchableMobileInvertedBottleneck(8, 16, kernel_size=5, stride=2),
], ids=["convbn", "conv-only", "mib-residual", "mib-stride-2"])
def test_trace_copy_pickle_and_state_dict(make):
    module = make().eval()
    x = torch.randn(2, module.conv.in_channels if isinstance(module, ConvBN) else 8, 9, 9)
    traced = torch.fx.symbolic_trace(module)
    assert torch.allclose(traced(x), module(x))
    assert not any(n.op == "call_module" and n.target in ("", "expand", "depthwise", "project")
                   for n in traced.graph.nodes)  # traced through, down to the torch layers
    for clone in (copy.deepcopy(module), pickle.loads(pickle.dumps(module))):
        assert type(clone) is type(module)
        assert torch.allclose(clone(x), module(x))
    fresh = make().eval()
    fresh.load_state_dict(module.state_dict())
    assert torch.allclose(fresh(x), module(x))


@pytest.mark.parametrize("first", ["kivo.models.operations.choicebox", "kivo.models.operations.choiceactbox",
                                   "kivo.models.operations.common_operations"])
def test_every_module_imports_first_in_a_fresh_interpreter(first):
    code = (f"import importlib; importlib.import_module({first!r})\n"
            "import kivo.models.operations as ops, kivo.core\n"
            "from kivo.models.operations import choicebox, choiceactbox, common_operations, verbcatalog\n"
            "assert ops.Choicebox is choicebox.Choicebox\n"
            "assert ops.SearchableOperationsContainer is choiceactbox.SearchableOperationsContainer\n"
            "assert choiceactbox.Choicecell is kivo.core.Choicecell\n"
            "assert common_operations.GLOBAL_ACTIVATION_FUNCTION_REGISTRY is verbcatalog.GLOBAL_ACTIVATION_FUNCTION_REGISTRY\n"
            "assert choiceactbox.GLOBAL_ACTIVATION_FUNCTION_REGISTRY is verbcatalog.GLOBAL_ACTIVATION_FUNCTION_REGISTRY\n"
            "assert ops.get_searchable_op_class_with_params('mib_k=5_e=6').func is ops.SearchableMobileInvertedBottleneck\n")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


@pytest.mark.parametrize("make, hw, expected", [
    (lambda: ConvBN(3, 32, 3, 2), (224, 224), 10.838016),
    (lambda: ConvBN(8, 8, 3, groups=8, bn=False), (16, 16), 16 * 16 * 9 * 8 / 1e6),
    (lambda: ConvBN(4, 6, 1), (5, 7), 5 * 7 * 4 * 6 / 1e6),
    (lambda: ConvBN(4, 6, 5, 1, 0), (9, 9), 5 * 5 * 25 * 4 * 6 / 1e6),
    (lambda: SearchableMobileInvertedBottleneck(24, 32, kernel_size=3, stride=2, expand_ratio=6), (56, 56), 15.466752),
    (lambda: SearchableMobileInvertedBottleneck(32, 16, kernel_size=3, expand_ratio=None), (112, 112), 10.0352),
    (lambda: SearchableMobileInvertedBottleneck(5, 8, kernel_size=3, expand_ratio=0.5), (4, 4), 704 / 1e6),
    (lambda: SearchableMobileInvertedBottleneck(7, 8, kernel_size=3, expand_ratio=0.5), (4, 4), 1536 / 1e6),
    (lambda: SearchableMobileInvertedBottleneck(4, 4, dw_channels=12, kernel_size=5), (8, 8),
     (8 * 8 * 4 * 12 + 8 * 8 * 25 * 12 + 8 * 8 * 12 * 4) / 1e6),
])
def test_operations_report_their_closed_form_counts(make, hw, expected):
    module = make()
    assert isinstance(module, kivo.latency.LatencyMixin)
    for batch in (1, 3):
        x = torch.zeros(batch, next(m for m in module.modules() if isinstance(m, nn.Conv2d)).in_channels, *hw)
        assert module.forward_latency((x,), "mmac") == pytest.approx(expected, rel=1e-12)
        assert module.latency_mmac((x,)) == module.forward_latency((x,), "mmac")
