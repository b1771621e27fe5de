"""Latency statistics of a latency container and of a search space model."""
import random
import subprocess
import sys

import pytest

import kivo.latency
from kivo.latency import Arborlagbox, arbortally
from kivo.latency.arbortally import (best_arch_latency, current_latency, current_latency_container,
                                     current_latency_search_space, max_latency, mean_latency, median_latency,
                                     min_latency, sample_latencies, sample_latencies_with_search_space_probabilities)

BLOCKS = [[2.0, 4.0], [1.0, 3.0, 5.0]]


def box(constant=1.0, blocks=None, latency_type="mmac"):
    return Arborlagbox(latency_type, constant, BLOCKS if blocks is None else blocks)


def test_module_surface():
    assert arbortally.__all__ == ["min_latency", "max_latency", "mean_latency", "median_latency",
                                  "current_latency", "best_arch_latency", "sample_latencies"]
    assert kivo.latency.min_latency is min_latency and kivo.latency.max_latency is max_latency
    assert min_latency.__doc__ == "Sum of minimum latencies over all containers supplemented by constant part."
    assert current_latency_container.__doc__.startswith("Returns current latency of Arborlagbox using specified")
    assert arbortally.sample_latencies_container.__doc__ == "Returns latencies of n sampled architectures of Arborlagbox."
    for generic, container_form, space_form in [
            (min_latency, "min_latency_container", "get_min_latency_search_space"),
            (max_latency, "get_max_latency_container", "max_latency_search_space"),
            (mean_latency, "mean_latency_container", "mean_latency_search_space"),
            (median_latency, "median_latency_container", "median_latency_search_space"),
            (current_latency, "current_latency_container", "current_latency_search_space"),
            (sample_latencies, "sample_latencies_container", "sample_latencies_search_space")]:
        assert generic.registry[Arborlagbox] is getattr(arbortally, container_form)
        assert generic.registry[kivo.models.Arbornet] is getattr(arbortally, space_form)


@pytest.mark.parametrize("constant, blocks, call, expected", [
    (1.0, BLOCKS, lambda c: min_latency(c), 4.0),
    (1.0, BLOCKS, lambda c: max_latency(c), 10.0),
    (1.0, BLOCKS, lambda c: mean_latency(c), 7.0),
    (1.0, BLOCKS, lambda c: current_latency(c, [1, 0]), 6.0),
    (1.0, BLOCKS, lambda c: current_latency(c, [[0, 1], 2]), 12.0),
    (1.0, BLOCKS, lambda c: current_latency(c, arch=[[], -1]), 6.0),
    (1.0, BLOCKS, lambda c: current_latency(c, [[1, 1], 0]), 10.0),
    (1.0, BLOCKS, lambda c: current_latency(c, [0]), 3.0),
    (1.0, BLOCKS, lambda c: current_latency(c, [0, 0, 7]), 4.0),
    (1.0, [[3.0], [2.0, 6.0]], lambda c: min_latency(c), 6.0),  # a single operation counts everywhere
    (1.0, [[3.0], [2.0, 6.0]], lambda c: max_latency(c), 10.0),
    (2.5, [], lambda c: min_latency(c), 2.5),
    (2.5, [], lambda c: max_latency(c), 2.5),
    (2.5, [], lambda c: mean_latency(c), 2.5),
    (2.5, [], lambda c: sample_latencies(c, 3), [2.5, 2.5, 2.5]),
    (2.5, [], lambda c: median_latency(c), 2.5),
    (2.5, [], lambda c: current_latency(c, []), 2.5),
])
def test_container_statistics(constant, blocks, call, expected):
    result = call(box(constant, blocks))
    assert result == expected and type(result) is type(expected)


def test_sampling_is_seeded_by_the_process_wide_generator():
    container = box()
    random.seed(7)
    first = sample_latencies(container, 50)
    random.seed(7)
    assert sample_latencies(container)[:50] == first  # n defaults to 100; the draws are the same
    assert all(4.0 <= value <= 10.0 for value in first) and len(set(first)) > 1
    random.seed(3)
    drawn = sample_latencies(container, 5)
    random.seed(3)
    assert median_latency(container, 5) == sorted(drawn)[2]
    random.seed(3)
    assert median_latency(container, n=2) == sum(drawn[:2]) / 2
    random.seed(3)
    assert median_latency(container, 1) == drawn[0]
    assert sample_latencies(container, 0) == [] and sample_latencies(container, -2) == []
    with pytest.raises(ValueError):
        median_latency(container, 0)


@pytest.mark.parametrize("call", [
    lambda: min_latency(None),
    lambda: min_latency([[1.0]]),
    lambda: sample_latencies("abc"),
    lambda: current_latency(3, [0]),
])
def test_unregistered_types_raise_an_empty_not_implemented_error(call):
    with pytest.raises(NotImplementedError) as info:
        call()
    assert str(info.value) == ""


def test_a_derived_container_is_served_by_the_container_forms():
    class Derived(Arborlagbox):
        pass

    assert min_latency(Derived("cpu", 1.0, BLOCKS)) == 4.0


@pytest.mark.parametrize("call, error", [
    (lambda: current_latency(box()), TypeError),
    (lambda: current_latency(box(), [5]), IndexError),
    (lambda: current_latency(box(), 5), TypeError),
    (lambda: current_latency(box(), [1.5]), TypeError),
    (lambda: min_latency(box(blocks=[[1.0], []])), ValueError),
    (lambda: max_latency(box(blocks=[[1.0], []])), ValueError),
    (lambda: mean_latency(box(blocks=[[1.0], []])), ZeroDivisionError),
    (lambda: sample_latencies(box(blocks=[[1.0], []]), 1), IndexError),
    (lambda: sample_latencies(box(), "3"), TypeError),
    (lambda: median_latency(box(), 2.0), TypeError),
    (lambda: sample_latencies(box(), 2 ** 62), ValueError),  # refused at once rather than drawn for hours
    (lambda: sample_latencies(box(), 2 ** 200), ValueError),
    (lambda: median_latency(box(), 100_000_001), ValueError),
])
def test_failures_of_container_statistics(call, error):
    container = box()
    with pytest.raises(error):
        call()
    assert container.operations_latencies == BLOCKS
    assert current_latency(box(blocks=[[1.0], []]), [0]) == 2.0  # an empty block fails only when indexed


@pytest.fixture
def space(latency_space_factory):
    s = latency_space_factory([2, 3], latencies=BLOCKS, constant=1.0)
    s.sample([1, 2])
    return s


def test_search_space_forms_equal_the_container_forms(space):
    container = space.get_latency_container()
    for generic in (min_latency, max_latency, mean_latency):
        assert generic(space) == generic(container)
    for generic in (median_latency, sample_latencies):
        random.seed(11)
        expected = generic(container, 9)
        random.seed(11)
        assert generic(space, 9) == expected
        random.seed(11)
        expected = generic(container)
        random.seed(11)
        assert generic(space) == expected  # n = 100 passed on
    assert current_latency(space) == current_latency_container(container, [1, 2]) == 10.0
    assert current_latency_search_space(space, []) == 1.0
    assert current_latency(space, [[0, 1], 0]) == 8.0
    weights = [block.architecture_parameters(recurse=False) for block in space.search_blocks]
    with_weights = [next(iter(w)) for w in weights]
    import torch
    with torch.no_grad():
        with_weights[0].copy_(torch.tensor([0.0, 1.0]))
        with_weights[1].copy_(torch.tensor([2.0, 0.0, 1.0]))
    assert space.best_architecture_int == [1, 0]
    assert best_arch_latency(space) == 6.0
    assert space.forward_architecture_int == [1, 2]


def uninitialised_calls():
    return [
        lambda s: min_latency(s), lambda s: max_latency(s), lambda s: mean_latency(s),
        lambda s: median_latency(s, 3), lambda s: sample_latencies(s, 3), lambda s: current_latency(s),
        lambda s: best_arch_latency(s), lambda s: sample_latencies_with_search_space_probabilities(s, n=2),
    ]


@pytest.mark.parametrize("call", uninitialised_calls())
def test_a_search_space_without_initialised_latency_is_refused(latency_space_factory, call):
    s = latency_space_factory([2, 3])
    s.sample([0, 0])
    with pytest.raises(RuntimeError, match="^Expected search space with the initialized latency$"):
        call(s)
    assert s.forward_architecture_int == [0, 0]


def state(s):
    c = s.get_latency_container()
    return s.forward_architecture_int, c.latency_type, c.constant_latency, c.operations_latencies


def test_sampling_with_the_search_space_probabilities(space, latency_space_factory):
    before = state(space)
    torch_seed = __import__("torch").manual_seed
    torch_seed(0)
    latencies = sample_latencies_with_search_space_probabilities(space, n=20)
    assert len(latencies) == 20 and all(4.0 <= v <= 10.0 for v in latencies) and len(set(latencies)) > 1
    assert state(space) == before
    assert sample_latencies_with_search_space_probabilities(space, n=0) == [] and state(space) == before

    import torch
    with torch.no_grad():  # draws follow the blocks' own probabilities: here always [0, 1]
        for weight, values in zip(space.architecture_parameters(), ([30.0, -30.0], [-30.0, 30.0, -30.0])):
            weight.copy_(torch.tensor(values))
    assert sample_latencies_with_search_space_probabilities(space, n=10) == [6.0] * 10
    assert state(space) == before

    other = box(100.0, [[1.0, 1.0], [0.0, 0.0, 0.0]], latency_type="cpu")
    assert sample_latencies_with_search_space_probabilities(space, other, 5) == [101.0] * 5
    assert state(space) == before

    # A space whose own latency was never set is measured under a given container, then put back.
    bare = latency_space_factory([2, 3])
    bare.sample([1, 1])
    bare_before = state(bare)
    assert sample_latencies_with_search_space_probabilities(bare, container=other, n=2) == [101.0, 101.0]
    assert state(bare) == bare_before


@pytest.mark.parametrize("failure", ["container without latency type", "bad count", "failing draw"])
def test_a_failed_sampling_restores_the_architecture_and_the_latencies(space, failure):
    before = state(space)
    container, n = box(50.0, [[9.0, 9.0], [9.0, 9.0, 9.0]]), 5
    if failure == "container without latency type":
        container = box(50.0, [[9.0, 9.0], [9.0, 9.0, 9.0]], latency_type=None)
        error = RuntimeError
    elif failure == "bad count":
        n, error = "5", TypeError
    else:
        real_sample, calls = space.sample, []

        def sample(*args, **kwargs):
            if not args and not kwargs:
                calls.append(1)
                if len(calls) == 3:
                    raise KeyError("draw")
            return real_sample(*args, **kwargs)

        space.sample = sample
        error = KeyError
    with pytest.raises(error):
        sample_latencies_with_search_space_probabilities(space, container, n)
    assert state(space) == before


def test_import_orders_give_one_search_space_class():
    for first in ("kivo.models", "kivo.latency.arbortally", "kivo.latency"):
        code = (f"import {first}\nimport kivo.models, kivo.latency, kivo.latency.arbortally as t\n"
                "assert t.Arbornet is kivo.models.Arbornet\n"
                "assert kivo.latency.min_latency is t.min_latency\n"
                "from kivo.latency import max_latency\nassert max_latency is t.max_latency\n")
        subprocess.run([sys.executable, "-c", code], check=True)
