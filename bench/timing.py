"""What the benchmarks share: the quick-mode switch and best-of timing."""
import os
import time

QUICK = os.environ.get("TAVRIN_BENCH_QUICK", "") not in ("", "0")


def best_ms(fn, runs, max_runs=None, budget=0.0):
    """Milliseconds of the fastest of `runs` calls after one warm-up call (caches, pools, page
    faults). With `max_runs`, cheap calls go on until `budget` seconds have passed, at most
    `max_runs` times: on a shared machine more tries find a quiet moment."""
    fn()
    best = float("inf")
    start = time.perf_counter()
    for k in range(max_runs or runs):
        if k >= runs and time.perf_counter() - start > budget:
            break
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best * 1e3
