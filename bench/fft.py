"""FFT speed against numpy.fft, scipy.fft (all cores) and FFTW (pyfftw, FFTW_MEASURE, all
threads, planning excluded) when pyfftw is installed. Prints peer time / tavrin time: above
1 means tavrin is faster. Median of repeated calls after a warm-up."""
import os
import statistics
import time

import numpy as np
import scipy.fft

from tavrin import _cpu

try:
    import pyfftw
    import pyfftw.config

    pyfftw.config.PLANNING_TIMELIMIT = 10.0  # huge prime lengths would plan for minutes
except ImportError:  # FFTW column is skipped
    pyfftw = None

CORES = os.cpu_count() or 1
QUICK = os.environ.get("TAVRIN_BENCH_QUICK") is not None


def timeit(fn, budget=0.3, min_reps=3, max_reps=30):
    fn()
    times = []
    start = time.perf_counter()
    while len(times) < min_reps or (time.perf_counter() - start < budget and len(times) < max_reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def fftw_runner(kind, x, n):
    if pyfftw is None:
        return None
    kw = dict(axis=-1, threads=CORES, planner_effort="FFTW_MEASURE")
    if kind == "c2c":
        obj = pyfftw.builders.fft(pyfftw.empty_aligned(x.shape, x.dtype), **kw)
    elif kind == "rfft":
        obj = pyfftw.builders.rfft(pyfftw.empty_aligned(x.shape, x.dtype), **kw)
    else:
        obj = pyfftw.builders.irfft(pyfftw.empty_aligned(x.shape, x.dtype), n=n, **kw)
    obj.input_array[...] = x
    return lambda: obj()


def workload(kind, real, n, rows):
    rng = np.random.default_rng(0)
    ctype = np.complex64 if real == np.float32 else np.complex128
    if kind == "c2c":
        x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(ctype)
        ours = lambda: _cpu.cpu_fft(x, False)
        npf = lambda: np.fft.fft(x, axis=-1)
        spf = lambda: scipy.fft.fft(x, axis=-1, workers=-1)
    elif kind == "rfft":
        x = rng.standard_normal((rows, n)).astype(real)
        ours = lambda: _cpu.cpu_rfft(x)
        npf = lambda: np.fft.rfft(x, axis=-1)
        spf = lambda: scipy.fft.rfft(x, axis=-1, workers=-1)
    else:
        x = np.fft.rfft(rng.standard_normal((rows, n)), axis=-1).astype(ctype)
        ours = lambda: _cpu.cpu_irfft(x, n)
        npf = lambda: np.fft.irfft(x, n, axis=-1)
        spf = lambda: scipy.fft.irfft(x, n, axis=-1, workers=-1)
    t = timeit(ours)
    row = [t, timeit(npf) / t, timeit(spf) / t]
    fw = fftw_runner(kind, x, n)
    row.append(timeit(fw) / t if fw else float("nan"))
    return row


def main():
    cases = []
    sizes = [64, 256, 512, 1024, 2048, 4096, 65536]
    totals = [1 << 18] if QUICK else [1 << 18, 1 << 24]
    for total in totals:
        for n in sizes:
            cases.append((n, max(1, total // n), f"batch 2^{total.bit_length() - 1}"))
    for n in (400, 1000, 1323, 22050, 2 * 5**8):
        cases.append((n, max(1, (1 << 20) // n), "tile"))
    for n in (1009, 65537):
        cases.append((n, max(1, (1 << 20) // n), "bluestein"))
    for n in (1 << 20, 999983):
        cases.append((n, 1, "single row"))
    print(f"cores: {CORES}; FFTW: {'pyfftw ' + pyfftw.__version__ if pyfftw else 'not installed'}")
    print(f"{'workload':<12}{'kind':<6}{'dtype':<8}{'n':>8}{'rows':>8}{'tavrin ms':>11}"
          f"{'numpy/x':>9}{'scipy/x':>9}{'fftw/x':>9}")
    worst_scipy = []
    for n, rows, label in cases:
        for real in (np.float32, np.float64):
            for kind in ("c2c", "rfft", "irfft"):
                t, rn, rs, rf = workload(kind, real, n, rows)
                worst_scipy.append((rs, label, kind, real.__name__, n))
                print(f"{label:<12}{kind:<6}{real.__name__:<8}{n:>8}{rows:>8}{t * 1e3:>11.3f}"
                      f"{rn:>9.2f}{rs:>9.2f}{rf:>9.2f}", flush=True)
    worst_scipy.sort()
    print("slowest against scipy.fft:", worst_scipy[:3])


if __name__ == "__main__":
    main()
