"""The latency container: construction, text table, stored form, and the restricted reader."""
import copy
import pickle
import pickletools
from pathlib import Path

import numpy as np
import pytest

import kivo.latency
from kivo.latency import arborlagbox
from kivo.latency.arborlagbox import Arborlagbox

TABLE_3_1_2 = (
    "Constant latency: 1.5000\nLatency type: cpu\n\n"
    "| Operation   |   op #1 |   op #2 |   op #3 |\n"
    "|-------------|---------|---------|---------|\n"
    "| Block #1    |       1 |  2.0000 |  3.2500 |\n"
    "| Block #2    |       4 |         |         |\n"
    "| Block #3    |       5 |  6.1235 |         |")


class Text(str):
    pass


def stream(obj, protocol=3):
    return pickle.dumps(obj, protocol=protocol)


def test_module_surface():
    assert arborlagbox.__all__ == ["Arborlagbox"]
    assert kivo.latency.Arborlagbox is Arborlagbox
    assert Arborlagbox.__bases__ == (object,)


def test_construction_and_properties():
    blocks = [[1.0, 2.0], [3.0]]
    box = Arborlagbox("mmac", 5, blocks)
    assert box.latency_type == "mmac"
    assert type(box.constant_latency) is float and box.constant_latency == 5.0
    assert box.operations_latencies is blocks
    blocks.append([7.0])  # held, not copied
    assert box.operations_latencies[-1] == [7.0] and "Block #3" in str(box)
    assert Arborlagbox(latency_type=None, constant_latency=True, operations_latencies=[[1]]).latency_type is None
    assert Arborlagbox(None, np.float32(0.5), [[1]]).constant_latency == 0.5
    assert Arborlagbox("cpu", 1, [[1]]) != Arborlagbox("cpu", 1, [[1]])  # no equality of its own
    for name in ("latency_type", "constant_latency", "operations_latencies"):
        with pytest.raises(AttributeError):
            setattr(box, name, None)


@pytest.mark.parametrize("args, error, message", [
    ((Text("cpu"), 1.0, []), TypeError, r"^Argument 'latency_type' has incorrect type \(expected str, got Text\)$"),
    ((1, 1.0, []), TypeError, r"^Argument 'latency_type' has incorrect type \(expected str, got int\)$"),
    (("cpu", "1.0", []), TypeError, "must be real number, not str"),
    ((1, None, []), TypeError, "must be real number, not NoneType"),  # checked before the latency type
])
def test_refused_construction(args, error, message):
    with pytest.raises(error, match=message):
        Arborlagbox(*args)


def test_text_form_for_blocks_of_three_one_and_two():
    box = Arborlagbox("cpu", 1.5, [[1, 2.0, 3.25], [4], [5, 6.12345]])
    assert str(box) == TABLE_3_1_2
    assert repr(box) == str(box)


def test_text_form_edge_cases():
    text = str(Arborlagbox(None, 5, [[], []]))
    assert text.startswith("Constant latency: 5.0000\nLatency type: None\n\n")
    lines = text.split("\n")[3:]
    assert [cell.strip() for cell in lines[0].strip("|").split("|")] == ["Operation"]
    assert [line.strip("| ") for line in lines[2:]] == ["Block #1", "Block #2"]
    assert "| Block #1    | fast    |" in str(Arborlagbox("cpu", 0, [["fast"]]))
    with pytest.raises(ValueError):
        str(Arborlagbox("cpu", 0, []))
    with pytest.raises(ValueError):
        repr(Arborlagbox("cpu", 0, []))
    with pytest.raises(TypeError, match="has no len"):
        str(Arborlagbox("cpu", 0, [[1], 2]))
    box = Arborlagbox("cpu", 0, [[1]])
    box._latency_type = 3  # only by writing the private attribute
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        box.latency_type
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        str(box)


def assert_same(loaded, box):
    assert type(loaded) is type(box) and loaded is not box
    assert loaded.latency_type == box.latency_type
    assert loaded.constant_latency == box.constant_latency
    assert loaded.operations_latencies == box.operations_latencies


def test_round_trips(tmp_path):
    box = Arborlagbox("cuda", 2.25, [[1.0, -1.0, 3], [0.5]])
    data = box.save_to_bytes()
    assert data[:2] == b"\x80\x03" and max(op.proto for op, _, _ in pickletools.genops(data) if op.proto) <= 3
    assert_same(Arborlagbox.load_from_bytes(data), box)
    for target in (str(tmp_path / "a.pkl"), tmp_path / "b.pkl"):
        assert box.save_to_file(target) is None
        assert Path(target).read_bytes() == data
        assert_same(Arborlagbox.load_from_file(target), box)
    assert pickle.loads(data) == {"constant_latency": 2.25, "operations_latencies": [[1.0, -1.0, 3], [0.5]],
                                  "latency_type": "cuda"}
    assert list(box._get_state()) == ["constant_latency", "operations_latencies", "latency_type"]
    assert box._get_state()["operations_latencies"] is box.operations_latencies
    assert_same(copy.deepcopy(box), box)


def test_loads_any_protocol_and_subclasses():
    class Mine(Arborlagbox):
        pass

    state = {"constant_latency": 1, "operations_latencies": [[1, 2]], "latency_type": "mmac"}
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        loaded = Mine.load_from_bytes(stream(state, protocol))
        assert type(loaded) is Mine and loaded.constant_latency == 1.0


def test_numpy_scalars_load():
    state = {"constant_latency": np.float64(1.5),
             "operations_latencies": [[np.float64(0.25), np.float32(2.0)], [np.int64(3), np.bool_(True)]],
             "latency_type": "cpu"}
    for protocol in (3, 4, 5):
        loaded = Arborlagbox.load_from_bytes(stream(state, protocol))
        assert loaded.constant_latency == 1.5 and type(loaded.constant_latency) is float
        assert loaded.operations_latencies == [[0.25, 2.0], [3, True]]
        assert type(loaded.operations_latencies[0][0]) is np.float64
    # Protocols below 3 write a scalar's bytes through _codecs.encode, which stays refused.
    with pytest.raises(pickle.UnpicklingError, match="'_codecs.encode' is forbidden"):
        Arborlagbox.load_from_bytes(stream(state, 2))
    # NumPy 1 wrote its scalars under numpy.core.
    written_by_numpy_1 = stream(state).replace(b"numpy._core.multiarray", b"numpy.core.multiarray")
    assert Arborlagbox.load_from_bytes(written_by_numpy_1).operations_latencies[1][0] == 3


def test_refused_streams(tmp_path):
    with pytest.raises(KeyError, match="^'constant_latency'$"):
        Arborlagbox.load_from_bytes(stream({"operations_latencies": []}))
    with pytest.raises(KeyError, match="^'latency_type'$"):
        Arborlagbox.load_from_bytes(stream({"constant_latency": 1, "operations_latencies": []}))
    extra = Arborlagbox.load_from_bytes(stream({"latency_type": "cpu", "x": 1, "constant_latency": 1,
                                                "operations_latencies": [[1]], "y": 2}))
    assert extra.operations_latencies == [[1]] and not hasattr(extra, "x")
    with pytest.raises(TypeError, match=r"^Argument 'latency_type' has incorrect type \(expected str, got int\)$"):
        Arborlagbox.load_from_bytes(stream({"constant_latency": 1, "operations_latencies": [], "latency_type": 1}))
    with pytest.raises(TypeError, match=r"^Argument 'data' has incorrect type \(expected bytes, got bytearray\)$"):
        Arborlagbox.load_from_bytes(bytearray(Arborlagbox("cpu", 1, [[1]]).save_to_bytes()))
    with pytest.raises(TypeError, match=r"expected bytes, got memoryview"):
        Arborlagbox.load_from_bytes(memoryview(b""))
    with pytest.raises(TypeError, match="a bytes-like object is required, not 'NoneType'"):
        Arborlagbox.load_from_bytes(None)
    with pytest.raises(pickle.UnpicklingError):
        Arborlagbox.load_from_bytes(b"\x80\x03garbage")
    with pytest.raises(pickle.UnpicklingError, match="truncated"):
        Arborlagbox.load_from_bytes(Arborlagbox("cpu", 1, [[1]]).save_to_bytes()[:-5])
    with pytest.raises(EOFError):
        Arborlagbox.load_from_bytes(b"")
    with pytest.raises(FileNotFoundError):
        Arborlagbox.load_from_file(tmp_path / "missing.pkl")
    with pytest.raises((pickle.PicklingError, AttributeError)):  # the pickle module's own error
        Arborlagbox("cpu", 1, [[lambda: 1]]).save_to_bytes()
    target = tmp_path / "partial.pkl"
    with pytest.raises((pickle.PicklingError, AttributeError)):
        Arborlagbox("cpu", 1, [[lambda: 1]]).save_to_file(target)
    assert target.exists()  # opened for writing first, as the stored form's writer does


class Sentinel:
    """Pickled by reference: loading it would import this test module and make an object."""


# Streams that would run or build something other than numbers when loaded.
def system_stream(marker):
    command = f"touch {marker}".encode()
    # os.system(command) as protocol 0 and as protocol 3 would write it
    yield b"cos\nsystem\n(S'" + command + b"'\ntR."
    yield pickle.dumps(_Reduce(command.decode()), protocol=3)


class _Reduce:
    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        import os
        return os.system, (self.command,)


@pytest.mark.parametrize("via", ["bytes", "file"])
def test_a_stream_calling_os_system_is_refused_and_never_runs(tmp_path, via):
    marker = tmp_path / "ran"
    for i, data in enumerate(system_stream(marker)):
        assert b"system" in data
        with pytest.raises(pickle.UnpicklingError, match=r"global '(os|posix)\.system' is forbidden"):
            if via == "bytes":
                Arborlagbox.load_from_bytes(data)
            else:
                path = tmp_path / f"evil{i}.pkl"
                path.write_bytes(data)
                Arborlagbox.load_from_file(path)
        assert not marker.exists()
    # Without the restriction the same stream does run its command (the test would catch it).
    pickle.loads(next(system_stream(marker)))
    assert marker.exists()


@pytest.mark.parametrize("obj, name", [
    (Sentinel(), "test_arborlagbox.Sentinel"),
    ({1, 2}, "builtins.set"),
    (np.array([1.0]), "numpy._core.multiarray._reconstruct"),
    (Path("x"), "pathlib.PosixPath"),
])
def test_only_numpy_scalars_and_dtypes_are_allowed(obj, name):
    data = stream({"constant_latency": 1, "operations_latencies": [[obj]], "latency_type": "cpu"})
    with pytest.raises(pickle.UnpicklingError, match=rf"global '[\w.]*{name}' is forbidden"):
        Arborlagbox.load_from_bytes(data)


class _ForgedScalar:
    """A NumPy scalar whose dtype arrives with the given reduce arguments and state, and `data`."""

    def __init__(self, dtype_args, state, data):
        self.dtype, self.data = _ForgedDtype(dtype_args, state), data

    def __reduce__(self):
        from numpy._core.multiarray import scalar
        return scalar, (self.dtype, self.data)


class _ForgedDtype:
    def __init__(self, args, state):
        self.args, self.state = args, state

    def __reduce__(self):
        return np.dtype, self.args, self.state


def _void_with_object_field_flags_cleared():
    """The dtype of a void scalar with an object field whose object flags were cleared: NumPy would
    read the scalar's bytes as a pointer and write to that address."""
    args, state = np.dtype([("a", "O")]).__reduce__()[1:]
    return args, state[:-1] + (0,)


PLAIN_STATE = np.dtype("f8").__reduce__()[2]


@pytest.mark.parametrize("dtype_args, state, data", [
    (("O8", False, True), np.dtype("O").__reduce__()[2], b"A" * 8),
    (*np.dtype([("a", "O")]).__reduce__()[1:], b"A" * 8),
    (*_void_with_object_field_flags_cleared(), b"A" * 8),
    (("f8", False, True), PLAIN_STATE[:-1] + (63,), b"A" * 8),  # object flags on a float
    (("f8", False, True), PLAIN_STATE[:5] + (64, 1, 0), b"A" * 8),  # another item size
    (("f8", False, True), PLAIN_STATE, b"A" * 4),  # too few bytes
    (("c16", False, True), np.dtype("c16").__reduce__()[2], b"A" * 16),
    (("V8", False, True), np.dtype("V8").__reduce__()[2], b"A" * 8),
    ((["f8"], False, True), PLAIN_STATE, b"A" * 8),
], ids=["object", "structured-object", "forged-void", "float-object-flags", "float-item-size", "short-bytes",
        "complex", "void", "list-code"])
def test_scalars_other_than_plain_numbers_are_refused_when_loaded(tmp_path, dtype_args, state, data):
    path = tmp_path / "latency.pkl"
    with open(path, "wb") as f:
        pickle.dump({"constant_latency": 1.0, "operations_latencies": [[1.0, _ForgedScalar(dtype_args, state, data)]],
                     "latency_type": "mmac"}, f, protocol=3)
    with pytest.raises(pickle.UnpicklingError, match="holds only plain numbers"):
        Arborlagbox.load_from_file(path)


def test_plain_scalars_of_either_byte_order_load():
    big_endian = _ForgedScalar(("f8", False, True), (3, ">") + PLAIN_STATE[2:], np.array([1.5], ">f8").tobytes())
    loaded = Arborlagbox.load_from_bytes(stream({"constant_latency": 1, "latency_type": "cpu",
                                                 "operations_latencies": [[big_endian, np.uint8(7)]]}))
    assert loaded.operations_latencies == [[1.5, 7]]
