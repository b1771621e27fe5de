"""Checks shared by the parser and handler tests, and the models of the model-level tests."""
import warnings

import pytest
import torch
import torch.nn as nn
import torchvision


def _assert_records_agree(state):
    """The state's label maps share their keys, and every record, the position index and the
    label-to-node index describe the same occurrences of plain-int live labels."""
    live = set(state.is_prunable)
    for name in ("nodes_by_channel_labels", "child_labels", "parent_labels"):
        assert set(getattr(state, name)) == live, name
    assert state.channel_labels_by_nodes.keys() == state.channel_label_positions_in_nodes.keys()
    carriers = {label: set() for label in live}
    for node, record in state.channel_labels_by_nodes.items():
        occurrences = {}
        for d, dim in enumerate(record):
            for i, label in enumerate(dim or []):
                assert type(label) is int and label in live
                occurrences.setdefault(label, set()).add((d, i))
                carriers[label].add(node)
        assert state.channel_label_positions_in_nodes[node] == occurrences, node.unique_name
    assert carriers == state.nodes_by_channel_labels


@pytest.fixture
def records_agree():
    return _assert_records_agree


def _copy(value):
    """Containers copied all the way down; anything else (labels, nodes) kept as it is."""
    if isinstance(value, dict):
        return {key: _copy(item) for key, item in value.items()}
    if isinstance(value, (set, frozenset, list, tuple)):
        return type(value)(_copy(item) for item in value)
    return value


def _state_copy(state):
    """Everything the state holds, copied (nodes by identity), to show an error changed nothing."""
    return _copy(dict(vars(state)))


@pytest.fixture
def state_copy():
    return _state_copy


def _with_statistics(model):
    """Norm statistics and shifts far from their defaults, so a channel in the wrong place shows."""
    with torch.no_grad():
        for module in model.modules():
            if isinstance(module, nn.modules.batchnorm._BatchNorm):
                module.running_mean.uniform_(-1, 1), module.running_var.uniform_(0.5, 2)
            if isinstance(module, (nn.modules.batchnorm._BatchNorm, nn.GroupNorm, nn.LayerNorm)):
                if module.weight is not None:
                    module.weight.uniform_(0.5, 1.5), module.bias.uniform_(-1, 1)
    return model


@pytest.fixture
def with_statistics():
    return _with_statistics


# The torchvision architectures every model-level pruning test runs on, with their constructor
# options and input size (64 unless given).
ARCHITECTURES = {
    "resnet18": {}, "resnet50": {}, "resnext50_32x4d": {}, "wide_resnet50_2": {}, "mobilenet_v2": {},
    "mobilenet_v3_large": {}, "efficientnet_b0": {}, "efficientnet_v2_s": {}, "regnet_y_400mf": {},
    "densenet121": {}, "squeezenet1_1": {}, "shufflenet_v2_x1_0": {}, "mnasnet1_0": {}, "convnext_tiny": {},
    "vgg11_bn": {}, "googlenet": dict(aux_logits=False, init_weights=False),
    "inception_v3": dict(aux_logits=False, init_weights=False, size=75), "alexnet": {},
    "vit_b_16": dict(image_size=32, size=32), "swin_t": dict(size=32),
}


def pytest_generate_tests(metafunc):
    if "architecture" in metafunc.fixturenames:
        metafunc.parametrize("architecture", list(ARCHITECTURES))


@pytest.fixture
def torchvision_model():
    """torchvision_model(name) -> (model in eval mode with norm statistics set, batch of two inputs)."""
    def build(name):
        kwargs = dict(ARCHITECTURES[name])
        size = kwargs.pop("size", 64)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = getattr(torchvision.models, name)(weights=None, **kwargs).eval()
        return _with_statistics(model), torch.randn(2, 3, size, size)

    return build
