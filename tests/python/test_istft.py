"""istft_run and istft_adjoint_run: round trips, default lengths, adjoint identity."""
import numpy as np
import pytest

from tavrin import _cpu

import spectral_ref as ref


@pytest.mark.parametrize("n_fft,hop,center,pad_mode,window", [
    (512, 128, True, "reflect", "hann"),
    (511, 128, True, "constant", "hamming"),
    (400, 100, True, "reflect", "blackman"),
    (256, 256, False, "constant", "boxcar"),
    (64, 7, True, "reflect", "bartlett"),
])
def test_round_trip_float64(n_fft, hop, center, pad_mode, window):
    y = ref.signal(3, 16000)
    X = _cpu.stft_run(y, window, n_fft, hop, center, "complex", pad_mode)
    back = _cpu.istft_run(X, window, n_fft, hop, center, length=16000, band_major=True)
    assert back.shape == (3, 16000) and back.dtype == np.float64
    # Without centring the first sample of a window starting at 0 has no envelope.
    lo = 0 if center or window != "hann" else 1
    full = hop * (X.shape[2] - 1) + n_fft - (n_fft // 2 if center else 0)
    hi = min(16000, full)
    np.testing.assert_allclose(back[:, lo:hi], y[:, lo:hi], rtol=0, atol=1e-12)
    assert np.all(back[:, hi:] == 0)
    # Frame-major (batch, frames, bins) input gives the same bits.
    np.testing.assert_array_equal(
        back, _cpu.istft_run(X.transpose(0, 2, 1).copy(), window, n_fft, hop, center, 16000))


def test_round_trip_float32():
    y = ref.signal(2, 8000, dtype=np.float32)
    X = _cpu.stft_run(y, "hann", 512, 128, True, "complex")
    back = _cpu.istft_run(X, "hann", 512, 128, True, 8000, band_major=True)
    assert back.dtype == np.float32
    np.testing.assert_allclose(back, y, rtol=0, atol=1e-5)


@pytest.mark.parametrize("n_fft,center,frames,want", [
    (512, True, 126, 16000),
    (512, False, 122, 16000),
    (511, True, 125, 128 * 124 + 511 - 2 * 255),
])
def test_default_length(n_fft, center, frames, want):
    y = ref.signal(1, 16000)
    X = _cpu.stft_run(y, "hann", n_fft, 128, center, "complex")
    assert X.shape[2] == frames
    for length in [-1, -7]:
        assert _cpu.istft_run(X, "hann", n_fft, 128, center, length, True).shape == (1, want)
    # Centred, the overlap-add reaches n_fft/2 past the default length; zeros follow.
    reach = want + (n_fft // 2 if center else 0)
    longer = _cpu.istft_run(X, "hann", n_fft, 128, center, reach + 50, True)
    assert np.all(longer[:, reach:] == 0) and np.any(longer[:, reach - 1] != 0)
    np.testing.assert_array_equal(longer[:, :100],
                                  _cpu.istft_run(X, "hann", n_fft, 128, center, 100, True))


def test_zero_frames_give_an_empty_or_silent_signal():
    Z = np.zeros((2, 0, 33), np.complex128)
    assert _cpu.istft_run(Z, "hann", 64, 16, True).shape == (2, 0)
    y = _cpu.istft_run(Z, "hann", 64, 16, True, 10)
    assert y.shape == (2, 10) and np.all(y == 0)
    assert _cpu.istft_adjoint_run(np.ones((2, 10)), "hann", 64, 16, True, 0).shape == (2, 33, 0)


def test_dc_and_nyquist_imaginary_parts_are_ignored():
    rng = np.random.default_rng(1)
    Z = rng.standard_normal((2, 10, 33)) + 1j * rng.standard_normal((2, 10, 33))
    W = Z.copy()
    W[:, :, 0] = W[:, :, 0].real
    W[:, :, -1] = W[:, :, -1].real
    np.testing.assert_array_equal(_cpu.istft_run(Z, "hann", 64, 16, True),
                                  _cpu.istft_run(W, "hann", 64, 16, True))


def test_precision_and_real_spectrum():
    Z = np.ones((1, 5, 33))
    assert _cpu.istft_run(Z, "hann", 64, 16, True).dtype == np.float64
    assert _cpu.istft_run(Z.astype(np.complex64), "hann", 64, 16, True).dtype == np.float32
    np.testing.assert_array_equal(_cpu.istft_run(Z, "hann", 64, 16, True),
                                  _cpu.istft_run(Z.astype(np.complex128), "hann", 64, 16, True))


@pytest.mark.parametrize("n_fft,hop,center,out_len,nf", [
    (64, 16, True, 300, 19),
    (63, 20, False, 250, 10),
    (8, 8, True, 40, 6),
    (2, 1, False, 10, 9),
    (1, 1, True, 5, 5),
    (64, 16, True, 100, 40),  # frames beyond the signal
    (64, 16, True, 0, 5),
])
def test_istft_adjoint_dot_product(n_fft, hop, center, out_len, nf):
    rng = np.random.default_rng(2)
    half = n_fft // 2 + 1
    Z = rng.standard_normal((2, nf, half)) + 1j * rng.standard_normal((2, nf, half))
    gy = rng.standard_normal((2, out_len))
    y = _cpu.istft_run(Z, "boxcar" if n_fft <= 8 else "hann", n_fft, hop, center, out_len)
    gZ = _cpu.istft_adjoint_run(gy, "boxcar" if n_fft <= 8 else "hann", n_fft, hop, center, nf)
    assert gZ.shape == (2, half, nf) and gZ.dtype == np.complex128
    gZ = gZ.transpose(0, 2, 1)
    lhs, rhs = ref.dot(y, gy), ref.dot(Z, gZ)
    assert abs(lhs - rhs) <= 1e-11 * max(abs(lhs), 1e-300) + 1e-300
    assert np.all(gZ[:, :, 0].imag == 0)
    if n_fft % 2 == 0:
        assert np.all(gZ[:, :, -1].imag == 0)
    if out_len == 0:
        assert np.all(gZ == 0)


def test_istft_adjoint_frames_outside_signal_are_zero():
    gy = np.ones((1, 100))
    gZ = _cpu.istft_adjoint_run(gy, "hann", 64, 16, True, 40)
    # Frame t covers output samples t*16 - 32 ... t*16 + 31; from t = 9 on none is below 100.
    assert np.all(gZ[:, :, 9:] == 0)
    assert np.any(gZ[:, :, 8] != 0)
