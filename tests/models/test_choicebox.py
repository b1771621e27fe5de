"""The choice point: default operation, checks, and the module that takes the alternatives' place."""
import copy
import pickle
import re

import pytest
import torch
import torch.fx
import torch.nn as nn

import kivo.models.operations as operations
from kivo.models.operations import choicebox
from kivo.models.operations.choicebox import Choicebox
from kivo.models.operations.choiceactbox import SearchableOperationsContainer

NO_DEFAULT = ("Attempted to call forward without setting default operation. Please, initialize default operation "
              "with `choicebox.set_default_operation(operation_index)`.")


class Scale(nn.Module):
    def __init__(self, factor):
        super().__init__()
        self.factor = factor

    def forward(self, x, shift=0.0):
        return x * self.factor + shift


def scales(*factors):
    return [Scale(f) for f in factors]


def test_module_surface():
    assert choicebox.__all__ == ["Choicebox"]
    assert operations.Choicebox is Choicebox
    assert issubclass(Choicebox, nn.Module)


# (default_operation_index, the factor that runs or the error of the call)
DEFAULTS = [
    (1, 3.0),
    (0, 2.0),
    (-1, 4.0),
    (5, IndexError),
    (None, ValueError),
]


@pytest.mark.parametrize("index, expected", DEFAULTS)
def test_default_operation(index, expected):
    box = Choicebox(scales(2.0, 3.0, 4.0), index)
    assert box.call_operation == index
    x = torch.ones(2)
    if isinstance(expected, float):
        assert torch.equal(box(x), x * expected)
        assert torch.equal(box(x, shift=1.0), x * expected + 1.0)  # keyword inputs reach the alternative
    else:
        message = NO_DEFAULT if expected is ValueError else "index 5 is out of range"
        with pytest.raises(expected, match=f"^{re.escape(message)}$"):
            box(x)


def test_set_default_operation():
    box = Choicebox(scales(2.0, 3.0))
    x = torch.ones(1)
    with pytest.raises(ValueError, match="without setting default operation"):
        box(x)
    assert box.set_default_operation(0) is None
    assert torch.equal(box(x), x * 2.0)
    box.set_default_operation(None)
    with pytest.raises(ValueError, match="without setting default operation"):
        box(x)
    box.set_default_operation(7)  # not checked until forward
    with pytest.raises(IndexError):
        box(x)


def nested(depth):
    inner = Choicebox(scales(1.0))
    for _ in range(depth):
        inner = nn.Sequential(nn.Identity(), inner)
    return inner


# (search variants, disable_checks, the error at construction or None)
CHECKS = [
    ([], False, "Choicebox should contain at least one search option"),
    ([], True, None),
    ([nn.Sequential(Choicebox(scales(1.0)))], False, "Choicebox cannot be nested in Choicebox"),
    ([nn.ReLU(), nested(4)], False, "Choicebox cannot be nested in Choicebox"),
    ([Choicebox(scales(1.0))], False, "Choicebox cannot be nested in Choicebox"),
    ([nn.Sequential(Choicebox(scales(1.0)))], True, None),
    ([nn.ReLU()], False, None),  # one alternative is a valid choice point
]


@pytest.mark.parametrize("variants, disable, error", CHECKS)
def test_checks(variants, disable, error):
    if error:
        with pytest.raises(ValueError, match=f"^{error}$"):
            Choicebox(variants, 0, disable_checks=disable)
        return
    box = Choicebox(variants, disable_checks=disable)
    assert list(box.search_variants) == variants
    assert not hasattr(box, "disable_checks")
    if not variants:
        with pytest.raises(ValueError, match="without setting default operation"):
            box(torch.ones(1))


def test_options_generators_and_refused_elements():
    box = Choicebox(scales(2.0, 3.0), 1, width=3, anything=None)  # other options are ignored
    assert not hasattr(box, "width") and not hasattr(box, "anything")
    alternatives = scales(5.0, 6.0)
    generator = (a for a in alternatives)
    box = Choicebox(generator, default_operation_index=0)
    assert list(generator) == []  # consumed
    assert type(box.search_variants) is nn.ModuleList
    assert all(a is b for a, b in zip(box.search_variants, alternatives))
    for disable in (False, True):
        with pytest.raises(TypeError, match="is not a Module subclass"):
            Choicebox([nn.ReLU(), "relu"], disable_checks=disable)


def test_after_a_search_space_is_built_the_container_runs():
    alternatives = [nn.Linear(3, 3), nn.Linear(3, 3)]
    box = Choicebox(alternatives, 0)
    box.search_variants = SearchableOperationsContainer(list(box.search_variants))
    block = box.search_variants.base_search_block
    block.sample([1])
    x = torch.randn(2, 3)
    assert torch.allclose(box(x), alternatives[1](x))
    box.set_default_operation(None)  # no longer matters
    assert torch.allclose(box(x), alternatives[1](x))
    with pytest.raises(TypeError):
        box(x=x)
    # In an extracted network the chosen alternative stands there itself.
    box.search_variants = alternatives[0]
    assert torch.equal(box(x), alternatives[0](x))


def test_state_dict_copy_pickle_and_tracing_inside_a_model():
    model = nn.Sequential(nn.Conv2d(3, 4, 1), Choicebox([nn.Conv2d(4, 4, 3, padding=1), nn.Conv2d(4, 4, 1)], 1),
                          nn.ReLU())
    assert "1.search_variants.1.weight" in model.state_dict()
    x = torch.randn(1, 3, 8, 8)
    traced = torch.fx.symbolic_trace(model)
    assert torch.equal(traced(x), model(x))
    assert [n.target for n in traced.graph.nodes if n.op == "call_module"] == ["0", "1.search_variants.1", "2"]
    for clone in (copy.deepcopy(model), pickle.loads(pickle.dumps(model))):
        assert type(clone[1]) is Choicebox and clone[1].call_operation == 1
        assert torch.equal(clone(x), model(x))
