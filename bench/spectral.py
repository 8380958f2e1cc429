"""Speed of the spectral operators against librosa and numpy framing + scipy.fft.

Three tables per case and precision, each with a one-thread and an all-core column:
- forward: tavrin time and ratio peer_time / tavrin_time (above 1 means tavrin is faster); the
  "(results kept)" rows hold every result, so each call writes onto fresh pages the system has
  to supply, as in a loop that stores its results (the other rows reuse the memory cache);
- gradient / forward: each gradient entry's time over its forward's time;
- natural chain: a band-major call on the forward's own (batch, width, frames) result, or on
  np.ones_like of it, over the same call on the C-contiguous transpose (1.00 means no copy).
Everything is measured in this run; the candidates of one row run alternately and the best of
the repeats is kept, so load from other processes hits them alike. Rows of tavrin calls alone
(the ratio tables) repeat three times as often: they are cheap next to the peers, and a long
call's best of three still moved by a tenth between runs. librosa and numpy are
single-threaded here, so their all-core column uses scipy.fft with workers=-1 for numpy and the
same librosa time. TAVRIN_BENCH_QUICK=1 runs the long case in float32 only.
"""
import os
import sys
import time

import numpy as np
import scipy.fft

from tavrin import _cpu
from timing import QUICK

try:
    import librosa
except ImportError:  # the benchmark runs without it, with fewer columns
    librosa = None

CASES = [  # name, batch, seconds, rate, n_fft, hop
    ("8 x 60 s @ 22.05 kHz", 8, 60.0, 22050, 2048, 512),
    ("256 x 1 s @ 16 kHz", 256, 1.0, 16000, 512, 160),
]
DTYPES = [np.float32] if QUICK else [np.float32, np.float64]
N_MELS, N_MFCC, TOP_DB = 128, 20, 80.0
REPEATS = int(os.environ.get("BENCH_REPEATS", "2" if QUICK else "3"))
OWN_REPEATS = 3 * REPEATS


def best_times(*fns, repeats=REPEATS):
    """Best time of each callable; the callables run in turn, after one warm-up call each."""
    for fn in fns:
        fn()  # warm caches, plans and pools
    best = [float("inf")] * len(fns)
    for _ in range(repeats):
        for j, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[j] = min(best[j], time.perf_counter() - t0)
    return best


def triangle_bank(n_mels, n_fft):
    half = n_fft // 2 + 1
    edges = np.linspace(0, half - 1, n_mels + 2)
    k = np.arange(half)
    lo, c, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.clip(np.minimum((k - lo) / (c - lo), (hi - k) / (hi - c)), 0, None)


def numpy_stft(y, win, n_fft, hop, workers):
    p = n_fft // 2
    yp = np.pad(y, ((0, 0), (p, p)), mode="reflect")
    fr = np.lib.stride_tricks.sliding_window_view(yp, n_fft, axis=-1)[:, ::hop]
    return scipy.fft.rfft(fr * win, axis=-1, workers=workers)


def numpy_mel(y, win, fb, n_fft, hop, workers):
    X = numpy_stft(y, win, n_fft, hop, workers)
    P = (X.real ** 2 + X.imag ** 2).reshape(-1, X.shape[-1])
    return (P @ fb.T.astype(y.dtype)).reshape(X.shape[0], X.shape[1], -1)


def numpy_istft(X, win, n_fft, hop, length, workers):
    fr = scipy.fft.irfft(X, n=n_fft, axis=-1, workers=workers) * win
    b, nf, _ = fr.shape
    full = hop * (nf - 1) + n_fft
    out = np.zeros((b, full), fr.dtype)
    env = np.zeros(full, fr.dtype)
    for t in range(nf):
        out[:, t * hop:t * hop + n_fft] += fr[:, t]
        env[t * hop:t * hop + n_fft] += win ** 2
    p = n_fft // 2
    return (out / np.where(env > 1e-11, env, 1.0))[:, p:p + length]


def numpy_mfcc(y, win, fb, n_fft, hop, workers):
    M = 10 * np.log10(numpy_mel(y, win, fb, n_fft, hop, workers) + 1e-10)
    M = np.maximum(M, M.max(axis=(1, 2), keepdims=True) - TOP_DB)
    return scipy.fft.dct(M, type=2, norm="ortho", axis=-1, workers=workers)[..., :N_MFCC]


def run_case(name, batch, seconds, sr, n_fft, hop, dtype, thread_counts):
    n = int(seconds * sr)
    rng = np.random.default_rng(0)
    y = (rng.standard_normal((batch, n)) * 0.1).astype(dtype)
    fb = librosa.filters.mel(sr=sr, n_fft=n_fft, n_mels=N_MELS) if librosa else \
        triangle_bank(N_MELS, n_fft)
    fb = fb.astype(np.float64)
    win = np.hanning(n_fft + 1)[:-1].astype(dtype)
    a = dict(n_fft=n_fft, hop_length=hop)

    # The forwards' results (band-major views of frame-major memory) and C-contiguous
    # (batch, frames, width) copies of them, the layout band_major=False reads in place.
    X = _cpu.stft_run(y, "hann", n_fft, hop, True, "complex")
    P = _cpu.stft_run(y, "hann", n_fft, hop, True, "power")
    Mp = _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "power")
    Md = _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db")
    C = _cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, N_MFCC, 0.0, TOP_DB)
    Xt, Pt, Mpt, Mdt = (np.ascontiguousarray(v.transpose(0, 2, 1)) for v in (X, P, Mp, Md))
    gP, gM = np.ones_like(P), np.ones_like(Mp)  # the strides of P and Mp
    gPt, gMt = np.ones_like(Pt), np.ones_like(Mpt)
    gC = np.ascontiguousarray(C)
    del C

    stft = lambda out: lambda: _cpu.stft_run(y, "hann", n_fft, hop, True, out)  # noqa: E731
    mel = lambda out: lambda: _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, out)  # noqa
    istft = lambda Z, bm=False: lambda: _cpu.istft_run(Z, "hann", n_fft, hop, True, n,  # noqa
                                                       band_major=bm)
    stft_grad = lambda g, bm=False, out="power": lambda: _cpu.stft_adjoint_mode_run(  # noqa
        g, y, "hann", n_fft, hop, True, out, band_major=bm)
    mel_grad = lambda g, out, bm=False: lambda: _cpu.mel_adjoint_run(  # noqa: E731
        g, y, "hann", fb, n_fft, hop, True, 2.0, out, band_major=bm)
    cep = lambda: _cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, N_MFCC, 0.0, TOP_DB)  # noqa

    kept = []  # results of the "(results kept)" rows, released after each thread count
    forward = {  # op: ours, librosa, numpy+scipy(workers)
        "stft": (stft("complex"),
                 lambda: librosa.stft(y, pad_mode="reflect", **a),
                 lambda w: numpy_stft(y, win, n_fft, hop, w)),
        "stft (results kept)": (lambda: kept.append(stft("complex")()),
                                lambda: librosa.stft(y, pad_mode="reflect", **a),
                                lambda w: numpy_stft(y, win, n_fft, hop, w)),
        "istft": (istft(Xt),
                  lambda: librosa.istft(X, length=n, **a),
                  lambda w: numpy_istft(Xt, win, n_fft, hop, n, w)),
        "mel": (mel("power"),
                lambda: librosa.feature.melspectrogram(y=y, sr=sr, n_mels=N_MELS,
                                                       pad_mode="reflect", **a),
                lambda w: numpy_mel(y, win, fb, n_fft, hop, w)),
        "mfcc": (cep,
                 lambda: librosa.feature.mfcc(y=y, sr=sr, n_mfcc=N_MFCC, n_mels=N_MELS,
                                              pad_mode="reflect", **a),
                 lambda w: numpy_mfcc(y, win, fb, n_fft, hop, w)),
    }
    grads = {  # row: gradient, its forward
        "stft 'power'": (stft_grad(Pt), stft("power")),
        "stft 'db'": (stft_grad(Pt, out="db"), stft("db")),
        "mel 'power'": (mel_grad(Mpt, "power"), mel("power")),
        "mel 'db'": (mel_grad(Mdt, "db"), mel("db")),
        "istft": (lambda: _cpu.istft_adjoint_run(y, "hann", n_fft, hop, True, Xt.shape[1]),
                  istft(Xt)),
        "mfcc (to dB mel)": (lambda: _cpu.cepstra_gm_run(gC, y, "hann", fb, n_fft, hop, True,
                                                         N_MFCC, 0.0, TOP_DB), cep),
    }
    chains = {  # row: band-major call on the forward's layout, the same on the transpose
        "istft_run(stft_run(y), band_major=True)": (istft(X, True), istft(Xt)),
        "stft 'power' grad, ones_like(P)": (stft_grad(gP, True), stft_grad(gPt)),
        "mel 'power' grad, ones_like(M)": (mel_grad(gM, "power", True), mel_grad(gMt, "power")),
    }

    res = {"forward": {}, "grad": {}, "chain": {}}
    lib_t = {}
    for threads in thread_counts:
        _cpu.set_num_threads(threads)
        workers = 1 if threads == 1 else -1
        for op, (ours, lib, npy) in forward.items():
            fns = [ours, lambda: npy(workers)]
            if librosa and op not in lib_t:
                fns.append(lib)
            t = best_times(*fns)
            if len(t) == 3:
                lib_t[op] = t[2]
            res["forward"].setdefault(op, []).append(
                (t[0], lib_t.get(op, float("nan")) / t[0], t[1] / t[0]))
            kept.clear()
        for row, (g, f) in grads.items():
            tg, tf = best_times(g, f, repeats=OWN_REPEATS)
            res["grad"].setdefault(row, []).append((tg, tf, tg / tf))
        for row, (c, t) in chains.items():
            tc, tt = best_times(c, t, repeats=OWN_REPEATS)
            res["chain"].setdefault(row, []).append((tc, tt, tc / tt))
    return res


def print_tables(title, thread_counts, res):
    fmt = {  # cell of one thread count, per table
        "forward": lambda c: f"{c[0] * 1e3:8.1f} ms  librosa x{c[1]:5.2f}  np x{c[2]:5.2f}",
        "grad": lambda c: f"{c[0] * 1e3:8.1f} / {c[1] * 1e3:8.1f} ms = {c[2]:5.2f}",
        "chain": lambda c: f"{c[0] * 1e3:8.1f} / {c[1] * 1e3:8.1f} ms = {c[2]:5.2f}",
    }
    names = {"forward": "forward", "grad": "gradient / forward",
             "chain": "natural chain (band-major / transposed)"}
    print(f"\n### {title}")
    for table, rows in res.items():
        cells = {row: [fmt[table](c) for c in cs] for row, cs in rows.items()}
        width = max(len(c) for cs in cells.values() for c in cs)
        heads = [f"{t} thread{'s' if t > 1 else ''}" for t in thread_counts]
        print(f"\n{names[table]:41s}" + "".join(f" | {h:{width}s}" for h in heads))
        for row, cs in cells.items():
            print(f"  {row:39s}" + "".join(f" | {c:{width}s}" for c in cs))


def main():
    cores = _cpu.max_parallelism()
    thread_counts = sorted({1, cores})
    print(f"threads available: {cores}; librosa: {librosa.__version__ if librosa else 'missing'};"
          f" repeats: {REPEATS} ({OWN_REPEATS} in the ratio tables){'; quick' if QUICK else ''}")
    for case in CASES[:1] if QUICK else CASES:
        for dtype in DTYPES:
            res = run_case(*case, dtype, thread_counts)
            print_tables(f"{case[0]}, n_fft {case[4]}, hop {case[5]}, {np.dtype(dtype).name}",
                         thread_counts, res)
    _cpu.set_num_threads(0)


if __name__ == "__main__":
    sys.exit(main())
