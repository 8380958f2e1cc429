"""cepstra_run and cepstra_gm_run against scipy's orthonormal DCT with liftering."""
import re

import numpy as np
import pytest
import scipy.fft
import scipy.signal

from tavrin import _cpu

import spectral_ref as ref


def reference(y, fb, n_fft, hop, center, pad_mode, n_out, lifter, top_db, eps=1e-10):
    win = scipy.signal.get_window("hann", n_fft)
    M = ref.mel(y, win, fb, n_fft, hop, center, pad_mode, 2.0, "db", eps)  # (b, bands, nf)
    if top_db >= 0:
        M = np.maximum(M, M.max(axis=(1, 2), keepdims=True) - top_db)
    C = scipy.fft.dct(M, type=2, norm="ortho", axis=1)[:, :n_out]
    return C * ref.lifter_weights(n_out, lifter)[None, :, None]


@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-12), (np.float32, 1e-5)])
@pytest.mark.parametrize("n_out,lifter,top_db", [(13, 0.0, -1.0), (20, 22.0, 80.0),
                                                 (24, -3.0, 10.0), (5, 0.0, 0.0)])
def test_cepstra_matches_dct_reference(dtype, tol, n_out, lifter, top_db):
    y = ref.signal(3, 4000, dtype=dtype)
    y[1] *= 1e-4  # a quiet item: floors are per batch item
    fb = ref.mel_filterbank(24, 512)
    got = _cpu.cepstra_run(y, "hann", fb, 512, 160, True, n_out, lifter, top_db)
    want = reference(y.astype(np.float64), fb, 512, 160, True, "reflect", n_out, lifter, top_db)
    assert got.dtype == dtype and got.shape == want.shape
    err = np.max(np.abs(got - want)) / np.max(np.abs(want))
    assert err < tol


def test_zero_coefficients_and_zero_bands():
    y = ref.signal(2, 1000)
    fb = ref.mel_filterbank(8, 64)
    assert _cpu.cepstra_run(y, "hann", fb, 64, 16, True, 0, 0.0, 80.0).shape == (2, 0, 63)
    gm = _cpu.cepstra_gm_run(np.zeros((2, 0, 63)), y, "hann", fb, 64, 16, True, 0, 0.0, 80.0)
    assert gm.shape == (2, 63, 8) and np.all(gm == 0)
    c = _cpu.cepstra_run(y, "hann", np.zeros((0, 33)), 64, 16, True, 0, 0.0, 80.0)
    assert c.shape == (2, 0, 63)
    gm = _cpu.cepstra_gm_run(np.ones((2, 0, 63)), y, "hann", np.zeros((0, 33)), 64, 16, True, 0,
                             0.0, 80.0)
    assert gm.shape == (2, 63, 0)


# A DCT of n bands has n coefficients: more used to come out as made-up rows (row n about 0,
# the next the negative of the one before), fewer than the scipy DCT gives are fine.
@pytest.mark.parametrize("n_bands,n_out", [(8, 9), (8, 16), (1, 2), (0, 4), (8, -1)])
def test_coefficients_beyond_the_bands_are_refused(n_bands, n_out):
    y = ref.signal(2, 1000)
    fb = ref.mel_filterbank(n_bands, 64) if n_bands else np.zeros((0, 33))
    msg = f"n_out must be in [0, n_bands] = [0, {n_bands}], got {n_out}"
    with pytest.raises(ValueError, match=re.escape(msg)):
        _cpu.cepstra_run(y, "hann", fb, 64, 16, True, n_out, 0.0, 80.0)
    with pytest.raises(ValueError, match=re.escape(msg)):
        _cpu.cepstra_gm_run(np.ones((2, max(n_out, 0), 63)), y, "hann", fb, 64, 16, True, n_out,
                            0.0, 80.0)
    # All the coefficients there are match the scipy DCT.
    got = _cpu.cepstra_run(y, "hann", fb, 64, 16, True, n_bands, 0.0, 80.0)
    if n_bands == 0:
        assert got.shape == (2, 0, 63)
        return
    want = reference(y, fb, 64, 16, True, "reflect", n_bands, 0.0, 80.0)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 * max(1.0, np.abs(want).max()))


def test_clamp_routes_gradient_to_first_maximum():
    # top_db 0 floors every value at its item's maximum.
    y = ref.signal(1, 600)
    fb = ref.mel_filterbank(6, 64)
    gc = np.random.default_rng(1).standard_normal((1, 6, 38))
    gm = _cpu.cepstra_gm_run(gc, y, "hann", fb, 64, 16, True, 6, 0.0, 0.0)
    M = _cpu.mel_run(y, "hann", fb, 64, 16, True, 2.0, "db").transpose(0, 2, 1)
    D = scipy.fft.dct(np.eye(6), type=2, norm="ortho", axis=0)
    plain = np.einsum("km,bkt->btm", D, gc)
    first = np.argmax(M.reshape(-1))
    assert np.count_nonzero(gm) == 1
    np.testing.assert_allclose(gm.reshape(-1)[first], plain.sum(), rtol=1e-12)


@pytest.mark.parametrize("top_db", [-1.0, 30.0, 1000.0])
@pytest.mark.parametrize("lifter", [0.0, 22.0])
def test_cepstra_chain_matches_finite_differences(top_db, lifter):
    # cepstra_gm_run, then mel_adjoint_run, is the gradient of the coefficients wrt the signal.
    rng = np.random.default_rng(2)
    x = ref.signal(2, 400, seed=3)
    x[1] *= 0.01
    fb = ref.mel_filterbank(12, 64)
    args = ("hann", fb, 64, 16, True, 10, lifter, top_db, 1e-6, "constant")
    C = _cpu.cepstra_run(x, *args)
    gc = rng.standard_normal(C.shape)
    gm = _cpu.cepstra_gm_run(gc, x, *args)
    if top_db == 30.0:
        M = _cpu.mel_run(x, "hann", fb, 64, 16, True, 2.0, "db", "constant", 1e-6)
        assert np.any(M < M.max(axis=(1, 2), keepdims=True) - 30.0)  # the clamp is active
    gx = _cpu.mel_adjoint_run(gm, x, "hann", fb, 64, 16, True, 2.0, "db", 1e-6, "constant")
    v = rng.standard_normal(x.shape)
    fd = ref.directional_fd(lambda z: ref.dot(_cpu.cepstra_run(z, *args), gc), x, v)
    assert abs(fd - ref.dot(gx, v)) <= 1e-5 * max(abs(fd), 1.0)


def test_gradient_precision_follows_y():
    y = ref.signal(1, 600, dtype=np.float32)
    fb = ref.mel_filterbank(6, 64)
    gm = _cpu.cepstra_gm_run(np.ones((1, 4, 38)), y, "hann", fb, 64, 16, True, 4, 0.0, 80.0)
    assert gm.dtype == np.float32
