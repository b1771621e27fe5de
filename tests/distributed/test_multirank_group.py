"""kivo.distributed.multirank in real process groups: gloo over loopback, one interpreter per rank
(see conftest.py and workers.py). One run of `group_checks` serves every test that reads it."""
import signal

import pytest

MESSAGE_PREFIX = "named_barrier failed: "


@pytest.fixture(scope="module")
def ranks(group_results):
    return group_results("group_checks")


def mean(a, b):
    return [(x + y) / 2 for x, y in zip(a, b)]


def test_gloo_group_on_cpu_knows_ranks_and_runs_rank_only_procedures(ranks):
    r0, r1 = ranks
    # world size, is_dist, is_master, is_local_master, local rank, collective device
    assert r0["context"] == [2, True, True, True, 0, "cpu"]
    assert r1["context"] == [2, True, False, False, 1, "cpu"]
    assert (r0["calls"], r1["calls"]) == (["master", "dist"], ["dist"])
    assert r0["master_only_returning"] == ["RuntimeError", "Master-only procedures must not return anything"]
    assert r1["master_only_returning"] is None  # the procedure did not run there
    assert r0["hook"] == r1["hook"] == "_init_exception_handling.<locals>.handle_exception"


def test_named_barrier_with_different_names_fails_on_every_rank(ranks):
    assert [r["named_barrier"] for r in ranks] == [
        ["NamedBarrierViolationException", MESSAGE_PREFIX + "a"],
        ["NamedBarrierViolationException", MESSAGE_PREFIX + "b"],
    ]


def test_stack_barrier_passes_on_one_path_and_with_distinct_names(ranks):
    for r in ranks:
        assert r["stack_same_path"] is None
        assert r["stack_named_loop"] == [None, None]


@pytest.mark.parametrize("case", ["stack_branch", "stack_outer_branch"])
def test_stack_barrier_reached_from_different_lines_fails_on_every_rank(ranks, case):
    # stack_branch: one function calls stack_barrier() on a different line in each rank, so the
    # direct caller's line is what tells them apart.
    outcomes = [r[case] for r in ranks]
    stacks = []
    for kind, message in outcomes:
        assert kind == "NamedBarrierViolationException"
        assert message.startswith(MESSAGE_PREFIX)
        stacks.append(message[len(MESSAGE_PREFIX):].split("\n"))
    first, second = stacks
    assert all(line.rsplit(":", 1)[0].endswith("workers.py") for line in first + second)
    assert first != second and len(first) == len(second)
    differing = [i for i, (a, b) in enumerate(zip(first, second)) if a != b]
    assert differing == ([0] if case == "stack_branch" else [1])


def test_tensor_averaging_synchronisation_and_gathering(ranks):
    for r in ranks:
        assert r["average"] == [2.0]  # 1.0 and 3.0
        assert r["average_divided"] == [1.0]
        assert r["sync_int"] == [10]  # integers are copied from rank 0, not averaged
        assert r["sync_float_broadcast"] == [0.5]
        assert r["collect_all"] == [[0, 0], [1, 10]]


def test_sync_model_averages_floats_and_copies_the_rest_from_rank_0(ranks):
    r0, r1 = ranks
    before0, before1 = r0["model_before"], r1["model_before"]
    assert before0["0.weight"] != before1["0.weight"]
    for r in ranks:
        for name, value in r["model_averaged"].items():
            if name.endswith("num_batches_tracked"):
                assert value == before0[name]
            else:
                assert value == pytest.approx(mean(before0[name], before1[name]))
        assert r["model_copied"] == before0


def test_sync_model_gradients_pairs_every_parameter_when_ranks_used_different_paths(ranks):
    r0, r1 = ranks
    # rank 0 ran paths.0 with inputs of 1, rank 1 paths.1 with inputs of 2; nobody ran `unused`
    assert r0["grads_before"]["paths.1.weight"] is None and r1["grads_before"]["paths.0.weight"] is None
    expected = {
        "paths.0.weight": [0.5] * 4,
        "paths.0.bias": [0.5] * 2,
        "paths.1.weight": [1.0] * 4,
        "paths.1.bias": [0.5] * 2,
        "unused.weight": None,
        "unused.bias": None,
    }
    assert r0["grads_after"] == r1["grads_after"] == expected


@pytest.mark.parametrize("name", ["adam_averaged", "adam_copied"])
def test_sync_optimizer_in_place_on_tensor_state_only(ranks, name):
    r0, r1 = ranks
    b0, b1 = r0[name + "_before"], r1[name + "_before"]
    for rank, r in enumerate(ranks):
        after = r[name]
        assert r[name + "_in_place"]
        assert after["note"] == rank  # not a tensor: untouched
        for key in ("step", "exp_avg", "exp_avg_sq"):
            expected = mean(b0[key], b1[key]) if name == "adam_averaged" else b0[key]
            assert after[key] == pytest.approx(expected)


def test_sync_optimizer_takes_state_off_the_collective_device_there_and_back(ranks):
    if "adam_cuda" not in ranks[0]:
        pytest.skip("needs CUDA")
    r0, r1 = (r["adam_cuda"] for r in ranks)
    assert r0 == r1
    assert r0["step"][0] == "cpu" and r0["exp_avg"][0].startswith("cuda")


def test_checkpoint_and_torch_save_load_across_ranks(ranks):
    r0, r1 = ranks
    assert r0["loaded"] == r1["loaded"] == r0["model_before"]  # the master's small_model(0)
    assert r0["torch_save_wrote"] == r1["torch_save_wrote"] == ["saved0.pt"]
    assert r0["torch_load"] == r1["torch_load"] == 0


def test_uncaught_exception_stops_the_processes_of_its_own_host(run_group):
    # Rank 1 raises; rank 0 sleeps until it is killed; rank 2 reports another host name and
    # must not be signalled, since a process id from another machine names no process here.
    r0, r1, r2 = run_group("uncaught_exception", world_size=3)
    assert r0.returncode == -signal.SIGKILL
    assert r1.returncode == 1
    assert r2.returncode == 0 and r2.result["finished"]
    log = r1.stderr
    assert "Uncaught exception on slave (global_rank=1, local_rank=1)" in log
    assert "RuntimeError: failure on rank 1" in log  # the traceback is in the record
    assert "Sending SIGKILL to other distributed processes" in log
    assert f"Terminating rank 0 with pid {r0.result['pid']}" in log
    assert "Terminating ranks" not in log
