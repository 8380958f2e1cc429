"""conv_run, conv_cplx_run and their backward passes against scipy / numpy convolution, with
dot-product checks of the backward passes and concurrent callers of the FFT engine."""
import threading

import numpy as np
import pytest
import scipy.signal

from tavrin import _cpu

import spectral_ref as sref


def rows(rng, r, n, cplx):
    x = rng.standard_normal((r, n))
    return x + 1j * rng.standard_normal((r, n)) if cplx else x


def run(cplx):
    return _cpu.conv_cplx_run if cplx else _cpu.conv_run


def run_bwd(cplx):
    return _cpu.conv_cplx_bwd_run if cplx else _cpu.conv_bwd_run


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("rb", [1, 4])
@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-12), (np.float32, 1e-5)])
def test_linear_convolution_matches_scipy(cplx, rb, dtype, tol):
    rng = np.random.default_rng(0)
    a = rows(rng, 4, 300, cplx)
    b = rows(rng, rb, 37, cplx)
    want = scipy.signal.fftconvolve(a, np.broadcast_to(b, (4, 37)), axes=1)
    nf = 340  # >= 300 + 37 - 1, not a power of two
    a_in = a.astype(np.complex64 if cplx else np.float32) if dtype == np.float32 else a
    got = run(cplx)(a_in, b, nf, 0, want.shape[1])
    assert got.shape == want.shape
    assert got.dtype == np.result_type(dtype, np.complex64 if cplx else dtype)
    assert np.max(np.abs(got - want)) <= tol * np.max(np.abs(want))
    # A window of the result.
    np.testing.assert_allclose(run(cplx)(a, b, nf, 18, 300), want[:, 18:318], rtol=1e-10,
                               atol=1e-12)


@pytest.mark.parametrize("cplx", [False, True])
def test_short_transform_wraps_around(cplx):
    rng = np.random.default_rng(1)
    a = rows(rng, 2, 50, cplx)
    b = rows(rng, 1, 20, cplx)
    nf = 56  # < 50 + 20 - 1
    full = np.stack([np.convolve(r, b[0]) for r in a])
    want = full[:, :nf].copy()
    want[:, :full.shape[1] - nf] += full[:, nf:]
    np.testing.assert_allclose(run(cplx)(a, b, nf, 0, nf), want, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(_cpu.conv_run([[1.0, 2, 3]], [[1.0, 1]], 3, 0, 3), [[4, 3, 5]],
                               atol=1e-15)


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("rb", [1, 3])
def test_backward_passes_are_adjoint(cplx, rb):
    rng = np.random.default_rng(2)
    R, n, m, nf, start = 3, 60, 9, 72, 5
    a = rows(rng, R, n, cplx)
    b = rows(rng, rb, m, cplx)
    outlen = n + m - 1 - start
    y = run(cplx)(a, b, nf, start, outlen)
    gy = rows(rng, R, outlen, cplx)
    ga = run_bwd(cplx)(gy, b, nf, start, m - 1, n, False)
    gb = run_bwd(cplx)(gy, a, nf, start, n - 1, m, rb == 1)
    assert ga.shape == a.shape and gb.shape == b.shape
    # <y, gy> is linear in a (and in b): it equals <a, ga> and <b, gb>.
    lhs = sref.dot(y, gy)
    assert abs(lhs - sref.dot(a, ga)) <= 1e-11 * abs(lhs)
    assert abs(lhs - sref.dot(b, gb)) <= 1e-11 * abs(lhs)
    if rb == 1:  # the summed row is the sum of the per-row windows, in row order
        per_row = run_bwd(cplx)(gy, a, nf, start, n - 1, m, False)
        np.testing.assert_allclose(gb[0], per_row.sum(axis=0), rtol=1e-13, atol=1e-13)


def test_backward_small_cases():
    np.testing.assert_allclose(_cpu.conv_bwd_run([[1.0, 0, 0]], [[1.0, 2]], 4, 0, 0, 4, False),
                               [[2, 1, 0, 0]], atol=1e-15)
    np.testing.assert_allclose(_cpu.conv_cplx_bwd_run([[1.0 + 0j]], [[1j]], 1, 0, 0, 1, False),
                               [[-1j]], atol=1e-15)
    out = _cpu.conv_bwd_run(np.zeros((0, 4)), np.ones((1, 2)), 8, 0, 0, 5, True)
    assert out.shape == (1, 5) and np.all(out == 0)
    assert _cpu.conv_run(np.ones((3, 4)), np.ones((1, 2)), 8, 0, 0).shape == (3, 0)


def test_precision_follows_first_array():
    a32 = np.ones((1, 4), np.float32)
    assert _cpu.conv_run(a32, np.ones((1, 2)), 8, 0, 5).dtype == np.float32
    assert _cpu.conv_run(a32.astype(np.float64), np.ones((1, 2), np.float16), 8, 0, 5).dtype == \
        np.float64
    assert _cpu.conv_cplx_run([[1.0, 2.0]], [[1.0]], 4, 0, 2).dtype == np.complex128
    assert _cpu.conv_bwd_run(np.ones((1, 4), np.int32), [[1.0]], 8, 0, 0, 4, False).dtype == \
        np.float32


def test_concurrent_conv_and_fft_give_serial_results():
    rng = np.random.default_rng(3)
    a = rng.standard_normal((16, 20000))
    b = rng.standard_normal((1, 900))
    x = (rng.standard_normal((64, 4096)) + 1j * rng.standard_normal((64, 4096)))
    want_c = _cpu.conv_run(a, b, 20992, 0, 20899)
    want_f = _cpu.cpu_fft(x, False)
    results, errors = [], []

    def worker(k):
        try:
            for _ in range(20):
                if k % 2:
                    results.append(("c", _cpu.conv_run(a, b, 20992, 0, 20899)))
                else:
                    results.append(("f", _cpu.cpu_fft(x, False)))
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(e)
    ts = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not errors and len(results) == 80
    for kind, r in results:
        np.testing.assert_array_equal(r, want_c if kind == "c" else want_f)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_bit_identical_across_thread_counts(threads, dtype):
    rng = np.random.default_rng(4)
    a = rng.standard_normal((9, 5000)).astype(dtype)
    ac = (a + 1j * a[::-1]).astype(np.result_type(dtype, np.complex64))
    b = rng.standard_normal((9, 300)).astype(dtype)

    def go():
        return [_cpu.conv_run(a, b, 5400, 0, 5299), _cpu.conv_cplx_run(ac, b[:1], 5400, 3, 5000),
                _cpu.conv_bwd_run(a, b, 5400, 0, 10, 5000, True),
                _cpu.conv_cplx_bwd_run(ac, b, 5400, 2, 0, 5400, False)]
    _cpu.set_num_threads(1)
    one = go()
    _cpu.set_num_threads(8)
    for x, y in zip(one, go()):
        np.testing.assert_array_equal(x, y)
