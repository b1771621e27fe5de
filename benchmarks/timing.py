"""Timing shared by the benchmarks."""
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
