"""cqt_run, cqt_adjoint_run, chroma_run and chroma_adjoint_run against numpy references of the
same plan, dot-product and finite-difference checks of the gradients."""
import importlib.util
from pathlib import Path

import numpy as np
import pytest

from tavrin import _cpu

import cqt_ref as ref
import spectral_ref as sref

L = 1500
TAPS = ref.halfband_taps()


def rel_err(got, want):
    return np.max(np.abs(got - want)) / max(np.max(np.abs(want)), 1e-300)


@pytest.mark.parametrize("kind", ["one", "three", "overlap"])
@pytest.mark.parametrize("output", ["complex", "magnitude", "power", "db"])
@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-12), (np.float32, 1e-5)])
def test_cqt_matches_reference(kind, output, dtype, tol):
    n_levels, octs, n_bins, frames = ref.plan(kind, L)
    y = sref.signal(2, L, dtype=dtype)
    got = _cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, output)
    want = ref.cqt(y, n_levels, octs, TAPS, n_bins, frames, output)
    cdt = np.complex128 if dtype == np.float64 else np.complex64
    assert got.dtype == (cdt if output == "complex" else dtype)
    assert got.shape == (2, n_bins, frames)
    assert rel_err(got, want) < tol


def test_kernel_is_not_conjugated_and_picks_bins():
    # A kernel row that is 1 at bin 3 gives that bin; i at bin 3 gives i times it; an all-zero
    # row gives zeros.
    y = sref.signal(1, 400)
    re = np.zeros((3, 33))
    im = np.zeros((3, 33))
    re[0, 3] = 1.0
    im[1, 3] = 1.0
    X = _cpu.cqt_run(y, 1, [(0, 16, 64, 0, re, im)], TAPS, 3, 20, "complex")
    assert np.all(X[0, 2] == 0)
    S = np.fft.rfft(np.pad(y, ((0, 0), (32, 32)))[:, np.arange(20)[:, None] * 16 + np.arange(64)])
    np.testing.assert_allclose(X[0, 0], S[0, :, 3], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(X[0, 1], 1j * S[0, :, 3], rtol=1e-12, atol=1e-12)


def test_uncovered_rows_are_zero_in_reused_memory():
    n_levels, octs, n_bins, frames = ref.plan("one", L)
    y = sref.signal(2, L)
    for _ in range(3):  # leave non-zero blocks of this size in the memory cache
        full = _cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, "db")
        assert np.all(full != 0)
        del full
    gap = _cpu.cqt_run(y, n_levels, octs[:1], TAPS, n_bins, frames, "db")
    assert np.all(gap[:, 18:] == 0) and np.all(gap[:, :18] != 0)
    c = _cpu.chroma_run(y, n_levels, octs[:1], TAPS, np.arange(n_bins) % 3, n_bins, 3, frames)
    mag = _cpu.cqt_run(y, n_levels, octs[:1], TAPS, n_bins, frames, "magnitude")
    np.testing.assert_allclose(c, ref.chroma(mag, np.arange(n_bins) % 3, 3)[0], rtol=1e-13)


def test_empty_signal_and_empty_plan():
    y0 = np.zeros((2, 0))
    re, im = np.ones((1, 33)), np.zeros((1, 33))
    # An even n_fft frames an empty level once: power 0, db 10*log10(eps).
    db = _cpu.cqt_run(y0, 2, [(1, 8, 64, 0, re, im)], TAPS, 1, 1, "db", 1e-8)
    np.testing.assert_allclose(db, -80.0)
    assert _cpu.cqt_adjoint_run(np.ones((2, 1, 1)), y0, 2, [(1, 8, 64, 0, re, im)], TAPS, 1, 1,
                                "db").shape == (2, 0)
    y = sref.signal(2, 300)
    out = _cpu.cqt_run(y, 4, [], TAPS, 3, 5, "complex")
    assert out.shape == (2, 3, 5) and np.all(out == 0)
    assert np.all(_cpu.cqt_adjoint_run(np.ones((2, 3, 5)), y, 4, [], TAPS, 3, 5, "power") == 0)
    assert _cpu.cqt_run(y, 1, [(0, 8, 64, 0, re, im)], TAPS, 1, 0, "power").shape == (2, 1, 0)


# Gradients -----------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["three", "overlap"])
def test_cqt_adjoint_dot_product(kind):
    rng = np.random.default_rng(7)
    n_levels, octs, n_bins, frames = ref.plan(kind, L)
    x = rng.standard_normal((3, L))
    X = _cpu.cqt_run(x, n_levels, octs, TAPS, n_bins, frames, "complex")
    g = rng.standard_normal(X.shape) + 1j * rng.standard_normal(X.shape)
    gx = _cpu.cqt_adjoint_run(g, x, n_levels, octs, TAPS, n_bins, frames, "complex")
    assert gx.shape == x.shape and gx.dtype == np.float64
    lhs, rhs = sref.dot(X, g), sref.dot(x, gx)
    assert abs(lhs - rhs) <= 1e-10 * abs(lhs)


@pytest.mark.parametrize("output", ["magnitude", "power", "db"])
@pytest.mark.parametrize("kind", ["three", "overlap"])
def test_cqt_gradient_matches_finite_differences(output, kind):
    rng = np.random.default_rng(8)
    n_levels, octs, n_bins, frames = ref.plan(kind, 600)
    x = rng.standard_normal((2, 600))
    out = _cpu.cqt_run(x, n_levels, octs, TAPS, n_bins, frames, output)
    g = rng.standard_normal(out.shape)
    gx = _cpu.cqt_adjoint_run(g, x, n_levels, octs, TAPS, n_bins, frames, output)
    v = rng.standard_normal(x.shape)

    def loss(z):
        return sref.dot(_cpu.cqt_run(z, n_levels, octs, TAPS, n_bins, frames, output), g)
    fd = sref.directional_fd(loss, x, v)
    assert abs(fd - sref.dot(gx, v)) <= 1e-6 * max(abs(fd), 1.0)


def test_magnitude_gradient_of_silence_is_zero():
    n_levels, octs, n_bins, frames = ref.plan("three", L)
    gx = _cpu.cqt_adjoint_run(np.ones((1, n_bins, frames)), np.zeros((1, L)), n_levels, octs,
                              TAPS, n_bins, frames, "magnitude")
    assert np.all(gx == 0)


def test_adjoint_precision_follows_y():
    n_levels, octs, n_bins, frames = ref.plan("three", L)
    x = sref.signal(1, L, dtype=np.float32)
    g = np.ones((1, n_bins, frames))
    gx = _cpu.cqt_adjoint_run(g, x, n_levels, octs, TAPS, n_bins, frames, "power")
    gx64 = _cpu.cqt_adjoint_run(g, x.astype(np.float64), n_levels, octs, TAPS, n_bins, frames,
                                "power")
    assert gx.dtype == np.float32 and gx64.dtype == np.float64
    assert rel_err(gx, gx64) < 1e-4


# Chroma --------------------------------------------------------------------------------------

def chroma_case(dtype=np.float64):
    n_levels, octs, n_bins, frames = ref.plan("three", L)
    y = sref.signal(2, L, dtype=dtype)
    y[1, :] = 0  # a silent row: every frame 0
    classes = np.array([3, 1, 4, 1, 0, 2] * 4)[:n_bins]  # class 5 has no row
    return y, n_levels, octs, n_bins, frames, classes, 6


@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-12), (np.float32, 1e-5)])
def test_chroma_is_normalised_class_sum_of_magnitudes(dtype, tol):
    y, n_levels, octs, n_bins, frames, classes, n_chroma = chroma_case(dtype)
    got = _cpu.chroma_run(y, n_levels, octs, TAPS, classes, n_bins, n_chroma, frames)
    mag = _cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, "magnitude")
    want, _ = ref.chroma(mag.astype(np.float64), classes, n_chroma)
    assert got.dtype == dtype and got.shape == (2, n_chroma, frames)
    np.testing.assert_allclose(got, want, rtol=tol, atol=tol)
    np.testing.assert_allclose(got[0].max(axis=0), 1.0, rtol=tol)
    assert np.all(got[1] == 0) and np.all(got[:, 5] == 0)


def test_chroma_adjoint_is_cqt_magnitude_adjoint_with_peak_held():
    y, n_levels, octs, n_bins, frames, classes, n_chroma = chroma_case()
    rng = np.random.default_rng(9)
    g = rng.standard_normal((2, n_chroma, frames))
    gx = _cpu.chroma_adjoint_run(g, y, n_levels, octs, TAPS, classes, n_bins, n_chroma, frames)
    mag = _cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, "magnitude")
    _, peak = ref.chroma(mag, classes, n_chroma)
    gmag = g[:, classes] / peak
    want = _cpu.cqt_adjoint_run(gmag, y, n_levels, octs, TAPS, n_bins, frames, "magnitude")
    np.testing.assert_allclose(gx, want, rtol=1e-12, atol=1e-12 * np.max(np.abs(want)))
    assert np.all(gx[1] == 0)


# Threads -------------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_bit_identical_across_thread_counts(threads, dtype):
    y = sref.signal(3, 40000, dtype=dtype)
    n_levels, octs, n_bins, frames = ref.plan("overlap", 40000)
    classes = np.arange(n_bins) % 5
    g = np.random.default_rng(1).standard_normal((3, n_bins, frames))
    gc = np.random.default_rng(2).standard_normal((3, 5, frames))

    def run():
        return [_cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, "complex"),
                _cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, "db"),
                _cpu.cqt_adjoint_run(g, y, n_levels, octs, TAPS, n_bins, frames, "db"),
                _cpu.chroma_run(y, n_levels, octs, TAPS, classes, n_bins, 5, frames),
                _cpu.chroma_adjoint_run(gc, y, n_levels, octs, TAPS, classes, n_bins, 5, frames)]
    _cpu.set_num_threads(1)
    one = run()
    # 16 threads: fewer (octave, row) pairs than threads, so each octave splits its own frames
    for count in [8, 16]:
        _cpu.set_num_threads(count)
        for a, b in zip(one, run()):
            np.testing.assert_array_equal(a, b)


def _plan_example():
    spec = importlib.util.spec_from_file_location(
        "cqt_plan", Path(__file__).resolve().parents[2] / "examples" / "cqt_plan.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.mark.parametrize("bins_per_octave,n_chroma", [(12, 12), (36, 12), (60, 12), (6, 12),
                                                      (7, 12), (5, 12), (36, 8)])
def test_example_chroma_classes_are_the_nearest_class(bins_per_octave, n_chroma):
    """Each row of the example plan goes to the class nearest to its pitch above fmin."""
    n_bins = 3 * bins_per_octave + 1
    got = _plan_example().chroma_classes(n_bins, bins_per_octave, n_chroma)
    pos = np.arange(n_bins) * n_chroma / bins_per_octave  # in classes above fmin
    dist = np.abs((pos[:, None] - np.arange(n_chroma)[None, :] + n_chroma / 2) % n_chroma
                  - n_chroma / 2)
    np.testing.assert_array_equal(got, dist.argmin(axis=1))
    with pytest.raises(ValueError):
        _plan_example().chroma_classes(n_bins, 0, n_chroma)
