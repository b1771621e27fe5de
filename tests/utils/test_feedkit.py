"""Data loading helpers: device transfer of nested batches, fast collation, the CUDA data loader
and its factory, default transforms, and the CIFAR-10 and CSV loaders."""
import inspect
import pickle
from collections import OrderedDict

import numpy as np
import pytest
import torch
import torchvision
from PIL import Image
from torch.utils.data import DataLoader, DistributedSampler, RandomSampler, SequentialSampler, TensorDataset
from torch.utils.data._utils.collate import default_collate
from torchvision import transforms

from kivo.utils.data import feedkit
from kivo.utils.data.feedkit import (
    CudaDataLoader,
    _numpy_image_to_torch,
    create_cifar_data_loader,
    create_data_loader,
    create_data_loader_from_csv_annotation,
    fast_collate,
    get_cifar_transform,
    get_default_train_transform,
    get_default_validation_transform,
    recursive_to,
)
from kivo.utils.data.labelsheet import Labelsheet

needs_cuda = pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")


def base_batches(loader):
    """The batches of a CudaDataLoader before the transfer to the GPU."""
    return list(DataLoader.__iter__(loader))


def test_module_names():
    assert feedkit.__all__ == [
        "recursive_to",
        "get_default_train_transform",
        "get_default_validation_transform",
        "get_cifar_transform",
        "create_data_loader",
        "create_data_loader_from_csv_annotation",
        "create_cifar_data_loader",
    ]
    assert feedkit.Labelsheet is Labelsheet and issubclass(CudaDataLoader, DataLoader)
    # Found again by name, as spawned loader workers need.
    assert pickle.loads(pickle.dumps(fast_collate)) is fast_collate


# --- recursive_to -------------------------------------------------------------------------------


def test_transfer_rebuilds_every_container_and_keeps_other_leaves():
    a, b = torch.ones(2), torch.arange(3)
    arr, marker = np.zeros(2), object()
    src = {"x": [a, (b, None)], "y": OrderedDict([("k2", {a}), ("k1", frozenset())]), "z": (arr, 3, 2.5, marker)}
    out = recursive_to(src, "meta", torch.float16)
    assert list(out) == ["x", "y", "z"] and list(out["y"]) == ["k2", "k1"]
    assert type(out["y"]) is OrderedDict and type(out["x"][1]) is tuple
    assert out["y"]["k1"] == frozenset() and out["y"]["k1"] is not src["y"]["k1"]
    x0, (x1, none) = out["x"]
    assert x0.device.type == "meta" and x0.dtype == torch.float16
    assert x1.device.type == "meta" and x1.dtype == torch.int64  # integer tensors keep their dtype
    assert none is None and out["z"][0] is arr and out["z"][1:] == (3, 2.5, marker)
    assert src["x"][0] is a and src["x"][1][0] is b  # the caller's containers are untouched


def test_bare_tensor_gives_the_tensor_and_no_change_is_no_copy():
    t = torch.ones(2)
    assert recursive_to(t, "cpu") is t
    half = recursive_to(t, torch.device("cpu"), dtype=torch.float16)
    assert isinstance(half, torch.Tensor) and half.dtype == torch.float16
    assert recursive_to([t], "cpu", None)[0] is t


@pytest.mark.parametrize(
    "item, name",
    [({"key": torch.ones(1)}, "str"), ([torch.ones(1), None], "NoneType"), ((np.zeros(1),), "ndarray")],
)
def test_strict_leaves_reject_non_tensors(item, name):
    with pytest.raises(TypeError, match=f"^Unexpected item of type {name}$"):
        recursive_to(item, "cpu", ignore_non_tensors=False)


def test_strict_leaves_accept_containers_of_tensors():
    out = recursive_to([(torch.ones(1),), [torch.zeros(1)]], "cpu", ignore_non_tensors=False)
    assert isinstance(out[0], tuple) and isinstance(out[1], list)


def test_bad_device_fails_before_any_transfer():
    def never(_):
        raise AssertionError("touched")

    class Boom(torch.Tensor):
        def to(self, *args, **kwargs):
            never(self)

    with pytest.raises(RuntimeError):
        recursive_to([torch.ones(1).as_subclass(Boom)], "no-such-device")


@needs_cuda
@pytest.mark.parametrize("device", [0, "cuda:0", torch.device("cuda", 0), "cuda"])
def test_cuda_transfer(device):
    out = recursive_to({"x": torch.ones(2).pin_memory(), "y": torch.arange(2)}, device, dtype=torch.float16)
    assert out["x"].is_cuda and out["x"].dtype == torch.float16
    assert out["y"].is_cuda and out["y"].dtype == torch.int64


# --- fast_collate -------------------------------------------------------------------------------


def pil_images(n, mode="RGB", size=(32, 24)):
    rng = np.random.default_rng(n)
    shape = (size[1], size[0]) + ((len(mode),) if mode != "L" else ())
    return [Image.fromarray(rng.integers(0, 256, shape, dtype=np.uint8), mode) for _ in range(n)]


def test_pillow_batch_is_uint8_channel_first():
    images = pil_images(3)
    x, y = fast_collate([(im, i) for i, im in enumerate(images)])
    assert x.shape == (3, 3, 24, 32) and x.dtype == torch.uint8
    assert y.dtype == torch.int64 and y.tolist() == [0, 1, 2]
    for i, im in enumerate(images):
        assert torch.equal(x[i], torch.from_numpy(np.array(im)).permute(2, 0, 1))


def _as_chw(image):
    if isinstance(image, Image.Image):
        image = np.array(image)
    if isinstance(image, np.ndarray):
        image = torch.from_numpy(image).permute(2, 0, 1)
    return image


@pytest.mark.parametrize(
    "make",
    [
        lambda rng: Image.fromarray(rng.integers(0, 256, (5, 7, 3), dtype=np.uint8)),
        lambda rng: rng.integers(0, 256, (5, 7, 3), dtype=np.uint8),
        lambda rng: rng.standard_normal((5, 7, 3)).astype(np.float32),
        lambda rng: torch.from_numpy(rng.standard_normal((3, 5, 7)).astype(np.float32)),
        lambda rng: torch.from_numpy(rng.integers(0, 9, (3, 5, 7))),
    ],
    ids=["pillow", "uint8-array", "float32-array", "float32-tensor", "int64-tensor"],
)
def test_equals_the_default_collation(make):
    rng = np.random.default_rng(1)
    batch = [(make(rng), label) for label in (4, 0, 9, 2)]
    x, y = fast_collate(batch)
    ref_x, ref_y = default_collate([(_as_chw(image), label) for image, label in batch])
    assert x.dtype == ref_x.dtype and torch.equal(x, ref_x)
    assert y.dtype == torch.int64 and torch.equal(y, ref_y)


@pytest.mark.parametrize("as_array", [False, True])
def test_single_band_images_fill_every_channel(as_array):
    images = pil_images(2, "L", (4, 3))
    batch = [(np.array(im) if as_array else im, 0) for im in images]
    x, _ = fast_collate(batch)
    assert x.shape == (2, 3, 3, 4)
    assert all(torch.equal(x[i, c], torch.from_numpy(np.array(images[i]))) for i in range(2) for c in range(3))
    x1, _ = fast_collate(batch, channels=1)
    assert x1.shape == (2, 1, 3, 4) and torch.equal(x1[:, 0], x[:, 0])


@pytest.mark.parametrize("odd", [
    np.full((4, 1, 3), 7, np.uint8),  # was stretched across the columns
    np.full((1, 4, 3), 7, np.uint8),  # was copied to every row
    np.full((5, 4, 3), 7, np.uint8),
    torch.full((3, 4, 1), 7, dtype=torch.uint8),
], ids=["narrow", "short", "tall", "tensor"])
def test_an_image_of_another_size_is_refused(odd):
    first = torch.full((3, 4, 4), 10, dtype=torch.uint8) if torch.is_tensor(odd) else np.full((4, 4, 3), 10, np.uint8)
    with pytest.raises(RuntimeError, match=r"expects images of one size, but got \(4, 4\) .* at entry 1"):
        fast_collate([(first, 0), (odd, 1)])


def test_rgb_into_one_channel_fails():
    with pytest.raises(RuntimeError):
        fast_collate([(pil_images(1)[0], 0)], channels=1)


def test_one_sample_and_the_first_image_decides():
    x, y = fast_collate([(torch.ones(3, 2, 2), 1)])
    assert x.shape == (1, 3, 2, 2) and y.shape == (1,)
    # After a Pillow image every later image is read as 8-bit, an array included.
    im = pil_images(1, size=(2, 2))[0]
    x, _ = fast_collate([(im, 0), (np.full((2, 2, 3), 7, dtype=np.uint8), 1)])
    assert (x[1] == 7).all()


# Modes whose samples are wider than 8 bits would wrap or truncate silently in an 8-bit batch.
@pytest.mark.parametrize("mode, values", [("I;16", [300, 65535]), ("I", [70000, -1]), ("F", [0.5, 1000.0])])
@pytest.mark.parametrize("position", [0, 1])
def test_wide_pillow_modes_are_refused(mode, values, position):
    wide = Image.new(mode, (2, 2))
    wide.putpixel((0, 0), values[0])
    wide.putpixel((1, 1), values[1])
    batch = [(pil_images(1, "L", (2, 2))[0], 0), (pil_images(1, "L", (2, 2))[0], 1)]
    batch[position] = (wide, 5)
    with pytest.raises(ValueError, match=f"mode '{mode}' does not fit in 8 bits"):
        fast_collate(batch)


@pytest.mark.parametrize("mode", ["1", "P", "LA", "RGBA", "CMYK"])
def test_eight_bit_pillow_modes_collate(mode):
    image = Image.new(mode, (3, 2))
    x, _ = fast_collate([(image, 0)], channels=len(image.getbands()))
    assert x.dtype == torch.uint8 and x.shape == (1, len(image.getbands()), 2, 3)


@pytest.mark.parametrize(
    "batch, error, match",
    [
        ([], IndexError, "list index out of range"),
        ([([[1, 2]], 0)], TypeError, "^Unsupported image type$"),
        ([("image", 0)], TypeError, "^Unsupported image type$"),
        ([(np.zeros(3), 0)], ValueError, "value"),
        ([(torch.zeros(2, 2), 0)], ValueError, "value"),
        ([(np.zeros((2, 2, 3, 1)), 0)], ValueError, "^Image ndim must be 2 or 3$"),
        ([(np.zeros((2, 2, 3)), 0), (np.zeros(4), 1)], ValueError, "^Image ndim must be 2 or 3$"),
        ([(np.zeros((2, 2, 3)), 0), (np.zeros((3, 2, 3)), 1)], RuntimeError, None),
    ],
    ids=["empty", "list", "str", "1d-array", "2d-tensor", "4d-array", "later-1d", "other-size"],
)
def test_collation_errors(batch, error, match):
    with pytest.raises(error, match=match):
        fast_collate(batch)


def test_labels_are_checked_before_images():
    with pytest.raises((TypeError, ValueError, RuntimeError)) as info:
        fast_collate([("not an image", "not a label")])
    assert "Unsupported image type" not in str(info.value)


@pytest.mark.parametrize("shape, expected", [((4, 5), (1, 4, 5)), ((4, 5, 3), (3, 4, 5)), ((4, 5, 4), (4, 4, 5))])
def test_numpy_image_to_torch_is_a_channel_first_view(shape, expected):
    array = np.zeros(shape, dtype=np.uint8)
    tensor = _numpy_image_to_torch(array)
    assert tensor.shape == expected
    tensor[0, 1, 2] = 9
    assert array[(1, 2) + ((0,) if len(shape) == 3 else ())] == 9


@pytest.mark.parametrize("shape", [(3,), (1, 2, 3, 4)])
def test_numpy_image_to_torch_needs_two_or_three_dims(shape):
    with pytest.raises(ValueError, match="^Image ndim must be 2 or 3$"):
        _numpy_image_to_torch(np.zeros(shape))


# --- create_data_loader and CudaDataLoader ------------------------------------------------------


@pytest.fixture
def dataset():
    return TensorDataset(torch.randn(10, 3, 4, 4), torch.arange(10))


def test_single_process_loader(dataset):
    loader = create_data_loader(dataset, 4)
    assert type(loader) is CudaDataLoader and loader.batch_size == 4 and len(loader) == 3
    assert isinstance(loader.sampler, SequentialSampler) and loader.collate_fn is fast_collate
    assert loader.dtype is None
    assert isinstance(create_data_loader(dataset, 4, shuffle=True).sampler, RandomSampler)
    assert create_data_loader(dataset, batch_size=2, dtype=torch.float16).dtype == torch.float16
    x, y = base_batches(create_data_loader(dataset, 4))[0]
    assert x.shape == (4, 3, 4, 4) and y.dtype == torch.int64
    # An explicit None reaches DataLoader, which then uses its default collation.
    assert create_data_loader(dataset, 4, collate_fn=None).collate_fn is default_collate


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {"batch_size": 2}), ((None,), {}), ((None, 2, False), {}), ((None, 2), {"no_such_option": 1})],
)
def test_loader_argument_errors(dataset, args, kwargs):
    args = tuple(dataset if a is None else a for a in args)
    with pytest.raises(TypeError):
        create_data_loader(*args, **kwargs)


def test_distributed_sampler_when_a_group_is_up(dataset, process_group):
    loader = create_data_loader(dataset, 4)
    assert type(loader.sampler) is DistributedSampler and loader.sampler.shuffle is False
    # The caller's shuffle goes to the sampler; the loader itself is built without one.
    shuffled = create_data_loader(dataset, 4, shuffle=True)
    assert type(shuffled.sampler) is DistributedSampler and shuffled.sampler.shuffle is True
    assert sorted(i for x, y in base_batches(shuffled) for i in y.tolist()) == list(range(10))

    class Mine(DistributedSampler):
        pass

    mine = Mine(dataset, shuffle=False)
    assert create_data_loader(dataset, 4, sampler=mine).sampler is mine


def test_other_samplers_refused_when_a_group_is_up(dataset, process_group):
    kwargs = {"sampler": RandomSampler(dataset), "drop_last": True}
    with pytest.raises(TypeError, match="^Multi GPU setup is detected, so sampler must be subclass of DistributedSampler$"):
        create_data_loader(dataset, 4, **kwargs)
    assert kwargs == {"sampler": kwargs["sampler"], "drop_last": True}
    loader = create_data_loader(dataset, 4, check_sampler=False, **kwargs)
    assert loader.sampler is kwargs["sampler"]


@pytest.fixture
def cpu_transfer(monkeypatch):
    """Routes the loader's transfer to the CPU and records its arguments, so the iteration can be
    followed on a machine without a GPU."""
    calls = []
    real = feedkit.recursive_to

    def to_cpu(item, device, dtype=None, ignore_non_tensors=True):
        calls.append((device, dtype, ignore_non_tensors))
        return real(item, "cpu", dtype=dtype, ignore_non_tensors=ignore_non_tensors)

    monkeypatch.setattr(feedkit, "recursive_to", to_cpu)
    return calls


def test_iteration_transfers_each_batch_with_the_current_dtype(dataset, cpu_transfer):
    loader = create_data_loader(dataset, 4, dtype=torch.float16)
    batches = iter(loader)
    assert inspect.isgenerator(batches) and cpu_transfer == []
    x, y = next(batches)
    assert x.dtype == torch.float16 and y.dtype == torch.int64
    loader.dtype = None  # read anew for every batch
    x, _ = next(batches)
    assert x.dtype == torch.float32
    assert len(list(batches)) == 1 and next(batches, "end") == "end"
    assert cpu_transfer == [("cuda", torch.float16, True), ("cuda", None, True), ("cuda", None, True)]
    assert len(list(loader)) == 3  # every pass is a new one


def test_dict_batches_keep_their_keys(dataset, cpu_transfer):
    loader = create_data_loader(dataset, 5, collate_fn=lambda s: {"x": torch.stack([a for a, _ in s]), "n": len(s)})
    assert [sorted(batch) for batch in loader] == [["n", "x"], ["n", "x"]]


def test_workers_start_at_the_first_batch(dataset, cpu_transfer, monkeypatch):
    started = []
    real_iter = DataLoader.__iter__
    monkeypatch.setattr(DataLoader, "__iter__", lambda self: started.append(self) or real_iter(self))
    loader = create_data_loader(dataset, 4, num_workers=1)
    batches = iter(loader)
    assert started == []
    assert next(batches)[0].shape == (4, 3, 4, 4) and started == [loader]
    batches.close()  # releases the base iterator and its worker
    assert next(batches, "end") == "end"


def test_a_failing_batch_ends_the_pass(cpu_transfer):
    class Flaky(torch.utils.data.Dataset):
        def __len__(self):
            return 4

        def __getitem__(self, i):
            if i == 2:
                raise KeyError("sample 2")
            return torch.zeros(3, 1, 1), i

    batches = iter(create_data_loader(Flaky(), 2))
    next(batches)
    with pytest.raises(KeyError, match="sample 2"):
        next(batches)
    assert next(batches, "end") == "end"


@pytest.mark.skipif(torch.cuda.is_available(), reason="checks the machine without a GPU")
def test_without_a_gpu_only_the_first_batch_fails(dataset):
    loader = create_data_loader(dataset, 4)
    batches = iter(loader)
    with pytest.raises((RuntimeError, AssertionError)):
        next(batches)


@needs_cuda
def test_batches_arrive_on_the_gpu(dataset):
    for x, y in create_data_loader(dataset, 4, dtype=torch.float16, pin_memory=True):
        assert x.is_cuda and x.dtype == torch.float16 and y.is_cuda and y.dtype == torch.int64


# --- transforms ---------------------------------------------------------------------------------


def test_cifar_transform_maps_pixels_to_minus_one_one():
    image = Image.fromarray(np.array([[[0, 128, 255]]], dtype=np.uint8))
    out = get_cifar_transform()(image)
    assert torch.allclose(out[:, 0, 0], torch.tensor([-1.0, 1 / 255, 1.0]), atol=1e-6)
    with pytest.raises(TypeError):
        get_cifar_transform(32)


def test_pipelines_are_fresh_and_in_order():
    mean, std = (0.4, 0.5, 0.6), (0.2, 0.25, 0.3)
    train = get_default_train_transform(8, mean, std)
    assert [type(t) for t in train.transforms] == [
        transforms.RandomResizedCrop,
        transforms.RandomHorizontalFlip,
        transforms.ToTensor,
        transforms.Normalize,
        transforms.RandomErasing,
    ]
    assert train.transforms[3].inplace and train.transforms[4].value == "random"
    val = get_default_validation_transform(8, mean, std)
    assert [type(t) for t in val.transforms] == [transforms.Resize, transforms.ToTensor, transforms.Normalize]
    again = get_default_validation_transform(8, mean, std)
    assert again is not val and all(a is not b for a, b in zip(again.transforms, val.transforms))

    image = pil_images(1, size=(12, 10))[0]
    assert torch.equal(val(image), again(image)) and val(image).shape == (3, 8, 9)
    assert train(image).shape == (3, 8, 8)


# --- CIFAR-10 and CSV loaders -------------------------------------------------------------------


@pytest.fixture
def cifar_root(tmp_path, monkeypatch):
    """A tiny CIFAR-10 folder in TorchVision's own format (pickled batches of 3072-byte rows).
    Its files cannot match the checksums of the real ones, so the checksum test says yes; a
    download attempt fails the test."""
    folder = tmp_path / "cifar-10-batches-py"
    folder.mkdir()
    rng = np.random.default_rng(0)

    def write(name, n, first_label):
        entry = {"data": rng.integers(0, 256, (n, 3072), dtype=np.uint8), "labels": [(first_label + i) % 10 for i in range(n)]}
        with open(folder / name, "wb") as f:
            pickle.dump(entry, f)

    for k in range(1, 6):
        write(f"data_batch_{k}", 2, 2 * k)
    write("test_batch", 3, 0)
    with open(folder / "batches.meta", "wb") as f:
        pickle.dump({"label_names": [f"class{i}" for i in range(10)]}, f)

    monkeypatch.setattr(torchvision.datasets.utils, "check_md5", lambda *args, **kwargs: True)

    def no_download(*args, **kwargs):
        raise AssertionError("a download was attempted")

    monkeypatch.setattr(torchvision.datasets.cifar, "download_and_extract_archive", no_download)
    return str(tmp_path)


def test_cifar_loader(cifar_root):
    loader = create_cifar_data_loader(cifar_root, True, batch_size=4)
    assert type(loader) is CudaDataLoader and isinstance(loader.dataset, torchvision.datasets.CIFAR10)
    assert len(loader.dataset) == 10 and loader.collate_fn is fast_collate
    x, y = base_batches(loader)[0]
    assert x.shape == (4, 3, 32, 32) and x.dtype == torch.float32 and x.min() >= -1 and x.max() <= 1
    assert y.dtype == torch.int64 and y.tolist() == [2, 3, 4, 5]
    raw = loader.dataset.data[0]  # the first image, height x width x channels
    assert torch.allclose(x[0], torch.from_numpy(raw).permute(2, 0, 1).float() / 127.5 - 1, atol=1e-6)

    test = create_cifar_data_loader(cifar_data_dir=cifar_root, cifar_train=False, batch_size=8, collate_fn=default_collate)
    assert len(test.dataset) == 3 and test.collate_fn is default_collate


def test_cifar_loader_argument_errors(cifar_root):
    with pytest.raises(TypeError, match="multiple values for keyword argument 'dataset'"):
        create_cifar_data_loader(cifar_root, False, batch_size=4, dataset=[])
    with pytest.raises(TypeError, match="batch_size"):
        create_cifar_data_loader(cifar_root, False)


def test_csv_loader(csv_images):
    csv, folder, _ = csv_images
    loader = create_data_loader_from_csv_annotation(csv, folder, batch_size=2)
    assert type(loader) is CudaDataLoader and loader.batch_size == 2
    assert isinstance(loader.dataset, Labelsheet) and loader.dataset._root_dir == folder.resolve()
    (x, y), (x2, y2) = base_batches(loader)
    assert x.shape == (2, 3, 6, 5) and x.dtype == torch.uint8 and y.tolist() == [0, 1] and y2.tolist() == [2]

    plain = create_data_loader_from_csv_annotation(str(csv), batch_size=32)
    assert plain.batch_size == 32 and plain.dataset._root_dir is None and plain.dataset._transform is None
    with pytest.raises(TypeError):
        create_data_loader_from_csv_annotation(csv)
