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
