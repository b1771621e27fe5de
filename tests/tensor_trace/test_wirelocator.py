"""Resolving a tensor's dotted link in a model."""
import pytest
import torch
import torch.nn as nn
import torchvision

from kivo.tensor_trace import wirelocator
from kivo.tensor_trace.wirelocator import (
    get_parent_module_by_link_to_tensor,
    get_parent_module_name_by_link_to_tensor,
    get_tensor_by_link_in_model,
)


@pytest.fixture(scope="module")
def resnet():
    return torchvision.models.resnet18(weights=None)


def test_export_list():
    assert wirelocator.__all__ == [
        "get_tensor_by_link_in_model",
        "get_parent_module_name_by_link_to_tensor",
        "get_parent_module_by_link_to_tensor",
    ]


@pytest.mark.parametrize(
    "link, parent, expected",
    [
        ("layer1.0.conv1.weight", "layer1.0.conv1", lambda m: m.layer1[0].conv1.weight),
        ("bn1.running_mean", "bn1", lambda m: m.bn1.running_mean),
        ("layer2.0.downsample.1.num_batches_tracked", "layer2.0.downsample.1",
         lambda m: m.layer2[0].downsample[1].num_batches_tracked),
        ("fc.bias", "fc", lambda m: m.fc.bias),
    ],
)
def test_links_in_a_real_network(resnet, link, parent, expected):
    assert get_tensor_by_link_in_model(resnet, link) is expected(resnet)  # the object itself, not a copy
    assert get_parent_module_name_by_link_to_tensor(link) == parent
    assert get_parent_module_by_link_to_tensor(resnet, link) is resnet.get_submodule(parent)


def test_tensor_of_the_model_itself():
    model = nn.Linear(2, 2)
    assert get_tensor_by_link_in_model(model, "weight") is model.weight
    assert get_parent_module_name_by_link_to_tensor("weight") == ""
    assert get_parent_module_by_link_to_tensor(model, "weight") is model


def test_tensor_subclasses_qualify():
    class Tagged(torch.Tensor):
        pass

    model = nn.Module()
    model.tagged = torch.zeros(2).as_subclass(Tagged)
    assert get_tensor_by_link_in_model(model, "tagged") is model.tagged


@pytest.mark.parametrize(
    "link, parent",
    [(".weight", ""), ("conv.", "conv"), ("", ""), ("a..b", "a."), ("a.b.c", "a.b")],
)
def test_parent_name_splits_at_last_dot_only(link, parent):
    assert get_parent_module_name_by_link_to_tensor(link_to_tensor=link) == parent


@pytest.mark.parametrize(
    "link, error, message",
    [
        ("conv1", RuntimeError, "Expected tensor type, but got <class 'torch.nn.modules.conv.Conv2d'>"),
        ("conv1.in_channels", RuntimeError, "Expected tensor type, but got <class 'int'>"),
        ("layer1", RuntimeError, "Expected tensor type, but got <class 'torch.nn.modules.container.Sequential'>"),
        ("", AttributeError, "'ResNet' object has no attribute ''"),
        (".fc", AttributeError, "'ResNet' object has no attribute ''"),
        ("fc.", AttributeError, "'Linear' object has no attribute ''"),
        ("fc.nothing", AttributeError, "'Linear' object has no attribute 'nothing'"),
    ],
)
def test_tensor_lookup_failures(resnet, link, error, message):
    with pytest.raises(error) as err:
        get_tensor_by_link_in_model(resnet, link)
    assert str(err.value) == message


def test_parent_module_does_not_read_the_tensor(resnet):
    assert get_parent_module_by_link_to_tensor(resnet, "conv1.not_there") is resnet.conv1
    with pytest.raises(AttributeError):
        get_parent_module_by_link_to_tensor(resnet, "layer9.weight")


class StrSub(str):
    pass


CALLS = [
    ("split", lambda m, link: get_tensor_by_link_in_model(m, link)),
    ("rsplit", lambda m, link: get_parent_module_name_by_link_to_tensor(link)),
    ("rsplit", lambda m, link: get_parent_module_by_link_to_tensor(m, link)),
]


@pytest.mark.parametrize("method, call", CALLS)
@pytest.mark.parametrize("link, got", [(StrSub("weight"), "StrSub"), (3, "int"), (b"weight", "bytes")])
def test_link_must_be_exact_str(method, call, link, got):
    with pytest.raises(TypeError) as err:
        call(nn.Linear(1, 1), link)
    assert str(err.value) == f"Argument 'link_to_tensor' has incorrect type (expected str, got {got})"


@pytest.mark.parametrize("method, call", CALLS)
def test_none_link_fails_at_the_split(method, call):
    with pytest.raises(AttributeError) as err:
        call(nn.Linear(1, 1), None)
    assert str(err.value) == f"'NoneType' object has no attribute '{method}'"


def test_argument_errors():
    with pytest.raises(TypeError):
        get_tensor_by_link_in_model(nn.Linear(1, 1))
    with pytest.raises(TypeError):
        get_parent_module_name_by_link_to_tensor("a", link="b")
