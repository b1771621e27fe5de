"""A first look at kivo: what a training script can use today.

Run with `make demo`.
"""
import torch

from kivo.utils.feedtonet import apply_sample_to_model, default_sample_to_model_inputs, default_sample_to_n_samples
from kivo.utils.nestwalker import collect_instances
from kivo.utils.registry import RegistryWithStrKeys

# Registries keep name-to-object tables filled by decorators.
BLOCKS = RegistryWithStrKeys()


@BLOCKS.add_item("conv-bn-relu")
def conv_bn_relu(channels: int) -> torch.nn.Module:
    return torch.nn.Sequential(
        torch.nn.Conv2d(channels, channels, 3, padding=1), torch.nn.BatchNorm2d(channels), torch.nn.ReLU()
    )


model = BLOCKS["conv-bn-relu"](8).eval()
loader = [(torch.randn(4, 8, 16, 16), torch.zeros(4))]

for sample in loader:
    # A data-loader sample becomes a model call and a sample count by the package's conventions.
    out = apply_sample_to_model(sample, model, default_sample_to_model_inputs)
    print(f"batch of {default_sample_to_n_samples(sample)}: output {tuple(out.shape)}")

# Nested call arguments are walked in one fixed order.
args = ([torch.ones(1)], {"mask": torch.zeros(2), "scale": 0.5})
print("tensors found in nested arguments:", len(collect_instances(args, torch.Tensor)))
print("registered blocks:", list(BLOCKS))

# One forward pass traced operation by operation.
from kivo.tensor_trace.tracing import KivoOpNode, tensor_trace_model  # noqa: E402

graph, outputs, used_ints = tensor_trace_model(model, (torch.randn(1, 8, 16, 16),))
print("traced operations:", [n.operation_name for n in graph if isinstance(n, KivoOpNode)])
print("integer attributes that reached a traced call:", sorted(used_ints))

# The traced graph parsed into groups of channel labels pruned jointly.
from kivo.pruning.graph_parsing.parser.trimweaver import Trimweaver  # noqa: E402

parsed = Trimweaver().find_prunable_groups(graph)
print(f"label groups: {len(parsed.prunable_groups)} prunable, {len(parsed.unprunable_groups)} kept")
