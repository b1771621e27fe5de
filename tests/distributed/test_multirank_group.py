"""kivo.distributed.multirank in real process groups: gloo over loopback, one interpreter per rank
(see conftest.py and workers.py). One run of `group_checks` serves every test that reads it."""
import os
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


# -- training helpers: one run of `training_helpers`, where rank 0 first makes a single-process
# reference run of the same training before the group is formed ---------------------------------------

DIVERGED = "Multi-GPU setup went too far from single-GPU setup\nThe maximal absolute distance reached "


@pytest.fixture(scope="module")
def helpers(group_results):
    return group_results("training_helpers")


def test_divergence_checks_pass_on_an_identical_run_and_fail_on_a_perturbed_one(helpers):
    r0, r1 = helpers
    reference_outcomes, reference_batches = r0["reference"]
    assert reference_outcomes == [[None, None], [None, None]]
    assert r0["reference_files"] == ["array-0.npy", "array-1.npy", "checkpoint-0.pth", "checkpoint-1.pth"]
    for r in helpers:
        assert r["identical"][0] == [[None, None], [None, None]]
    # each rank read half of every reference batch, interleaved by the sampler
    for step, batch in enumerate(reference_batches):
        rows = [batch[i:i + 3] for i in range(0, 12, 3)]
        assert r0["identical"][1][step] == rows[0] + rows[2]
        assert r1["identical"][1][step] == rows[1] + rows[3]

    for rank, r in enumerate(helpers):
        for batch_outcome, model_outcome in r["perturbed"][0]:
            kind, message = batch_outcome  # every rank compares the same gathered batch
            assert kind == "TensorDivergenceException" and message.startswith(DIVERGED)
            assert message.endswith("%, expected distance should not be greater than 0.1.")
            if rank == 0:
                kind, message = model_outcome
                assert kind == "ModelDivergenceException" and message.startswith(DIVERGED)
                assert message.endswith("%, expected distance not greater than 10.0%.")
            else:
                assert model_outcome is None  # only the master compares models


def test_divergence_checks_fail_on_nan_whatever_the_allowed_difference(helpers):
    r0, r1 = helpers
    for r in helpers:
        assert r["nan_batch"] == ["TensorDivergenceException",
                                  DIVERGED + "nan%, expected distance should not be greater than 1000000000.0."]
    assert r0["nan_model"] == ["ModelDivergenceException",
                               DIVERGED + "nan%, expected distance not greater than 100000000000.0%."]
    assert r0["model_check_at_0_2"] == ["ModelDivergenceException",
                                        DIVERGED + "20.0%, expected distance not greater than 10.0%."]
    assert r1["nan_model"] is None and r1["model_check_at_0_2"] is None


def test_dist_batch_concat_restores_the_single_process_order(helpers):
    for r in helpers:
        # rank r holds samples r, r + 2, r + 4 (first column), numbered within the rank (second)
        assert r["concat"] == [0, 0, 2, 1, 4, 2, 1, 0, 3, 1, 5, 2]
        assert r["concat_restored"] == [0, 0, 1, 0, 2, 1, 3, 1, 4, 2, 5, 2]


@pytest.mark.parametrize("key, expected", [
    ("same", [True, 0, 0.0]),
    ("differs", [False, 1, 2.0]),
    ("raise_float", ["TensorProcessDifferenceException",
                     "Tensor differs over processes\nCheck: difference found in [0, 1] pair, and equals 2.0."]),
    ("raise_int", ["TensorProcessDifferenceException",
                   "Tensor differs over processes\nNone difference found in [0, 1] pair, and equals 3."]),
    ("raise_nan", ["TensorProcessDifferenceException",  # NaN is never equal, not even to itself
                   "Tensor differs over processes\n difference found in [0, 1] pair, and equals nan."]),
    ("raise_equal", None),  # 0.0 and -0.0 are equal
])
def test_cross_process_tensor_checks(helpers, key, expected):
    assert [r[key] for r in helpers] == [expected, expected]


@pytest.mark.parametrize("key, expected", [
    ("states_equal", None),
    ("states_buffer", ["TensorProcessDifferenceException",
                       "Tensor differs over processes\nBuffer difference found in [0, 1] pair, and equals "]),
    ("states_parameter_skipped", None),  # parameters agree and gradients are still synchronised apart
    ("states_optimizer", ["TensorProcessDifferenceException",
                          "Tensor differs over processes\nOptimizer buffer difference found in [0, 1] pair, "
                          "and equals 1.0."]),
    ("states_no_optimizer", ["ValueError", "Optimizer should not be None when check_optimizer_states is True"]),
])
def test_check_distributed_states(helpers, key, expected):
    for r in helpers:
        if expected is None:
            assert r[key] is None
        else:
            assert r[key][0] == expected[0] and r[key][1].startswith(expected[1])
        assert r["state_entry_created"] is False  # reading the optimizer's state adds no entry


def test_master_fed_iteration_delivers_the_masters_batches_to_both(helpers):
    r0, r1 = helpers
    assert r0["fed"] == r1["fed"]
    assert [step for step, *_ in r0["fed"]] == [0, 1, 2]
    master = r0["fed_master_batches"]  # float64 images and int32 labels in the master's loader
    for (step, images, image_dtype, device, shape, labels, label_dtype), (x, y) in zip(r0["fed"], master):
        assert (image_dtype, label_dtype, device) == ("torch.float32", "torch.int64", "cpu")
        assert shape == [len(y), 1, 2, 2]  # the smaller last batch too
        assert images == pytest.approx(x, rel=1e-6) and labels == y
    assert r0["fed_empty"] == r1["fed_empty"] == []
    assert [r["fed_data_parallel"][0][1] for r in helpers] == [[0.0], [1.0]]  # each its own loader


def test_shared_initializer_runs_on_the_master_and_shares_the_length(helpers):
    r0, r1 = helpers
    assert r0["shared_init"] == [[0, 1, 2, 3, 4], 5] and r0["shared_init_calls"] == 1
    assert r1["shared_init"] == [None, 5] and r1["shared_init_calls"] == 0


def test_distributed_checkpoint_gives_both_the_masters_model_and_leaves_nothing(helpers):
    r0, r1 = helpers
    assert r0["synced"] == r1["synced"] == r0["master_model"]
    for r in helpers:
        before, after = r["tmp_before_after"]
        assert before == after  # the call's directory and file are gone again
        assert r["victim"] == "untouched"  # the link at the old fixed name was not followed
        assert r["saved_seen"]  # save_checkpoint returned once the master's file was there
    ((made, mode),) = r0["sync_dirs"]
    assert mode == "0o700" and r1["sync_dirs"] == []  # made by the master alone


def test_results_of_both_processes_arrive_at_the_master_in_rank_order(helpers):
    r0, r1 = helpers
    pid0, pid1 = r0["handler"][0], r1["handler"][0]
    assert pid0 == pid1 and r0["handler"][1:3] == [0, f"kivo_result_pid{pid0}"]
    run_dir = r0["handler"][3]
    assert r1["handler"][3] == run_dir  # made by the master, shared by broadcast
    assert [r["handler"][4] for r in helpers] == [f"kivo_result_pid{pid0}_rank{rank}.pickle" for rank in (0, 1)]
    assert r0["handler"][5] == [[run_dir, "0o700"]] and r1["handler"][5] == []
    assert r0["result_file_mode"] == r1["result_file_mode"] == "0o600"
    assert r0["merged"] == [[0, 1], [10, 11]] and r1["merged"] is None
    assert r0["run_dir_after"] == r1["run_dir_after"] == []


def test_a_missing_result_raises_and_deletes_nothing(helpers):
    r0, r1 = helpers
    pid = r0["handler"][0]
    assert r0["missing"] == ["DistributedRuntimeException", "no result from ranks [1]: every process must write "
                             "its result before the master collects"]
    assert r1["missing"] is None  # not the master
    assert r0["missing_left"] == [f"kivo_result_pid{pid}_rank0.pickle"]
    assert r0["merged_late"] == [["only the master", "late"]]


def test_when_the_master_cannot_make_the_run_directory_every_process_fails(helpers):
    r0, r1 = helpers
    assert r0["no_run_dir"] == ["PermissionError", "no room for a directory"]
    assert r1["no_run_dir"] == ["DistributedRuntimeException",
                                "the master process could not create the directory of the run"]


# -- differences and failures between the ranks: one run of `differences_and_failures`, with a
# group timeout of 8 s, so a rank left waiting would fail the run ------------------------------------------

@pytest.fixture(scope="module")
def failures(group_results):
    return group_results("differences_and_failures", timeout=60)


TIMEOUT_SCALE = float(os.environ.get("KIVO_TEST_TIMEOUT_SCALE", "1"))
LAYOUT = "Tensor differs over processes\n{} count, type or shape difference found in [0, 1] pair."
DIFFERS = "TensorProcessDifferenceException"


@pytest.mark.parametrize("key, on_rank_0, on_rank_1", [
    ("numel", [DIFFERS, LAYOUT.format("Check:")], None),
    ("shape", [DIFFERS, LAYOUT.format("Check:")], None),
    ("dtype", [DIFFERS, LAYOUT.format("Mine:")], None),
    ("model_count", [DIFFERS, LAYOUT.format("Parameter")], None),
    ("gradient_on_one", [DIFFERS, LAYOUT.format("Gradient")], None),
    ("optimizer_state_on_one", [DIFFERS, LAYOUT.format("Optimizer buffer")], None),
    ("sync_gradients_count", [DIFFERS, LAYOUT.format("Parameter")], None),
    ("equal_after_all", None, None),
    ("sync_save_fails", ["RuntimeError", "cannot save here"],
     ["DistributedRuntimeException", "saving the checkpoint failed on ranks [0]"]),
    ("sync_load_fails", ["DistributedRuntimeException", "loading the checkpoint failed on ranks [1]"],
     ["RuntimeError", "cannot load here"]),
    ("save", None, None),
    ("load_mismatch", ["DistributedRuntimeException", "loading the checkpoint failed on ranks [1]"],
     ["RuntimeError", "Error(s) in loading state_dict for Sequential:\n\tsize mismatch for 1.weight: "]),
    ("fed_batch_fails", ["OSError", "the second batch is unreadable"],
     ["DistributedRuntimeException", "the master process failed to read its batch"]),
    ("fed_length_fails", ["TypeError", "no length"],
     ["DistributedRuntimeException", "the master process failed to read the length of its data loader"]),
    ("initializer_fails", ["RuntimeError", "no loader on the master"],
     ["DistributedRuntimeException", "the master process failed to build its data loader"]),
    ("average_ints", ["TypeError", "average_tensor divides in place, so it needs a floating-point tensor, not "
                                   "torch.int64"], None),
])
def test_every_rank_raises_at_once_on_differences_and_failures(failures, key, on_rank_0, on_rank_1):
    expected = [on_rank_0, on_rank_1 if on_rank_1 is not None else on_rank_0]
    for r, want in zip(failures, expected):
        got, seconds = r[key]
        assert seconds < 4 * TIMEOUT_SCALE  # well before the group timeout (8 s, stretched alike)
        if want is None:
            assert got is None
        else:
            assert got[0] == want[0] and got[1].startswith(want[1])


def test_failed_calls_leave_the_callers_state_and_no_files(failures):
    r0, r1 = failures
    assert r1["load_mismatch_unchanged"]  # nothing copied on the rank whose checkpoint did not fit
    assert r0["average_ints_unchanged"] == r1["average_ints_unchanged"] == [1, 2]
    assert not any(name.startswith("kivo_") for name in r0["sync_dir_left"])
    assert not os.path.exists(r0["result_dir"])  # uncollected results went when the run ended


def test_uncaught_exception_after_the_group_is_destroyed_signals_nobody(run_group):
    r0, r1 = run_group("exception_after_destroy", timeout=60)
    assert r1.returncode == 1 and "failure on rank 1 after the group" in r1.stderr
    assert "Sending SIGKILL" not in r1.stderr
    assert r0.returncode == 0 and r0.result["finished"]
