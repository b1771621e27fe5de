"""The CSV annotation dataset: reading the table, resolving image paths, items and errors."""
import pickle

import numpy as np
import pandas as pd
import pytest
import torch
from PIL import Image
from torchvision.transforms import PILToTensor

from kivo.utils.data.labelsheet import Labelsheet


def test_reads_rows_once_and_opens_images_as_rgb(csv_images):
    csv, folder, images = csv_images
    ds = Labelsheet(csv, root_dir=folder)
    assert isinstance(ds, torch.utils.data.Dataset)
    assert len(ds) == 3
    assert isinstance(ds._annotations_data, pd.DataFrame) and ds._transform is None
    csv.write_text("filepath,label\n")  # read at construction, never again
    assert len(ds) == 3

    first, label = ds[0]
    assert label == 0 and first.mode == "RGB"
    assert np.array_equal(np.asarray(first), np.asarray(images["rgb.png"]))
    grey, label = ds[1]
    assert label == 1 and grey.mode == "RGB" and grey.size == images["grey.png"].size
    assert np.array_equal(np.asarray(grey)[..., 1], np.asarray(images["grey.png"]))
    last, label = ds[-1]
    assert label == 2 and last.mode == "RGB"
    assert np.array_equal(np.asarray(last), np.asarray(images["rgba.png"].convert("RGB")))


def test_transform_result_is_the_item(csv_images):
    csv, folder, _ = csv_images
    image, label = Labelsheet(str(csv), root_dir=str(folder), transform=PILToTensor())[2]
    assert isinstance(image, torch.Tensor) and image.shape == (3, 6, 5) and label == 2


@pytest.mark.parametrize("idx", [slice(0, 2), [0, 1], 1.0, True])
def test_only_integers_index(csv_images, idx):
    csv, folder, _ = csv_images
    with pytest.raises(NotImplementedError, match="^Slicing is not implemented$"):
        Labelsheet(csv, root_dir=folder)[idx]


def test_index_out_of_rows_raises_pandas_error(csv_images):
    csv, folder, _ = csv_images
    with pytest.raises(IndexError):
        Labelsheet(csv, root_dir=folder)[3]


def test_without_root_paths_follow_the_working_directory_at_access(csv_images, monkeypatch):
    csv, folder, _ = csv_images
    ds = Labelsheet(csv)
    monkeypatch.chdir(folder)
    assert ds[0][1] == 0
    monkeypatch.chdir(folder.parent)
    with pytest.raises(FileNotFoundError):
        ds[0]


def test_relative_root_is_resolved_at_construction(csv_images, monkeypatch):
    csv, folder, _ = csv_images
    monkeypatch.chdir(folder.parent)
    ds = Labelsheet(csv, root_dir="images")
    assert ds._root_dir == folder.resolve() and ds._root_dir.is_absolute()
    monkeypatch.chdir(folder)  # "images" no longer exists relative to here
    assert ds[2][1] == 2


@pytest.mark.parametrize("idx", [np.int64(1), np.int32(1), torch.tensor(1)])
def test_numpy_and_tensor_integers_index(csv_images, idx):
    csv, folder, _ = csv_images
    assert Labelsheet(csv, root_dir=folder)[idx][1] == 1


@pytest.mark.parametrize("row", ["{folder}/grey.png", "../images/grey.png", "sub/../../images/grey.png"])
def test_a_path_that_leaves_the_root_is_refused(csv_images, tmp_path, write_annotations, row):
    _, folder, _ = csv_images
    csv = write_annotations(tmp_path / "outside.csv", [(row.format(folder=folder), 7)])
    with pytest.raises(ValueError, match="leaves root_dir"):
        Labelsheet(csv, root_dir=folder)[0]


def test_a_link_inside_the_root_is_followed(csv_images):
    csv, folder, _ = csv_images
    linked = folder / "linked"
    linked.mkdir()
    (linked / "rgb.png").symlink_to(folder / "rgb.png")
    assert Labelsheet(csv, root_dir=folder)[0][1] == 0
    csv.write_text("filepath,label\nlinked/rgb.png,4\n")
    assert Labelsheet(csv, root_dir=folder)[0][1] == 4


def test_columns_are_read_by_position(csv_images, tmp_path, write_annotations):
    _, folder, _ = csv_images
    swapped = write_annotations(tmp_path / "swapped.csv", [(0, "rgb.png")], header="label,filepath")
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object"):
        Labelsheet(swapped, root_dir=folder)[0]  # the label value is taken as the path


def test_other_than_two_columns_fail_at_access(csv_images, tmp_path):
    _, folder, _ = csv_images
    wide = tmp_path / "wide.csv"
    wide.write_text("filepath,label,extra\nrgb.png,0,x\n")
    ds = Labelsheet(wide, root_dir=folder)
    with pytest.raises(ValueError, match="too many values to unpack"):
        ds[0]


def test_non_integer_label_fails_construction(tmp_path, write_annotations):
    bad = write_annotations(tmp_path / "bad.csv", [("a.png", "cat")])
    with pytest.raises(ValueError):
        Labelsheet(bad)


def test_transform_error_propagates(csv_images):
    csv, folder, _ = csv_images

    def boom(image):
        raise KeyError("from the transform")

    with pytest.raises(KeyError, match="from the transform"):
        Labelsheet(csv, root_dir=folder, transform=boom)[0]


def test_survives_pickling_for_spawned_workers(csv_images):
    csv, folder, _ = csv_images
    ds = Labelsheet(csv, root_dir=folder)
    clone = pickle.loads(pickle.dumps(ds))
    assert type(clone) is Labelsheet and len(clone) == 3 and clone[1][1] == 1
