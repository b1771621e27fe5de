"""What every rank of a test group runs: `python workers.py SCENARIO` (see the group fixtures in
tests/conftest.py).

A scenario returns, or reports early, a JSON record of what its rank saw; the tests compare the
records of the ranks. Every rank runs this same file, so the call sites that the stack barriers
compare are the same lines in every process.
"""
import json
import os
import socket
import stat
import sys
import tempfile
import time
from datetime import timedelta
from pathlib import Path

import torch
import torch.nn as nn
from torch.utils.data import DataLoader, DistributedSampler, TensorDataset

from kivo.distributed import multirank as mr


def report(record):
    with open(os.environ["KIVO_TEST_RESULT"], "w") as f:
        json.dump(record, f)


def start():
    mr.init_torch(seed=0, backend="gloo", timeout=timedelta(seconds=60))
    return torch.distributed.get_rank()


def outcome(fn, *args, **kwargs):
    """None when `fn` passes, else [exception class name, message]."""
    try:
        fn(*args, **kwargs)
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None


def values(t):
    return t.detach().flatten().tolist()


def state_of(model):
    return {k: values(v) for k, v in model.state_dict().items()}


def small_model(seed):
    torch.manual_seed(seed)
    model = nn.Sequential(nn.Linear(3, 2), nn.BatchNorm1d(2))
    model(torch.randn(4, 3))  # moves the running statistics
    model[1].num_batches_tracked += seed  # an integer buffer that differs between ranks
    return model


class TwoPaths(nn.Module):
    """Each rank runs one path, as processes that sampled different operations do."""

    def __init__(self):
        super().__init__()
        self.paths = nn.ModuleList([nn.Linear(2, 2), nn.Linear(2, 2)])
        self.unused = nn.Linear(2, 2)

    def forward(self, x, path):
        return self.paths[path](x)


def grads_of(model):
    return {n: None if p.grad is None else values(p.grad) for n, p in model.named_parameters()}


def adam_after_one_step(rank):
    p = nn.Parameter(torch.ones(2))
    opt = torch.optim.Adam([p], lr=0.1)
    p.grad = torch.full((2,), rank + 1.0)
    opt.step()
    opt.state[p]["note"] = rank  # not a tensor: left as it is
    return opt, opt.state[p]


def optimizer_state(state):
    return {k: values(v) if torch.is_tensor(v) else v for k, v in state.items()}


def reach_barrier():
    mr.stack_barrier()


def barrier_on_branch(rank):
    if rank == 0:
        mr.stack_barrier()
    else:
        mr.stack_barrier()


def reach_from_branch(rank):
    if rank == 0:
        reach_barrier()
    else:
        reach_barrier()


def group_checks():
    rank = start()
    out = {"pid": os.getpid(), "hook": sys.excepthook.__qualname__}
    out["context"] = [mr.get_world_size(), mr.is_dist(), mr.is_master(), mr.is_local_master(),
                      mr.get_local_rank(), str(mr._get_dist_device())]
    calls = []
    mr.master_only(lambda: calls.append("master"))()
    mr.dist_only(lambda: calls.append("dist"))()
    out["calls"] = calls
    out["master_only_returning"] = outcome(mr.master_only(lambda: 0))

    mr.named_barrier("same")
    out["named_barrier"] = outcome(mr.named_barrier, "a" if rank == 0 else "b")
    out["stack_same_path"] = outcome(reach_barrier)
    out["stack_named_loop"] = [outcome(mr.stack_barrier, f"step {i}") for i in range(2)]
    out["stack_branch"] = outcome(barrier_on_branch, rank)
    out["stack_outer_branch"] = outcome(reach_from_branch, rank)

    t = torch.tensor([1.0 + 2 * rank])
    mr.average_tensor(t)
    out["average"] = values(t)
    t = torch.tensor([1.0 + 2 * rank])
    mr.average_tensor(t, divider=2)
    out["average_divided"] = values(t)
    t = torch.tensor([10 + rank])
    mr.sync_tensor(t)
    out["sync_int"] = values(t)
    t = torch.tensor([rank + 0.5])
    mr.sync_tensor(t, reduce=False)
    out["sync_float_broadcast"] = values(t)
    out["collect_all"] = [values(x) for x in mr.collect_all(torch.tensor([rank, 10 * rank]))]

    averaged, copied = small_model(rank), small_model(rank)
    out["model_before"] = state_of(averaged)
    mr.sync_model(averaged)
    out["model_averaged"] = state_of(averaged)
    mr.sync_model(copied, reduce_parameters=False, reduce_buffers=False)
    out["model_copied"] = state_of(copied)
    if rank == 0:  # these communicate nothing, so the other rank need not take part
        mr.sync_model(averaged, sync_parameters=False, sync_buffers=False)
        mr.sync_model_gradients(nn.Sequential())
    mr.named_barrier("after the calls that communicate nothing")

    torch.manual_seed(0)
    model = TwoPaths()
    model(torch.full((1, 2), rank + 1.0), path=rank).sum().backward()
    out["grads_before"] = grads_of(model)
    mr.sync_model_gradients(model)
    out["grads_after"] = grads_of(model)

    for name, reduce in (("adam_averaged", True), ("adam_copied", False)):
        opt, state = adam_after_one_step(rank)
        tensors = {k: v for k, v in state.items() if torch.is_tensor(v)}
        out[name + "_before"] = optimizer_state(state)
        mr.sync_optimizer(opt, reduce=reduce)
        out[name] = optimizer_state(state)
        out[name + "_in_place"] = all(state[k] is v for k, v in tensors.items())

    if torch.cuda.is_available():  # Adam keeps its step count on the CPU beside CUDA parameters
        p = nn.Parameter(torch.ones(2, device="cuda"))
        opt = torch.optim.Adam([p])
        p.grad = torch.full((2,), rank + 1.0, device="cuda")
        opt.step()
        mr.sync_optimizer(opt)
        state = opt.state[p]
        out["adam_cuda"] = {k: [str(v.device), values(v)] for k, v in state.items()}

    workdir = os.environ["KIVO_TEST_DIR"]
    checkpoint = os.path.join(workdir, "model.pt")
    if mr.is_master():
        mr.save(small_model(0), checkpoint)
    mr.named_barrier("checkpoint written")
    loaded = small_model(rank + 10)
    mr.load_checkpoint(loaded, checkpoint)
    out["loaded"] = state_of(loaded)

    mr.torch_save({"rank": torch.tensor(rank)}, os.path.join(workdir, f"saved{rank}.pt"))
    mr.named_barrier("torch_save done")
    out["torch_save_wrote"] = sorted(f for f in os.listdir(workdir) if f.startswith("saved"))
    out["torch_load"] = mr.torch_load(os.path.join(workdir, "saved0.pt"))["rank"].item()

    torch.distributed.destroy_process_group()
    return out


def uncaught_exception():
    rank = int(os.environ["RANK"])
    if rank == 2:
        socket.gethostname = lambda: "another-host"  # this rank stands for a process on another machine
    start()
    report({"pid": os.getpid()})
    mr.named_barrier("every hook installed")
    # A rank may leave a collective before the others have all of its data: rank 1 fails only once
    # every rank is past the barrier, or its exit breaks the barrier for a slow one.
    past = Path(os.environ["KIVO_TEST_DIR"])
    (past / f"past{rank}").touch()
    if rank == 1:
        deadline = time.monotonic() + 60
        while not all((past / f"past{r}").exists() for r in range(3)) and time.monotonic() < deadline:
            time.sleep(0.05)
        raise RuntimeError("failure on rank 1")
    time.sleep(300 if rank == 0 else 3)  # rank 0 waits for its SIGKILL
    report({"pid": os.getpid(), "finished": True})


# -- training helpers: checks, gathering, shared data, checkpoints, results ----------------------------

SAMPLES = torch.arange(24, dtype=torch.float32).reshape(8, 3) / 10
TARGETS = SAMPLES.sum(dim=1, keepdim=True)


def train_and_check(exp_dir, perturbed=False):
    """Two steps of a small regression, checked against the reference after each step. The
    single-process run takes batches of 4; each of two processes takes 2 through a distributed
    sampler that does not shuffle. `perturbed` shifts rank 1's inputs and every rank's weights."""
    torch.manual_seed(0)
    model = nn.Linear(3, 1)
    opt = torch.optim.SGD(model.parameters(), lr=0.1)
    data = TensorDataset(SAMPLES, TARGETS)
    sampler = DistributedSampler(data, shuffle=False) if mr.is_dist() else None
    loader = DataLoader(data, batch_size=4 // mr.get_world_size(), sampler=sampler)
    outcomes, batches = [], []
    for step, (x, y) in enumerate(loader):
        batches.append(values(x))
        loss = ((model(x) - y) ** 2).mean()
        opt.zero_grad()
        loss.backward()
        mr.sync_model_gradients(model)
        opt.step()
        if perturbed:
            x = x + torch.distributed.get_rank()
            with torch.no_grad():
                model.weight.add_(1.0)
        outcomes.append([outcome(mr.multigpu_batch_tensor_check, x, exp_dir, step),
                         outcome(mr.multigpu_model_check, model, exp_dir, step)])
    return outcomes, batches


class Untouchable:
    """The queue argument of a process other than the master: reading it is a failure."""

    def __len__(self):
        raise AssertionError("the queue of a process other than the master was read")

    def __iter__(self):
        raise AssertionError("the queue of a process other than the master was read")


def fed_batches(iterator):
    return [[step, values(x), str(x.dtype), str(x.device), list(x.shape), values(y), str(y.dtype)]
            for step, x, y in iterator]


def mode_of(path):
    return oct(stat.S_IMODE(os.lstat(path).st_mode))


def training_helpers():
    rank = int(os.environ["RANK"])
    workdir = os.environ["KIVO_TEST_DIR"]
    exp_dir = os.path.join(workdir, "exp")
    out = {}
    if rank == 0:  # the single-process reference run, before any process group exists
        out["reference"] = train_and_check(exp_dir)
        out["reference_files"] = sorted(os.listdir(os.path.join(exp_dir, "saved_single_gpu_batch_tensors"))
                                        + os.listdir(os.path.join(exp_dir, "saved_single_gpu_model_checkpoints")))
    start()
    shared_tmp = os.path.join(workdir, "tmp")
    os.makedirs(shared_tmp, exist_ok=True)
    tempfile.tempdir = shared_tmp  # the temporary directory that all ranks of the run see

    # divergence checks against the reference
    out["identical"] = train_and_check(exp_dir)
    out["perturbed"] = train_and_check(exp_dir, perturbed=True)
    nan_batch = torch.tensor(out["identical"][1][0]).reshape(2, 3)
    if rank == 1:
        nan_batch[0, 0] = float("nan")
    out["nan_batch"] = outcome(mr.multigpu_batch_tensor_check, nan_batch, exp_dir, 0, expected_difference=1e9)
    torch.manual_seed(0)
    nan_model = nn.Linear(3, 1)
    with torch.no_grad():
        nan_model.weight[0, 0] = float("nan")
    out["nan_model"] = outcome(mr.multigpu_model_check, nan_model, exp_dir, 0, expected_difference=1e9)
    real_compare = mr.compare_model_with_checkpoint
    mr.compare_model_with_checkpoint = lambda *args, **kwargs: 0.2
    out["model_check_at_0_2"] = outcome(mr.multigpu_model_check, nan_model, exp_dir, 0)
    mr.compare_model_with_checkpoint = real_compare

    # gathering
    piece = torch.tensor([[rank, 0], [rank + 2, 1], [rank + 4, 2]])  # samples rank, rank + 2, rank + 4
    out["concat"] = values(mr.dist_batch_concat(piece))
    out["concat_restored"] = values(mr.dist_batch_concat(piece, restore_ordering=True))

    # cross-process tensor checks
    out["same"] = list(mr.check_tensor_same_over_processes(torch.tensor([1.0, 2.0])))
    out["differs"] = list(mr.check_tensor_same_over_processes(torch.tensor([1.0, 2.0 + 2 * rank])))
    out["raise_float"] = outcome(mr.check_tensor_same_or_raise, torch.tensor([1.0, 2.0 + 2 * rank]))
    out["raise_int"] = outcome(mr.check_tensor_same_or_raise, torch.tensor([3 * rank]), None)
    out["raise_nan"] = outcome(mr.check_tensor_same_or_raise, torch.tensor([float("nan")]), "")
    out["raise_equal"] = outcome(mr.check_tensor_same_or_raise, torch.tensor([-0.0 if rank else 0.0]))

    # cross-process state checks
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(2, 2), nn.BatchNorm1d(2))
    opt = torch.optim.Adam(model.parameters())
    out["states_equal"] = outcome(mr.check_distributed_states, model, opt, check_optimizer_states=True)
    model(torch.ones(3, 2) * (rank + 1)).sum().backward()  # gradients and running statistics differ
    out["states_buffer"] = outcome(mr.check_distributed_states, model)
    out["states_parameter_skipped"] = outcome(mr.check_distributed_states, model, check_model_buffers=False)
    mr.sync_model_gradients(model)
    opt.step()
    opt.state[model[0].weight]["exp_avg"] += rank
    out["states_optimizer"] = outcome(mr.check_distributed_states, model, opt, False, True, True, True)
    out["states_no_optimizer"] = outcome(mr.check_distributed_states, model, check_optimizer_states=True)
    mr.sync_optimizer(opt, reduce=False)
    extra = nn.Parameter(torch.zeros(1))
    opt.add_param_group({"params": [extra]})  # no state yet
    mr.check_distributed_states(model, opt, False, False, False, True)
    out["state_entry_created"] = extra in opt.state

    # master-fed iteration: the master's loader gives float64 images and int32 labels
    master_batches = [(torch.rand(n, 1, 2, 2, dtype=torch.float64), torch.arange(n, dtype=torch.int32))
                      for n in (3, 3, 2)]
    out["fed"] = fed_batches(mr.extract_data_from_queue(master_batches if rank == 0 else Untouchable(), False,
                                                        use_tqdm=False))
    out["fed_master_batches"] = [[values(x), values(y)] for x, y in master_batches]
    out["fed_empty"] = fed_batches(mr.extract_data_from_queue([] if rank == 0 else Untouchable(), False))
    own = [(torch.full((1, 1, 1, 1), float(rank)), torch.tensor([rank]))]
    out["fed_data_parallel"] = fed_batches(mr.extract_data_from_queue(own, True, use_tqdm=False))
    calls = []

    def build_loader():
        """Builds the loader."""
        calls.append(1)
        return list(range(5))

    out["shared_init"] = list(mr.shared_initializer(build_loader)())
    out["shared_init_calls"] = len(calls)

    # distributed checkpoints
    victim = os.path.join(workdir, f"victim{rank}")
    with open(victim, "w") as f:
        f.write("untouched")
    if rank == 0:  # a link where the synchronisation file once had a fixed name
        os.symlink(victim, os.path.join(shared_tmp, "checkpoint.pth"))
    mr.named_barrier("link planted")
    made = []
    real_mkdtemp = tempfile.mkdtemp

    def recording_mkdtemp(*args, **kwargs):
        path = real_mkdtemp(*args, **kwargs)
        made.append([path, mode_of(path)])
        return path

    tempfile.mkdtemp = recording_mkdtemp
    before = sorted(os.listdir(shared_tmp))
    mr.named_barrier("listed")  # the master's exchange directory must not show in the other's listing
    synced = small_model(rank)
    mr.synchronize_model_with_checkpoint(synced)
    out["synced"] = state_of(synced)
    out["master_model"] = state_of(small_model(0))
    mr.named_barrier("synchronised")
    out["tmp_before_after"] = [before, sorted(os.listdir(shared_tmp))]
    out["victim"] = open(victim).read()
    out["sync_dirs"] = list(made)
    saved = os.path.join(workdir, "saved_model.pt")
    mr.save_checkpoint(small_model(0), saved)
    out["saved_seen"] = os.path.exists(saved)

    # result exchange
    made.clear()
    handler = mr.ResultHandler()
    tempfile.mkdtemp = real_mkdtemp
    run_dir = str(handler._tmp_file_path.parent)
    out["handler"] = [handler._master_pid, handler._process_rank, handler._tmp_file_prefix, run_dir,
                      handler._tmp_file_path.name, made]
    handler.write_result([[rank], [10 + rank]])
    out["result_file_mode"] = mode_of(handler._tmp_file_path)
    mr.named_barrier("results written")
    handler.collect_results()
    out["merged"] = handler.merged_results
    mr.named_barrier("results collected")
    out["run_dir_after"] = os.listdir(run_dir)
    mr.named_barrier("run directory listed")
    if rank == 0:
        handler.write_result([["only the master"]])
    mr.named_barrier("one result written")
    out["missing"] = outcome(handler.collect_results)
    out["missing_left"] = sorted(os.listdir(run_dir))
    mr.named_barrier("missing result seen")
    if rank == 1:
        handler.write_result([["late"]])
    mr.named_barrier("late result written")
    handler.collect_results()
    out["merged_late"] = handler.merged_results

    def refused_mkdtemp(*args, **kwargs):
        raise PermissionError("no room for a directory")

    if rank == 0:
        tempfile.mkdtemp = refused_mkdtemp
    out["no_run_dir"] = outcome(mr.ResultHandler)  # the others learn of it instead of waiting
    tempfile.mkdtemp = real_mkdtemp

    torch.distributed.destroy_process_group()
    return out


# -- differences and failures between the ranks: each call must raise on every rank within
# seconds (the group timeout is short, so a rank left waiting fails the run) ---------------------------

class SavesOnlyOff(nn.Linear):
    """A model whose state cannot be saved on rank 0 or loaded on rank 1, as `fail` says."""

    def __init__(self, fail):
        super().__init__(2, 2)
        self.fail = fail

    def state_dict(self, *args, **kwargs):
        if self.fail == "save":
            raise RuntimeError("cannot save here")
        return super().state_dict(*args, **kwargs)

    def load_state_dict(self, *args, **kwargs):
        if self.fail == "load":
            raise RuntimeError("cannot load here")
        return super().load_state_dict(*args, **kwargs)


class FailingLoader:
    """The master's loader: two batches announced, the second cannot be read."""

    def __len__(self):
        return 2

    def __iter__(self):
        yield torch.zeros(1, 1, 2, 2), torch.zeros(1)
        raise OSError("the second batch is unreadable")


class UnsizedLoader:
    def __len__(self):
        raise TypeError("no length")


def timed(fn, *args, **kwargs):
    """[outcome, seconds], then a barrier: passing it shows no rank was left inside a collective."""
    start_time = time.monotonic()
    result = outcome(fn, *args, **kwargs)
    seconds = time.monotonic() - start_time
    mr.named_barrier("after " + getattr(fn, "__name__", "call"))
    return [result, seconds]


def fail_on_master(message):
    def build():
        if mr.is_master():
            raise RuntimeError(message)
        return []
    return build


def differences_and_failures():
    rank = int(os.environ["RANK"])
    workdir = os.environ["KIVO_TEST_DIR"]
    # Short enough that a rank left waiting would show; it stretches with a slower build.
    mr.init_torch(seed=0, backend="gloo", timeout=timedelta(seconds=8 * float(os.environ.get("KIVO_TEST_TIMEOUT_SCALE", "1"))))
    shared_tmp = os.path.join(workdir, "tmp")
    os.makedirs(shared_tmp, exist_ok=True)
    tempfile.tempdir = shared_tmp
    out = {}

    # tensors, models and optimizers that differ in count, type or shape
    out["numel"] = timed(mr.check_tensor_same_over_processes, torch.arange(4.0) if rank == 0 else torch.arange(6.0))
    out["shape"] = timed(mr.check_tensor_same_or_raise,
                         torch.arange(6.0).reshape(2, 3) if rank == 0 else torch.arange(6.0).reshape(3, 2))
    out["dtype"] = timed(mr.check_tensor_same_or_raise,
                         torch.zeros(4) if rank == 0 else torch.zeros(2, dtype=torch.float64), "Mine:")
    torch.manual_seed(0)
    models = [nn.Sequential(nn.Linear(2, 2)), nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2))]
    out["model_count"] = timed(mr.check_distributed_states, models[min(rank, 1)], check_model_gradients=False)
    torch.manual_seed(0)
    model = nn.Linear(2, 2)
    if rank == 1:
        model(torch.ones(1, 2)).sum().backward()  # a gradient on one rank only
    out["gradient_on_one"] = timed(mr.check_distributed_states, model)
    opt = torch.optim.Adam(model.parameters())
    if rank == 1:
        opt.step()  # state on one rank only
    out["optimizer_state_on_one"] = timed(mr.check_distributed_states, model, opt, False, False, False, True)
    out["sync_gradients_count"] = timed(mr.sync_model_gradients, models[min(rank, 1)])
    out["equal_after_all"] = timed(mr.check_tensor_same_or_raise, torch.ones(3))

    # one rank's step fails: every rank raises at once
    out["sync_save_fails"] = timed(mr.synchronize_model_with_checkpoint, SavesOnlyOff("save" if rank == 0 else None))
    out["sync_load_fails"] = timed(mr.synchronize_model_with_checkpoint, SavesOnlyOff("load" if rank == 1 else None))
    out["sync_dir_left"] = sorted(os.listdir(shared_tmp))
    checkpoint = os.path.join(workdir, "model.pt")
    torch.manual_seed(0)
    out["save"] = timed(mr.save_checkpoint, nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 4)), checkpoint)
    torch.manual_seed(1)
    mismatched = nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 3 if rank == 1 else 4))  # a later entry differs
    before = state_of(mismatched)
    out["load_mismatch"] = timed(mr.load_checkpoint, mismatched, checkpoint)
    out["load_mismatch_unchanged"] = state_of(mismatched) == before
    out["fed_batch_fails"] = timed(lambda: list(mr.extract_data_from_queue(
        FailingLoader() if rank == 0 else Untouchable(), False, use_tqdm=False)))
    out["fed_length_fails"] = timed(lambda: list(mr.extract_data_from_queue(
        UnsizedLoader() if rank == 0 else Untouchable(), False, use_tqdm=False)))
    out["initializer_fails"] = timed(mr.shared_initializer(fail_on_master("no loader on the master")))

    # refused alike on every rank before any exchange
    ints = torch.tensor([1, 2])
    out["average_ints"] = timed(mr.average_tensor, ints)
    out["average_ints_unchanged"] = values(ints)

    # results written and never collected: gone with the run
    handler = mr.ResultHandler()
    handler.write_result([[rank]])
    out["result_dir"] = str(handler._tmp_file_path.parent)
    mr.named_barrier("results written, never collected")
    return out


def exception_after_destroy():
    rank = int(os.environ["RANK"])
    start()
    report({"pid": os.getpid()})
    mr.named_barrier("every hook installed")
    torch.distributed.destroy_process_group()  # the hook's process ids belong to a group that is gone
    if rank == 1:
        raise RuntimeError("failure on rank 1 after the group")
    time.sleep(4)  # rank 1 raises meanwhile; nothing must signal this process
    report({"pid": os.getpid(), "finished": True})


SCENARIOS = {f.__name__: f for f in (group_checks, uncaught_exception, training_helpers, differences_and_failures,
                                     exception_after_destroy)}

if __name__ == "__main__":
    record = SCENARIOS[sys.argv[1]]()
    if record is not None:
        report(record)
