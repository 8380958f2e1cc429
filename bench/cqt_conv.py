"""Speed of constant-Q, chroma and FFT convolution against librosa, a numpy reference of the
same constant-Q plan, and scipy.signal's fftconvolve / oaconvolve.

Prints, per case and thread count, tavrin's time and the ratio peer_time / tavrin_time (above 1
means tavrin is faster), all measured in this run; the constant-Q adjoint is reported as
adjoint_time / forward_time. Peers that are not installed are skipped. TAVRIN_BENCH_QUICK=1
uses 10 s signals and one repeat.
"""
import os
import sys
import time

import numpy as np
import scipy.fft
import scipy.signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import cqt_plan  # noqa: E402  (the octave plan, built in numpy)
import timing  # noqa: E402
from tavrin import _cpu  # noqa: E402
from timing import QUICK  # noqa: E402

try:
    import librosa
except ImportError:  # the benchmark runs without it, with fewer columns
    librosa = None
try:
    from threadpoolctl import threadpool_limits
except ImportError:
    threadpool_limits = None

REPEATS = 1 if QUICK else int(os.environ.get("BENCH_REPEATS", "3"))
BUDGET = 0.2 if QUICK else 1.0
SR, HOP, FMIN, N_BINS, BPO = 22050, 512, 32.70319566257483, 84, 12
CQT_BATCH, CQT_SECONDS = 8, (10.0 if QUICK else 60.0)
NAN = float("nan")


def best_time(fn):
    """Seconds of the best of at least REPEATS runs, repeated until BUDGET seconds have passed
    (at most 50 runs): on a shared machine the best run is the one least disturbed."""
    return timing.best_ms(fn, REPEATS, max_runs=50, budget=BUDGET) / 1e3


class Limit:
    """BLAS and OpenMP pools of the numpy-side peers held to `threads` (1) or left alone."""

    def __init__(self, threads):
        self.ctx = threadpool_limits(1) if threads == 1 and threadpool_limits else None

    def __enter__(self):
        if self.ctx:
            self.ctx.__enter__()

    def __exit__(self, *exc):
        if self.ctx:
            self.ctx.__exit__(*exc)


def numpy_cqt(y, n_levels, octaves, taps, n_bins, frames, workers):
    """The same plan in numpy: decimation by correlation with the centre and odd taps, zero-
    padded boxcar frames, scipy.fft, kernel product."""
    levels = [y]
    for _ in range(1, n_levels):
        x = levels[-1]
        n = x.shape[1]
        on = (n + 1) // 2
        xp = np.pad(x, ((0, 0), (32, 33)))
        out = taps[32] * xp[:, 32:32 + 2 * on:2]
        for t in range(1, 65, 2):
            out = out + taps[t] * xp[:, t:t + 2 * on:2]
        levels.append(out.astype(y.dtype))
    C = np.zeros((y.shape[0], n_bins, frames), np.result_type(y.dtype, np.complex64))
    for level, hop, n_fft, row_lo, re, im in octaves:
        p = n_fft // 2
        xp = np.pad(levels[level], ((0, 0), (p, p)))
        fr = np.lib.stride_tricks.sliding_window_view(xp, n_fft, axis=-1)[:, ::hop][:, :frames]
        S = scipy.fft.rfft(fr, axis=-1, workers=workers)
        K = (re + 1j * im).astype(C.dtype)
        C[:, row_lo:row_lo + K.shape[0]] = np.matmul(K, S.transpose(0, 2, 1))
    return C


def report(rows, name, threads, t, peers):
    cols = "  ".join(f"{k} x{v:6.2f}" for k, v in peers.items())
    print(f"{name:42s} {threads:3d}  {t * 1e3:9.1f} ms  {cols}", flush=True)
    rows.append((name, threads, t, peers))


def bench_cqt(threads, rows):
    n = int(CQT_SECONDS * SR)
    rng = np.random.default_rng(0)
    y = (rng.standard_normal((CQT_BATCH, n)) * 0.1).astype(np.float32)
    n_levels, octaves, taps, frames = cqt_plan.cqt_plan(SR, n, HOP, FMIN, N_BINS, BPO)
    classes = cqt_plan.chroma_classes(N_BINS, BPO)
    workers = 1 if threads == 1 else -1
    _cpu.set_num_threads(threads)
    label = f"{CQT_BATCH} x {CQT_SECONDS:g} s f32"

    # tavrin first: peers leave worker threads spinning behind them
    t = best_time(lambda: _cpu.cqt_run(y, n_levels, octaves, taps, N_BINS, frames, "complex"))
    tc = best_time(lambda: _cpu.chroma_run(y, n_levels, octaves, taps, classes, N_BINS, 12,
                                           frames))
    tm = best_time(lambda: _cpu.cqt_run(y, n_levels, octaves, taps, N_BINS, frames, "magnitude"))
    g = np.ones((CQT_BATCH, N_BINS, frames), np.float32)
    ta = best_time(lambda: _cpu.cqt_adjoint_run(g, y, n_levels, octaves, taps, N_BINS, frames,
                                                "magnitude"))
    with Limit(threads):
        tl = best_time(lambda: librosa.cqt(y, sr=SR, hop_length=HOP, fmin=FMIN, n_bins=N_BINS,
                                           bins_per_octave=BPO)) if librosa else NAN
        tn = best_time(lambda: numpy_cqt(y, n_levels, octaves, taps, N_BINS, frames, workers))
        tlc = best_time(lambda: librosa.feature.chroma_cqt(
            y=y, sr=SR, hop_length=HOP, fmin=FMIN, n_octaves=N_BINS // BPO,
            bins_per_octave=BPO, n_chroma=12)) if librosa else NAN
    report(rows, f"cqt_run {label}", threads, t, {"librosa": tl / t, "numpy ref": tn / t})
    report(rows, f"chroma_run {label}", threads, tc, {"librosa": tlc / tc})
    report(rows, f"cqt_adjoint_run {label} (magnitude)", threads, ta,
           {"adjoint/forward": ta / tm})


def good_length(n):
    """Smallest length >= n of the form 4 * 2^a 3^b 5^c 7^d (the engine's fast lengths)."""
    best = None
    p7 = 1
    while p7 < 2 * n:
        p5 = p7
        while p5 < 2 * n:
            p3 = p5
            while p3 < 2 * n:
                m = p3 * 4
                while m < n:
                    m *= 2
                best = m if best is None else min(best, m)
                p3 *= 3
            p5 *= 5
        p7 *= 7
    return best


CONV_CASES = [  # name, rows, samples, taps, rows of b
    ("64 x 48000 * 4096, shared", 64, 48000, 4096, 1),
    ("64 x 48000 * 4096, per row", 64, 48000, 4096, 64),
    ("8 x 10 s * 64, shared", 8, 220500, 64, 1),
]


def bench_conv(threads, rows):
    _cpu.set_num_threads(threads)
    rng = np.random.default_rng(1)
    for name, R, n, m, rb in CONV_CASES:
        a = rng.standard_normal((R, n))
        b = rng.standard_normal((rb, m))
        full = n + m - 1
        nf = good_length(full)
        t = best_time(lambda: _cpu.conv_run(a, b, nf, 0, full))
        with Limit(threads):
            tf = best_time(lambda: scipy.signal.fftconvolve(a, b, axes=1))
            to = best_time(lambda: scipy.signal.oaconvolve(a, b, axes=1))
        report(rows, f"conv_run {name} f64", threads, t, {"fftconvolve": tf / t,
                                                           "oaconvolve": to / t})


def main():
    cores = _cpu.max_parallelism()
    print(f"threads available: {cores}; librosa: {librosa.__version__ if librosa else 'missing'}"
          f"; engine pool threads: {os.environ.get('TAVRIN_CPU_THREADS', 'all')}")
    print("ratio = peer time / tavrin time (higher is better); peers at one thread are held to "
          "one BLAS thread\n")
    rows = []
    # All cores first, and a pause before each round: worker threads that peers leave spinning
    # would otherwise slow the next round's first measurements.
    for bench in (bench_cqt, bench_conv):
        for threads in sorted({1, cores}, reverse=True):
            time.sleep(1.0)
            bench(threads, rows)
    _cpu.set_num_threads(0)


if __name__ == "__main__":
    sys.exit(main())
