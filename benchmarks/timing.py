"""Timing and memory readings shared by the benchmarks."""
import os
import time


def best_time(fn, repeat, warm_up=True):
    """The fastest of `repeat` calls of `fn`, in seconds."""
    if warm_up:
        fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def interleaved_best_times(steps, rounds):
    """The fastest call of each step, the steps taking turns so that load on the machine hits all alike."""
    best = {name: float("inf") for name in steps}
    for fn in steps.values():
        fn()  # warm-up
    for _ in range(rounds):
        for name, fn in steps.items():
            start = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def rss_bytes():
    """The resident memory of this process now."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes():
    """The resident high-water mark of this process image."""
    # VmHWM belongs to this process image; getrusage's maxrss keeps the parent's peak across exec.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")
