"""Check order and exact messages of the spectral entries, one row per failing call."""
import re

import numpy as np
import pytest

from tavrin import _cpu

y2 = np.zeros((2, 1000))
y100 = np.zeros((1, 100))
y16 = np.zeros((2, 1000), np.float16)
fb = np.ones((4, 33))
fb1d = np.ones(33)
gS = np.zeros((2, 63, 33))
gX = np.zeros((2, 63, 33), np.complex128)
Z = np.zeros((1, 10, 33), np.complex128)
W = "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', " \
    "'bartlett', 'boxcar') or a float array; got '"
OUT = "output must be one of ('complex', 'magnitude', 'power', 'db'); got '"
PAD = "pad_mode must be 'constant' or 'reflect'; got '"
F16 = "float16 input is not supported here; cast to float32"
SHORT = "input of 100 samples is shorter than n_fft with center=False"
HOP0 = "hop_length must be at least 1, got 0"
INV = "hop_length must be in [1, n_fft] for inversion, got "
NOLA = "window/hop combination violates NOLA; inversion is not possible"
WIN1D = "window must be a name or a 1-D float array"

C = _cpu
ROWS = [
    # window argument first
    (lambda: C.stft_run(y16, "Hann", 64, 16, True, "bad", "bad"), ValueError, W + "Hann'"),
    (lambda: C.stft_run(y2, "hann ", 64, 16, True, "power"), ValueError, W + "hann '"),
    (lambda: C.stft_run(y2, np.ones((1, 64)), 64, 16, True, "power"), ValueError, WIN1D),
    (lambda: C.stft_run(y2, np.array(1.0), 64, 16, True, "power"), ValueError, WIN1D),
    (lambda: C.stft_run(y2, 1.5, 64, 16, True, "power"), ValueError, WIN1D),
    (lambda: C.stft_run(y2, None, 64, 16, True, "power"), ValueError, WIN1D),
    (lambda: C.stft_run(y2, b"hann", 64, 16, True, "power"), ValueError, WIN1D),
    # then output, then pad_mode
    (lambda: C.stft_run(y16, "hann", 64, 16, True, "DB", "bad"), ValueError, OUT + "DB'"),
    (lambda: C.stft_run(y16, "hann", 64, 16, True, "db", "Reflect"), ValueError, PAD + "Reflect'"),
    (lambda: C.stft_run(y16, "hann", 64, 16, True, "db"), TypeError, F16),
    (lambda: C.stft_run(np.zeros(10), "hann", 64, 16, True, "db"), ValueError,
     "expected a 2-D (batch, samples) array"),
    (lambda: C.stft_run(y100, "hann", 128, 16, False, "db"), ValueError, SHORT),
    (lambda: C.stft_run(y2, "hann", 64, 0, True, "db"), ValueError, HOP0),
    (lambda: C.stft_run(y2, "hann", 64, -4, False, "db"), ValueError,
     "hop_length must be at least 1, got -4"),
    (lambda: C.stft_run(y2, "hann", 0, 16, True, "db"), ValueError,
     "win_length must be in [1, n_fft], got 0"),
    (lambda: C.stft_run(y2, np.ones(400), 512, 16, True, "db"), ValueError,
     "window array must have win_length (512) samples, got 400"),
    (lambda: C.stft_run([["a", "b"]], "hann", 64, 16, True, "db"), ValueError, None),
    # stft_adjoint_run
    (lambda: C.stft_adjoint_run(gX, "hann", 64, 16, True, 1000, "bad"), ValueError, PAD + "bad'"),
    (lambda: C.stft_adjoint_run(np.zeros((2, 63, 33), np.float16), "hann", 64, 16, True, 10), TypeError,
     F16),
    (lambda: C.stft_adjoint_run(gX[0], "hann", 64, 16, True, 10), ValueError,
     "expected a 3-D (batch, frames, bins) array"),
    (lambda: C.stft_adjoint_run(gX, "hann", 64, 16, True, 10, band_major=True), ValueError,
     "gradient bins must be n_fft/2+1"),
    (lambda: C.stft_adjoint_run(gX, "hann", 64, 0, True, 10), ValueError, HOP0),
    (lambda: C.stft_adjoint_run(gX, "hann", 64, 16, True, -1), ValueError,
     "array dimension must be non-negative"),
    # stft_adjoint_mode_run
    (lambda: C.stft_adjoint_mode_run(gS, y2, "hann", 64, 16, True, "complex", 1e-10, "x"),
     ValueError, PAD + "x'"),
    (lambda: C.stft_adjoint_mode_run(gS, y16, "hann", 64, 16, True, "complex"), ValueError,
     "use stft_adjoint_run for complex gradients"),
    (lambda: C.stft_adjoint_mode_run(gS, y16, "hann", 64, 16, True, "db"), TypeError, F16),
    (lambda: C.stft_adjoint_mode_run(gS[0], y2, "hann", 64, 16, True, "db"), ValueError,
     "expected gS (batch, frames, bins) and x (batch, samples)"),
    (lambda: C.stft_adjoint_mode_run(gS[:, :, :32], y2, "hann", 64, 16, True, "db"), ValueError,
     "gradient bins must be n_fft/2+1"),
    (lambda: C.stft_adjoint_mode_run(gS[:1], y2, "hann", 64, 16, True, "db"), ValueError,
     "gS has 1 batch rows; expected 2"),
    (lambda: C.stft_adjoint_mode_run(gS, y2, "hann", 64, 0, True, "db"), ValueError, HOP0),
    # istft_run
    (lambda: C.istft_run(np.zeros((1, 10, 33), np.float16), "hann", 64, 0, True), TypeError, F16),
    (lambda: C.istft_run(Z[0], "hann", 64, 16, True), ValueError,
     "expected a 3-D (batch, frames, bins) array"),
    (lambda: C.istft_run(Z[:, :, :32], "hann", 64, 0, True), ValueError,
     "spectrum has 32 bins; expected n_fft/2+1 = 33"),
    (lambda: C.istft_run(Z, "hann", 64, 0, True), ValueError, INV + "0"),
    (lambda: C.istft_run(Z, "hann", 64, -3, True), ValueError, INV + "-3"),
    (lambda: C.istft_run(Z, "hann", 64, 65, True), ValueError, INV + "65"),
    (lambda: C.istft_run(Z, "hann", 64, 64, True), ValueError, NOLA),
    (lambda: C.istft_run(Z, np.zeros(64), 64, 16, True), ValueError, NOLA),
    (lambda: C.istft_run(np.zeros((1, 3, 1)), "hann", 0, 1, True), ValueError,
     "win_length must be in [1, n_fft], got 0"),
    (lambda: C.istft_run(Z, "hann", 64, 16, True, band_major=True), ValueError,
     "spectrum has 10 bins; expected n_fft/2+1 = 33"),
    # istft_adjoint_run
    (lambda: C.istft_adjoint_run(np.zeros(5), "hann", 64, 16, True, 3), ValueError,
     "expected a 2-D (batch, samples) array"),
    (lambda: C.istft_adjoint_run(y2, "hann", 64, 64, True, 3), ValueError, NOLA),
    (lambda: C.istft_adjoint_run(y2, "hann", 64, 0, True, 3), ValueError, INV + "0"),
    (lambda: C.istft_adjoint_run(y2, "hann", 64, 16, True, -1), ValueError,
     "array dimension must be non-negative"),
    # mel_run
    (lambda: C.mel_run(y16, "hann", fb1d, 64, 16, True, 2.0, "magnitude", "x"), ValueError,
     PAD + "x'"),
    (lambda: C.mel_run(y16, "hann", fb1d, 64, 16, True, 2.0, "complex"), ValueError,
     "mel output must be 'power' or 'db'"),
    (lambda: C.mel_run(y16, "hann", fb1d, 64, 16, True, 2.0, "db"), ValueError,
     "filterbank must be 2-D (n_mels, bins)"),
    (lambda: C.mel_run(y16, "hann", fb, 64, 16, True, 2.0, "db"), TypeError, F16),
    (lambda: C.mel_run(y2, "hann", np.ones((4, 256)), 512, 16, True, 2.0, "db"), ValueError,
     "filterbank has 256 bins; expected n_fft/2+1 = 257"),
    (lambda: C.mel_run(y100, "hann", np.ones((4, 65)), 128, 16, False, 2.0, "db"), ValueError,
     SHORT),
    (lambda: C.mel_run(y2, "hann", fb, 64, 0, True, 2.0, "db"), ValueError, HOP0),
    # mel_adjoint_run
    (lambda: C.mel_adjoint_run(gS, y2, "hann", fb, 64, 16, True, 2.0, "magnitude"), ValueError,
     "mel output must be 'power' or 'db'"),
    (lambda: C.mel_adjoint_run(gS, y16, "hann", fb1d, 64, 16, True, 2.0, "db"), ValueError,
     "filterbank must be 2-D (n_mels, bins)"),
    (lambda: C.mel_adjoint_run(gS, y16, "hann", fb, 64, 16, True, 2.0, "db"), TypeError, F16),
    (lambda: C.mel_adjoint_run(gS[0], y2, "hann", fb, 64, 16, True, 2.0, "db"), ValueError,
     "expected gM (batch, frames, mels) and x (batch, samples)"),
    # a mel too many or too few is the gradient's fault, not the filter bank's
    (lambda: C.mel_adjoint_run(np.zeros((2, 63, 5)), y2, "hann", fb, 64, 16, True, 2.0, "db"),
     ValueError, "gM must have shape (batch, frames, mels) = (2, 63, 4), got (2, 63, 5)"),
    (lambda: C.mel_adjoint_run(np.zeros((2, 3, 63)), y2, "hann", fb, 64, 16, True, 2.0, "db",
                               band_major=True),
     ValueError, "gM must have shape (batch, mels, frames) = (2, 4, 63), got (2, 3, 63)"),
    (lambda: C.mel_adjoint_run(np.zeros((2, 63, 4)), y2, "hann", fb, 128, 16, True, 2.0, "db"),
     ValueError, "filterbank shape must be (n_mels, n_fft/2+1)"),
    (lambda: C.mel_adjoint_run(np.zeros((1, 63, 4)), y2, "hann", fb, 64, 16, True, 2.0, "db"),
     ValueError, "gM has 1 batch rows; expected 2"),
    (lambda: C.mel_adjoint_run(np.zeros((2, 63, 4)), y2, "hann", fb, 64, 0, True, 2.0, "db"),
     ValueError, HOP0),
    # cepstra_run
    (lambda: C.cepstra_run(y16, "hann", fb1d, 64, 16, True, 4, 0.0, 80.0, 1e-10, "x"),
     ValueError, PAD + "x'"),
    (lambda: C.cepstra_run(y16, "hann", fb1d, 64, 16, True, 4, 0.0, 80.0), ValueError,
     "filterbank must be 2-D (n_bands, bins)"),
    (lambda: C.cepstra_run(y16, "hann", fb, 64, 16, True, 4, 0.0, 80.0), TypeError, F16),
    (lambda: C.cepstra_run(np.zeros(5), "hann", fb, 64, 16, True, 4, 0.0, 80.0), ValueError,
     "expected a 2-D (batch, samples) array"),
    (lambda: C.cepstra_run(y2, "hann", np.ones((4, 32)), 64, 16, True, 4, 0.0, 80.0), ValueError,
     "filterbank has 32 bins; expected n_fft/2+1 = 33"),
    (lambda: C.cepstra_run(y100, "hann", np.ones((4, 65)), 128, 16, False, 4, 0.0, 80.0),
     ValueError, SHORT),
    (lambda: C.cepstra_run(y2, "hann", fb, 64, 0, True, 4, 0.0, 80.0), ValueError, HOP0),
    (lambda: C.cepstra_run(y2, "hann", fb, 64, 16, True, -1, 0.0, 80.0), ValueError, None),
    # cepstra_gm_run
    (lambda: C.cepstra_gm_run(np.zeros((2, 4, 63)), y16, "hann", fb, 64, 16, True, 4, 0., 80.),
     TypeError, F16),
    (lambda: C.cepstra_gm_run(np.zeros((4, 63)), y2, "hann", fb, 64, 16, True, 4, 0., 80.),
     ValueError, "expected gC (batch, n_out, frames) and y (batch, samples)"),
    (lambda: C.cepstra_gm_run(np.zeros((2, 4, 63)), y2, "hann", fb1d, 64, 16, True, 4, 0., 80.),
     ValueError, "filterbank must be 2-D (n_bands, bins)"),
    (lambda: C.cepstra_gm_run(np.zeros((2, 4, 63)), y2, "hann", np.array(1.0), 64, 16, True, 4,
                              0., 80.), ValueError, "filterbank must be 2-D (n_bands, bins)"),
    (lambda: C.cepstra_gm_run(np.zeros((2, 4, 63)), y2, "hann", fb[:, :5], 64, 16, True, 4, 0.,
                              80.), ValueError, "filterbank has 5 bins; expected n_fft/2+1 = 33"),
    (lambda: C.cepstra_gm_run(np.zeros((1, 4, 63)), y2, "hann", fb, 64, 16, True, 4, 0., 80.),
     ValueError, "gC must have shape (batch, n_out, frames) = (2, 4, 63)"),
    (lambda: C.cepstra_gm_run(np.zeros((2, 4, 62)), y2, "hann", fb, 64, 16, True, 4, 0., 80.),
     ValueError, "gC must have shape (batch, n_out, frames) = (2, 4, 63)"),
    (lambda: C.cepstra_gm_run(np.zeros((1, 4, 1)), y100, "hann", np.ones((4, 65)), 128, 16,
                              False, 4, 0., 80.), ValueError, SHORT),
    (lambda: C.cepstra_gm_run(np.zeros((2, 4, 63)), y2, "hann", fb, 64, 0, True, 4, 0., 80.),
     ValueError, HOP0),
]


@pytest.mark.parametrize("call,exc,message", ROWS)
def test_error(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("window", [[1.0] * 64, tuple([1] * 64), np.ones(64, np.int32),
                                    np.ones(64, np.float32), "rect", "boxcar"])
def test_window_forms_accepted(window):
    np.testing.assert_array_equal(_cpu.stft_run(y2, window, 64, 16, True, "power"),
                                  _cpu.stft_run(y2, "boxcar", 64, 16, True, "power"))


def test_empty_window_array_is_hann():
    y = np.random.default_rng(0).standard_normal((1, 300))
    np.testing.assert_array_equal(_cpu.stft_run(y, np.zeros(0), 64, 16, True, "power"),
                                  _cpu.stft_run(y, "hann", 64, 16, True, "power"))


def test_frames_past_hop_gap_and_empty_signals_give_zero_gradients():
    # nf = 0 with hop > n_fft, a reflect-padded empty signal, zero batch rows: no crash, zeros.
    gx = _cpu.stft_adjoint_run(np.zeros((2, 0, 33), np.complex128), "hann", 64, 100, False, 50)
    assert gx.shape == (2, 50) and np.all(gx == 0)
    gx = _cpu.stft_adjoint_mode_run(np.ones((2, 1, 33)), np.zeros((2, 0)), "hann", 64, 16, True,
                                    "power")
    assert gx.shape == (2, 0)
    assert _cpu.stft_adjoint_run(np.ones((2, 3, 33)), "hann", 64, 16, True, 0).shape == (2, 0)
    gx = _cpu.mel_adjoint_run(np.ones((2, 1, 4)), np.zeros((2, 0)), "hann", fb, 64, 16, True,
                              2.0, "db")
    assert gx.shape == (2, 0)
    assert _cpu.mel_run(np.zeros((0, 10)), "hann", fb, 64, 16, True, 2.0, "db").shape == (0, 4, 1)
    assert re.match(r"\d+", str(_cpu.abi_version()))


# A gradient must have the shape of the forward's output for its x: 1000 samples at n_fft 64,
# hop 16, centred, give 63 frames. More or fewer frames, or more rows, used to be read as if
# they belonged to x (frames past the forward's added signal that does not exist).
GRAD_ENTRIES = {
    "gS": (lambda g, bm: C.stft_adjoint_mode_run(g, y2, "hann", 64, 16, True, "power",
                                                 band_major=bm), 33, "bins"),
    "gM": (lambda g, bm: C.mel_adjoint_run(g, y2, "hann", fb, 64, 16, True, 2.0, "db",
                                           band_major=bm), 4, "mels"),
}


@pytest.mark.parametrize("name", sorted(GRAD_ENTRIES))
@pytest.mark.parametrize("band_major", [False, True])
@pytest.mark.parametrize("rows,frames", [(2, 64), (2, 62), (2, 1), (3, 63), (2, 2000)])
def test_gradient_of_another_shape_is_refused(name, band_major, rows, frames):
    call, width, axis = GRAD_ENTRIES[name]
    shape = (rows, width, frames) if band_major else (rows, frames, width)
    layout = f"(batch, {axis}, frames)" if band_major else f"(batch, frames, {axis})"
    want = (2, width, 63) if band_major else (2, 63, width)
    with pytest.raises(ValueError) as info:
        call(np.ones(shape), band_major)
    assert str(info.value) == f"{name} must have shape {layout} = {want}, got {shape}"
    # The forward's own shape is taken, in either layout.
    assert call(np.ones(want), band_major).shape == y2.shape


# A frame length the FFT engine cannot plan is refused with its own message before anything of
# that length is built (the window alone used to take seconds and gigabytes). The inputs are
# empty or tiny, so only the frame length is at fault.
BIG = 2**29 + 11  # past Bluestein's reach
HALF = BIG // 2 + 1
e32 = np.zeros((0, 10), np.float32)
BIG_N_FFT = [
    lambda: C.stft_run(np.zeros((1, 10), np.float32), "hann", BIG, 1, True, "magnitude"),
    lambda: C.stft_adjoint_run(np.zeros((1, 0, HALF), np.complex64), "hann", BIG, 1, True, 10),
    lambda: C.stft_adjoint_mode_run(np.zeros((0, 10, HALF), np.float32), e32, "hann", BIG, 1,
                                    True, "power"),
    lambda: C.istft_run(np.zeros((0, 1, HALF), np.complex64), "hann", BIG, 1, True),
    lambda: C.istft_adjoint_run(np.zeros((1, 10), np.float32), "hann", BIG, 1, True, 1),
    lambda: C.mel_run(e32, "hann", np.zeros((0, HALF)), BIG, 1, True, 2.0, "power"),
    lambda: C.mel_adjoint_run(np.zeros((0, 10, 0), np.float32), e32, "hann", np.zeros((0, HALF)),
                              BIG, 1, True, 2.0, "power"),
    lambda: C.cepstra_run(e32, "hann", np.zeros((0, HALF)), BIG, 1, True, 0, 0.0, 80.0),
    lambda: C.cepstra_gm_run(np.zeros((0, 0, 10), np.float32), e32, "hann", np.zeros((0, HALF)),
                             BIG, 1, True, 0, 0.0, 80.0),
]


@pytest.mark.parametrize("call", BIG_N_FFT)
def test_unplannable_frame_length_is_refused_first(call):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == (f"FFT length {BIG} is too large for Bluestein's algorithm "
                               "(at most 2^29)")
