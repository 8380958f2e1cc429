"""Float64 numpy references of the constant-Q plan: half-band pyramid, boxcar frames, kernel
product, chroma; and the small plans the tests run."""
import numpy as np
import scipy.signal


def halfband_taps(seed=0):
    """A 65-tap half-band low-pass with noise on the even taps, which the pyramid must ignore."""
    taps = scipy.signal.firwin(65, 0.5)
    noise = np.random.default_rng(seed).standard_normal(65) * 0.1
    noise[1::2] = 0.0
    noise[32] = 0.0
    return taps + noise


def decimate(x, taps):
    """y[j] = sum over t = 32 and odd t of taps[t] x[2j + t - 32], zeros outside the row."""
    h = np.zeros(65)
    h[32] = taps[32]
    h[1::2] = taps[1::2]
    n = x.shape[1]
    c = np.stack([np.convolve(r, h[::-1])[32:32 + n] for r in x]).reshape(x.shape[0], n)
    return c[:, 0::2]


def level_lengths(L, n_levels):
    lens = [L]
    for _ in range(1, n_levels):
        lens.append((lens[-1] + 1) // 2)
    return lens


def octave_frames(lens, level, hop, n_fft):
    return (lens[level] + 2 * (n_fft // 2) - n_fft) // hop + 1


def cqt(y, n_levels, octaves, taps, n_bins, frames, output="complex", eps=1e-10):
    y = np.asarray(y, np.float64)
    levels = [y]
    for _ in range(1, n_levels):
        levels.append(decimate(levels[-1], taps))
    out = np.zeros((y.shape[0], n_bins, frames), np.complex128)
    for level, hop, n_fft, row_lo, re, im in octaves:
        p = n_fft // 2
        xp = np.pad(levels[level], ((0, 0), (p, p)))
        idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
        S = np.fft.rfft(xp[:, idx], axis=-1)
        K = np.asarray(re) + 1j * np.asarray(im)
        out[:, row_lo:row_lo + K.shape[0]] = np.einsum("kq,btq->bkt", K, S)
    return form(out, output, eps)


def form(X, output, eps=1e-10):
    if output == "complex":
        return X
    p = X.real ** 2 + X.imag ** 2
    return {"magnitude": np.sqrt(p), "power": p, "db": 10 * np.log10(p + eps)}[output]


def chroma(mag, classes, n_chroma):
    B, _, nf = mag.shape
    acc = np.zeros((B, n_chroma, nf))
    for r, c in enumerate(classes):
        acc[:, c] += mag[:, r]
    peak = np.maximum(acc.max(axis=1, keepdims=True), 1e-30)
    return acc / peak, peak


def random_kernel(rows, n_fft, rng, sparse=False):
    half = n_fft // 2 + 1
    re = rng.standard_normal((rows, half))
    im = rng.standard_normal((rows, half))
    if sparse:  # zero spans, as thresholded constant-Q kernels have
        for k in range(rows):
            lo = rng.integers(0, half)
            hi = rng.integers(lo, half + 1)
            re[k, :lo] = re[k, hi:] = 0
            im[k, :lo] = im[k, hi:] = 0
    return re, im


def plan(kind, L, seed=1):
    """(n_levels, octaves, n_bins, frames) of a small plan.

    "one": one level, two octaves; "three": three levels, two octaves on level 1 (one of odd n_fft), sparse
    kernels; "overlap": three levels with overlapping rows and two octaves on one level."""
    rng = np.random.default_rng(seed)
    if kind == "one":
        n_levels = 1
        spec = [(0, 32, 64, 0, 18), (0, 16, 31, 18, 4)]  # 18 rows: more than one vector of rows
        n_bins = 22
    elif kind == "three":
        n_levels = 3
        spec = [(0, 64, 64, 0, 6), (1, 32, 64, 6, 6), (1, 32, 33, 12, 4), (2, 16, 32, 16, 4)]
        n_bins = 20
    else:
        n_levels = 3
        spec = [(0, 64, 64, 0, 8), (2, 16, 32, 4, 8), (2, 16, 16, 10, 4), (0, 64, 48, 2, 3)]
        n_bins = 14
    lens = level_lengths(L, n_levels)
    frames = min(octave_frames(lens, lv, hop, n_fft) for lv, hop, n_fft, _, _ in spec)
    octaves = []
    for i, (lv, hop, n_fft, row_lo, rows) in enumerate(spec):
        re, im = random_kernel(rows, n_fft, rng, sparse=(kind == "three" and i % 2 == 1))
        octaves.append((lv, hop, n_fft, row_lo, re, im))
    return n_levels, octaves, n_bins, frames
