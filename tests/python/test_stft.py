"""stft_run and its two gradients against scipy/numpy references."""
import os

import numpy as np
import pytest
import scipy.signal

from tavrin import _cpu

import spectral_ref as ref


def rel_err(got, want):
    return np.max(np.abs(got - want)) / max(np.max(np.abs(want)), 1e-300)


@pytest.mark.parametrize("name", ref.WINDOWS)
@pytest.mark.parametrize("n", [16, 17, 400])
def test_named_windows_match_scipy_periodic(name, n):
    # One frame of a constant signal is the window itself.
    X = _cpu.stft_run(np.ones((1, n)), name, n, 1, False, "complex")
    win = np.fft.irfft(X[0, :, 0], n)
    np.testing.assert_allclose(win, scipy.signal.get_window(name, n), rtol=0, atol=1e-12)


def test_one_sample_window_is_periodic_formula_not_scipy_special_case():
    # scipy returns [1] for any one-sample window; the periodic formula gives hann(1) = 0.
    X = _cpu.stft_run(np.ones((1, 1)), "hann", 1, 1, False, "complex")
    assert X[0, 0, 0] == 0
    assert scipy.signal.get_window("hann", 1)[0] == 1.0
    X = _cpu.stft_run(np.ones((1, 1)), "boxcar", 1, 1, False, "complex")
    assert X[0, 0, 0] == 1


@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-12), (np.float32, 1e-5)])
@pytest.mark.parametrize("n_fft,hop", [(512, 128), (511, 100), (64, 64)])
@pytest.mark.parametrize("center,pad_mode", [(True, "reflect"), (True, "constant"),
                                             (False, "reflect")])
def test_complex_stft_matches_scipy(dtype, tol, n_fft, hop, center, pad_mode):
    y = ref.signal(3, 4000, dtype=dtype)
    win = scipy.signal.get_window("hann", n_fft)
    got = _cpu.stft_run(y, "hann", n_fft, hop, center, "complex", pad_mode)
    want = ref.scipy_stft(y.astype(np.float64), win, n_fft, hop, center, pad_mode)
    assert got.dtype == (np.complex128 if dtype == np.float64 else np.complex64)
    assert got.shape == want.shape
    assert rel_err(got, want) < tol


@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-12), (np.float32, 1e-5)])
@pytest.mark.parametrize("output", ["magnitude", "power", "db"])
def test_real_forms_follow_complex_bins(dtype, tol, output):
    y = ref.signal(2, 3000, seed=1, dtype=dtype)
    win = scipy.signal.get_window("hamming", 400)
    X = ref.stft(y.astype(np.float64), win, 400, 160, True, "reflect")
    want = {"magnitude": np.abs(X), "power": np.abs(X) ** 2,
            "db": 10 * np.log10(np.abs(X) ** 2 + 1e-6)}[output]
    got = _cpu.stft_run(y, "hamming", 400, 160, True, output, eps=1e-6)
    assert got.dtype == dtype
    assert rel_err(got, want) < tol


# Complex results of 8 MB and more leave through non-temporal stores, a group of frames per
# copy, when their memory is already backed: a block the memory cache hands out again. The real
# forms of that size are written in place, group by group. An odd frame count per row ends the
# last group early. 2048 is transformed frame by frame (the stream's pieces interleaved with the
# frames' loads), 2047 in groups.
@pytest.mark.parametrize("dtype,output,tol,n_fft", [(np.float32, "complex", 1e-5, 2048),
                                                    (np.float32, "complex", 1e-5, 2047),
                                                    (np.float64, "complex", 1e-12, 2048),
                                                    (np.float64, "power", 1e-12, 2048),
                                                    (np.float64, "db", 1e-12, 2048)])
def test_large_results_match_reference_at_any_thread_count(threads, dtype, output, tol, n_fft):
    y = ref.signal(2, 281000, seed=2, dtype=dtype)
    win = scipy.signal.get_window("hann", n_fft)
    X = ref.stft(y.astype(np.float64), win, n_fft, 512, True, "reflect")
    assert X.shape[2] % 2 == 1 and X.nbytes // 2 >= 8 << 20  # the result's size
    want = X if output == "complex" else np.abs(X) ** 2
    if output == "db":
        want = 10 * np.log10(want + 1e-10)
    for count in [1, max(os.cpu_count() or 1, 4)]:
        _cpu.set_num_threads(count)
        _cpu.stft_run(y, "hann", n_fft, 512, True, output)  # its block goes back to the cache
        got = _cpu.stft_run(y, "hann", n_fft, 512, True, output)
        assert rel_err(got, want) < tol
        if count == 1:
            one = got
        np.testing.assert_array_equal(got, one)
        del got


def test_short_signals_mirror_back_and_forth():
    # Padding longer than the signal keeps mirroring; n = 1 repeats its one sample.
    for n in [1, 2, 3, 5]:
        y = ref.signal(2, n, seed=n)
        win = scipy.signal.get_window("hann", 16)
        for pad_mode in ["reflect", "constant"]:
            got = _cpu.stft_run(y, "hann", 16, 4, True, "complex", pad_mode)
            want = ref.stft(y, win, 16, 4, True, pad_mode)
            np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_empty_signal_pads_with_zeros_in_both_modes():
    for pad_mode in ["reflect", "constant"]:
        got = _cpu.stft_run(np.zeros((2, 0)), "hann", 8, 2, True, "db", pad_mode)
        assert got.shape == (2, 5, 1)
        np.testing.assert_allclose(got, -100.0)


def test_layout_is_frame_major_and_zero_batch():
    y = ref.signal(2, 1000)
    X = _cpu.stft_run(y, "hann", 64, 16, True, "complex")
    assert X.shape == (2, 33, 63)
    assert X.strides == (33 * 63 * 16, 16, 33 * 16)
    assert X.transpose(0, 2, 1).flags.c_contiguous
    assert _cpu.stft_run(np.zeros((0, 100)), "hann", 64, 16, True, "power").shape == (0, 33, 7)


def test_db_of_silence_and_custom_window():
    got = _cpu.stft_run(np.zeros((1, 256)), "hann", 64, 16, True, "db")
    np.testing.assert_allclose(got, -100.0, rtol=0, atol=1e-12)
    got32 = _cpu.stft_run(np.zeros((1, 256), np.float32), "hann", 64, 16, True, "db")
    np.testing.assert_allclose(got32, 10 * np.log10(np.float32(1e-10)), rtol=1e-6)
    w = np.random.default_rng(3).random(64)
    y = ref.signal(1, 500)
    np.testing.assert_allclose(_cpu.stft_run(y, w, 64, 16, True, "complex"),
                               ref.stft(y, w, 64, 16, True, "reflect"), rtol=0, atol=1e-11)
    np.testing.assert_array_equal(_cpu.stft_run(y, "rect", 64, 16, True, "power"),
                                  _cpu.stft_run(y, "boxcar", 64, 16, True, "power"))


def test_precision_follows_designated_input():
    y = ref.signal(1, 300)
    assert _cpu.stft_run(y.astype(np.int16), "hann", 64, 16, True, "power").dtype == np.float32
    assert _cpu.stft_run(y.tolist(), "hann", 64, 16, True, "power").dtype == np.float64
    assert _cpu.stft_run(y.astype(">f8"), "hann", 64, 16, True, "complex").dtype == np.complex128


# A floating type wider than float64 runs in double precision: long double values that came
# from float64 give the float64 result exactly (they ran in single precision, errors ~1e-7).
@pytest.mark.parametrize("run,make", [
    (lambda v: _cpu.stft_run(v, "hann", 64, 16, True, "complex"), lambda: ref.signal(2, 300)),
    (lambda v: _cpu.stft_run(v, "hann", 64, 16, True, "magnitude"), lambda: ref.signal(2, 300)),
    (lambda v: _cpu.mel_run(v, "hann", ref.mel_filterbank(8, 64), 64, 16, True, 2.0, "db"),
     lambda: ref.signal(2, 300)),
    (lambda v: _cpu.stft_adjoint_run(v, "hann", 64, 16, True, 300),
     lambda: _cpu.stft_run(ref.signal(2, 300), "hann", 64, 16, True, "complex")
     .transpose(0, 2, 1)),
])
def test_long_double_input_runs_in_double(run, make):
    x = make()
    want = run(x)
    got = run(x.astype(np.clongdouble if x.dtype.kind == "c" else np.longdouble))
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)


def unaligned(a):
    """A C-contiguous copy of a whose data starts one byte off its natural alignment."""
    buf = np.empty(a.nbytes + 1, np.uint8)
    view = buf[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    assert not view.flags.aligned and view.flags.c_contiguous
    return view


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_unaligned_input_gives_aligned_result(dtype):
    y = ref.signal(2, 2000, dtype=dtype)
    for output in ["complex", "db"]:
        np.testing.assert_array_equal(_cpu.stft_run(unaligned(y), "hann", 256, 64, True, output),
                                      _cpu.stft_run(y, "hann", 256, 64, True, output))
    g = _cpu.stft_run(y, "hann", 256, 64, True, "power").transpose(0, 2, 1).copy()
    np.testing.assert_array_equal(
        _cpu.stft_adjoint_mode_run(unaligned(g), unaligned(y), "hann", 256, 64, True, "power"),
        _cpu.stft_adjoint_mode_run(g, y, "hann", 256, 64, True, "power"))


def run_all(y, n_fft):
    hop = n_fft // 4
    fb = ref.mel_filterbank(20, n_fft)
    X = _cpu.stft_run(y, "hann", n_fft, hop, True, "complex")
    D = _cpu.stft_run(y, "hann", n_fft, hop, True, "db")
    M = _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db")
    return [X, D, M,
            _cpu.stft_adjoint_mode_run(D, y, "hann", n_fft, hop, True, "db", band_major=True),
            _cpu.stft_adjoint_run(X, "hann", n_fft, hop, True, y.shape[1], band_major=True),
            _cpu.mel_adjoint_run(M, y, "hann", fb, n_fft, hop, True, 2.0, "db", band_major=True),
            _cpu.istft_run(X, "hann", n_fft, hop, True, y.shape[1], band_major=True),
            _cpu.istft_run(np.ascontiguousarray(X.transpose(0, 2, 1)), "hann", n_fft, hop, True,
                           y.shape[1]),
            _cpu.istft_adjoint_run(y, "hann", n_fft, hop, True, X.shape[2]),
            _cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, 13, 22.0, 60.0)]


# 512 transforms row by row, 511 (odd) and 1009 (prime) two frames per transform; an odd
# frame count leaves the last frame without a partner.
@pytest.mark.parametrize("n_fft,n", [(512, 20000), (511, 20000), (1009, 19999)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_bit_identical_across_thread_counts(threads, dtype, n_fft, n):
    y = ref.signal(5, n, dtype=dtype)
    _cpu.set_num_threads(1)
    one = run_all(y, n_fft)
    for count in [3, max(os.cpu_count() or 1, 4)]:
        _cpu.set_num_threads(count)
        for a, b in zip(one, run_all(y, n_fft)):
            np.testing.assert_array_equal(a, b)


# Band-major arguments ------------------------------------------------------------------------

def band_major_layouts(fm):
    """(batch, width, frames) arrays holding the values of the C-order (batch, frames, width) fm."""
    wide = np.repeat(fm, 2, axis=1)  # wide[:, ::2] is fm
    return {"frame-major memory": fm.transpose(0, 2, 1),  # read in place
            "C order": np.ascontiguousarray(fm.transpose(0, 2, 1)),
            "Fortran order": np.asfortranarray(fm.transpose(0, 2, 1)),
            "strided frames": wide[:, ::2].transpose(0, 2, 1)}


def band_major_entries(n_fft, hop):
    fb = ref.mel_filterbank(12, n_fft)
    return {
        "istft_run": (lambda y: _cpu.stft_run(y, "hann", n_fft, hop, True, "complex"),
                      lambda Z, y, bm: _cpu.istft_run(Z, "hann", n_fft, hop, True, y.shape[1],
                                                      band_major=bm)),
        "stft_adjoint_run": (lambda y: _cpu.stft_run(y, "hann", n_fft, hop, True, "complex"),
                             lambda g, y, bm: _cpu.stft_adjoint_run(
                                 g, "hann", n_fft, hop, True, y.shape[1], band_major=bm)),
        "stft_adjoint_mode_run": (lambda y: _cpu.stft_run(y, "hann", n_fft, hop, True, "db"),
                                  lambda g, y, bm: _cpu.stft_adjoint_mode_run(
                                      g, y, "hann", n_fft, hop, True, "db", band_major=bm)),
        "mel_adjoint_run": (lambda y: _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db"),
                            lambda g, y, bm: _cpu.mel_adjoint_run(
                                g, y, "hann", fb, n_fft, hop, True, 2.0, "db", band_major=bm)),
    }


@pytest.mark.parametrize("entry", ["istft_run", "stft_adjoint_run", "stft_adjoint_mode_run",
                                   "mel_adjoint_run"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("batch,n", [(3, 3000), (1, 200)])
def test_band_major_layouts_give_the_frame_major_bits(entry, dtype, batch, n):
    y = ref.signal(batch, n, dtype=dtype)
    forward, run = band_major_entries(64, 16)[entry]
    fm = np.ascontiguousarray(forward(y).transpose(0, 2, 1))  # (batch, frames, width)
    want = run(fm, y, False)
    for name, arg in band_major_layouts(fm).items():
        np.testing.assert_array_equal(run(arg, y, True), want, err_msg=name)
    # A result of the forward and np.ones_like of it share frame-major memory.
    res = forward(y)
    np.testing.assert_array_equal(run(res, y, True),
                                  run(np.ascontiguousarray(res.transpose(0, 2, 1)), y, False))
    ones = np.ones_like(res)
    assert ones.transpose(0, 2, 1).flags.c_contiguous
    np.testing.assert_array_equal(run(ones, y, True), run(np.ones(fm.shape, res.dtype), y, False))


# Gradients -----------------------------------------------------------------------------------

ADJ_CASES = [(64, 16, True, "reflect"), (63, 20, True, "constant"), (64, 24, False, "reflect"),
             (16, 20, False, "constant"), (8, 3, True, "reflect")]


@pytest.mark.parametrize("n_fft,hop,center,pad_mode", ADJ_CASES)
def test_stft_adjoint_dot_product(n_fft, hop, center, pad_mode):
    rng = np.random.default_rng(5)
    n = 300
    x = rng.standard_normal((3, n))
    X = _cpu.stft_run(x, "hann", n_fft, hop, center, "complex", pad_mode)
    g = rng.standard_normal(X.shape) + 1j * rng.standard_normal(X.shape)  # (b, half, nf)
    gx = _cpu.stft_adjoint_run(g, "hann", n_fft, hop, center, n, pad_mode, band_major=True)
    assert gx.shape == (3, n)
    lhs, rhs = ref.dot(X, g), ref.dot(x, gx)
    assert abs(lhs - rhs) <= 1e-11 * abs(lhs)
    # The (batch, frames, bins) layout of the same gradient gives the same bits.
    gx2 = _cpu.stft_adjoint_run(g.transpose(0, 2, 1).copy(), "hann", n_fft, hop, center, n,
                                pad_mode)
    np.testing.assert_array_equal(gx, gx2)


def test_stft_adjoint_ignores_imaginary_dc_and_nyquist_and_pads_length():
    rng = np.random.default_rng(6)
    g = rng.standard_normal((2, 10, 33)) + 1j * rng.standard_normal((2, 10, 33))
    h = g.copy()
    h[:, :, 0] += 5j
    h[:, :, -1] -= 3j
    a = _cpu.stft_adjoint_run(g, "hann", 64, 16, True, 200)
    np.testing.assert_array_equal(a, _cpu.stft_adjoint_run(h, "hann", 64, 16, True, 200))
    # Beyond the frames' reach the gradient is zero.
    long = _cpu.stft_adjoint_run(g, "hann", 64, 16, True, 400)
    assert np.all(long[:, 16 * 9 + 32:] == 0)


@pytest.mark.parametrize("output", ["magnitude", "power", "db"])
@pytest.mark.parametrize("n_fft,hop,center,pad_mode", ADJ_CASES[:4])
def test_stft_mode_gradient_matches_finite_differences(output, n_fft, hop, center, pad_mode):
    rng = np.random.default_rng(7)
    x = ref.signal(2, 200, seed=8)
    S = _cpu.stft_run(x, "hann", n_fft, hop, center, output, pad_mode, eps=1e-3)
    gS = rng.standard_normal(S.shape)  # band-major (b, half, nf)
    gx = _cpu.stft_adjoint_mode_run(gS, x, "hann", n_fft, hop, center, output, 1e-3, pad_mode,
                                    band_major=True)
    v = rng.standard_normal(x.shape)

    def loss(z):
        return ref.dot(_cpu.stft_run(z, "hann", n_fft, hop, center, output, pad_mode, eps=1e-3),
                       gS)
    fd = ref.directional_fd(loss, x, v)
    assert abs(fd - ref.dot(gx, v)) <= 1e-6 * max(abs(fd), 1.0)
    gx2 = _cpu.stft_adjoint_mode_run(gS.transpose(0, 2, 1).copy(), x, "hann", n_fft, hop, center,
                                     output, 1e-3, pad_mode)
    np.testing.assert_array_equal(gx, gx2)


@pytest.mark.parametrize("output", ["magnitude", "power", "db"])
def test_zero_signal_gives_exactly_zero_gradient(output):
    x = np.zeros((2, 300))
    gS = np.ones((2, 33, 19))
    gx = _cpu.stft_adjoint_mode_run(gS, x, "hann", 64, 16, True, output, band_major=True)
    assert np.all(gx == 0) and not np.any(np.isnan(gx))


def test_mode_gradient_in_float32_follows_x():
    x = ref.signal(1, 300, dtype=np.float32)
    gS = np.ones((1, 19, 33))
    gx = _cpu.stft_adjoint_mode_run(gS, x, "hann", 64, 16, True, "power")
    assert gx.dtype == np.float32
    gx64 = _cpu.stft_adjoint_mode_run(gS, x.astype(np.float64), "hann", 64, 16, True, "power")
    assert rel_err(gx, gx64) < 1e-5


# 'power' is quadratic in x, so a central difference of <gS, |X|^2> along v with a unit step is
# exact: half of L(x + v) - L(x - v) is <grad, v> up to rounding. Row-engine lengths (2048, 512,
# 1000, 96) go from the forward's half-length spectrum straight to the inverse's input (double
# 2048 forms the chain rule inside the inverse's merge step); 2001 and 1009 take the packed
# path. Frame-major and band-major gradients and every thread count give the same bits.
@pytest.mark.parametrize("n_fft,hop,pad_mode", [(2048, 512, "reflect"), (512, 160, "constant"),
                                                (1000, 250, "reflect"), (96, 40, "reflect"),
                                                (2001, 500, "reflect"), (1009, 300, "constant")])
def test_power_gradient_is_the_derivative_of_the_quadratic_form(threads, n_fft, hop, pad_mode):
    x = ref.signal(2, 3 * n_fft + 77, seed=9)
    rng = np.random.default_rng(10)
    v = rng.standard_normal(x.shape)
    win = scipy.signal.get_window("hann", n_fft)
    P = np.abs(ref.stft(x, win, n_fft, hop, True, pad_mode)) ** 2
    gS = rng.standard_normal(P.shape)  # (batch, half, nf)

    def loss(z):
        return ref.dot(np.abs(ref.stft(z, win, n_fft, hop, True, pad_mode)) ** 2, gS)

    want = (loss(x + v) - loss(x - v)) / 2
    _cpu.set_num_threads(1)
    gx = _cpu.stft_adjoint_mode_run(gS, x, "hann", n_fft, hop, True, "power", 1e-10, pad_mode,
                                    band_major=True)
    assert abs(ref.dot(gx, v) - want) <= 1e-11 * abs(want)
    gS_t = np.ascontiguousarray(gS.transpose(0, 2, 1))
    for count in [1, max(os.cpu_count() or 1, 8)]:
        _cpu.set_num_threads(count)
        np.testing.assert_array_equal(
            _cpu.stft_adjoint_mode_run(gS_t, x, "hann", n_fft, hop, True, "power", 1e-10,
                                       pad_mode), gx)
    gx32 = _cpu.stft_adjoint_mode_run(gS_t.astype(np.float32), x.astype(np.float32), "hann",
                                      n_fft, hop, True, "power", 1e-10, pad_mode)
    assert rel_err(gx32, gx) < 2e-5


# Large results ---------------------------------------------------------------------------------

# Results past 8 MB, on memory the pool hands out again, are overlap-added in small per-chunk
# buffers and written out past the caches; blocks of rows small enough to stay in cache are
# summed in place. Both ways, and every thread count, give the same bits. Three rows of 720000
# samples are large in float32 and float64 alike; hop 80 > n_fft 64 leaves gaps between frames;
# 12000 rows of 60 samples mirror their margins more than once (whole padded rows, then folded).
@pytest.mark.parametrize("n_fft,hop,center,batch,n,block", [
    (256, 64, True, 3, 720_000, 1), (200, 80, False, 3, 720_000, 1),
    (64, 80, True, 3, 720_000, 1), (256, 64, True, 12000, 60, 2000)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_large_overlap_adds_give_the_bits_of_small_ones(threads, dtype, n_fft, hop, center,
                                                        batch, n, block):
    y = ref.signal(batch, n, dtype=dtype)
    fb = ref.mel_filterbank(20, n_fft)
    X = _cpu.stft_run(y, "hann", n_fft, hop, center, "complex")
    gX = np.ascontiguousarray(X.transpose(0, 2, 1))  # (batch, frames, bins)
    gP = np.ascontiguousarray(_cpu.stft_run(y, "hann", n_fft, hop, center, "power")
                              .transpose(0, 2, 1))
    gM = np.ascontiguousarray(_cpu.mel_run(y, "hann", fb, n_fft, hop, center, 2.0, "power")
                              .transpose(0, 2, 1))
    runs = {
        "stft_adjoint_run": lambda r: _cpu.stft_adjoint_run(gX[r], "hann", n_fft, hop, center, n),
        "stft_adjoint_mode_run": lambda r: _cpu.stft_adjoint_mode_run(
            gP[r], y[r], "hann", n_fft, hop, center, "power"),
        "mel_adjoint_run": lambda r: _cpu.mel_adjoint_run(
            gM[r], y[r], "hann", fb, n_fft, hop, center, 2.0, "power"),
    }
    if hop <= n_fft:
        runs["istft_run"] = lambda r: _cpu.istft_run(gX[r], "hann", n_fft, hop, center, n)
    for name, run in runs.items():
        _cpu.set_num_threads(1)
        want = np.concatenate([run(slice(b, b + block)) for b in range(0, batch, block)])
        for count in [1, 8]:
            _cpu.set_num_threads(count)
            for _ in range(2):  # the second result lands on memory the first one backed
                got = run(slice(0, batch))
                np.testing.assert_array_equal(got, want, err_msg=name)
                del got
