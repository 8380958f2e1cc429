"""Every row of a batched real transform, and every frame of the operators built on them, comes
out as if transformed alone: within the rounding of a lone transform relative to its own
magnitude, whatever its neighbours' scale, and a NaN or inf stays in the rows and frames that
hold it. Checked against float64 numpy/scipy references and against the row alone, at odd,
even non-power-of-two and power-of-two lengths, several batch sizes and thread counts."""
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.signal

from tavrin import _cpu

import spectral_ref as sref

# What a lone transform meets, relative L2 to the row's own magnitude.
TOL = {np.float32: 1e-6, np.float64: 4e-15}
CTYPE = {np.float32: np.complex64, np.float64: np.complex128}
# Odd (tile, Bluestein), even non-power-of-two (paired row engine, Bluestein halves, long
# rows) and powers of two.
LENGTHS = [1, 3, 15, 97, 511, 1001, 1323, 2003, 4097, 65537, 177147,
           2, 194, 202, 300, 1764, 2004, 44100,
           64, 1024]
# Rows of very different scales side by side, a row of zeros and a last unpaired row.
SCALES = [1e3, 1e-3, 1.0, 0.0, 1e-6, 1e4, 1.0]


def rel(got, want):
    return np.linalg.norm(got - want) / np.linalg.norm(want)


def batch(n, dtype, rows=len(SCALES), seed=0):
    rng = np.random.default_rng(seed + n)
    scales = np.resize(SCALES, rows)
    return (rng.standard_normal((rows, n)) * scales[:, None]).astype(dtype)


def check_rows(got, want, alone, tol):
    for r in range(len(got)):
        if not np.any(want[r]):
            assert not np.any(got[r]), f"row {r} of zeros"
            continue
        assert rel(got[r], want[r]) <= tol, f"row {r} vs float64 reference"
        assert rel(got[r], alone[r]) <= tol, f"row {r} vs the row alone"


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n", LENGTHS)
def test_rfft_rows_as_if_alone(n, dtype):
    x = batch(n, dtype)
    got = _cpu.cpu_rfft(x)
    want = np.fft.rfft(x.astype(np.float64))
    alone = [_cpu.cpu_rfft(x[r:r + 1])[0] for r in range(len(x))]
    check_rows(got, want, alone, TOL[dtype])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n", LENGTHS)
def test_irfft_rows_as_if_alone(n, dtype):
    x = batch(n, dtype, seed=1).astype(np.float64)
    X = np.fft.rfft(x).astype(CTYPE[dtype])
    got = _cpu.cpu_irfft(X, n)
    want = np.fft.irfft(X.astype(np.complex128), n)
    alone = [_cpu.cpu_irfft(X[r:r + 1], n)[0] for r in range(len(X))]
    check_rows(got, want, alone, TOL[dtype])


# Batches past one tile of lanes (16 float rows, 8 double) and one of pairs, odd and even.
@pytest.mark.parametrize("rows", [2, 33, 40])
@pytest.mark.parametrize("n", [97, 300, 2003])
def test_rows_of_large_batches_against_numpy(n, rows):
    for dtype in (np.float32, np.float64):
        x = batch(n, dtype, rows=rows, seed=2)
        want = np.fft.rfft(x.astype(np.float64))
        got = _cpu.cpu_rfft(x)
        back = _cpu.cpu_irfft(want.astype(CTYPE[dtype]), n)
        for r in range(rows):
            if np.any(x[r]):
                assert rel(got[r], want[r]) <= TOL[dtype]
                assert rel(back[r], x[r].astype(np.float64)) <= TOL[dtype]


def poison(a, places):
    a = a.copy()
    for r, k, v in places:
        a[r, k] = v
    return a


# A NaN in row 2 and an inf in row 5 of 7 (the last unpaired); their neighbours are unchanged.
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n", LENGTHS)
def test_non_finite_values_stay_in_their_rows(n, dtype):
    x = batch(n, dtype, seed=3)
    bad = poison(x, [(2, n // 2, np.nan), (5, 0, np.inf)])
    clean = [r for r in range(len(x)) if r not in (2, 5)]
    tol = TOL[dtype]
    got = _cpu.cpu_rfft(bad)
    want = np.fft.rfft(x.astype(np.float64))
    assert np.isfinite(got[clean]).all()
    check_rows(got[clean], want[clean], want[clean], tol)
    assert not np.isfinite(got[2]).all() and not np.isfinite(got[5]).all()

    X = np.fft.rfft(x.astype(np.float64)).astype(CTYPE[dtype])
    Xbad = poison(X, [(2, n // 4, complex(np.nan, 0)), (5, len(X[0]) - 1, complex(np.inf, 1))])
    back = _cpu.cpu_irfft(Xbad, n)
    want = np.fft.irfft(X.astype(np.complex128), n)
    assert np.isfinite(back[clean]).all()
    check_rows(back[clean], want[clean], want[clean], tol)
    assert not np.isfinite(back[2]).all() and not np.isfinite(back[5]).all()


@pytest.mark.parametrize("n", [15, 97, 202, 300])
def test_ignored_imaginary_parts_carry_nothing(n):
    """The inverse reads no imaginary part of bin 0 (nor of bin n/2 for even n): a NaN there
    changes no row."""
    X = np.fft.rfft(batch(n, np.float64, seed=4))
    bad = X.copy()
    bad[1, 0] = complex(bad[1, 0].real, np.nan)
    if n % 2 == 0:
        bad[2, -1] = complex(bad[2, -1].real, np.inf)
    np.testing.assert_array_equal(_cpu.cpu_irfft(bad, n), _cpu.cpu_irfft(X, n))


def test_rows_do_not_depend_on_the_engine_threads():
    """The same bits from engine pools of one and of three threads."""
    code = (
        "import sys, numpy as np\n"
        "from tavrin import _cpu\n"
        "out = []\n"
        "for n in (97, 300, 2003, 44100):\n"
        "    for dt in (np.float32, np.float64):\n"
        "        rng = np.random.default_rng(n)\n"
        "        x = (rng.standard_normal((9, n)) * np.resize([1e3, 1e-3, 1, 0], 9)[:, None]).astype(dt)\n"
        "        x[4, 1] = np.nan\n"
        "        X = _cpu.cpu_rfft(x)\n"
        "        out += [X, _cpu.cpu_irfft(X, n)]\n"
        "np.savez(sys.argv[1], *out)\n")
    got = []
    for t in ("1", "3"):
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"tavrin_rows_{os.getpid()}_{t}.npz")
        env = dict(os.environ, TAVRIN_CPU_THREADS=t)
        subprocess.run([sys.executable, "-c", code, path], env=env, check=True)
        with np.load(path) as f:
            got.append([f[k] for k in sorted(f.files, key=lambda s: int(s.split("_")[1]))])
        os.remove(path)
    for a, b in zip(*got):
        np.testing.assert_array_equal(a, b)


def frame_spans(n_frames, n_fft, hop, center):
    start = np.arange(n_frames) * hop - (n_fft // 2 if center else 0)
    return start, start + n_fft


@pytest.mark.parametrize("threads_n", [1, 3])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n_fft,hop", [(97, 64), (300, 100), (511, 128), (1764, 441)])
def test_stft_frames_as_if_alone(n_fft, hop, dtype, threads_n, threads):
    _cpu.set_num_threads(threads_n)
    n = 24 * hop + n_fft
    rng = np.random.default_rng(n_fft)
    # Loud and quiet stretches of about a frame each, alternating.
    env = np.where((np.arange(n) // (2 * hop)) % 2 == 0, 1e3, 1e-3)
    y = (rng.standard_normal((1, n)) * env).astype(dtype)
    win = scipy.signal.get_window("hann", n_fft)
    got = _cpu.stft_run(y, "hann", n_fft, hop, True, "complex", "constant")
    want = sref.stft(y.astype(np.float64), win, n_fft, hop, True, "constant")
    for t in range(want.shape[2]):
        assert rel(got[0, :, t], want[0, :, t]) <= TOL[dtype], f"frame {t}"

    at = n // 2
    bad = y.copy()
    bad[0, at] = np.nan
    got = _cpu.stft_run(bad, "hann", n_fft, hop, True, "complex", "constant")
    lo, hi = frame_spans(got.shape[2], n_fft, hop, True)
    holds = (lo <= at) & (at < hi)
    assert not np.isfinite(got[0][:, holds]).all(axis=0).any()
    for t in np.flatnonzero(~holds):
        assert rel(got[0, :, t], want[0, :, t]) <= TOL[dtype], f"frame {t}"


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n_fft", [97, 300, 511, 2003])
def test_istft_frames_as_if_alone(n_fft, dtype):
    """Frames that do not overlap (boxcar, hop = n_fft): each stretch of the output is one
    frame's inverse, quiet beside loud, and a NaN stays in its frame's stretch."""
    frames = 9
    rng = np.random.default_rng(n_fft)
    scale = np.resize([1e3, 1e-3, 1.0], frames)
    seg = rng.standard_normal((frames, n_fft)) * scale[:, None]
    Z = np.fft.rfft(seg, axis=1).T[None].astype(CTYPE[dtype])  # (1, half, frames)
    length = frames * n_fft
    got = _cpu.istft_run(Z, "boxcar", n_fft, n_fft, False, length, True)[0]
    want = np.fft.irfft(Z[0].T.astype(np.complex128), n_fft, axis=1)
    for t in range(frames):
        assert rel(got[t * n_fft:(t + 1) * n_fft], want[t]) <= TOL[dtype], f"frame {t}"

    bad = Z.copy()
    bad[0, 1, 4] = np.nan
    got = _cpu.istft_run(bad, "boxcar", n_fft, n_fft, False, length, True)[0]
    for t in range(frames):
        part = got[t * n_fft:(t + 1) * n_fft]
        if t == 4:
            assert not np.isfinite(part).all()
        else:
            assert rel(part, want[t]) <= TOL[dtype], f"frame {t}"


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("nf", [97, 511, 2003, 2004])
def test_conv_rows_as_if_alone(nf, dtype):
    rng = np.random.default_rng(nf)
    m = 17
    n = nf - m + 1
    a = (rng.standard_normal((5, n)) * np.array([1e3, 1e-3, 1.0, 1e4, 1e-2])[:, None]).astype(dtype)
    b = rng.standard_normal((1, m)).astype(dtype)
    got = _cpu.conv_run(a, b, nf, 0, nf)
    want = np.stack([np.convolve(r, b[0].astype(np.float64)) for r in a.astype(np.float64)])
    alone = [_cpu.conv_run(a[r:r + 1], b, nf, 0, nf)[0] for r in range(len(a))]
    # Two transforms and a product: twice a lone transform's bound.
    check_rows(got, want, alone, 2 * TOL[dtype])

    bad = a.copy()
    bad[1, n // 2] = np.nan
    got = _cpu.conv_run(bad, b, nf, 0, nf)
    assert not np.isfinite(got[1]).all()
    keep = [0, 2, 3, 4]
    assert np.isfinite(got[keep]).all()
    check_rows(got[keep], want[keep], want[keep], 2 * TOL[dtype])
