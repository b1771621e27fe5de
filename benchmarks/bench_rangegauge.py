"""Calibration run on a fake-quantized resnet18 (weights=None; convolution and linear patterns in one
group) against a no-gradient inference pass of the float model over the same batches, in the same
run; per-batch times and their ratio."""
import torch
import torchvision

from kivo.graph.vertexcheck import ReluRelu6ActivationRule
from kivo.quantization.calibration.rangegauge import calibrate_quantized_model
from kivo.quantization.graph.rewritebook import QuantizeConvTransformPattern, QuantizeLinearTransformPattern
from kivo.quantization.mocknet import Mocknet
from kivo.quantization.utils.common import QuantizationGranularity, QuantizationStrategy, QuantizationType
from timing import interleaved_best_times

torch.manual_seed(0)
torch.set_num_threads(1)

ACT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.LAYERWISE)
WEIGHT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.CHANNELWISE)


def one_group():
    rule = ReluRelu6ActivationRule()
    convs = [QuantizeConvTransformPattern(regular, dim, bn, act, WEIGHT_TYPE)
             for regular in (True, False) for dim in (1, 2, 3) for bn in (True, False) for act in (rule, None)]
    return [tuple(convs + [QuantizeLinearTransformPattern(rule, WEIGHT_TYPE),
                           QuantizeLinearTransformPattern(None, WEIGHT_TYPE)])]


def main():
    model = torchvision.models.resnet18(weights=None).eval()
    net = Mocknet(model, one_group(), ACT_TYPE).eval()
    batches = [(torch.randn(8, 3, 112, 112),) for _ in range(8)]

    def calibration():
        calibrate_quantized_model(net, batches)

    def inference():
        with torch.no_grad():
            for (x,) in batches:
                model(x)

    best = interleaved_best_times({"calibration": calibration, "inference": inference}, 3)
    per_batch = {name: t / len(batches) * 1e3 for name, t in best.items()}
    print(f"{'resnet18, 8 batches of 8x3x112x112':36s} {'calibration ms':>15s} {'float no-grad ms':>17s} {'ratio':>7s}")
    print(f"{'per batch':36s} {per_batch['calibration']:15.2f} {per_batch['inference']:17.2f} "
          f"{best['calibration'] / best['inference']:7.2f}")


if __name__ == "__main__":
    main()
