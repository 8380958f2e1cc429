"""Speed of the spectral operators against librosa and numpy framing + scipy.fft.

Prints, per case, precision and thread count, the time of each tavrin operator and the ratio
peer_time / tavrin_time (above 1 means tavrin is faster), all measured in this run. Peers that
are not installed are skipped. Gradients are reported as gradient_time / forward_time.
"""
import os
import sys
import time

import numpy as np
import scipy.fft

from tavrin import _cpu

try:
    import librosa
except ImportError:  # the benchmark runs without it, with fewer columns
    librosa = None

CASES = [  # name, batch, seconds, rate, n_fft, hop
    ("8 x 60 s @ 22.05 kHz", 8, 60.0, 22050, 2048, 512),
    ("256 x 1 s @ 16 kHz", 256, 1.0, 16000, 512, 160),
]
N_MELS, N_MFCC, TOP_DB = 128, 20, 80.0
REPEATS = int(os.environ.get("BENCH_REPEATS", "3"))


def best_time(fn):
    fn()  # warm caches, plans and pools
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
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


def run_case(name, batch, seconds, sr, n_fft, hop, dtype, threads, rows):
    n = int(seconds * sr)
    rng = np.random.default_rng(0)
    y = (rng.standard_normal((batch, n)) * 0.1).astype(dtype)
    fb = librosa.filters.mel(sr=sr, n_fft=n_fft, n_mels=N_MELS) if librosa else \
        triangle_bank(N_MELS, n_fft)
    fb = fb.astype(np.float64)
    win = np.hanning(n_fft + 1)[:-1].astype(dtype)
    workers = 1 if threads == 1 else -1
    _cpu.set_num_threads(threads)

    X = _cpu.stft_run(y, "hann", n_fft, hop, True, "complex")
    Xt = np.ascontiguousarray(X.transpose(0, 2, 1))
    P = _cpu.stft_run(y, "hann", n_fft, hop, True, "power")
    gP = np.ascontiguousarray(P.transpose(0, 2, 1))
    Mdb = _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db")
    gM = np.ascontiguousarray(Mdb.transpose(0, 2, 1))
    C = _cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, N_MFCC, 0.0, TOP_DB)
    gC = np.ascontiguousarray(C)
    del X, P, Mdb, C

    ops = {
        "stft": (lambda: _cpu.stft_run(y, "hann", n_fft, hop, True, "complex"),
                 lambda: librosa.stft(y, n_fft=n_fft, hop_length=hop, pad_mode="reflect"),
                 lambda: numpy_stft(y, win, n_fft, hop, workers),
                 lambda: _cpu.stft_adjoint_mode_run(gP, y, "hann", n_fft, hop, True, "power")),
        "mel": (lambda: _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "power"),
                lambda: librosa.feature.melspectrogram(S=None, y=y, sr=sr, n_fft=n_fft,
                                                       hop_length=hop, n_mels=N_MELS,
                                                       pad_mode="reflect"),
                lambda: numpy_mel(y, win, fb, n_fft, hop, workers),
                lambda: _cpu.mel_adjoint_run(gM, y, "hann", fb, n_fft, hop, True, 2.0, "db")),
        "istft": (lambda: _cpu.istft_run(Xt, "hann", n_fft, hop, True, n),
                  lambda: librosa.istft(Xt.transpose(0, 2, 1), n_fft=n_fft, hop_length=hop,
                                        length=n),
                  lambda: numpy_istft(Xt, win, n_fft, hop, n, workers),
                  lambda: _cpu.istft_adjoint_run(y, "hann", n_fft, hop, True, Xt.shape[1])),
        "cepstra": (lambda: _cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, N_MFCC, 0.0,
                                             TOP_DB),
                    lambda: librosa.feature.mfcc(y=y, sr=sr, n_mfcc=N_MFCC, n_fft=n_fft,
                                                 hop_length=hop, n_mels=N_MELS,
                                                 pad_mode="reflect"),
                    lambda: numpy_mfcc(y, win, fb, n_fft, hop, workers),
                    lambda: _cpu.cepstra_gm_run(gC, y, "hann", fb, n_fft, hop, True, N_MFCC,
                                                0.0, TOP_DB)),
    }
    for op, (ours, lib, npy, grad) in ops.items():
        t = best_time(ours)
        tl = best_time(lib) if librosa else float("nan")
        tn = best_time(npy)
        tg = best_time(grad)
        rows.append((name, np.dtype(dtype).name, threads, op, t, tl / t, tn / t, tg / t))
        print(f"{name:22s} {np.dtype(dtype).name:8s} {threads:3d}  {op:8s} {t * 1e3:9.1f} ms"
              f"  librosa x{tl / t:6.2f}  numpy+scipy x{tn / t:6.2f}  grad/fwd {tg / t:5.2f}",
              flush=True)


def main():
    cores = _cpu.max_parallelism()
    print(f"threads available: {cores}; librosa: {librosa.__version__ if librosa else 'missing'}")
    print("ratio = peer time / tavrin time (higher is better); grad/fwd = gradient / forward\n")
    rows = []
    for case in CASES:
        for dtype in (np.float32, np.float64):
            for threads in sorted({1, cores}):
                run_case(*case, dtype, threads, rows)
    print("\nall-core speed-up over 1 thread (tavrin):")
    one = {(r[0], r[1], r[3]): r[4] for r in rows if r[2] == 1}
    for r in rows:
        if r[2] != 1:
            print(f"  {r[0]:22s} {r[1]:8s} {r[3]:8s} x{one[(r[0], r[1], r[3])] / r[4]:5.2f}"
                  f" on {r[2]} threads")
    _cpu.set_num_threads(0)


if __name__ == "__main__":
    sys.exit(main())
