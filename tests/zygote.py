"""Starts the ranks of test process groups by forking them from one process that imported torch once.

A fresh interpreter spends seconds importing torch and torchvision (three times that under the
sanitizers), and a suite starts about fifteen ranks. This process pays that once per test worker,
then forks each rank, which runs its script as `python script scenario` would: as `__main__`, with
its own argument list, environment, standard streams and `sys.path[0]`, and it ends through the
interpreter's own shutdown (the script's exception hook, atexit handlers and exit code included).
One difference stays: the script's module frame has this module's frame below it.
Nothing here runs a torch operation, so no thread pool exists when a rank is forked.

Requests are JSON lines on standard input, one per group: {"ranks": [{"argv", "env", "stdout",
"stderr"}, ...], "timeout": seconds}. The answer, a JSON line on standard output, gives each rank's
exit code as `subprocess` would (minus the signal number for a rank killed by a signal) and whether
the deadline passed; ranks still running at the deadline are killed.
"""
import json
import os
import signal
import sys
import time
import types

import torch  # noqa: F401  (what every rank would import first)
import torch.distributed  # noqa: F401
import torch.utils.data  # noqa: F401
import torchvision  # noqa: F401

_REPLY = os.fdopen(os.dup(1), "w")  # ranks get their own fd 1; answers go to the copy


def _become(rank):
    """Turns this forked child into the rank: streams, environment, arguments, then its script."""
    _REPLY.close()
    for fd, path in ((1, rank["stdout"]), (2, rank["stderr"])):
        target = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(target, fd)
        os.close(target)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    sys.stdin = open(0, closefd=False)
    os.environ.clear()
    os.environ.update(rank["env"])
    sys.argv = list(rank["argv"])
    sys.path[0] = os.path.dirname(os.path.abspath(sys.argv[0]))


def _wait(pids, timeout):
    deadline = time.monotonic() + timeout
    codes = {}
    while len(codes) < len(pids):
        for pid in pids:
            if pid not in codes:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    codes[pid] = os.waitstatus_to_exitcode(status)
        if len(codes) == len(pids):
            break
        if time.monotonic() > deadline:
            for pid in pids:
                if pid not in codes:
                    os.kill(pid, signal.SIGKILL)
                    codes[pid] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            return [codes[p] for p in pids], True
        time.sleep(0.02)
    return [codes[p] for p in pids], False


def _serve():
    """Answers requests until standard input closes; returns the rank to become in a forked child."""
    for line in sys.stdin:
        request = json.loads(line)
        pids = []
        for rank in request["ranks"]:
            sys.stdout.flush(), sys.stderr.flush(), _REPLY.flush()
            pid = os.fork()
            if pid == 0:
                return rank
            pids.append(pid)
        codes, timed_out = _wait(pids, request["timeout"])
        _REPLY.write(json.dumps({"codes": codes, "timed_out": timed_out}) + "\n")
        _REPLY.flush()
    return None


_rank = _serve()
if _rank is not None:
    _become(_rank)
    del _rank
    # The script's module frame lies right above this one, as the outermost would in a fresh start:
    # call-site checks that skip the outermost frame see this module's frame go first.
    _main = types.ModuleType("__main__")
    _main.__file__ = sys.argv[0]
    sys.modules["__main__"] = _main
    with open(sys.argv[0], "rb") as _source:
        _code = compile(_source.read(), sys.argv[0], "exec")
    exec(_code, _main.__dict__)
