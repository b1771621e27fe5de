"""Pretraining and averaging in a real two-process gloo group (one shared run; see
pretrain_workers.py and the group fixtures in tests/conftest.py)."""
from pathlib import Path

import pytest

WORKERS = Path(__file__).with_name("pretrain_workers.py")


@pytest.fixture(scope="module")
def ranks(group_records):
    return group_records(WORKERS, "pretrain_group", timeout=180)


def close(a, b, tol=1e-5):
    if a is None or b is None:
        return a is b
    return len(a) == len(b) and all(abs(x - y) <= tol * (1 + abs(y)) for x, y in zip(a, b))


def test_ranks_in_step_after_every_pretraining_step(ranks):
    r0, r1 = ranks
    assert any(s0["archs"] != s1["archs"] for s0, s1 in zip(r0["steps"], r1["steps"]))  # async samplers
    for s0, s1 in zip(r0["steps"], r1["steps"]):
        assert s0["grads"].keys() == s1["grads"].keys()
        for name in s0["grads"]:
            assert close(s0["grads"][name], s1["grads"][name]), name
            if name.endswith("_block_parameters"):  # no process gives the block weights a gradient
                assert s0["grads"][name] is None and s1["grads"][name] is None
        # every architecture starts from rank 0's buffers
        assert len(s0["buffers"]) == len(s1["buffers"]) == 3
        for b0, b1 in zip(s0["buffers"], s1["buffers"]):
            assert all(close(x, y, 0) for x, y in zip(b0, b1))
    assert all(close(a, b) for a, b in zip(r0["weights"], r1["weights"]))


def test_accumulated_statistics_are_averaged_over_the_ranks(ranks):
    r0, r1 = ranks
    assert all(close(a, b) for a, b in zip(r0["stats_after_accumulated_step"], r1["stats_after_accumulated_step"]))


def test_barrier_averages(ranks):
    for r in ranks:
        assert r["one_rank_seconds"] < 10
        assert r["one_rank_grads"] == {"a": [1.0, 2.0], "b": [1.0, 1.0], "c": None}
        assert r["tensor_sampling_3"] == pytest.approx([(1.0 + 2.0) / 6, (3.0 + 3.0) / 6])
        assert r["divisor_2"] == pytest.approx([(2.0 / 2 + 4.0 / 2) / 2, (6.0 / 2 + 10.0 / 2) / 2])
