"""mel_run and mel_adjoint_run against a numpy filter-bank reference."""
import numpy as np
import pytest
import scipy.signal

from tavrin import _cpu

import spectral_ref as ref


def rel_err(got, want):
    return np.max(np.abs(got - want)) / max(np.max(np.abs(want)), 1e-300)


@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-12), (np.float32, 1e-5)])
@pytest.mark.parametrize("power,output", [(2.0, "power"), (1.0, "power"), (2.0, "db"),
                                          (1.0, "db"), (0.5, "power"), (3.0, "db")])
@pytest.mark.parametrize("n_fft,hop,center,pad_mode", [(512, 160, True, "reflect"),
                                                       (401, 100, False, "constant")])
def test_mel_matches_reference(dtype, tol, power, output, n_fft, hop, center, pad_mode):
    y = ref.signal(2, 5000, dtype=dtype)
    fb = ref.mel_filterbank(24, n_fft)
    win = scipy.signal.get_window("hann", n_fft)
    got = _cpu.mel_run(y, "hann", fb, n_fft, hop, center, power, output, pad_mode)
    # Only exactly 1.0 selects the magnitude; every other power is the squared magnitude.
    want = ref.mel(y.astype(np.float64), win, fb, n_fft, hop, center, pad_mode,
                   1.0 if power == 1.0 else 2.0, output)
    assert got.dtype == dtype and got.shape == want.shape
    assert got.strides[1] == got.itemsize  # frame-major memory
    assert rel_err(got, want) < tol


def test_empty_band_and_band_equal_to_power_row():
    y = ref.signal(1, 2000)
    fb = np.zeros((3, 33))
    fb[1] = 1.0
    mel_db = _cpu.mel_run(y, "hann", fb, 64, 16, True, 2.0, "db")
    np.testing.assert_allclose(mel_db[:, 0], -100.0)
    P = _cpu.stft_run(y, "hann", 64, 16, True, "power")
    mel_p = _cpu.mel_run(y, "hann", fb, 64, 16, True, 2.0, "power")
    np.testing.assert_allclose(mel_p[:, 1], P.sum(axis=1), rtol=1e-13)
    assert np.all(mel_p[:, 0] == 0)


def test_no_bands_gives_empty_result():
    y = ref.signal(2, 500)
    out = _cpu.mel_run(y, "hann", np.zeros((0, 33)), 64, 16, True, 2.0, "db")
    assert out.shape == (2, 0, 32)
    gx = _cpu.mel_adjoint_run(np.zeros((2, 32, 0)), y, "hann", np.zeros((0, 33)), 64, 16, True,
                              2.0, "db")
    assert np.all(gx == 0)


def overlapping_bank(n_fft):
    """Triangles plus three wide bands, so that some bins take four bands."""
    wide = np.zeros((3, n_fft // 2 + 1))
    for m, (a, b) in enumerate([(2, 20), (5, 30), (8, 25)]):
        wide[m, a:b] = np.linspace(0.3, 1.0, b - a)
    return np.vstack([ref.mel_filterbank(10, n_fft), wide])


@pytest.mark.parametrize("power,output", [(2.0, "power"), (1.0, "power"), (2.0, "db"),
                                          (1.0, "db")])
@pytest.mark.parametrize("n_fft,hop,center,pad_mode", [(64, 16, True, "reflect"),
                                                       (63, 20, True, "constant"),
                                                       (64, 24, False, "reflect")])
@pytest.mark.parametrize("bank", ["triangles", "overlapping"])
def test_mel_gradient_matches_finite_differences(power, output, n_fft, hop, center, pad_mode,
                                                 bank):
    rng = np.random.default_rng(3)
    x = ref.signal(2, 300, seed=4)
    fb = ref.mel_filterbank(10, n_fft) if bank == "triangles" else overlapping_bank(n_fft)
    M = _cpu.mel_run(x, "hann", fb, n_fft, hop, center, power, output, pad_mode)
    gM = rng.standard_normal(M.shape)  # band-major (b, mels, nf)
    gx = _cpu.mel_adjoint_run(gM, x, "hann", fb, n_fft, hop, center, power, output,
                              pad_mode=pad_mode, band_major=True)
    v = rng.standard_normal(x.shape)

    def loss(z):
        return ref.dot(_cpu.mel_run(z, "hann", fb, n_fft, hop, center, power, output, pad_mode),
                       gM)
    fd = ref.directional_fd(loss, x, v)
    assert abs(fd - ref.dot(gx, v)) <= 1e-6 * max(abs(fd), 1.0)
    np.testing.assert_array_equal(
        gx, _cpu.mel_adjoint_run(gM.transpose(0, 2, 1).copy(), x, "hann", fb, n_fft, hop, center,
                                 power, output, pad_mode=pad_mode))


@pytest.mark.parametrize("power,output", [(1.0, "db"), (2.0, "power")])
def test_mel_gradient_of_silence_is_zero(power, output):
    gx = _cpu.mel_adjoint_run(np.ones((1, 19, 6)), np.zeros((1, 300)), "hann",
                              ref.mel_filterbank(6, 64), 64, 16, True, power, output)
    assert np.all(gx == 0)


def test_mel_gradient_precision_follows_x():
    x = ref.signal(1, 300, dtype=np.float32)
    fb = ref.mel_filterbank(6, 64)
    gx = _cpu.mel_adjoint_run(np.ones((1, 19, 6)), x, "hann", fb, 64, 16, True, 2.0, "db")
    assert gx.dtype == np.float32
    gx64 = _cpu.mel_adjoint_run(np.ones((1, 19, 6)), x.astype(np.float64), "hann", fb, 64, 16,
                                True, 2.0, "db")
    assert rel_err(gx, gx64) < 1e-4


@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-12), (np.float32, 1e-5)])
def test_sparse_rows_match_dense_product(dtype, tol):
    # Interior zeros, a lone weight at the last bin, a weight too small for float32, a zero row.
    y = ref.signal(2, 1000, dtype=dtype)
    fb = np.zeros((5, 33))
    fb[0, [2, 4]] = [0.5, 0.25]
    fb[1, 32] = 2.0
    fb[2, 0] = 1.0
    fb[2, 10] = 1e-50
    fb[3] = np.linspace(0, 1, 33)
    win = scipy.signal.get_window("hann", 64)
    got = _cpu.mel_run(y, "hann", fb, 64, 16, True, 2.0, "power")
    want = ref.mel(y.astype(np.float64), win, fb, 64, 16, True, "reflect", 2.0, "power")
    np.testing.assert_allclose(got, want, rtol=tol, atol=tol * np.max(want))
    assert np.all(got[:, 4] == 0)


def warped_bank(n_mels, n_fft):
    """Triangles on a mel-like warp of the bins: empty and one-bin bands at the bottom, bands
    of tens of bins at the top, in one bank."""
    half = n_fft // 2 + 1
    edges = 7.0 * np.expm1(np.linspace(0, np.log1p((half - 1) / 7.0), n_mels + 2))
    k = np.arange(half)
    lo, c, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.clip(np.minimum((k - lo) / (c - lo), (hi - k) / (hi - c)), 0, None)


@pytest.mark.parametrize("n_fft", [512, 2048])
@pytest.mark.parametrize("power,output", [(2.0, "power"), (1.0, "power"), (2.0, "db")])
def test_warped_bank_forward_and_gradient(n_fft, power, output):
    fb = warped_bank(128, n_fft)
    widths = np.count_nonzero(fb, axis=1)
    assert widths.min() == 0 and 1 in widths and widths.max() > 12
    x = ref.signal(2, 3000, seed=6)
    hop = n_fft // 4
    win = scipy.signal.get_window("hann", n_fft)
    want = ref.mel(x, win, fb, n_fft, hop, True, "reflect", power, output)
    gM = np.random.default_rng(7).standard_normal(want.shape)  # band-major (b, mels, nf)
    v = np.random.default_rng(8).standard_normal(x.shape)
    grads = {}
    for dtype, tol in [(np.float64, 1e-12), (np.float32, 1e-5)]:
        got = _cpu.mel_run(x.astype(dtype), "hann", fb, n_fft, hop, True, power, output)
        assert rel_err(got, want) < tol
        grads[dtype] = _cpu.mel_adjoint_run(gM.astype(dtype), x.astype(dtype), "hann", fb, n_fft,
                                            hop, True, power, output, band_major=True)

    def loss(z):
        return ref.dot(_cpu.mel_run(z, "hann", fb, n_fft, hop, True, power, output), gM)
    fd = ref.directional_fd(loss, x, v)
    assert abs(fd - ref.dot(grads[np.float64], v)) <= 1e-6 * max(abs(fd), 1.0)
    assert rel_err(grads[np.float32], grads[np.float64]) < 1e-4


def test_overflowed_float32_power_reaches_only_its_bands():
    # A tone on bin 40 of amplitude 2e17: its float32 power overflows to inf in that bin
    # alone. Only the bands over bin 40 may be infinite; the others are the sums of their own
    # bins of that same spectrum.
    n_fft, hop = 512, 128
    fb = warped_bank(64, n_fft)
    t = np.arange(4096)
    x = (2e17 * np.cos(2 * np.pi * 40 * t / n_fft)).astype(np.float32)[None]
    P = _cpu.stft_run(x, "hann", n_fft, hop, True, "power")[0].astype(np.float64)
    assert np.array_equal(np.nonzero(~np.isfinite(P[:, 5]))[0], [40])
    got = _cpu.mel_run(x, "hann", fb, n_fft, hop, True, 2.0, "power")[0]
    reach = fb[:, 40] != 0
    assert reach.sum() == 2 and np.all(np.isposinf(got[reach, 5]))
    with np.errstate(invalid="ignore"):
        want = np.where(fb[:, :, None] != 0, fb[:, :, None] * P[None], 0.0).sum(axis=1)
    np.testing.assert_allclose(got[~reach], want[~reach], rtol=1e-5)
