"""Shared fixtures for the test suite.

Real process groups: every rank of a group is a fresh interpreter running one scenario of a
script (`python script.py SCENARIO`), connected over loopback with the gloo backend. A scenario
writes its rank's JSON record to the file named by "KIVO_TEST_RESULT". Each run gets a free port,
its own result files and a hard deadline: a group that hangs is killed and the test fails with
every rank's output instead of blocking the suite.
"""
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


def start_group(script: Path, scenario: str, world_size: int, workdir: Path, timeout: float):
    """Runs `python script scenario` as every rank of a group; returns (runs, failure text or None)."""
    port = free_port()
    procs, logs = [], []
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
        out, err = open(workdir / f"stdout{rank}", "w+"), open(workdir / f"stderr{rank}", "w+")
        logs.append((out, err))
        procs.append(subprocess.Popen([sys.executable, str(script), scenario], env=env, stdout=out, stderr=err))
    deadline = time.monotonic() + timeout
    timed_out = False
    for p in procs:
        try:
            p.wait(timeout=max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            timed_out = True
            break
    if timed_out:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    runs = []
    for rank, (p, (out, err)) in enumerate(zip(procs, logs)):
        out.seek(0), err.seek(0)
        result_file = workdir / f"result{rank}.json"
        result = json.loads(result_file.read_text()) if result_file.exists() else None
        runs.append(RankRun(rank, p.returncode, out.read(), err.read(), result))
        out.close(), err.close()
    failure = f"group {scenario!r} did not finish within {timeout} s\n{describe(runs)}" if timed_out else None
    return runs, failure


@pytest.fixture(scope="session")
def group_runner(tmp_path_factory):
    """group_runner(script, scenario, world_size=2, timeout=120) -> one RankRun per rank, in rank order.

    Each (script, scenario, world size) runs once per session; every test that asks shares the run.
    """
    done = {}

    def run(script: Path, scenario: str, world_size: int = 2, timeout: float = 120.0) -> List[RankRun]:
        key = (str(script), scenario, world_size)
        if key not in done:
            done[key] = start_group(script, scenario, world_size, tmp_path_factory.mktemp(scenario), timeout)
        runs, failure = done[key]
        if failure:
            pytest.fail(failure)
        return runs

    return run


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
