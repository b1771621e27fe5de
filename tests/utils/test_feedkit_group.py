"""Loaders and the experiment directory in a real two-process gloo run, started the way a training
script starts one (`kivo_init_process_group`); the ranks run `feedkit_ranks.py`."""
from pathlib import Path

import pytest

RANKS = Path(__file__).with_name("feedkit_ranks.py")


@pytest.fixture(scope="module")
def ranks(group_records):
    return group_records(RANKS, "loaders")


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
