"""Building a constant-Q plan for tavrin._cpu in numpy: the octave list, the half-band taps,
the chroma classes and the frame count that cqt_run and chroma_run take.

Octave 0 (the highest frequencies) is analysed at the input rate, octave i at level i of the
half-band pyramid (rate sr / 2**i, hop hop / 2**i), so every octave uses the same kernel."""
import numpy as np
import scipy.signal


def halfband_taps():
    """65-tap half-band low-pass (cut-off at a quarter of the rate); its even taps but the
    centre are zero, and only the centre and odd taps are read."""
    return scipy.signal.firwin(65, 0.5, window=("kaiser", 8.0))


def octave_kernel(sr, fmin_octave, bins_per_octave, filter_scale=1.0, sparsity=0.01):
    """(n_fft, re, im): the half-spectrum kernel of one octave starting at fmin_octave.

    Row k is conj(FFT(atom_k)) / n_fft for a Hann-windowed, l1-normalised complex atom of
    Q * sr / f_k samples centred in the frame, so that the kernel product with a frame's
    spectrum is the atom's inner product with the frame. Each row's smallest values that
    together hold `sparsity` of its magnitude are set to zero."""
    q = filter_scale / (2.0 ** (1.0 / bins_per_octave) - 1.0)
    freqs = fmin_octave * 2.0 ** (np.arange(bins_per_octave) / bins_per_octave)
    lengths = q * sr / freqs
    n_fft = int(2 ** np.ceil(np.log2(lengths.max())))
    rows = []
    for f, ln in zip(freqs, lengths):
        ln = int(np.round(ln))
        n = np.arange(ln) - ln // 2
        atom = scipy.signal.get_window("hann", ln) * np.exp(2j * np.pi * f * n / sr)
        atom /= np.abs(atom).sum()
        frame = np.zeros(n_fft, np.complex128)
        frame[(n + n_fft // 2)] = atom
        spec = np.conj(np.fft.fft(frame))[: n_fft // 2 + 1] / n_fft
        mag = np.abs(spec)
        order = np.argsort(mag)
        spec[order[np.cumsum(mag[order]) <= sparsity * mag.sum()]] = 0
        rows.append(spec)
    K = np.array(rows)
    return n_fft, np.ascontiguousarray(K.real), np.ascontiguousarray(K.imag)


def cqt_plan(sr, n_samples, hop, fmin, n_bins, bins_per_octave):
    """(n_levels, octaves, taps, frames) with result row 0 at fmin, rows rising in frequency."""
    n_octaves = int(np.ceil(n_bins / bins_per_octave))
    if hop % 2 ** (n_octaves - 1):
        raise ValueError("hop must be divisible by 2**(n_octaves - 1)")
    top_lo = n_bins - bins_per_octave  # first row of the highest octave
    n_fft, re, im = octave_kernel(sr, fmin * 2.0 ** (top_lo / bins_per_octave), bins_per_octave)
    octaves = []
    for i in range(n_octaves):
        row_lo = top_lo - i * bins_per_octave
        keep = slice(max(0, -row_lo), bins_per_octave)  # a partial lowest octave
        octaves.append((i, hop >> i, n_fft, max(row_lo, 0), re[keep], im[keep]))
    frames = n_samples // hop + 1
    return n_octaves, octaves, halfband_taps(), frames


def chroma_classes(n_bins, bins_per_octave, n_chroma=12):
    """Class of each row: the pitch class nearest to it, with row 0 (fmin) in class 0.

    Row k lies k * n_chroma / bins_per_octave classes above fmin; it goes to the nearest
    class, a row half-way between two to the upper one. Any bins_per_octave works, fewer
    rows per octave than classes too (some classes then get no row)."""
    if bins_per_octave < 1 or n_chroma < 1:
        raise ValueError("bins_per_octave and n_chroma must be at least 1")
    k = np.arange(n_bins, dtype=np.int64)
    # round(k * n_chroma / bins_per_octave) in integers, so no row rounds the wrong way
    return ((2 * k * n_chroma + bins_per_octave) // (2 * bins_per_octave)) % n_chroma
