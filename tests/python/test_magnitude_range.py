"""Magnitudes of spectra whose squared parts leave the floating range although |X| does not:
the magnitude forms of stft_run, mel_run (power 1), cqt_run and chroma_run, and their
gradients, against float64 references built from the complex outputs (which never square)."""
import numpy as np
import pytest

from tavrin import _cpu

import cqt_ref as ref
import spectral_ref as sref

N_FFT, HOP = 512, 128
L = 1500
TAPS = ref.halfband_taps()

# (dtype, scale): re^2 + im^2 overflows (float32 x 1e20, float64 x 1e160) or underflows to 0
# (float32 x 1e-25, float64 x 1e-165) while every |X| is a normal number.
SCALES = [(np.float32, 1e20, 2e-6), (np.float32, 1e-25, 2e-6),
          (np.float64, 1e160, 1e-13), (np.float64, 1e-165, 1e-13)]


def scaled(batch, n, dtype, scale, seed=0):
    return (sref.signal(batch, n, seed=seed) * scale).astype(dtype)


def rel_err(got, want):
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    assert np.all(np.isfinite(got)), "non-finite values"
    return np.max(np.abs(got - want)) / np.max(np.abs(want))


def abs64(z):
    return np.abs(np.asarray(z, np.complex128))


@pytest.mark.parametrize("dtype,scale,tol", SCALES)
def test_stft_and_mel_magnitudes(dtype, scale, tol):
    y = scaled(2, 4096, dtype, scale)
    want = abs64(_cpu.stft_run(y, "hann", N_FFT, HOP, True, "complex"))
    got = _cpu.stft_run(y, "hann", N_FFT, HOP, True, "magnitude")
    assert got.dtype == dtype and rel_err(got, want) < tol
    fb = sref.mel_filterbank(40, N_FFT)
    got = _cpu.mel_run(y, "hann", fb, N_FFT, HOP, True, 1.0, "power")
    assert rel_err(got, np.einsum("mk,bkt->bmt", fb, want)) < tol


@pytest.mark.parametrize("dtype,scale,tol", SCALES)
def test_cqt_and_chroma_magnitudes(dtype, scale, tol):
    n_levels, octs, n_bins, frames = ref.plan("three", L)
    y = scaled(2, L, dtype, scale)
    want = abs64(_cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, "complex"))
    got = _cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, "magnitude")
    assert got.dtype == dtype and rel_err(got, want) < tol
    classes = np.array([3, 1, 4, 1, 0, 2] * 4)[:n_bins]
    got = _cpu.chroma_run(y, n_levels, octs, TAPS, classes, n_bins, 6, frames)
    chroma, _ = ref.chroma(want, classes, 6)
    assert rel_err(got, chroma) < tol
    assert np.max(got) > 0


# The gradient of |X| is X/|X|: the same for y and for any positive multiple of it.
@pytest.mark.parametrize("dtype,scale", [s[:2] for s in SCALES])
def test_magnitude_gradients_do_not_vanish(dtype, scale):
    tol = 1e-4 if dtype == np.float32 else 1e-10
    y = scaled(2, 2048, dtype, 1.0)
    ys = scaled(2, 2048, dtype, scale)
    rng = np.random.default_rng(3)
    nf = 2048 // HOP + 1
    gS = rng.standard_normal((2, nf, N_FFT // 2 + 1)).astype(dtype)
    def stft_grad(x):
        return _cpu.stft_adjoint_mode_run(gS, x, "hann", N_FFT, HOP, True, "magnitude")
    assert rel_err(stft_grad(ys), stft_grad(y)) < tol
    fb = sref.mel_filterbank(40, N_FFT)
    gM = rng.standard_normal((2, nf, 40)).astype(dtype)
    def mel_grad(x):
        return _cpu.mel_adjoint_run(gM, x, "hann", fb, N_FFT, HOP, True, 1.0, "power")
    assert rel_err(mel_grad(ys), mel_grad(y)) < tol

    n_levels, octs, n_bins, frames = ref.plan("three", L)
    y, ys = scaled(2, L, dtype, 1.0), scaled(2, L, dtype, scale)
    g = rng.standard_normal((2, n_bins, frames)).astype(dtype)
    def cqt_grad(x):
        return _cpu.cqt_adjoint_run(g, x, n_levels, octs, TAPS, n_bins, frames, "magnitude")
    assert rel_err(cqt_grad(ys), cqt_grad(y)) < tol
    # chroma: the class gradient over the frame's peak, through the magnitude gradient
    classes = np.array([3, 1, 4, 1, 0, 2] * 4)[:n_bins]
    gc = rng.standard_normal((2, 6, frames)).astype(dtype)
    mag = abs64(_cpu.cqt_run(ys, n_levels, octs, TAPS, n_bins, frames, "complex"))
    _, peak = ref.chroma(mag, classes, 6)
    want = _cpu.cqt_adjoint_run(gc[:, classes] / peak, y.astype(np.float64), n_levels, octs,
                                TAPS, n_bins, frames, "magnitude")
    got = _cpu.chroma_adjoint_run(gc, ys, n_levels, octs, TAPS, classes, n_bins, 6, frames)
    assert rel_err(got, want) < tol
