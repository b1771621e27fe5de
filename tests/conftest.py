"""Shared fixtures for the test suite.

Real process groups: every rank of a group is its own process running one scenario of a script as
`python script.py SCENARIO` would, connected over loopback with the gloo backend. Ranks are forked
from a rank starter that imported torch once (tests/zygote.py), so a group does not pay the
interpreter's start for every rank. A scenario
writes its rank's JSON record to the file named by "KIVO_TEST_RESULT". Each run gets a free port,
its own result files and a hard deadline: a group that hangs is killed and the test fails with
every rank's output instead of blocking the suite.
"""
import functools
import json
import os
import socket
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional

import pytest

import torch

# Test-only extension modules live in the build's own folder (the Makefile names it).
_TEST_MODULES = os.environ.get("KIVO_TEST_MODULE_DIR") or str(Path(__file__).resolve().parent.parent / "build" / "test-modules")
sys.path.insert(0, _TEST_MODULES)
os.environ.setdefault("MPLBACKEND", "Agg")  # heat maps draw without a display


# -- parallel runs and whole-architecture tables -----------------------------------------------------
#
# Under pytest-xdist every worker is one interpreter: torch's intra-op threads are shared out so the
# workers do not oversubscribe the cores. Tests that start a process group share its run through the
# session and module fixtures, so the group tests stay on one worker (`--dist loadgroup`), which
# starts the rank starter once.
#
# A test parametrised over real architectures (torchvision or timm builders, classes or registered
# names) is a table of whole models. With KIVO_TEST_ONE_PER_FAMILY=1 (the sanitizer pass sets it)
# such a table keeps one row per architecture family, the first one; the family is the library
# module that defines the architecture (resnet18 stands for resnet50 and resnext50_32x4d). Rows that
# differ in any other parameter are all kept, and the plain pass runs every row. Tables need no
# marking: their values are recognised.
ONE_PER_FAMILY = os.environ.get("KIVO_TEST_ONE_PER_FAMILY", "") not in ("", "0")
ARCHITECTURE_LIBRARIES = ("torchvision.models.", "timm.models.")


def _read(path: str) -> Optional[str]:
    try:
        return Path(path).read_text()
    except OSError:
        return None


def usable_cores() -> int:
    """The cores this process may really use: its affinity, capped by a cgroup CPU quota.

    A container can see every core of its host and still be given two: counting the visible ones
    starts dozens of workers that fight over two cores and run out of memory.
    """
    cores = len(os.sched_getaffinity(0))
    limit = None
    text = _read("/sys/fs/cgroup/cpu.max")  # cgroup v2: "quota period" or "max period"
    if text and text.split()[0] != "max":
        quota, period = text.split()[:2]
        limit = int(quota) / int(period)
    else:  # cgroup v1
        quota, period = _read("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), _read("/sys/fs/cgroup/cpu/cpu.cfs_period_us")
        if quota and period and int(quota) > 0:
            limit = int(quota) / int(period)
    if limit is not None:
        cores = min(cores, max(1, int(limit + 0.999)))
    return cores


def available_memory_mb() -> Optional[int]:
    """Memory left for new processes: the kernel's estimate, capped by a cgroup limit."""
    mb = None
    text = _read("/proc/meminfo")
    for line in (text or "").splitlines():
        if line.startswith("MemAvailable:"):
            mb = int(line.split()[1]) // 1024
    for path, used_path in (("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"),
                            ("/sys/fs/cgroup/memory/memory.limit_in_bytes", "/sys/fs/cgroup/memory/memory.usage_in_bytes")):
        limit, used = _read(path), _read(used_path)
        if limit and limit.strip().isdigit() and used and used.strip().isdigit():
            left = (int(limit) - int(used)) // (1 << 20)
            mb = left if mb is None else min(mb, left)
            break
    return mb


def pytest_xdist_auto_num_workers(config):
    # "-n auto": one worker per usable core, but never more than memory holds. A worker's peak is
    # KIVO_TEST_WORKER_MB, the rank processes a worker's group tests start included (the sanitizer
    # pass sets a larger figure: its heap carries redzones and quarantine).
    workers = usable_cores()
    memory = available_memory_mb()
    if memory is not None:
        workers = min(workers, memory // int(os.environ.get("KIVO_TEST_WORKER_MB", "3500")))
    return max(1, workers)


def pytest_configure(config):
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    if workers > 1:
        torch.set_num_threads(max(1, usable_cores() // workers))


def pytest_report_header(config):
    if ONE_PER_FAMILY:
        return "whole-architecture tables: one architecture per family (KIVO_TEST_ONE_PER_FAMILY)"


@functools.lru_cache(maxsize=None)
def _named_family(name: str) -> Optional[str]:
    import torchvision

    try:
        return torchvision.models.get_model_builder(name).__module__
    except ValueError:
        pass
    try:
        import timm
    except ImportError:
        return None
    return timm.models.model_entrypoint(name).__module__ if timm.models.is_model(name) else None


def architecture_family(value) -> Optional[str]:
    """The family of an architecture given by name, builder or class ("resnet", "efficientnet", ...);
    None for anything else."""
    if isinstance(value, functools.partial):
        value = next((a for a in value.args if isinstance(a, str)), value.func)
    if isinstance(value, str):
        module = _named_family(value)
    else:
        module = getattr(value, "__module__", None) if callable(value) else None
        if not isinstance(module, str) or not module.startswith(ARCHITECTURE_LIBRARIES):
            module = None
    return module.rpartition(".")[2] if module else None


def _one_row_per_family(table):
    """The rows of one test function to drop: every row but the first of its family."""
    families = [{n: architecture_family(v) for n, v in item.callspec.params.items()} for item in table]
    chosen = {n for row in families for n, family in row.items() if family}
    if not chosen:
        return []
    # Parameters of the same parametrize call as an architecture (its input size, say) share its
    # index in every row; they belong to the architecture's row, not to a row of their own.
    indices = [item.callspec.indices for item in table]
    siblings = {n for n in indices[0] if n not in chosen
                and any(all(row.get(n) == row.get(a) for row in indices) for a in chosen)}
    seen, dropped = set(), []
    for item, row, index in zip(table, families, indices):
        key = tuple((n, row[n] or index[n]) if n in chosen else (n, index[n])
                    for n in sorted(index) if n not in siblings)
        if key in seen:
            dropped.append(item)
        seen.add(key)
    return dropped


def pytest_collection_modifyitems(config, items):
    for item in items:
        if "group_runner" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.xdist_group("process-groups"))  # one worker, one rank starter
    if not ONE_PER_FAMILY:
        return
    tables = {}
    for item in items:
        if hasattr(item, "callspec"):
            tables.setdefault(item.nodeid.partition("[")[0], []).append(item)
    dropped = {id(item) for table in tables.values() for item in _one_row_per_family(table)}
    if dropped:
        config.hook.pytest_deselected(items=[item for item in items if id(item) in dropped])
        items[:] = [item for item in items if id(item) not in dropped]


@pytest.fixture(autouse=True)
def _deterministic():
    torch.manual_seed(0)
    yield


@pytest.fixture
def one_thread():
    """One intra-op thread: small forward passes on a few shared cores only wait on each other."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@dataclass
class RankRun:
    rank: int
    returncode: int
    stdout: str
    stderr: str
    result: Optional[Any]  # what the scenario returned (JSON), None when it did not return


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def describe(runs: List[RankRun]) -> str:
    return "\n".join(
        f"--- rank {r.rank}: exit {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}" for r in runs
    )


class Zygote:
    """The worker's rank starter (tests/zygote.py), started on the first group and kept for the session."""

    def __init__(self, workdir: Path):
        self.workdir = workdir
        self.proc = None

    def run(self, ranks: List[Dict[str, Any]], timeout: float):
        """Runs the ranks; returns (exit codes, timed out)."""
        if self.proc is None or self.proc.poll() is not None:
            self.log = open(self.workdir / "zygote.log", "w+")
            self.proc = subprocess.Popen([sys.executable, str(Path(__file__).with_name("zygote.py"))],
                                         env=dict(os.environ, OMP_NUM_THREADS="1"), stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.proc.stdin.write(json.dumps({"ranks": ranks, "timeout": timeout}) + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            self.proc.wait()
            self.log.seek(0)
            raise RuntimeError(f"the rank starter exited with {self.proc.returncode}:\n{self.log.read()}")
        answer = json.loads(answer)
        return answer["codes"], answer["timed_out"]

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.log.close()


def start_group(zygote: Zygote, script: Path, scenario: str, world_size: int, workdir: Path, timeout: float):
    """Runs `python script scenario` as every rank of a group; returns (runs, failure text or None)."""
    port = free_port()
    ranks = []
    for rank in range(world_size):
        env = dict(
            os.environ,
            WORLD_SIZE=str(world_size),
            RANK=str(rank),
            LOCAL_RANK=str(rank),
            MASTER_ADDR="127.0.0.1",
            MASTER_PORT=str(port),
            KIVO_TEST_DIR=str(workdir),
            KIVO_TEST_RESULT=str(workdir / f"result{rank}.json"),
            OMP_NUM_THREADS="1",
        )
        ranks.append(dict(argv=[str(script), scenario], env=env,
                          stdout=str(workdir / f"stdout{rank}"), stderr=str(workdir / f"stderr{rank}")))
    # Deadlines are for hangs; a slower build (the sanitizer pass sets the scale) stretches them.
    timeout *= float(os.environ.get("KIVO_TEST_TIMEOUT_SCALE", "1"))
    codes, timed_out = zygote.run(ranks, timeout)
    runs = []
    for rank, code in enumerate(codes):
        result_file = workdir / f"result{rank}.json"
        result = json.loads(result_file.read_text()) if result_file.exists() else None
        runs.append(RankRun(rank, code, (workdir / f"stdout{rank}").read_text(),
                            (workdir / f"stderr{rank}").read_text(), result))
    failure = f"group {scenario!r} did not finish within {timeout} s\n{describe(runs)}" if timed_out else None
    return runs, failure


@pytest.fixture(scope="session")
def group_runner(tmp_path_factory):
    """group_runner(script, scenario, world_size=2, timeout=120) -> one RankRun per rank, in rank order.

    Each (script, scenario, world size) runs once per session; every test that asks shares the run.
    """
    done = {}
    zygote = Zygote(tmp_path_factory.mktemp("zygote"))

    def run(script: Path, scenario: str, world_size: int = 2, timeout: float = 120.0) -> List[RankRun]:
        key = (str(script), scenario, world_size)
        if key not in done:
            done[key] = start_group(zygote, script, scenario, world_size, tmp_path_factory.mktemp(scenario), timeout)
        runs, failure = done[key]
        if failure:
            pytest.fail(failure)
        return runs

    yield run
    zygote.close()


@pytest.fixture(scope="session")
def group_records(group_runner):
    """group_records(script, scenario, ...) -> the scenario's record of every rank; fails if any rank failed."""

    def run(script: Path, scenario: str, world_size: int = 2, timeout: float = 120.0) -> List[Dict[str, Any]]:
        runs = group_runner(script, scenario, world_size, timeout)
        if any(r.returncode != 0 or r.result is None for r in runs):
            pytest.fail(f"a rank of {scenario!r} failed\n{describe(runs)}")
        return [r.result for r in runs]

    return run


def make_search_space(*counts, channels=4, momentum=0.1, seed=0):
    """An Arbornet over conv -> BN -> one choice point of `count` conv+BN operations per count ->
    pool -> linear (2 classes); kernel sizes 1, 3, 5, ... per point. Built in training mode."""
    from torch import nn

    from kivo.models import Arbornet
    from kivo.models.operations import Choicebox

    torch.manual_seed(seed)
    layers = [nn.Conv2d(3, channels, 1), nn.BatchNorm2d(channels, momentum=momentum)]
    for count in counts:
        layers.append(Choicebox([
            nn.Sequential(nn.Conv2d(channels, channels, 2 * k + 1, padding=k), nn.BatchNorm2d(channels, momentum=momentum))
            for k in range(count)
        ]))
    layers += [nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(channels, 2)]
    space = Arbornet(nn.Sequential(*layers))
    space.train()
    return space


@pytest.fixture
def search_space_factory():
    """make_search_space(*counts, channels=4, momentum=0.1, seed=0) -> a small Arbornet in training mode."""
    return make_search_space


@pytest.fixture
def latency_space_factory():
    """Factory of small search space models: one choice point of conv variants per block size; with
    `latencies` (per block) and `constant`, the latencies are applied through a latency container."""
    from torch import nn

    from kivo.latency import Arborlagbox
    from kivo.models import Arbornet
    from kivo.models.operations import Choicebox

    def make(sizes, latencies=None, constant=0.0, latency_type="mmac"):
        layers = [nn.Conv2d(3, 4, 1)]
        for size in sizes:
            layers.append(Choicebox([nn.Conv2d(4, 4, 2 * k + 1, padding=k) for k in range(size)]))
        space = Arbornet(nn.Sequential(*layers))
        if latencies is not None:
            space.apply_latency_container(Arborlagbox(latency_type, constant, [list(b) for b in latencies]))
        return space

    return make
