"""The search-space example, run with its smallest settings."""
import importlib.util
from pathlib import Path

import torch
from torchvision.models.resnet import BasicBlock

from kivo.models.operations import Choicebox

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "search_space.py"


def test_the_example_extracts_a_smaller_network_with_the_source_output_shape(capsys):
    spec = importlib.util.spec_from_file_location("search_space", EXAMPLE)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    result = example.run(samples=2, size=32)
    printed = capsys.readouterr().out
    assert printed.count("choice point ") == 8 and printed.count("sampled [") == 2
    network, source = result["network"], result["source"]
    assert 0.4 < result["network_params"] / result["source_params"] < 0.7
    assert not any(isinstance(m, BasicBlock) for m in network.modules())
    assert all(not isinstance(m.search_variants, torch.nn.ModuleList) for m in network.modules()
               if isinstance(m, Choicebox))
    x = torch.randn(1, 3, 32, 32)
    with torch.no_grad():
        assert network(x).shape == source(x).shape
    assert result["network_ms"] > 0 and result["source_ms"] > 0
