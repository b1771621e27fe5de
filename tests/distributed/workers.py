"""What every rank of a test group runs: `python workers.py SCENARIO` (see the group fixtures in
tests/conftest.py).

A scenario returns, or reports early, a JSON record of what its rank saw; the tests compare the
records of the ranks. Every rank runs this same file, so the call sites that the stack barriers
compare are the same lines in every process.
"""
import json
import os
import socket
import sys
import time
from datetime import timedelta

import torch
import torch.nn as nn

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
    if rank == 1:
        raise RuntimeError("failure on rank 1")
    time.sleep(300 if rank == 0 else 3)  # rank 0 waits for its SIGKILL
    report({"pid": os.getpid(), "finished": True})


SCENARIOS = {f.__name__: f for f in (group_checks, uncaught_exception)}

if __name__ == "__main__":
    record = SCENARIOS[sys.argv[1]]()
    if record is not None:
        report(record)
