"""kivo.distributed.multirank in one process: without a process group, and in a group of one."""
import gc
import hashlib
import inspect
import logging
import os
import pickle
import stat
import sys
import tempfile

import pytest
import torch
import torch.distributed as dist
import numpy as np
import torch.nn as nn

import kivo.distributed
from kivo.distributed import multirank as mr

UNKNOWN = "Unknown distributed backend: "
PREFIX = "Unable to initialize process group because"


@pytest.fixture
def env(monkeypatch):
    """No launcher variables, and sys.excepthook put back after the test."""
    monkeypatch.delenv("WORLD_SIZE", raising=False)
    monkeypatch.delenv("LOCAL_RANK", raising=False)
    monkeypatch.setattr(sys, "excepthook", sys.excepthook)
    return monkeypatch


@pytest.fixture
def group_of_one(tmp_path, env):
    dist.init_process_group("gloo", init_method=f"file://{tmp_path / 'store'}", rank=0, world_size=1)
    yield env
    dist.destroy_process_group()


def test_package_reexports():
    assert kivo.distributed.is_dist is mr.is_dist
    assert kivo.distributed.sync_model is mr.sync_model
    assert kivo.distributed.sync_model_gradients is mr.sync_model_gradients


def test_without_a_group_every_query_gives_the_single_process_answer(env):
    env.setenv("LOCAL_RANK", "3")  # not read without a group
    assert (mr.get_world_size(), mr.is_dist(), mr.is_master(), mr.is_local_master(), mr.get_local_rank()) == (
        1, False, True, True, 0)
    if not torch.cuda.is_available():
        assert mr._get_dist_device() == torch.device("cpu")
    for query in (mr.get_world_size, mr.is_dist, mr.is_master, mr.is_local_master, mr.get_local_rank,
                  mr._get_dist_device, mr._unique_stack_locator):
        with pytest.raises(TypeError):
            query(1)


def test_group_of_one_reads_local_rank_at_every_call(group_of_one):
    env = group_of_one
    assert (mr.get_world_size(), mr.is_dist(), mr.is_master()) == (1, False, True)
    env.setenv("LOCAL_RANK", "2")
    assert mr.get_local_rank() == 2 and not mr.is_local_master()
    env.setenv("LOCAL_RANK", "0")
    assert mr.get_local_rank() == 0 and mr.is_local_master()
    env.setenv("LOCAL_RANK", "x")
    with pytest.raises(ValueError):
        mr.get_local_rank()
    env.delenv("LOCAL_RANK")
    with pytest.raises(KeyError, match="LOCAL_RANK"):
        mr.is_local_master()


# -- decorators -------------------------------------------------------------------------------------


def test_master_only_runs_on_the_master_and_dist_only_not_in_one_process():
    calls = []

    def procedure(*args, **kwargs):
        calls.append((args, kwargs))

    assert mr.master_only(procedure)(1, k=2) is None
    assert mr.dist_only(procedure)(3) is None
    assert calls == [((1,), {"k": 2})]


@pytest.mark.parametrize("returned", [0, False, [], "text"])
def test_master_only_procedure_must_return_none(returned):
    ran = []

    def procedure():
        ran.append(True)
        return returned

    with pytest.raises(RuntimeError, match="^Master-only procedures must not return anything$"):
        mr.master_only(procedure)()
    assert ran == [True]  # what it did stays done
    assert mr.dist_only(procedure)() is None  # not run in one process, so not checked


def test_wrapper_looks_like_the_procedure_and_passes_its_errors_through():
    def procedure(a, b=2):
        """Does a thing."""
        raise KeyError(a)

    procedure.tag = "kept"
    wrapper = mr.master_only(procedure)
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__, wrapper.__doc__) == (
        procedure.__name__, procedure.__qualname__, procedure.__module__, "Does a thing.")
    assert wrapper.__wrapped__ is procedure and wrapper.tag == "kept"
    assert inspect.signature(wrapper) == inspect.signature(procedure)
    with pytest.raises(KeyError):
        wrapper(1)
    with pytest.raises(TypeError, match="callable"):
        mr.master_only(5)


@pytest.mark.parametrize(
    "name, args",
    [
        ("named_barrier", (5,)),  # a wrong name type is not even looked at
        ("stack_barrier", (5,)),
        ("sync_tensor", (None,)),
        ("sync_model", (None, 1, 2, 3, 4)),
        ("sync_model_gradients", (None,)),
        ("sync_optimizer", (None,)),
        ("check_distributed_states", (None, None, 1, 1, 1, True)),  # not even the missing optimizer
    ],
)
def test_distributed_only_operations_do_nothing_in_one_process(env, name, args):
    fn = getattr(mr, name)
    assert fn.__wrapped__.__name__ == name
    assert fn(*args) is None


def test_synchronisation_in_a_group_of_one_changes_nothing(group_of_one):
    model = nn.Sequential(nn.Linear(2, 2), nn.BatchNorm1d(2))
    model(torch.randn(3, 2)).sum().backward()
    opt = torch.optim.Adam(model.parameters())
    opt.step()
    state = {k: v.clone() for k, v in model.state_dict().items()}
    grads = [p.grad.clone() for p in model.parameters()]
    mr.sync_model(model)
    mr.sync_model_gradients(model)
    mr.sync_optimizer(opt)
    mr.named_barrier("only one")
    assert all(torch.equal(v, state[k]) for k, v in model.state_dict().items())
    assert all(torch.equal(p.grad, g) for p, g in zip(model.parameters(), grads))


# -- exception classes ------------------------------------------------------------------------------

EXCEPTIONS = [
    ("DistributedRuntimeException",
     "Base runtime exception for different exceptions related to PyTorch distributed program execution."),
    ("NamedBarrierViolationException", "Exception which is raised when named_barrier conditions are not satisfied."),
    ("TensorProcessDifferenceException", "Exception which is raised when tensor differs across processes."),
    ("ModelDivergenceException",
     "Exception which is raised when single-gpu and multi-gpu training produces different models."),
    ("TensorDivergenceException",
     "Exception which is raised when single-gpu and multi-gpu training produces different tensors."),
]


@pytest.mark.parametrize("name, doc", EXCEPTIONS)
def test_exception_classes(name, doc):
    cls = getattr(mr, name)
    base = Exception if name == "DistributedRuntimeException" else mr.DistributedRuntimeException
    assert cls.__bases__ == (base,) and cls.__doc__ == doc
    assert not issubclass(cls, RuntimeError)
    assert (cls.__module__, cls.__qualname__) == ("kivo.distributed.multirank", name)
    error = pickle.loads(pickle.dumps(cls("the message")))
    assert type(error) is cls and error.args == ("the message",) and str(error) == "the message"


# -- barrier values and the call-site text ------------------------------------------------------------


def reference_hash(text):
    return int(hashlib.sha1(text.encode("utf-8")).hexdigest(), 16) % 2**64 - 2**63


@pytest.mark.parametrize("text, value", [("abc", -553728982423381859), ("", 1540258082265237257)])
def test_int64_hash_values(text, value):
    assert mr._int64_hash(text) == value
    assert mr._int64_hash(string=text) == value


def test_int64_hash_matches_the_digest_reading_and_rejects_what_is_not_text():
    for text in ("a", "named_barrier", "grüße €", "x\n" * 100):
        assert mr._int64_hash(text) == reference_hash(text)
    with pytest.raises(TypeError, match="'string'"):
        mr._int64_hash(b"abc")
    with pytest.raises(AttributeError, match="encode"):
        mr._int64_hash(None)
    with pytest.raises(UnicodeEncodeError):
        mr._int64_hash("\ud800")


def frame_lines(frame):
    lines = []
    while frame is not None:
        lines.append(f"{frame.f_code.co_filename}:{frame.f_lineno}")
        frame = frame.f_back
    return lines


def locate():
    # Both calls on one line: every frame is at the same line while each of them runs.
    text, frames = mr._unique_stack_locator(), frame_lines(inspect.currentframe())
    return text, frames


def test_locator_names_the_caller_and_every_outer_frame_but_the_outermost():
    text, frames = locate()
    assert text == "\n".join(frames[:-1])
    assert text.split("\n")[0].endswith(f"test_multirank.py:{locate.__code__.co_firstlineno + 2}")


def test_locator_tells_call_sites_apart_only_by_their_lines():
    first = mr._unique_stack_locator()
    second = mr._unique_stack_locator()
    looped = {mr._unique_stack_locator() for _ in range(3)}
    assert first != second and len(looped) == 1


@pytest.mark.parametrize("n_records, n_lines", [(0, 0), (1, 1), (2, 1), (3, 2)])
def test_locator_keeps_the_direct_caller_even_when_it_is_outermost(monkeypatch, n_records, n_lines):
    records = inspect.stack()[:n_records]  # this test's frame first
    monkeypatch.setattr(inspect, "stack", lambda: records)
    text, lines = mr._unique_stack_locator(), frame_lines(inspect.currentframe())
    assert text == "\n".join(lines[:n_lines])


# -- start-up ---------------------------------------------------------------------------------------


@pytest.fixture
def recorded(env):
    """Records the calls init_torch makes to kivo.utils.run, and keeps the cuDNN switches."""
    cudnn = torch.backends.cudnn
    saved = (cudnn.enabled, cudnn.benchmark, cudnn.deterministic)
    calls = {"prepare_cuda": [], "prepare_seed": []}
    env.setattr(mr, "prepare_cuda", lambda **kw: calls["prepare_cuda"].append(kw))
    env.setattr(mr, "prepare_seed", lambda *a: calls["prepare_seed"].append(a))
    yield calls
    cudnn.enabled, cudnn.benchmark, cudnn.deterministic = saved


HOOK = "_init_exception_handling.<locals>.handle_exception"


@pytest.mark.parametrize(
    "kwargs, cuda_calls, seeds",
    [
        ({}, [], []),
        ({"cuda_optimize_for_speed": True}, [{"benchmark": True, "deterministic": False}], []),
        ({"cuda_reproducible": 1}, [{"benchmark": False, "deterministic": True}], []),
        ({"seed": 0, "backend": "gloo"}, [], [(0,)]),
    ],
)
def test_init_torch_in_one_process(recorded, caplog, kwargs, cuda_calls, seeds):
    torch.backends.cudnn.enabled = False
    with caplog.at_level(logging.WARNING):
        assert mr.init_torch(**kwargs) is None
    assert recorded == {"prepare_cuda": cuda_calls, "prepare_seed": seeds}
    assert torch.backends.cudnn.enabled
    assert not dist.is_initialized() and sys.excepthook.__qualname__ == HOOK
    if not torch.cuda.is_available():
        assert [r.getMessage() for r in caplog.records] == ["Cuda is not available"]


def test_init_torch_defaults_are_fixed_at_load():
    assert mr.init_torch.__defaults__ == (None, False, False, "nccl", "env://", dist.constants.default_pg_timeout)
    assert mr.kivo_init_process_group.__defaults__ == ("nccl", "env://", dist.constants.default_pg_timeout)


@pytest.mark.parametrize(
    "kwargs, error, message, seeds",
    [
        ({"cuda_optimize_for_speed": True, "cuda_reproducible": True, "seed": 1}, RuntimeError,
         '"cuda_optimize_for_speed" and "cuda_reproducible" options are mutually exclusive', []),
        ({"backend": 5, "seed": 1}, TypeError, "'backend'", []),
        ({"init_method": 5, "seed": 1}, TypeError, "'init_method'", []),
        # the backend is refused by the process-group start-up, after the seeding
        ({"backend": None, "seed": 1}, mr.DistributedRuntimeException, UNKNOWN + "None", [(1,)]),
    ],
)
def test_init_torch_errors(recorded, kwargs, error, message, seeds):
    hook = sys.excepthook
    with pytest.raises(error) as info:
        mr.init_torch(**kwargs)
    assert message in str(info.value)
    assert recorded == {"prepare_cuda": [], "prepare_seed": seeds}
    assert sys.excepthook is hook


@pytest.mark.parametrize("world_size", [None, "1", "0", "-3"])
def test_no_group_below_two_processes(env, world_size):
    if world_size is not None:
        env.setenv("WORLD_SIZE", world_size)

    def not_consulted():
        raise AssertionError("consulted")

    env.setattr(dist, "is_available", not_consulted)
    env.setattr(dist, "is_gloo_available", not_consulted)
    assert mr.kivo_init_process_group("gloo") is None
    assert not dist.is_initialized() and sys.excepthook.__qualname__ == HOOK


@pytest.mark.parametrize(
    "environment, backend, unavailable, error, message",
    [
        ({}, "NCCL", None, mr.DistributedRuntimeException, UNKNOWN + "NCCL"),
        ({}, None, None, mr.DistributedRuntimeException, UNKNOWN + "None"),
        ({"WORLD_SIZE": "two"}, "gloo", None, ValueError, "two"),
        ({"WORLD_SIZE": "2"}, "gloo", None, mr.DistributedRuntimeException,
         PREFIX + ' "LOCAL_RANK" variable is not defined as environment variable'),
        ({"WORLD_SIZE": "2"}, "gloo", "is_available", mr.DistributedRuntimeException,
         PREFIX + " torch.distributed is not available"),
        ({"WORLD_SIZE": "2", "LOCAL_RANK": "0"}, "gloo", "is_gloo_available", mr.DistributedRuntimeException,
         PREFIX + ' backend "gloo" is not available'),
        ({"WORLD_SIZE": "2", "LOCAL_RANK": "0"}, "mpi", "is_mpi_available", mr.DistributedRuntimeException,
         PREFIX + ' backend "mpi" is not available'),
    ],
)
def test_process_group_start_up_errors(env, environment, backend, unavailable, error, message):
    for key, value in environment.items():
        env.setenv(key, value)
    if unavailable:
        env.setattr(dist, unavailable, lambda: False)
    hook = sys.excepthook
    with pytest.raises(error) as info:
        mr.kivo_init_process_group(backend)
    if error is ValueError:
        assert message in str(info.value)
    else:
        assert str(info.value) == message
    assert not dist.is_initialized() and sys.excepthook is hook


def raised(exc_type):
    try:
        raise exc_type("boom")
    except BaseException:
        return sys.exc_info()


@pytest.mark.parametrize("exc_type", [ValueError, KeyboardInterrupt])
def test_hook_in_one_process_logs_the_exception(env, caplog, capsys, exc_type):
    mr.kivo_init_process_group("gloo")
    first = sys.excepthook
    mr.kivo_init_process_group("gloo")
    assert sys.excepthook is not first  # the second installation replaces the first
    info = raised(exc_type)
    with caplog.at_level(logging.ERROR):
        assert sys.excepthook(*info) is None
    [record] = caplog.records
    assert (record.levelno, record.getMessage(), record.exc_info) == (logging.ERROR, "Uncaught exception", info)
    printed = capsys.readouterr().err
    # only KeyboardInterrupt is also printed by the interpreter's own hook
    assert (f"{exc_type.__name__}: boom" in printed) == (exc_type is KeyboardInterrupt)


# -- tensors ----------------------------------------------------------------------------------------


def test_average_tensor_in_one_process():
    t = torch.tensor([2.0, 4.0])
    mr.average_tensor(t)
    assert t.tolist() == [2.0, 4.0]
    mr.average_tensor(t, divider=4)
    assert t.tolist() == [0.5, 1.0]
    p = nn.Parameter(torch.ones(2))  # in place on a leaf that requires grad: allowed under no_grad
    mr.average_tensor(p, 2)
    assert p.tolist() == [0.5, 0.5] and p.requires_grad and p.is_leaf
    ints = torch.ones(2, dtype=torch.int64)
    with pytest.raises(TypeError, match="needs a floating-point tensor, not torch.int64"):
        mr.average_tensor(ints, 2)  # true division cannot stay integer: refused before any exchange
    assert ints.tolist() == [1, 1]
    mr.average_tensor(ints)  # nothing to divide
    assert torch.is_grad_enabled()  # restored on the error path too
    assert mr.collect_all(t)[0] is t and len(mr.collect_all(data=t)) == 1


# -- checkpoints and torch_save / torch_load ----------------------------------------------------------


def net(seed):
    torch.manual_seed(seed)
    return nn.Sequential(nn.Linear(3, 2), nn.BatchNorm1d(2))


@pytest.mark.parametrize("grouped", [False, True])
def test_load_checkpoint(request, tmp_path, env, grouped):
    if grouped:
        request.getfixturevalue("group_of_one")  # then it ends in a barrier
    path = tmp_path / "model.pt"
    mr.save(net(0), path)
    model = net(1)
    assert mr.load_checkpoint(model, str(path)) is None
    assert all(torch.equal(a, b) for a, b in zip(model.state_dict().values(), net(0).state_dict().values()))
    part = nn.Sequential(nn.Linear(3, 2))
    with pytest.raises(RuntimeError, match="Unexpected key"):
        mr.load_checkpoint(part, path)
    mr.load_checkpoint(part, path, strict=False)
    assert torch.equal(part[0].weight, net(0)[0].weight)


class Payload:
    def __reduce__(self):
        return (print, ("code ran",))


def test_torch_save_and_torch_load_read_weights_only(tmp_path):
    path = tmp_path / "t.pt"
    assert mr.torch_save({"w": torch.ones(2)}, path) is None  # the only process is the master
    assert torch.equal(mr.torch_load(path)["w"], torch.ones(2))
    assert mr.torch_load(path, map_location="cpu", weights_only=True)["w"].device.type == "cpu"
    with pytest.raises(ValueError, match="weights_only"):
        mr.torch_load(path, weights_only=False)
    torch.save(Payload(), tmp_path / "code.pt")
    with pytest.raises(pickle.UnpicklingError):
        mr.torch_load(tmp_path / "code.pt")


def test_load_order_puts_the_result_handler_and_state_checks_before_save_and_load():
    names = list(vars(mr))
    assert names.index("ResultHandler") < names.index("check_distributed_states") < names.index("torch_save")
    assert mr.multigpu_model_check.__wrapped__.__name__ == "multigpu_model_check"
    assert mr.ResultHandler.collect_results.__wrapped__.__qualname__ == "ResultHandler.collect_results"


# -- cross-process tensor checks in one process -------------------------------------------------------


@pytest.mark.parametrize("tensor", [torch.tensor([1.0, 2.0]), torch.tensor([3]), torch.tensor([float("nan")])])
def test_tensor_checks_in_one_process_find_nothing(tensor):
    assert mr.check_tensor_same_over_processes(tensor) == (True, 0, 0.0)
    assert mr.check_tensor_same_or_raise(tensor) is None
    assert mr.check_tensor_same_or_raise(None, None) is None


@pytest.mark.parametrize("prefix", [1, b"Check:"])
def test_check_tensor_same_or_raise_takes_a_text_prefix_only(prefix):
    with pytest.raises(TypeError, match="prefix"):
        mr.check_tensor_same_or_raise(None, prefix)


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([0.0, 4.0], [0.0, 3.0], 1 / (4 + 1e-6)),
        ([0.0, 0.0], [0.0, 0.0], 0.0),
        (np.array([1.0, 2.0]), np.array([1.0, 2.0 + 1e-12]), 0.0),  # beyond 32-bit precision
        ([-5.0, 1.0], [5.0, 1.0], 10 / (5 + 1e-6)),
    ],
)
def test_compare_numpy_arrays(a, b, expected):
    a, b = np.asarray(a), np.asarray(b)
    assert mr._compare_numpy_arrays(a, b) == pytest.approx(expected)
    assert mr._compare_numpy_arrays(b, a, eps=1e-6) == pytest.approx(expected)


def test_compare_numpy_arrays_is_nan_when_a_nan_takes_part():
    assert np.isnan(mr._compare_numpy_arrays(np.array([1.0, np.nan]), np.array([1.0, 2.0])))
    with pytest.raises(TypeError):
        mr._compare_numpy_arrays(np.zeros(2), np.zeros(2), eps="small")


def test_compare_numpy_with_file_reads_numbers_only(tmp_path, caplog):
    path = tmp_path / "array-0.npy"
    np.save(path, np.array([1.0, 2.0]))
    with caplog.at_level(logging.DEBUG):
        assert mr._compare_numpy_with_file(np.array([1.0, 2.0]), path) == 0.0
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("root", "Max tensor difference: 0.0")]
    assert mr._compare_numpy_with_file(np.array([1.0, 1.0]), str(path)) == pytest.approx(1 / (2 + 1e-6))
    np.save(tmp_path / "objects.npy", np.array([Payload()], dtype=object), allow_pickle=True)
    with pytest.raises(ValueError, match="allow_pickle"):
        mr._compare_numpy_with_file(np.zeros(1), tmp_path / "objects.npy")
    with pytest.raises(FileNotFoundError):
        mr._compare_numpy_with_file(np.zeros(1), tmp_path / "missing.npy")


# -- gathering distributed batches ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, n_processes, order",
    [
        (6, 2, [0, 3, 1, 4, 2, 5]),  # a0 a2 a4 | a1 a3 a5 -> a0 ... a5
        (6, 3, [0, 2, 4, 1, 3, 5]),
        (4, 1, [0, 1, 2, 3]),
        (4, None, [0, 1, 2, 3]),  # the world size of one process
        (0, 2, []),
    ],
)
def test_restore_original_batch_ordering(rows, n_processes, order):
    batch = torch.arange(rows * 2, dtype=torch.float32).reshape(rows, 2).requires_grad_()
    restored = mr.restore_original_batch_ordering(batch, n_processes)
    assert restored is not batch and restored.shape == (rows, 2) and not restored.requires_grad
    assert torch.equal(restored, batch.detach()[order] if order else batch.detach()[:0])


@pytest.mark.parametrize(
    "tensor, n_processes, error",
    [(torch.zeros(7, 1), 2, AssertionError), (torch.zeros(4), 0, ValueError), (torch.zeros(4), -2, ValueError),
     (torch.tensor(1.0), 1, IndexError)],
)
def test_restore_original_batch_ordering_errors(tensor, n_processes, error):
    with pytest.raises(error) as info:
        mr.restore_original_batch_ordering(tensor, n_processes=n_processes)
    if error is AssertionError:
        assert info.value.args == ()


def test_dist_batch_concat_in_one_process_returns_the_tensor_itself():
    t = torch.ones(3, 2)
    assert mr.dist_batch_concat(t) is t and mr.dist_batch_concat(t, restore_ordering=True) is t


# -- data iteration -------------------------------------------------------------------------------------


def batches(*sizes, dtype=torch.float32, label_dtype=torch.int64):
    torch.manual_seed(1)
    return [(torch.rand(n, 1, 2, 2, dtype=dtype), torch.arange(n, dtype=label_dtype)) for n in sizes]


class Untouched:
    def __len__(self):
        raise AssertionError("read too early")

    def __iter__(self):
        raise AssertionError("read too early")


@pytest.mark.parametrize("use_tqdm", [False, True])
def test_local_iteration_numbers_the_batches_on_the_collective_device(capsys, use_tqdm):
    loader = batches(3, 3, 2)
    got = list(mr.extract_data_from_queue(loader, data_parallel=False, use_tqdm=use_tqdm))
    assert [step for step, _, _ in got] == [0, 1, 2]
    device = mr._get_dist_device()
    for (_, x, y), (ex, ey) in zip(got, loader):
        assert torch.equal(x.cpu(), ex) and torch.equal(y.cpu(), ey) and x.device == y.device == device
    assert ("3/3" in capsys.readouterr().err) == use_tqdm


def test_local_iteration_starts_when_asked_and_ends_on_a_bad_batch():
    assert inspect.isgenerator(mr._extract_data_from_local_queue(Untouched()))  # nothing is read yet
    it = mr._extract_data_from_local_queue([(1, 2, 3), (1, 2)], use_tqdm=False)
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        next(it)
    assert list(it) == []  # an error ends it, as it ends a generator
    assert list(mr._extract_data_from_local_queue([])) == []


def test_master_fed_iteration_in_a_group_of_one_sends_what_receivers_expect(group_of_one):
    assert inspect.isgenerator(mr.extract_data_from_queue(Untouched(), False))  # nothing is read yet
    loader = batches(3, 2, dtype=torch.float64, label_dtype=torch.int32)
    got = list(mr.extract_data_from_queue(loader, False, use_tqdm=False))
    assert [step for step, _, _ in got] == [0, 1]
    for (_, x, y), (ex, ey) in zip(got, loader):
        assert (x.dtype, y.dtype, x.device) == (torch.float32, torch.int64, mr._get_dist_device())
        assert torch.equal(x.cpu(), ex.float()) and torch.equal(y.cpu(), ey.long())
    assert list(mr._extract_data_from_shared_queue([], use_tqdm=False)) == []


class Announcing(list):
    def __len__(self):
        return 2  # one more than it gives


@pytest.mark.parametrize(
    "loader, error, message",
    [
        ([(torch.zeros(2, 3, 4), torch.zeros(2))], ValueError, "images of 4 dimensions, labels of 1"),
        ([(torch.zeros(1, 1, 1, 1), torch.zeros(1, 1))], ValueError, "not of 4 and 2"),
        (Announcing([(torch.zeros(1, 1, 1, 1), torch.zeros(1))]), RuntimeError, "ended after 1 of the 2 batches"),
    ],
)
def test_master_fed_iteration_refuses_batches_it_cannot_send(group_of_one, loader, error, message):
    with pytest.raises(error, match=message):
        list(mr._extract_data_from_shared_queue(loader, use_tqdm=False))


def test_shared_initializer_in_a_group_of_one(group_of_one):
    def make_loader(n, *, extra=0):
        """Makes a loader."""
        return list(range(n + extra))

    wrapped = mr.shared_initializer(make_loader)
    assert (wrapped.__name__, wrapped.__doc__, wrapped.__wrapped__) == ("make_loader", "Makes a loader.", make_loader)
    assert wrapped(3, extra=2) == ([0, 1, 2, 3, 4], 5)
    assert wrapped(0) == ([], 0)
    with pytest.raises(TypeError):
        mr.shared_initializer(lambda: 5)()  # a result without a length


# -- divergence checks: the single-process run writes the references -------------------------------------


def test_single_process_batch_check_stores_the_reference_array(tmp_path):
    batch = torch.arange(6, dtype=torch.float64).reshape(3, 2).requires_grad_()
    assert mr.multigpu_batch_tensor_check(batch, tmp_path, 3) is None
    path = tmp_path / "saved_single_gpu_batch_tensors" / "array-3.npy"
    stored = np.load(path)
    assert stored.dtype == np.float64 and np.array_equal(stored, batch.detach().numpy())
    mr.multigpu_batch_tensor_check(batch * 2, str(tmp_path), 3)  # the same step again: overwritten
    assert np.array_equal(np.load(path), 2 * batch.detach().numpy())
    mr.multigpu_batch_tensor_check(torch.ones(2), tmp_path, 7, 0.5, "labels")
    assert os.listdir(tmp_path / "labels") == ["array-7.npy"]
    with pytest.raises(TypeError):
        mr.multigpu_batch_tensor_check(batch, tmp_path, 4, expected_difference="0.1")


@pytest.mark.parametrize("wrapped", [False, True])
def test_single_process_model_check_stores_the_inner_model_state(request, tmp_path, wrapped):
    model = net(0)
    checked = model
    if wrapped:
        request.getfixturevalue("group_of_one")
        checked = nn.parallel.DistributedDataParallel(model)
    assert mr.multigpu_model_check(checked, tmp_path, 120) is None
    path = tmp_path / "saved_single_gpu_model_checkpoints" / "checkpoint-120.pth"
    state = torch.load(path, weights_only=True)
    assert list(state) == list(model.state_dict())  # no wrapper prefix
    assert mr.compare_model_with_checkpoint(model, checkpoint_path=str(path)) == 0.0


# -- distributed checkpoints ------------------------------------------------------------------------------


@pytest.fixture
def own_tmp(tmp_path, monkeypatch):
    """A temporary directory of the test's own, and every directory made in it with its mode."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    made, real = [], tempfile.mkdtemp

    def recording(*args, **kwargs):
        path = real(*args, **kwargs)
        made.append((path, stat.S_IMODE(os.stat(path).st_mode)))
        return path

    monkeypatch.setattr(tempfile, "mkdtemp", recording)
    return tmp, made


def equal_states(a, b):
    return all(torch.equal(x, y) for x, y in zip(a.state_dict().values(), b.state_dict().values()))


def test_save_checkpoint_in_one_process(tmp_path):
    assert mr.save_checkpoint(net(0), tmp_path / "model.pt") is None
    model = net(1)
    mr.load_checkpoint(model, tmp_path / "model.pt")
    assert equal_states(model, net(0))


def test_synchronize_without_a_group_does_nothing(own_tmp):
    tmp, made = own_tmp
    model = net(1)
    assert mr.synchronize_model_with_checkpoint(model) is None
    assert made == [] and os.listdir(tmp) == [] and equal_states(model, net(1))


def test_synchronize_in_a_group_of_one_uses_a_private_directory_of_its_own(group_of_one, own_tmp, tmp_path):
    tmp, made = own_tmp
    victim = tmp_path / "victim"
    victim.write_text("untouched")
    os.symlink(victim, tmp / "checkpoint.pth")  # where a fixed name would have written
    model = net(1)
    before = model.state_dict()
    assert mr.synchronize_model_with_checkpoint(model) is None
    assert equal_states(model, net(1)) and model.state_dict().keys() == before.keys()
    [(directory, mode)] = made
    assert mode == 0o700 and os.path.dirname(directory) == str(tmp)
    assert os.listdir(tmp) == ["checkpoint.pth"] and victim.read_text() == "untouched"


def test_synchronize_removes_its_directory_when_saving_fails(group_of_one, own_tmp, monkeypatch):
    tmp, made = own_tmp

    def failing_save(model, path):
        path.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(mr, "save", failing_save)
    with pytest.raises(OSError, match="disk full"):
        mr.synchronize_model_with_checkpoint(net(0))
    assert len(made) == 1 and os.listdir(tmp) == []


# -- result exchange through files --------------------------------------------------------------------------


@pytest.fixture
def handler(own_tmp):
    h = mr.ResultHandler()
    yield h
    for name in os.listdir(h._tmp_file_path.parent):  # what a test left for the finaliser to keep
        os.remove(h._tmp_file_path.parent / name)


def test_result_handler_in_one_process_round_trip(handler, own_tmp):
    tmp, made = own_tmp
    pid = os.getpid()
    assert vars(handler) == {
        "_master_pid": pid,
        "_process_rank": 0,
        "_tmp_file_prefix": f"kivo_result_pid{pid}",
        "_tmp_file_path": handler._tmp_file_path,
        "_merged_results": None,
        "_world_size": 1,
    }
    path = handler._tmp_file_path
    assert path.name == f"kivo_result_pid{pid}_rank0.pickle"
    assert made == [(str(path.parent), 0o700)] and path.parent.parent == tmp
    assert path.parent.name.startswith(f"kivo_result_pid{pid}_")
    assert handler.write_result({"not": "a sequence of lists"}) is None  # one result is taken as it is
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert handler.collect_results() is None
    assert handler.merged_results == {"not": "a sequence of lists"} and not path.exists()
    with pytest.raises(AttributeError):
        handler.merged_results = 1


def test_result_handler_directory_goes_with_the_handler_even_with_uncollected_results(own_tmp):
    tmp, _ = own_tmp
    kept, dropped, foreign = mr.ResultHandler(), mr.ResultHandler(), mr.ResultHandler()
    kept.write_result([[1]])
    foreign_dir = foreign._tmp_file_path.parent
    (foreign_dir / "not-a-result").write_text("x")  # only the run's own result files are removed
    del kept, dropped, foreign
    gc.collect()
    assert os.listdir(tmp) == [foreign_dir.name] and os.listdir(foreign_dir) == ["not-a-result"]
    os.remove(foreign_dir / "not-a-result")
    os.rmdir(foreign_dir)


def test_a_second_write_before_the_collection_is_refused(handler):
    handler.write_result([[1]])
    with pytest.raises(FileExistsError, match="result of rank 0 is written already and not collected yet"):
        handler.write_result([[2]])
    handler.collect_results()
    assert handler.merged_results == [[1]]
    handler.write_result([[3]])  # once collected, the next exchange can begin
    handler.collect_results()
    assert handler.merged_results == [[3]]


def test_a_result_that_cannot_be_pickled_leaves_no_file(handler):
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        handler.write_result([[lambda: 0]])
    assert not handler._tmp_file_path.exists()
    handler.write_result([[0]])


def test_collect_without_a_result_raises_and_keeps_the_last_merge(handler):
    handler.write_result([[1]])
    handler.collect_results()
    with pytest.raises(mr.DistributedRuntimeException, match=r"no result from ranks \[0\]"):
        handler.collect_results()
    assert handler.merged_results == [[1]]


def test_a_result_file_of_no_rank_of_the_run_raises_and_nothing_is_deleted(handler):
    handler.write_result([[1]])
    stray = handler._tmp_file_path.with_name(f"{handler._tmp_file_prefix}_rank1.pickle")
    stray.write_bytes(pickle.dumps([[2]]))
    with pytest.raises(mr.DistributedRuntimeException, match=r"belong to no rank of the run \(0 to 0\).*_rank1"):
        handler.collect_results()
    assert handler._tmp_file_path.exists() and stray.exists() and handler.merged_results is None


def test_result_files_are_never_followed_through_links(handler, tmp_path):
    elsewhere = tmp_path / "elsewhere.pickle"
    elsewhere.write_bytes(pickle.dumps([["planted"]]))
    path = handler._tmp_file_path
    os.symlink(elsewhere, path)  # planted before the write: refused, the target unchanged
    with pytest.raises(FileExistsError):
        handler.write_result([[1]])
    assert pickle.loads(elsewhere.read_bytes()) == [["planted"]]
    with pytest.raises(OSError):  # and not read through either
        handler.collect_results()
    assert path.is_symlink() and handler.merged_results is None


@pytest.mark.parametrize(
    "first, second, merged",
    [
        ([[1], [2]], [[3], [4]], [[1, 3], [2, 4]]),
        ([[1], [2]], [[3], [4], [5]], [[1, 3], [2, 4]]),  # surplus elements of a later result are not merged
        ([[1], [2]], [[3]], [[1, 3], [2]]),
    ],
)
def test_results_merge_in_rank_order(handler, first, second, merged):
    handler._world_size = 2  # as if a second process had written its result
    other = handler._tmp_file_path.with_name(f"{handler._tmp_file_prefix}_rank1.pickle")
    other.write_bytes(pickle.dumps(second))  # written first, merged second
    handler.write_result(first)
    handler.collect_results()
    assert handler.merged_results == merged
    assert os.listdir(handler._tmp_file_path.parent) == []


def test_results_that_cannot_be_merged_leave_every_file(handler):
    handler._world_size = 2
    other = handler._tmp_file_path.with_name(f"{handler._tmp_file_prefix}_rank1.pickle")
    other.write_bytes(pickle.dumps([[3]]))
    handler.write_result([1])
    with pytest.raises(AttributeError, match="extend"):
        handler.collect_results()
    assert len(os.listdir(handler._tmp_file_path.parent)) == 2 and handler.merged_results is None
