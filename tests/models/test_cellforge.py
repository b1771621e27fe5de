import copy

import pytest
import torch

from kivo.models import cellforge
from kivo.models.cellforge import build_frozen_simple_block_model, build_simple_block_model, make_divisible
from kivo.models.operations import Choicebox

OPS = ["mib_k=3_e=3", "mib_k=5_e=6"]


@pytest.mark.parametrize("args, expected", [
    ((3, 8), 8), ((0, 8), 8), ((12, 8), 16), ((35, 8), 32), ((36, 8), 40), ((20, 16), 32),
    ((100, 64), 128), ((10, 8, 32), 32), ((10, 8, 20), 20), ((10, 8, None), 16), ((33.6, 8), 32),
])
def test_make_divisible(args, expected):
    result = make_divisible(*args)
    assert result == expected and type(result) is int


@pytest.mark.parametrize("v, divisor", [(10 ** 20, 8), (2 ** 70 + 3, 8), (2 ** 63 - 1, 7), (-5, 8), (1e30, 8),
                                        (2.0 ** 64 + 2 ** 20, 3)])
def test_make_divisible_is_exact_far_past_64_bits(v, divisor):
    shifted = (2 * v + divisor) // 2 if isinstance(v, int) and v >= 0 else int(v + divisor / 2)
    expected = max(divisor, shifted // divisor * divisor)
    if (10 * expected < 9 * v) if isinstance(v, int) else (expected < 0.9 * v):
        expected += divisor
    assert make_divisible(v, divisor) == expected and expected % divisor == 0


def test_make_divisible_refuses_what_it_cannot_hold():
    with pytest.raises(OverflowError):
        make_divisible(10, 2 ** 70)
    with pytest.raises(ValueError, match="finite"):
        make_divisible(float("inf"), 8)


def test_make_divisible_zero_divisor():
    with pytest.raises(ZeroDivisionError):
        make_divisible(10, 0)


def triples(records):
    assert all(list(r) == ["in_channels", "out_channels", "stride"] for r in records)
    return [(r["in_channels"], r["out_channels"], r["stride"]) for r in records]


@pytest.mark.parametrize("in_channels, outs, counts, strides, width, expected", [
    (16, [24, 40], [2, 1], [2, 2], 1.0, [(16, 24, 2), (24, 24, 1), (24, 40, 2)]),
    (16, [24, 40], [2, 1], [2, 2], 0.5, [(8, 16, 2), (16, 16, 1), (16, 24, 2)]),
    (3, [24], [1], [1], 1.4, [(8, 32, 1)]),                         # 24 * 1.4 = 33.6 -> 33 -> 32
    (16, [24, 40, 80], [1, 0, 2], [2, 2, 1], 1, [(16, 24, 2), (24, 80, 1), (80, 80, 1)]),
    (16, [24], [0], [2], 1.0, []),
])
def test_blocks_params(in_channels, outs, counts, strides, width, expected):
    assert triples(cellforge._build_blocks_params(in_channels, outs, counts, strides, width, 8)) == expected


@pytest.mark.parametrize("builder, ops", [(build_simple_block_model, OPS), (build_frozen_simple_block_model, OPS[:1])])
@pytest.mark.parametrize("outs, counts, strides", [([24, 40], [2], [2, 2]), ([24, 40], [2, 1], [2])])
def test_unequal_stage_lists(builder, ops, outs, counts, strides):
    with pytest.raises(ValueError, match="^All block parameters lists must have the same length$"):
        builder(16, ops, outs, counts, strides)


@pytest.mark.parametrize("n_strings", [2, 4])
def test_frozen_needs_one_string_per_block(n_strings):
    # The compiled builder keeps its own handle on the parser, so a patched module attribute would
    # see nothing: a string that fails to parse shows instead whether any was parsed first.
    with pytest.raises(ValueError, match="^All block parameters lists must have the same length$"):
        build_frozen_simple_block_model(16, ["bogus"] * n_strings, [24, 40], [2, 1], [2, 2])


def stem_and_head():
    return torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.Sequential(torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten())


def test_search_model_layout_and_ownership():
    stem, head = stem_and_head()
    ops, outs = list(OPS), [24, 40]
    model = build_simple_block_model(16, ops, outs, [2, 1], [2, 2], stem=stem, head=head)
    assert ops == OPS and outs == [24, 40]
    assert list(dict(model.named_children())) == ["0", "1", "2", "3", "4"]
    assert model[0] is stem and model[4] is head
    blocks = list(model)[1:4]
    assert all(isinstance(b, Choicebox) and len(b.search_variants) == 2 for b in blocks)
    assert model.get_submodule("1.search_variants.1").depthwise.conv.kernel_size == (5, 5)
    assert blocks[0].search_variants[0] is not blocks[1].search_variants[0]
    assert [b.search_variants[1].project.conv.out_channels for b in blocks] == [24, 24, 40]
    assert [b.search_variants[0].depthwise.conv.stride for b in blocks] == [(2, 2), (1, 1), (2, 2)]
    with pytest.raises(ValueError, match="default operation"):
        model(torch.randn(1, 3, 16, 16))


def test_frozen_model_runs_and_matches_the_search_model_blocks():
    stem, head = stem_and_head()
    frozen = build_frozen_simple_block_model(16, [OPS[0]] * 3, [24, 40], [2, 1], [2, 2], stem=stem,
                                             head=head)
    assert frozen(torch.randn(2, 3, 16, 16)).shape == (2, 40)
    assert not isinstance(frozen[1].search_variants, torch.nn.ModuleList)
    assert "1.search_variants.depthwise.conv.weight" in frozen.state_dict()
    search = build_simple_block_model(16, OPS, [24, 40], [2, 1], [2, 2])
    for i, block in enumerate(search):
        frozen_op, search_op = frozen[i + 1].search_variants, block.search_variants[0]
        for a, b in ((frozen_op.depthwise.conv, search_op.depthwise.conv), (frozen_op.project.conv, search_op.project.conv)):
            assert (a.in_channels, a.out_channels, a.stride) == (b.in_channels, b.out_channels, b.stride)


def test_without_blocks_only_stem_and_head_and_nothing_parsed():
    stem, head = stem_and_head()  # "bogus" raises KeyError if it is ever parsed
    with pytest.raises(KeyError):
        build_simple_block_model(16, ["bogus"], [24], [1], [2])
    assert list(build_simple_block_model(16, ["bogus"], [24], [0], [2], stem=stem, head=head)) == [stem, head]
    with pytest.raises(KeyError):
        build_frozen_simple_block_model(16, ["bogus"], [24], [1], [2])
    assert len(build_frozen_simple_block_model(16, [], [24], [0], [2])) == 0


@pytest.mark.parametrize("flag, calls", [(True, 1), (False, 0)])
def test_weight_initialisation_called_once_with_whole_model(flag, calls, monkeypatch):
    seen = []
    monkeypatch.setattr(cellforge, "init_convnet_params", seen.append)
    stem, head = stem_and_head()
    model = build_simple_block_model(16, OPS, [24], [1], [1], stem=stem, head=head, init_weights_kn=flag)
    assert len(seen) == calls and all(m is model for m in seen)


@pytest.mark.parametrize("op_string, error", [("nope_k=3", KeyError), ("mib_q=3", KeyError), ("mib_k3", ValueError)])
def test_bad_operation_strings_pass_through(op_string, error):
    with pytest.raises(error):
        build_simple_block_model(16, [op_string], [24], [1], [1])


def test_width_multiplier_must_be_a_number():
    with pytest.raises(TypeError):
        build_simple_block_model(16, OPS, [24], [1], [1], width_multiplier="wide")


def test_operation_string_arguments_lose_to_block_record():
    params = [("mib_k=3", {"stride": 7, "activation": None})]
    saved = copy.deepcopy(params)
    box = cellforge._build_search_variants(operations_params=params,
                                           common_params={"in_channels": 8, "out_channels": 16, "stride": 2})
    assert params == saved
    op = box.search_variants[0]
    assert op.depthwise.conv.stride == (2, 2) and op.depthwise.activation is None
