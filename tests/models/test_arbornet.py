"""The search space model: construction, latency exchange, extraction, output-distribution optimisation."""
import copy
import io

import numpy
import pytest
import torch
from torch import nn
from torchvision.models import mobilenet_v2
from torchvision.models.mobilenetv2 import InvertedResidual

from kivo.core import Choicecell
from kivo.core.pretrain_utils import PermutationSampler
from kivo.core.utils import check_search_space_is_with_even_blocks
from kivo.latency import Arborlagbox
from kivo.models import Arbornet
from kivo.models.operations import Choicebox, SearchableOperationsContainer


def conv_variants(count, channels=4):
    return [nn.Sequential(nn.Conv2d(channels, channels, 2 * k + 1, padding=k), nn.BatchNorm2d(channels))
            for k in range(count)]


def model_with_points(*counts):
    layers = [nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4)]
    for count in counts:
        layers.append(Choicebox(conv_variants(count)))
    return nn.Sequential(*layers)


@pytest.fixture
def two_points():
    model = model_with_points(3, 3)
    variants = [list(point.search_variants) for point in model if isinstance(point, Choicebox)]
    return model, variants


def test_construction_wraps_the_very_operations_in_walk_order(two_points):
    model, variants = two_points
    space = Arbornet(model)
    assert space.original_model is model
    points = space.choiceboxs
    assert points == [model[2], model[3]] and space.choiceboxs is not points
    for point, originals in zip(points, variants):
        assert isinstance(point.search_variants, SearchableOperationsContainer)
        operations = point.search_variants.base_search_block.operations
        assert [op.operation_instance for op in operations] == originals
        assert all(a is b for a, b in zip((op.operation_instance for op in operations), originals))
    assert space.search_blocks == [p.search_variants.base_search_block for p in points]
    assert space.latency_type is None and space.constant_latency == 0.0
    assert space.output_distribution_optimization_enabled is False


def test_pinned_construction_errors():
    with pytest.raises(ValueError, match="^Cannot find Choicebox modules$"):
        Arbornet(nn.Linear(2, 2))
    empty = Arbornet(nn.Linear(2, 2), disable_checks=True)
    assert empty.choiceboxs == [] and empty.search_blocks == []
    model = model_with_points(3)
    Arbornet(model)
    with pytest.raises(RuntimeError, match="^Expected nn.ModuleList for Choicebox.search_variants$"):
        Arbornet(model)


def test_a_refused_option_puts_every_choice_point_back():
    model = model_with_points(3, 2)
    lists = [point.search_variants for point in model if isinstance(point, Choicebox)]
    with pytest.raises(ValueError, match="backward paths"):
        Arbornet(model, arch_bw=3)
    assert [point.search_variants for point in model if isinstance(point, Choicebox)] == lists
    assert all(isinstance(point.search_variants, nn.ModuleList) for point in model if isinstance(point, Choicebox))
    assert len(Arbornet(model).search_blocks) == 2


def test_latency_fields():
    space = Arbornet(model_with_points(3))
    with pytest.raises(RuntimeError, match=r"^Cannot calculate forward latency\. Latency is not initialized\.$"):
        space.forward_latency
    space.constant_latency = 3
    assert space.constant_latency == 3.0 and isinstance(space.constant_latency, float)
    with pytest.raises(TypeError):
        space.constant_latency = "x"
    assert space.constant_latency == 3.0
    with pytest.raises(RuntimeError, match="not initialized"):
        space.forward_latency
    space.apply_latency_container(Arborlagbox("cpu", 2.0, [[1.0, 2.0, 3.0]]))
    space.sample([1])
    assert torch.equal(space.forward_latency, torch.tensor([4.0]))
    space.latency_type = None
    with pytest.raises(RuntimeError, match="not initialized"):
        space.forward_latency


def latencies(space):
    return space.get_latency_container().operations_latencies


def test_latency_exchange():
    space = Arbornet(model_with_points(3, 3))
    fresh = space.get_latency_container()
    assert (fresh.latency_type, fresh.constant_latency, fresh.operations_latencies) == (None, 0.0, [[-1.0] * 3] * 2)
    space.apply_latency_container(Arborlagbox("cpu", 2, [[1, 2, 3], [4, 5, 6]]))
    out = space.get_latency_container()
    assert (out.latency_type, out.constant_latency, out.operations_latencies) == ("cpu", 2.0, [[1, 2, 3], [4, 5, 6]])
    assert isinstance(out.constant_latency, float)
    assert out is not space.get_latency_container()
    space.apply_latency_container(Arborlagbox("gpu", 1, ([0.1, 7, 8], (11, 12, 13))))
    assert latencies(space) == [[0.10000000149011612, 7.0, 8.0], [11.0, 12.0, 13.0]]
    assert space.latency_type == "gpu"


@pytest.mark.parametrize("operations_latencies, message", [
    ([[0.1, 0.5]], "the latency container has 1 search blocks, the search space 2"),
    ([[7, 8, 9, 10], [11, 12, 13, 14], [15]], "the latency container has 3 search blocks, the search space 2"),
    ([[7, 8, 9], [11, 12]], "the latency container has 2 latencies for search block 1, which has 3 operations"),
    ([[7, 8, 9, 10], [11, 12, 13]], "the latency container has 4 latencies for search block 0, which has 3 operations"),
])
def test_a_container_of_another_shape_is_refused_and_changes_nothing(operations_latencies, message):
    space = Arbornet(model_with_points(3, 3))
    space.apply_latency_container(Arborlagbox("cpu", 2, [[1, 2, 3], [4, 5, 6]]))
    with pytest.raises(ValueError, match=f"^{message}$"):
        space.apply_latency_container(Arborlagbox("gpu", 9, operations_latencies))
    out = space.get_latency_container()
    assert (out.latency_type, out.constant_latency, out.operations_latencies) == ("cpu", 2.0, [[1, 2, 3], [4, 5, 6]])


@pytest.mark.parametrize("container", [
    Arborlagbox("gpu", 5.0, [[1, 2, 3], [4, None, 6]]),
    Arborlagbox("gpu", 5.0, [[1, "x", 3], [4, 5, 6]]),
    type("NoFloat", (), {"latency_type": "gpu", "constant_latency": object(), "operations_latencies": []})(),
])
def test_a_value_that_does_not_convert_changes_nothing(container):
    space = Arbornet(model_with_points(3, 3))
    space.apply_latency_container(Arborlagbox("cpu", 2, [[1, 2, 3], [4, 5, 6]]))
    with pytest.raises(TypeError):
        space.apply_latency_container(container)
    out = space.get_latency_container()
    assert (out.latency_type, out.constant_latency, out.operations_latencies) == ("cpu", 2.0, [[1, 2, 3], [4, 5, 6]])


def test_forward_passes_arguments_to_the_wrapped_model():
    seen = []

    class Probe(nn.Module):
        def __init__(self):
            super().__init__()
            self.point = Choicebox([nn.Identity(), nn.Identity()])

        def forward(self, *args, **kwargs):
            seen.append((args, kwargs))
            return "result"

    space = Arbornet(Probe())
    assert space(1, 2, key=3) == "result" and seen == [((1, 2), {"key": 3})]


# A search space of three blocks of three operations.
@pytest.fixture
def three_blocks():
    return Arbornet(model_with_points(3, 3, 3))


def check_sample_random(space):
    space.sample_random_arch()
    arch = space.forward_architecture_int
    assert space.has_valid_arch() and len(arch) == 3 and all(0 <= i < 3 for i in arch)


def check_sample_arch(space):
    space.sample([2, 0, 1])
    assert space.forward_architecture_int == [2, 0, 1]
    assert space.forward_architecture == [[2], [0], [1]]
    saved = space.forward_architecture_int
    space.sample([0, 0, 0])
    space.sample(forward_indices=saved)
    assert space.forward_architecture_int == [2, 0, 1]


def check_sample_draw(space):
    assert not space.has_valid_arch()
    space.sample()
    assert space.has_valid_arch() and len(space.forward_architecture_int) == 3


def check_wrong_length(space):
    with pytest.raises(ValueError, match="3 indices"):
        space.sample([0, 1])
    assert not space.has_valid_arch()


def check_best(space):
    for block, weights in zip(space.search_blocks, ([0., 5., 0.], [0., 0., 5.], [5., 0., 0.])):
        block.set_block_parameters(torch.tensor(weights))
    assert space.best_architecture_int == [1, 2, 0]
    rows = numpy.array(space.architecture_probabilities)
    assert rows.shape == (3, 3) and numpy.allclose(rows.sum(axis=1), 1.0)
    assert not any(p.requires_grad for p in space.architecture_probabilities)


def check_architecture_parameters(space):
    params = list(space.architecture_parameters())
    assert params == list(space.architecture_parameters()) and len(params) == 3
    for param, block in zip(params, space.search_blocks):
        assert list(block.architecture_parameters(recurse=False)) == [param] and param.requires_grad


def check_latencies(space):
    space.apply_latency_container(Arborlagbox("cpu", 1.0, [[1, 2, 3], [4, 5, 6], [7, 8, 9]]))
    assert torch.allclose(space.latency_expectation, torch.tensor(15.0))
    space.sample([0, 1, 2])
    assert space.forward_latency.shape == (1,) and space.forward_latency.item() == 1 + 5 + 9 + 1.0


def check_per_scope(space):
    outer, inner = space.per_scope_parameters
    everything = list(space.parameters())
    assert sorted(map(id, outer + inner)) == sorted(map(id, everything)) and len(outer + inner) == len(everything)
    assert [id(p) for p in outer] == [id(p) for p in space.original_model[:2].parameters()]
    outer_bns, per_block = space.per_scope_batch_norms
    assert outer_bns == [space.original_model[1]]
    assert [[norms for norms in block] for block in per_block] == [
        [[op.operation_instance[1]] for op in block.operations] for block in space.search_blocks]


@pytest.mark.parametrize("check", [check_sample_random, check_sample_arch, check_sample_draw, check_wrong_length,
                                   check_best, check_architecture_parameters, check_latencies, check_per_scope])
def test_search_space_members(three_blocks, check):
    check(three_blocks)


def test_search_blocks_are_found_at_read_time():
    space = Arbornet(model_with_points(3))
    space.extra = Choicecell([nn.Identity(), nn.Identity()])
    assert len(space.search_blocks) == 2


# Extraction on a torchvision network.
POINTS = {3: (24, 24), 5: (32, 32)}


@pytest.fixture(scope="module")
def mobilenet_space():
    torch.manual_seed(0)
    model = mobilenet_v2(weights=None)
    for index, (inp, oup) in POINTS.items():
        variants = [model.features[index], InvertedResidual(inp, oup, 1, 3), InvertedResidual(inp, oup, 1, 1)]
        model.features[index] = Choicebox(variants)
    return Arbornet(model).eval()


@pytest.mark.parametrize("arch", [[0, 0], [1, 2], [2, 1]])
def test_extracted_network_matches_the_sampled_search_space(mobilenet_space, arch):
    net = mobilenet_space.get_network_by_indexes(arch)
    assert not any(isinstance(m, (Choicecell, SearchableOperationsContainer)) for m in net.modules())
    x = torch.randn(1, 3, 64, 64)
    mobilenet_space.sample(arch)
    with torch.no_grad():
        assert torch.allclose(net(x), mobilenet_space(x), atol=1e-5)
    assert not {id(p) for p in net.parameters()} & {id(p) for p in mobilenet_space.parameters()}
    with torch.no_grad():
        next(net.parameters()).add_(1.0)
    assert not torch.equal(next(net.parameters()), next(mobilenet_space.parameters()))
    assert isinstance(mobilenet_space.choiceboxs[0].search_variants, SearchableOperationsContainer)


def test_extraction_errors_and_best_arch(mobilenet_space):
    for wrong in ([0], [0, 1, 2]):
        with pytest.raises(ValueError, match="^Number of indexes must be equal to number of choiceboxs$"):
            mobilenet_space.get_network_by_indexes(wrong)
    blocks = mobilenet_space.search_blocks
    blocks[0].set_block_parameters(torch.tensor([0., 0., 3.]))
    blocks[1].set_block_parameters(torch.tensor([0., 3., 0.]))
    best = mobilenet_space.get_network_with_best_arch()
    expected = mobilenet_space.get_network_by_indexes(mobilenet_space.best_architecture_int)
    assert mobilenet_space.best_architecture_int == [2, 1]
    assert best.state_dict().keys() == expected.state_dict().keys()
    assert all(torch.equal(a, b) for a, b in zip(best.state_dict().values(), expected.state_dict().values()))


def test_search_space_survives_deepcopy_and_torch_save(two_points):
    space = Arbornet(two_points[0])
    space.apply_latency_container(Arborlagbox("cpu", 2, [[1, 2, 3], [4, 5, 6]]))
    buffer = io.BytesIO()
    torch.save(space, buffer)
    buffer.seek(0)
    for other in (copy.deepcopy(space), torch.load(buffer, weights_only=False)):
        assert latencies(other) == [[1, 2, 3], [4, 5, 6]] and other.latency_type == "cpu"
        other.sample([1, 2])
        assert other(torch.randn(1, 3, 8, 8)).shape == (1, 4, 8, 8)


# Output-distribution optimisation.
def odo_space():
    return Arbornet(model_with_points(3, 3))


def forward_pre_hooks(space):
    return sum(len(m._forward_pre_hooks) for m in space.modules())


def test_output_distribution_optimization():
    space = odo_space().train()
    space.original_model[0].eval()
    flags = [m.training for m in space.modules()]
    space.initialize_output_distribution_optimization(torch.randn(2, 3, 8, 8))
    assert space.output_distribution_optimization_enabled is True
    assert forward_pre_hooks(space) == 0 and [m.training for m in space.modules()] == flags
    assert space.has_valid_arch()
    with pytest.raises(RuntimeError, match='^"output distribution" optimization is already enabled$'):
        space.initialize_output_distribution_optimization(torch.randn(2, 3, 8, 8))


def test_a_failing_forward_leaves_the_search_space_as_it_was():
    space = odo_space().train()
    space.original_model[0].eval()
    flags = [m.training for m in space.modules()]
    affine = [(m.weight, m.bias) for m in space.modules() if isinstance(m, nn.BatchNorm2d)]
    with pytest.raises(RuntimeError):
        space.initialize_output_distribution_optimization(torch.randn(2, 5, 8, 8))
    assert space.output_distribution_optimization_enabled is False
    assert forward_pre_hooks(space) == 0 and [m.training for m in space.modules()] == flags
    after = [(m.weight, m.bias) for m in space.modules() if isinstance(m, nn.BatchNorm2d)]
    assert all(a is c and b is d for (a, b), (c, d) in zip(affine, after))
    assert all(block.forward_indices is None for block in space.search_blocks)
    space.initialize_output_distribution_optimization(torch.randn(2, 3, 8, 8))
    assert space.output_distribution_optimization_enabled is True


def test_a_failing_forward_gives_every_block_its_draw_back():
    space = odo_space()
    space.search_blocks[1].sample(forward_indices=[1])
    for block in space.search_blocks:
        block.enable_arch_mode()
    before = [(block.forward_indices, block.backward_indices) for block in space.search_blocks]
    with pytest.raises(RuntimeError):
        space.initialize_output_distribution_optimization(torch.randn(2, 5, 8, 8))
    after = [(block.forward_indices, block.backward_indices) for block in space.search_blocks]
    assert before[0] == (None, None) and before[1][0].tolist() == [1]
    assert after[0] == (None, None) and after[1][0] is before[1][0] and after[1][1] is None


def test_a_sampled_architecture_is_kept():
    space = odo_space()
    space.sample([2, 1])
    space.initialize_output_distribution_optimization(torch.randn(2, 3, 8, 8))
    assert space.forward_architecture_int == [2, 1]


# The permutation sampler.
def test_permutation_sampler_covers_every_operation_once_per_pass(three_blocks):
    sampler = PermutationSampler(three_blocks, random_state=3)
    assert len(sampler) == 3
    passes = [list(sampler) for _ in range(2)]
    for archs in passes:
        assert len(archs) == 3 and all(type(i) is int for arch in archs for i in arch)
        for block in range(3):
            assert sorted(arch[block] for arch in archs) == [0, 1, 2]
    again = PermutationSampler(three_blocks, random_state=3)
    assert [list(again) for _ in range(2)] == passes


def test_uneven_blocks_raise():
    space = Arbornet(model_with_points(3, 2))
    with pytest.raises(ValueError, match=r"\[3, 2\]"):
        check_search_space_is_with_even_blocks(space)
    with pytest.raises(ValueError, match=r"\[3, 2\]"):
        PermutationSampler(space)
    assert check_search_space_is_with_even_blocks(Arbornet(model_with_points(2, 2))) is None


def test_options_reach_every_container_and_disable_checks_none():
    model = model_with_points(3, 3)
    space = Arbornet(original_model=model, disable_checks=True, arch_fw=2, arch_bw=3)
    assert space._disable_checks is True and len(space.search_blocks) == 2
    with pytest.raises(TypeError):
        Arbornet()
    with pytest.raises(TypeError):
        Arbornet(model_with_points(2), model_with_points(2))


@pytest.mark.parametrize("architecture", [[0, 5], [0, -1], [[0, 1], [3]]])
def test_a_bad_index_in_a_later_block_changes_no_block(architecture):
    space = Arbornet(model_with_points(3, 3))
    space.sample([1, 1])
    with pytest.raises(ValueError, match="should be in range"):
        space.sample(architecture)
    assert space.forward_architecture_int == [1, 1]
