"""Fake-quantized model construction (deep copy, one pass of the 24 convolution and 2 linear
patterns, activation quantizer insertion) over one plain torch.fx.symbolic_trace of the model, same
run, CPU."""
import torch
import torch.fx
import torchvision
from timing import interleaved_best_times

from kivo.graph.vertexcheck import ReluRelu6ActivationRule
from kivo.quantization import Mocknet
from kivo.quantization.graph.rewritebook import QuantizeConvTransformPattern, QuantizeLinearTransformPattern
from kivo.quantization.utils.common import QuantizationGranularity, QuantizationStrategy, QuantizationType

WEIGHT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.CHANNELWISE)
ACT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.LAYERWISE)
RULE = ReluRelu6ActivationRule()
GROUP = tuple(
    [QuantizeConvTransformPattern(regular, dim, bn, act, WEIGHT_TYPE)
     for regular in (True, False) for dim in (1, 2, 3) for bn in (True, False) for act in (RULE, None)]
    + [QuantizeLinearTransformPattern(RULE, WEIGHT_TYPE), QuantizeLinearTransformPattern(None, WEIGHT_TYPE)])

MODELS = {
    "resnet50": lambda: torchvision.models.resnet50(weights=None),
    "mobilenet_v2": lambda: torchvision.models.mobilenet_v2(weights=None),
}

torch.set_num_threads(1)  # steadier ratios on a shared machine
for name, build in MODELS.items():
    model = build().eval()
    best = interleaved_best_times({
        "trace": lambda: torch.fx.symbolic_trace(model),
        "mocknet": lambda: Mocknet(model, [GROUP], ACT_TYPE),
    }, rounds=3)
    ratio = best["mocknet"] / best["trace"]
    print(f"{name:13s} Mocknet / symbolic_trace = {ratio:.1f}  "
          f"({best['mocknet'] * 1e3:.0f} ms vs {best['trace'] * 1e3:.0f} ms)")
