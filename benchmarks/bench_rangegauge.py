"""Calibration run on a fake-quantized resnet18 (weights=None) against a no-gradient inference pass of
the float model over the same batches, in the same run; per-batch times and their ratio."""
import torch
import torch.fx as fx
import torchvision
from torch import nn

from kivo.quantization.calibration.rangegauge import calibrate_quantized_model
from kivo.quantization.mocknet import Mocknet
from kivo.quantization.qnn.conv import QuantizedConvNd
from kivo.quantization.qnn.linear import QuantizedLinear
from kivo.quantization.qnn.mocktier import Mocktier
from kivo.quantization.utils.common import QuantizationGranularity, QuantizationStrategy, QuantizationType
from timing import interleaved_best_times

torch.manual_seed(0)
torch.set_num_threads(1)

ACT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.LAYERWISE)
WEIGHT_TYPE = QuantizationType(strategy=QuantizationStrategy.SYMMETRIC, granularity=QuantizationGranularity.CHANNELWISE)


class TierLeaves(fx.Tracer):
    def is_leaf_module(self, m, name):
        return isinstance(m, Mocktier) or super().is_leaf_module(m, name)


class Given(Mocknet):
    """The quantized layers are put in by hand; the weight step only traces them as leaves."""

    def _quantize_weights(self, model):
        return fx.GraphModule(model, TierLeaves().trace(model))


def fold(conv, bn):
    return QuantizedConvNd.from_float(float_conv=conv, float_batch_norm=bn, float_activation=None,
                                      quantization_type=WEIGHT_TYPE)


def fake_quantized(model):
    q = torchvision.models.resnet18(weights=None)
    q.load_state_dict(model.state_dict())
    q.conv1, q.bn1 = fold(model.conv1, model.bn1), nn.Identity()
    for name in ["layer1", "layer2", "layer3", "layer4"]:
        for block in getattr(q, name):
            block.conv1, block.bn1 = fold(block.conv1, block.bn1), nn.Identity()
            block.conv2, block.bn2 = fold(block.conv2, block.bn2), nn.Identity()
            if block.downsample is not None:
                block.downsample = fold(block.downsample[0], block.downsample[1])
    q.fc = QuantizedLinear.from_float(float_linear=model.fc, float_activation=None, quantization_type=WEIGHT_TYPE)
    return Given(q, [], ACT_TYPE).eval()


def main():
    model = torchvision.models.resnet18(weights=None).eval()
    net = fake_quantized(model)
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
