"""Fixtures of the data and training helpers: images with a CSV annotation file, and a real
one-process gloo group for the code paths that depend on an initialised process group."""
from pathlib import Path

import numpy as np
import pytest
import torch.distributed as dist
from PIL import Image


def _write_annotations(path: Path, rows, header="filepath,label"):
    path.write_text("\n".join([header] + [f"{a},{b}" for a, b in rows]) + "\n")
    return path


@pytest.fixture
def write_annotations():
    """Writes an annotation file: write_annotations(path, [(filepath, label), ...], header=...)."""
    return _write_annotations


@pytest.fixture
def csv_images(tmp_path):
    """Three images of different modes under tmp_path/images and an annotation file naming them
    by relative path; returns (csv path, images folder, the images as written)."""
    folder = tmp_path / "images"
    folder.mkdir()
    rng = np.random.default_rng(0)
    images = {
        "rgb.png": Image.fromarray(rng.integers(0, 256, (6, 5, 3), dtype=np.uint8), "RGB"),
        "grey.png": Image.fromarray(rng.integers(0, 256, (6, 5), dtype=np.uint8), "L"),
        "rgba.png": Image.fromarray(rng.integers(0, 256, (6, 5, 4), dtype=np.uint8), "RGBA"),
    }
    for name, image in images.items():
        image.save(folder / name)
    csv = _write_annotations(tmp_path / "annotations.csv", [(name, i) for i, name in enumerate(images)])
    return csv, folder, images


@pytest.fixture
def process_group(tmp_path):
    """A real gloo process group of this one process, destroyed afterwards."""
    assert not dist.is_initialized()
    dist.init_process_group("gloo", init_method=(tmp_path / "pg").as_uri(), rank=0, world_size=1)
    try:
        yield
    finally:
        dist.destroy_process_group()
