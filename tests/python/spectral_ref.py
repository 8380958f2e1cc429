"""Float64 numpy references and fixtures shared by the spectral tests."""
import numpy as np
import scipy.signal

WINDOWS = ["hann", "hamming", "blackman", "blackmanharris", "nuttall", "bartlett", "boxcar"]


def signal(batch, n, seed=0, dtype=np.float64):
    """Noise plus a tone: no exactly-zero bins, so every output form is differentiable."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 16000.0
    y = rng.standard_normal((batch, n)) * 0.3 + np.sin(2 * np.pi * 440.0 * t)
    return y.astype(dtype)


def frames(y, n_fft, hop, center, pad_mode):
    """(batch, nf, n_fft) frames, padded by numpy."""
    if center:
        p = n_fft // 2
        mode = "reflect" if pad_mode == "reflect" else "constant"
        y = np.pad(y, ((0, 0), (p, p)), mode=mode)
    nf = (y.shape[1] - n_fft) // hop + 1
    idx = np.arange(nf)[:, None] * hop + np.arange(n_fft)[None, :]
    return y[:, idx]


def stft(y, win, n_fft, hop, center, pad_mode):
    """(batch, half, nf) complex STFT."""
    return np.fft.rfft(frames(y, n_fft, hop, center, pad_mode) * win, axis=-1).transpose(0, 2, 1)


def scipy_stft(y, win, n_fft, hop, center, pad_mode):
    """scipy.signal.stft rescaled by the window sum (scipy divides by it)."""
    boundary = ("even" if pad_mode == "reflect" else "zeros") if center else None
    _, _, Z = scipy.signal.stft(y, window=win, nperseg=n_fft, noverlap=n_fft - hop,
                                boundary=boundary, padded=False, detrend=False,
                                return_onesided=True, axis=-1)
    return Z * win.sum()


def mel_filterbank(n_mels, n_fft):
    """Overlapping triangles over the half bins, one all-zero row, float64."""
    half = n_fft // 2 + 1
    edges = np.linspace(1, half - 2, n_mels + 2)
    k = np.arange(half)
    fb = np.zeros((n_mels, half))
    for m in range(n_mels):
        lo, c, hi = edges[m], edges[m + 1], edges[m + 2]
        fb[m] = np.clip(np.minimum((k - lo) / (c - lo), (hi - k) / (hi - c)), 0, None)
    if n_mels > 2:
        fb[n_mels // 2] = 0.0
    return fb


def mel(y, win, fb, n_fft, hop, center, pad_mode, power, output, eps=1e-10):
    S = np.abs(stft(y, win, n_fft, hop, center, pad_mode))
    S = S if power == 1.0 else S ** 2
    M = np.einsum("mk,bkt->bmt", fb, S)
    return 10 * np.log10(M + eps) if output == "db" else M


def lifter_weights(n_out, lifter):
    k = np.arange(n_out)
    return 1 + (lifter / 2) * np.sin(np.pi * (k + 1) / lifter) if lifter > 0 else np.ones(n_out)


def dot(a, b):
    """Real inner product; complex values count as (real, imaginary) pairs."""
    a = np.asarray(a)
    b = np.asarray(b)
    if np.iscomplexobj(a) or np.iscomplexobj(b):
        a = a.astype(np.complex128)
        b = b.astype(np.complex128)
        return float(np.sum(a.real * b.real) + np.sum(a.imag * b.imag))
    return float(np.sum(a.astype(np.float64) * b.astype(np.float64)))


def directional_fd(f, x, v, h=1e-6):
    """Central difference of the scalar f along v."""
    return (f(x + h * v) - f(x - h * v)) / (2 * h)

