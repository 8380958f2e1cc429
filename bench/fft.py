"""FFT speed against FFTW (pyfftw, FFTW_MEASURE, planning excluded), scipy.fft and numpy.fft.

Every thread count runs in its own process (the engine pool is sized once, from
TAVRIN_CPU_THREADS); FFTW gets the same thread count and scipy.fft the same `workers`.
Prints ratio = peer time / tavrin time (above 1: tavrin is faster), best of repeated calls
after a warm-up, all peers measured side by side in one process, taking turns in rounds. Tables:
  1. every case, columns at one thread, six threads (when there are more cores) and all cores;
  2. c2c of a few long rows (as many as the threads or fewer), same columns;
  3. a summary per peer and thread count over table 1 (median, worst, cases below 0.9);
  4. batched rfft thread scaling (efficiency = t1 / (threads * t_threads)) at 6 threads and
     all cores, next to FFTW's and to a plain threaded copy of the same bytes (the memory
     bandwidth ceiling).
Multi-thread columns take each peer's best over TAVRIN_BENCH_PROCS child processes (2, 1 when
quick): on this kind of shared machine where the threads land moves a peer's multi-thread times
by up to half between processes, far more than between calls of one process.
TAVRIN_BENCH_QUICK=1 runs a subset; TAVRIN_BENCH_THREADS sets the all-core count.
"""
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import timing
from timing import QUICK

VERBOSE = os.environ.get("TAVRIN_BENCH_VERBOSE") is not None
CORES = int(os.environ.get("TAVRIN_BENCH_THREADS", os.cpu_count() or 1))
PROCS = max(1, int(os.environ.get("TAVRIN_BENCH_PROCS", 1 if QUICK else 2)))
KINDS = ("c2c", "rfft", "irfft")
DTYPES = ("float32", "float64")
# n, rows: batches of about 2^20 samples (2^18 quick); long rows alone.
LENGTHS = [64, 97, 256, 512, 1024, 4096, 1000, 1323, 44100, 65536, 65537, 1 << 20]
QUICK_LENGTHS = [97, 256, 1000, 1323, 44100, 65537, 1 << 20]
SCALING = [(4096, 512), (65536, 64)]  # batched rfft float32: n, rows
# c2c of a few long rows, about as many as threads or fewer (a table of its own, outside the
# summary): n, rows.
FEW = [(65536, 1), (65536, 7), (32768, 3)]
QUICK_FEW = [(65536, 1)]


def cases():
    total = 1 << (18 if QUICK else 20)
    for n in QUICK_LENGTHS if QUICK else LENGTHS:
        yield n, max(1, total // n)


ROUNDS = 3
# Pause before each turn: the worker threads of the peer that ran last spin for a while after
# their last call (FFTW's OpenMP team for milliseconds under libgomp's default wait policy,
# ours for TAVRIN_CPU_SPIN_US) and would otherwise take cores from the next peer's first calls.
SETTLE = 0.03


def best_of_each(fns):
    """Seconds of the best call of each function. The peers take turns, ROUNDS rounds of a
    warm-up and at least one timed call each (more while the round's budget lasts), so a burst
    of load from other processes on the shared cores falls on every peer alike instead of on
    whichever happened to be running then."""
    budget, reps = (0.08, 10) if QUICK else (0.3, 30)
    best = {name: float("inf") for name in fns}
    for _ in range(ROUNDS):
        for name, fn in fns.items():
            time.sleep(SETTLE)
            ms = timing.best_ms(fn, 1, max_runs=reps // ROUNDS, budget=budget / ROUNDS)
            best[name] = min(best[name], ms / 1e3)
    return best


def copy_time(threads, src, dst):
    """Best time of copying src into dst (equal byte counts) on `threads` waiting threads, one
    contiguous chunk each; numpy drops the GIL while copying, so the chunks run in parallel."""
    import threading

    a, b = src.reshape(-1).view(np.uint8), dst.reshape(-1).view(np.uint8)
    cuts = np.linspace(0, a.size, threads + 1).astype(np.int64) // 64 * 64
    cuts[-1] = a.size
    start, end = threading.Barrier(threads), threading.Barrier(threads)
    reps, best = 40 if QUICK else 200, [float("inf")]

    def work(i):
        for _ in range(reps):
            start.wait()
            t0 = time.perf_counter()
            np.copyto(b[cuts[i]:cuts[i + 1]], a[cuts[i]:cuts[i + 1]])
            end.wait()
            if i == 0:
                best[0] = min(best[0], time.perf_counter() - t0)

    ts = [threading.Thread(target=work, args=(i,)) for i in range(1, threads)]
    for t in ts:
        t.start()
    work(0)
    for t in ts:
        t.join()
    return best[0]


def child(threads):
    """Times every case at one thread count; prints one JSON object."""
    import scipy.fft
    from tavrin import _cpu

    try:
        import pyfftw
    except ImportError:
        pyfftw = None

    def fftw(kind, x, n):
        if pyfftw is None:
            return None
        a = pyfftw.empty_aligned(x.shape, x.dtype)
        a[...] = x
        if kind == "c2c":
            b = pyfftw.empty_aligned(x.shape, x.dtype)
        elif kind == "rfft":
            b = pyfftw.empty_aligned(x.shape[:-1] + (n // 2 + 1,), np.result_type(x.dtype, 1j))
        else:
            b = pyfftw.empty_aligned(x.shape[:-1] + (n,), np.finfo(x.dtype).dtype)
        d = "FFTW_BACKWARD" if kind == "irfft" else "FFTW_FORWARD"
        return pyfftw.FFTW(a, b, axes=(-1,), direction=d, flags=("FFTW_MEASURE",),
                           threads=threads, planning_timelimit=0.5 if QUICK else 10.0)

    rng = np.random.default_rng(0)
    out = {}

    def run_case(kind, dt, n, rows, peers=True):
        real = np.dtype(dt)
        ctype = np.complex64 if real == np.float32 else np.complex128
        if kind == "c2c":
            x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(ctype)
            ours, npf = (lambda: _cpu.cpu_fft(x, False)), (lambda: np.fft.fft(x))
            spf = lambda: scipy.fft.fft(x, workers=threads)
        elif kind == "rfft":
            x = rng.standard_normal((rows, n)).astype(real)
            ours, npf = (lambda: _cpu.cpu_rfft(x)), (lambda: np.fft.rfft(x))
            spf = lambda: scipy.fft.rfft(x, workers=threads)
        else:
            x = np.fft.rfft(rng.standard_normal((rows, n))).astype(ctype)
            ours, npf = (lambda: _cpu.cpu_irfft(x, n)), (lambda: np.fft.irfft(x, n))
            spf = lambda: scipy.fft.irfft(x, n, workers=threads)
        fw = fftw(kind, x, n)  # c2r overwrites its input: same work every call
        fns = {"tavrin": ours}
        if fw is not None:
            fns["fftw"] = fw
        if peers:
            fns["scipy"] = spf
            if threads == 1:  # numpy has no threads
                fns["numpy"] = npf
        return best_of_each(fns)

    for n, rows in cases():
        for dt in DTYPES:
            for kind in KINDS:
                t0 = time.perf_counter()
                out[f"{kind} {dt} {n} {rows}"] = run_case(kind, dt, n, rows)
                print(f"{threads} {kind} {dt} {n}: {time.perf_counter() - t0:.1f} s",
                      file=sys.stderr, flush=True)
    for n, rows in QUICK_FEW if QUICK else FEW:
        for dt in DTYPES:
            out[f"few c2c {dt} {n} {rows}"] = run_case("c2c", dt, n, rows)
    for n, rows in SCALING:
        t = run_case("rfft", "float32", n, rows, peers=False)
        src = np.ones((rows, n), np.float32)
        t["copy"] = copy_time(threads, src, np.empty_like(src))
        out[f"scale rfft float32 {n} {rows}"] = t
    print(json.dumps(out))


def fmt(v, w=8, p=2):
    return f"{v:>{w}.{p}f}" if v == v else f"{'-':>{w}}"


def main():
    # Six threads is where speed goals are set; all cores is what a user gets by default.
    counts = sorted({1, CORES} | ({6} if CORES > 6 else set()))
    res = {}
    for th in counts:
        env = dict(os.environ, TAVRIN_CPU_THREADS=str(th), TAVRIN_NUM_THREADS=str(th))
        args = [sys.executable, __file__, "--child", str(th)]
        for _ in range(PROCS if th > 1 else 1):
            p = subprocess.run(args, env=env, stdout=subprocess.PIPE,
                               stderr=None if VERBOSE else subprocess.DEVNULL, text=True,
                               check=True)
            one = json.loads(p.stdout.strip().splitlines()[-1])
            if th not in res:
                res[th] = one
                continue
            for key, times in one.items():  # each peer's best over the processes
                for peer, t in times.items():
                    res[th][key][peer] = min(res[th][key][peer], t)
    print(f"FFT: ratio = peer time / tavrin time, threads {', '.join(map(str, counts))}; "
          f"batch of {'2^18' if QUICK else '2^20'} samples; multi-thread columns best of {PROCS} "
          f"processes")
    # FFTW's threads are an OpenMP team: under libgomp's default policy they spin between
    # calls, and on cores shared with other work its multi-thread times grow many-fold.
    print(f"FFTW's OpenMP wait policy: {os.environ.get('OMP_WAIT_POLICY', 'default')}")
    hdr = f"{'kind':<6}{'dtype':<8}{'n':>8}{'rows':>6}"
    for th in counts:
        hdr += f" |{'ms@' + str(th):>8}{'fftw':>7}{'scipy':>7}" + (f"{'numpy':>7}" if th == 1 else "")
    print(hdr)
    ratios = {}  # (peer, threads) -> list
    def row(key, words):
        kind, dt, n, rows = words
        line = f"{kind:<6}{dt:<8}{n:>8}{rows:>6}"
        for th in counts:
            t = res[th][key]
            line += f" |{fmt(t['tavrin'] * 1e3, 8, 3)}"
            for peer in ("fftw", "scipy") + (("numpy",) if th == 1 else ()):
                r = t[peer] / t["tavrin"] if peer in t else float("nan")
                if r == r and not key.startswith("few"):
                    ratios.setdefault((peer, th), []).append((r, key))
                line += fmt(r, 7)
        print(line, flush=True)

    for key in res[1]:
        if not key.startswith(("scale", "few")):
            row(key, key.split())
    few = [key for key in res[1] if key.startswith("few")]
    if few:
        print("\nfew long rows (not in the summary)")
        for key in few:
            row(key, key.split()[1:])
    print("\nsummary       threads  median   worst  below 0.9  below 1.2  worst case")
    for (peer, th), rs in sorted(ratios.items()):
        vals = [r for r, _ in rs]
        worst = min(rs)
        print(f"vs {peer:<10}{th:>8}{statistics.median(vals):>8.2f}{worst[0]:>8.2f}"
              f"{sum(v < 0.9 for v in vals):>11}{sum(v < 1.2 for v in vals):>11}  {worst[1]}")
    if len(counts) > 1:
        print("\nbatched rfft float32 thread scaling, efficiency = t1 / (threads * t_threads); "
              "copy: a plain threaded copy of the input's bytes (the memory ceiling)")
        print(f"{'n':>8}{'rows':>6}{'threads':>8}{'ms@1':>9}{'ms@th':>9}{'eff':>7}{'fftw eff':>10}"
              f"{'copy eff':>10}")
        for n, rows in SCALING:
            key = f"scale rfft float32 {n} {rows}"
            a = res[1][key]
            for th in counts[1:]:
                b = res[th][key]

                def eff(name):
                    return a[name] / (th * b[name]) if name in a and name in b else float("nan")

                print(f"{n:>8}{rows:>6}{th:>8}{a['tavrin'] * 1e3:>9.3f}{b['tavrin'] * 1e3:>9.3f}"
                      f"{eff('tavrin'):>7.0%}{fmt(eff('fftw') * 100, 9, 0)}%"
                      f"{fmt(eff('copy') * 100, 9, 0)}%")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--child":
        child(int(sys.argv[2]))
    else:
        main()
