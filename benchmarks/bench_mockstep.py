"""Fake quantizers, forward plus backward, against torch's fused fake-quantize functions in the same
run: a channelwise symmetric quantizer on a 256x256x3x3 weight, a layerwise asymmetric one on an
8x256x28x28 activation, and both on 1x64x8x8, where the per-call overhead dominates."""
import torch

from kivo.quantization.calibration.functions import AsymmetricMinMaxCalibration, SymmetricMinMaxCalibration
from kivo.quantization.qnn.mockstep import AsymmetricMockstep, SymmetricMockstep
from kivo.quantization.utils.common import TensorInfo
from timing import interleaved_best_times

torch.manual_seed(0)
torch.set_num_threads(1)


def calibrated(quantizer, x):
    quantizer.calibration_enabled, quantizer.quantization_enabled = True, False
    quantizer(x)
    quantizer.calibration_enabled, quantizer.quantization_enabled = False, True
    return quantizer


def channelwise_case(shape, axis):
    w = torch.randn(shape, requires_grad=True)
    info = TensorInfo(shape=tuple(shape), channel_axis=axis)
    q = calibrated(SymmetricMockstep(info, calibration_function=SymmetricMinMaxCalibration(tensor_info=info)), w)
    scale = q.calc_scale().detach().flatten()
    zero = torch.zeros(shape[axis], dtype=torch.int32)

    def kivo_step():
        q(w).sum().backward()

    def torch_step():
        torch.fake_quantize_per_channel_affine(w, scale, zero, axis, -128, 127).sum().backward()

    return kivo_step, torch_step


def layerwise_case(shape):
    x = torch.randn(shape, requires_grad=True)
    q = calibrated(AsymmetricMockstep(None, calibration_function=AsymmetricMinMaxCalibration(tensor_info=None)), x)
    scale, zero = q.calc_scale().item(), int(q.calc_zero_point().item())

    def kivo_step():
        q(x).sum().backward()

    def torch_step():
        torch.fake_quantize_per_tensor_affine(x, scale, zero, 0, 255).sum().backward()

    return kivo_step, torch_step


def main():
    cases = [
        ("channelwise 256x256x3x3", channelwise_case((256, 256, 3, 3), 0), 30),
        ("layerwise 8x256x28x28", layerwise_case((8, 256, 28, 28)), 15),
        ("channelwise 1x64x8x8 (axis 1)", channelwise_case((1, 64, 8, 8), 1), 400),
        ("layerwise 1x64x8x8", layerwise_case((1, 64, 8, 8)), 400),
    ]
    print(f"{'case (forward + backward)':34s} {'kivo ms':>9s} {'torch ms':>9s} {'ratio':>7s}")
    for name, (kivo_step, torch_step), rounds in cases:
        best = interleaved_best_times({"kivo": kivo_step, "torch": torch_step}, rounds)
        print(f"{name:34s} {best['kivo'] * 1e3:9.3f} {best['torch'] * 1e3:9.3f} {best['kivo'] / best['torch']:7.2f}")


if __name__ == "__main__":
    main()
