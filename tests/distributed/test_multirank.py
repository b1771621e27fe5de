"""kivo.distributed.multirank in one process: without a process group, and in a group of one."""
import hashlib
import inspect
import logging
import pickle
import sys

import pytest
import torch
import torch.distributed as dist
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
    with pytest.raises(RuntimeError):
        mr.average_tensor(torch.ones(2, dtype=torch.int64), 2)  # true division cannot stay integer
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
