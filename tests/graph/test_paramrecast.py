import pickle

import pytest
import torch

from kivo.graph.rewritebook.functional import paramrecast as pr
from kivo.graph.rewritebook.functional.paramrecast import (
    AdaptiveAvgPool2dFunctionArgs, AdaptiveAvgPool2dModuleArgs, BatchNormFunctionArgs, BatchNormModuleArgs,
    Conv2dFunctionArgs, Conv2dModuleArgs, convert)


def conv_args(shape, groups=1, bias=None, stride=1, padding=0, dilation=1):
    return Conv2dFunctionArgs(torch.zeros(shape), bias, stride, padding, dilation, groups)


@pytest.mark.parametrize("args, expected", [
    (conv_args((32, 1, 3, 3), groups=32), Conv2dModuleArgs(32, 32, (3, 3), (1, 1), (0, 0), (1, 1), 32, False, "zeros")),
    (conv_args((64, 16, 5, 3), groups=4, stride=(2, 1), padding=[1, 2], dilation=2),
     Conv2dModuleArgs(64, 64, (5, 3), (2, 1), (1, 2), (2, 2), 4, False, "zeros")),
    (conv_args((64, 3, 1, 1), bias=torch.zeros(0)), Conv2dModuleArgs(3, 64, (1, 1), (1, 1), (0, 0), (1, 1), 1, False, "zeros")),
    (conv_args((64, 3, 1, 1), bias=torch.zeros(64)), Conv2dModuleArgs(3, 64, (1, 1), (1, 1), (0, 0), (1, 1), 1, True, "zeros")),
    (conv_args((8, 3, 3, 3), padding="same"), Conv2dModuleArgs(3, 8, (3, 3), (1, 1), "same", (1, 1), 1, False, "zeros")),
], ids=["depthwise", "grouped", "empty-bias", "bias", "same-padding"])
def test_convolution_records(args, expected):
    result = convert(args)
    assert type(result) is Conv2dModuleArgs and result == expected
    assert torch.nn.Conv2d(**result._asdict()).weight.shape == args.weight.shape


def bn_args(mean=None, var=None, weight=None, bias=None, training=False):
    return BatchNormFunctionArgs(mean, var, weight, bias, training, 0.2, 1e-3)


F32 = torch.float32


@pytest.mark.parametrize("args, expected", [
    (bn_args(torch.zeros(16), torch.ones(16), torch.ones(16), torch.zeros(16)),
     BatchNormModuleArgs(16, 1e-3, 0.2, True, True, torch.device("cpu"), F32)),
    (bn_args(torch.zeros(16), torch.ones(16), torch.ones(16), torch.zeros(16), training=True),
     BatchNormModuleArgs(16, 1e-3, 0.2, True, True, torch.device("cpu"), F32)),
    (bn_args(weight=torch.ones(8), bias=torch.zeros(8)), BatchNormModuleArgs(8, 1e-3, 0.2, True, False, torch.device("cpu"), F32)),
    # Without an affine part the width comes from the statistics, never 0 over 64 channels.
    (bn_args(torch.zeros(64), torch.ones(64)), BatchNormModuleArgs(64, 1e-3, 0.2, False, True, None, None)),
    (bn_args(), BatchNormModuleArgs(0, 1e-3, 0.2, False, False, None, None)),
], ids=["full", "training", "affine-only", "statistics-only", "bare"])
def test_batch_norm_records(args, expected):
    assert convert(args) == expected


W8, B8, B16 = torch.ones(8), torch.zeros(8), torch.zeros(16)


@pytest.mark.parametrize("args, message", [
    (bn_args(weight=W8), "Weight and bias should be similar, got tensor([1., 1., 1., 1., 1., 1., 1., 1.]), None"),
    (bn_args(var=B8), "Running mean and running var should be similar, got None, tensor([0., 0., 0., 0., 0., 0., 0., 0.])"),
    (bn_args(weight=W8, bias=B16.half()),
     "Weights num features and bias num features should be the same, got num_features_weight=8, num_features_bias=16"),
    (bn_args(weight=W8, bias=torch.zeros(8, device="meta")), "Weights and bias should be on the same devices, got cpu, meta"),
    (bn_args(weight=W8, bias=B8.half()), "Weights and bias should have the same dtype, got torch.float32, torch.float16"),
    (bn_args(var=B8, weight=W8), "Weight and bias should be similar"),  # the first failed check wins
], ids=["weight-alone", "variance-alone", "lengths", "devices", "dtypes", "first-wins"])
def test_batch_norm_refusals(args, message):
    with pytest.raises(ValueError) as error:
        convert(args)
    assert str(error.value).startswith(message)


def test_pooling_record_and_dispatch():
    assert convert(AdaptiveAvgPool2dFunctionArgs((7, None))) == AdaptiveAvgPool2dModuleArgs((7, None))
    assert type(convert(AdaptiveAvgPool2dFunctionArgs(1))) is AdaptiveAvgPool2dModuleArgs
    assert convert.dispatch(Conv2dFunctionArgs) is pr.convert_conv2d_func_to_module_args
    assert convert.dispatch(BatchNormFunctionArgs) is pr.convert_batch_norm_func_to_module_args

    class Derived(AdaptiveAvgPool2dFunctionArgs):
        pass

    assert convert(Derived(3)) == (3,)


@pytest.mark.parametrize("value", [
    tuple(conv_args((8, 3, 1, 1))), Conv2dModuleArgs(3, 8, (1, 1), (1, 1), (0, 0), (1, 1), 1, False, "zeros"),
    BatchNormModuleArgs(1, 1e-5, 0.1, True, True, None, None), AdaptiveAvgPool2dModuleArgs(1), None,
])
def test_convert_refuses_other_types_without_a_message(value):
    with pytest.raises(NotImplementedError) as error:
        convert(value)
    assert str(error.value) == ""


def test_convert_needs_its_record_by_position():
    with pytest.raises(TypeError):
        convert(args=AdaptiveAvgPool2dFunctionArgs(1))


def test_records_are_named_tuples_without_defaults():
    assert list(BatchNormModuleArgs(1, 2, 3, 4, 5, 6, 7)._asdict()) == [
        "num_features", "eps", "momentum", "affine", "track_running_stats", "device", "dtype"]
    assert BatchNormFunctionArgs._fields == ("running_mean", "running_var", "weight", "bias", "training", "momentum", "eps")
    record = AdaptiveAvgPool2dFunctionArgs((1, 1))
    assert record == ((1, 1),) and record == AdaptiveAvgPool2dModuleArgs((1, 1)) and isinstance(record, tuple)
    assert pickle.loads(pickle.dumps(record)) == record and Conv2dFunctionArgs(0, None, "x", 0, 1, 1).stride == "x"
    with pytest.raises(AttributeError):
        record.output_size = 3
    for make in (lambda: AdaptiveAvgPool2dFunctionArgs(), lambda: Conv2dModuleArgs(1, 2), lambda: BatchNormFunctionArgs(*range(8))):
        with pytest.raises(TypeError):
            make()
