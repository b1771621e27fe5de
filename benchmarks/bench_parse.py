"""Parse time over trace time for real networks, and label merging on a large synthetic state."""
import gc
import random
import time

import torch
import torchvision
from timing import best_time

from kivo.pruning.graph_parsing.parser.trimweaver import Trimweaver
from kivo.pruning.graph_parsing.weftledger import TrimweaverState
from kivo.tensor_trace.tracing import KivoOpNode, tensor_trace_model

# Networks of many small per-channel tensors (batch norms after depthwise convolutions, dense
# concatenations) are where the parse costs most next to the trace.
MODELS = {name: getattr(torchvision.models, name) for name in
          ("resnet50", "vit_b_16", "mobilenet_v2", "efficientnet_b0", "densenet121")}


def parse_once(model, x):
    graph = tensor_trace_model(model, (x,))[0]
    start = time.perf_counter()
    out = Trimweaver().find_prunable_groups(graph)
    elapsed = time.perf_counter() - start
    del out  # freeing the result is the caller's cost, later
    return elapsed


torch.set_num_threads(1)
with torch.no_grad():
    for name, build in MODELS.items():
        model = build(weights=None).eval()
        x = torch.randn(1, 3, 224, 224)
        trace = best_time(lambda: tensor_trace_model(model, (x,)), 3, warm_up=False)
        parse = min(parse_once(model, x) for _ in range(3))
        print(f"{name:15s} parse / trace = {parse / trace:.2f}  ({parse * 1e3:.1f} ms vs {trace * 1e3:.1f} ms)")


def synthetic(n_labels=100_000, width=64, seed=0):
    """Nodes of `width` labels each; then random column merges of two recorded nodes and random
    set merges. Baseline: allocating and recording the same labels. The collector is paused, as
    the parser pauses it during a parse."""
    gc.disable()
    rng = random.Random(seed)
    state = TrimweaverState()
    records = []
    start = time.perf_counter()
    for k in range(n_labels // width):
        node = KivoOpNode(unique_name=f"n{k}", result_shape=torch.Size([1, width]), operation=torch.relu, args=(),
                          kwargs={})
        labels = [None, state.generate_new_labels(width, True)]
        state.add_node_output_info(node, labels)
        records.append(labels)
    build = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(len(records) // 2):
        a, b = rng.sample(records, 2)
        state.merge_label_groups([a[1], b[1]])
    live = list(state.is_prunable)
    for _ in range(2000):
        pick = {label for label in rng.sample(live, 8) if label in state.is_prunable}
        if len(pick) < 2:
            live = list(state.is_prunable)
            continue
        state.tagfuse(pick)
    merge = time.perf_counter() - start
    print(f"synthetic {n_labels} labels: merges / recording = {merge / build:.2f}  "
          f"({merge * 1e3:.0f} ms vs {build * 1e3:.0f} ms, {len(state.is_prunable)} labels left)")
    gc.enable()


synthetic()
