"""Loaders and the experiment directory in a real two-process gloo run started the way a training
script starts one, through the multi-process helpers."""
import json
import os
import socket
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("kivo.distributed.multirank")

RANK_SCRIPT = textwrap.dedent(
    """
    import json, os, sys
    import torch
    from torch.utils.data import DataLoader, DistributedSampler, RandomSampler, TensorDataset
    from kivo.distributed.multirank import is_master, kivo_init_process_group
    from kivo.utils.data.feedkit import create_data_loader
    from kivo.utils.train import init_exp_dir

    kivo_init_process_group(backend="gloo")
    rank = torch.distributed.get_rank()
    dataset = TensorDataset(torch.zeros(10, 3, 1, 1), torch.arange(10))

    def labels(loader):
        return [i for _, y in DataLoader.__iter__(loader) for i in y.tolist()]

    plain = create_data_loader(dataset, 2)
    shuffled = create_data_loader(dataset, 2, shuffle=True)
    try:
        create_data_loader(dataset, 2, sampler=RandomSampler(dataset))
        refused = None
    except TypeError as e:
        refused = str(e)
    whole = create_data_loader(dataset, 2, sampler=RandomSampler(dataset), check_sampler=False)
    exp_dir = os.path.join(os.environ["EXP_ROOT"], f"rank{rank}", "exp")
    returned = init_exp_dir(rank, exp_dir)
    torch.distributed.barrier()
    record = {
        "rank": rank,
        "master": is_master(),
        "sampler": type(plain.sampler).__name__,
        "plain": labels(plain),
        "shuffled": labels(shuffled),
        "shuffle_flag": shuffled.sampler.shuffle,
        "refused": refused,
        "whole": sorted(labels(whole)),
        "exp_dir_returned": returned == exp_dir,
        "exp_dir_made": os.path.isdir(exp_dir),
    }
    with open(os.environ["RESULT"], "w") as f:
        json.dump(record, f)
    torch.distributed.destroy_process_group()
    """
)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def ranks(tmp_path_factory):
    """Runs the script in two processes; returns each rank's record, in rank order."""
    work = tmp_path_factory.mktemp("feedkit_group")
    port, world = free_port(), 2
    procs = []
    for rank in range(world):
        env = dict(
            os.environ,
            WORLD_SIZE=str(world),
            RANK=str(rank),
            LOCAL_RANK=str(rank),
            MASTER_ADDR="127.0.0.1",
            MASTER_PORT=str(port),
            OMP_NUM_THREADS="1",
            EXP_ROOT=str(work),
            RESULT=str(work / f"rank{rank}.json"),
        )
        procs.append(subprocess.Popen([sys.executable, "-c", RANK_SCRIPT], env=env, stderr=subprocess.PIPE, text=True))
    errors = []
    for rank, proc in enumerate(procs):
        try:
            _, err = proc.communicate(timeout=180)
        except subprocess.TimeoutExpired:
            for p in procs:
                p.kill()
            pytest.fail(f"rank {rank} did not finish")
        if proc.returncode:
            errors.append(f"rank {rank} exited with {proc.returncode}:\n{err}")
    if errors:
        pytest.fail("\n".join(errors))
    return [json.loads((work / f"rank{rank}.json").read_text()) for rank in range(world)]


def test_every_process_reads_its_own_share(ranks):
    assert [r["sampler"] for r in ranks] == ["DistributedSampler"] * 2
    assert sorted(ranks[0]["plain"] + ranks[1]["plain"]) == list(range(10))
    assert ranks[0]["plain"] == [0, 2, 4, 6, 8]  # no shuffling unless asked for
    assert all(r["shuffle_flag"] for r in ranks)
    assert sorted(ranks[0]["shuffled"] + ranks[1]["shuffled"]) == list(range(10))


def test_other_samplers_refused_unless_unchecked(ranks):
    for r in ranks:
        assert r["refused"] == "Multi GPU setup is detected, so sampler must be subclass of DistributedSampler"
        assert r["whole"] == list(range(10))  # every process reads the whole dataset


def test_only_the_master_creates_the_experiment_directory(ranks):
    assert [(r["master"], r["exp_dir_made"], r["exp_dir_returned"]) for r in ranks] == [
        (True, True, True),
        (False, False, True),
    ]
