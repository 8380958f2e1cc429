"""Accuracy of cpu_fft / cpu_rfft / cpu_irfft against numpy's complex128 transforms."""
import math

import numpy as np
import pytest

from tavrin import _cpu

RNG = np.random.default_rng(1234)
TYPES = [(np.float32, np.complex64), (np.float64, np.complex128)]


def largest_prime_factor(n):
    m, last, d = n, 1, 2
    while d * d <= m:
        if m % d == 0:
            last = d
            while m % d == 0:
                m //= d
        d += 1
    return m if m > 1 else last


def is_bluestein(n):
    return largest_prime_factor(n) > math.log2(2.0 * n) * 6.0


def bound(real, n):
    base = 1e-6 if real == np.float32 else 4e-15
    return 2 * base if is_bluestein(n) else base


def rel_err(got, ref):
    """Relative L2 error per batch row, worst row."""
    got = np.asarray(got, dtype=np.complex128)
    ref = np.asarray(ref, dtype=np.complex128)
    num = np.linalg.norm(got - ref, axis=-1)
    den = np.maximum(np.linalg.norm(ref, axis=-1), 1e-300)
    return float(np.max(num / den)) if num.size else 0.0


def cnoise(shape, ctype):
    return (RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)).astype(ctype)


def check_all(real, ctype, n, batch):
    """Forward/inverse c2c, rfft and irfft round trip of one (n, batch); returns failures."""
    fails = []
    tol = bound(real, n)
    x = cnoise((batch, n), ctype)
    x128 = x.astype(np.complex128)
    for inverse in (False, True):
        ref = np.fft.ifft(x128, axis=1) if inverse else np.fft.fft(x128, axis=1)
        got = _cpu.cpu_fft(x, inverse)
        assert got.dtype == ctype and got.shape == (batch, n)
        e = rel_err(got, ref)
        if e > tol:
            fails.append(("fft", n, batch, inverse, e))
    back = _cpu.cpu_fft(_cpu.cpu_fft(x, False), True)
    if rel_err(back, x128) > tol:
        fails.append(("fft round trip", n, batch, rel_err(back, x128)))
    xr = RNG.standard_normal((batch, n)).astype(real)
    spec = _cpu.cpu_rfft(xr)
    assert spec.dtype == ctype and spec.shape == (batch, n // 2 + 1)
    e = rel_err(spec, np.fft.rfft(xr.astype(np.float64), axis=1))
    if e > tol:
        fails.append(("rfft", n, batch, e))
    ref_spec = np.fft.rfft(xr.astype(np.float64), axis=1).astype(ctype)
    y = _cpu.cpu_irfft(ref_spec, n)
    assert y.dtype == real and y.shape == (batch, n)
    e = rel_err(y, np.fft.irfft(ref_spec.astype(np.complex128), n, axis=1))
    if e > tol:
        fails.append(("irfft", n, batch, e))
    e = rel_err(_cpu.cpu_irfft(spec, n), xr)
    if e > tol:
        fails.append(("real round trip", n, batch, e))
    return fails


@pytest.mark.parametrize("real,ctype", TYPES)
def test_every_length_to_1024(real, ctype):
    fails = []
    for n in range(1, 1025):
        fails += check_all(real, ctype, n, 3 if n > 64 else 9)
    assert not fails, fails[:20]


# 16200: a long real row whose half-length split (8100 bins) ends short of a whole vector.
LARGE = [1009, 4099, 40009, 65539, 2187, 4096, 16200, 22050, 44100, 65536, 65537, 107 * 4096,
         113 * 4096, 2 * 5**8, 3**12, 999983, 3 * 2**17, 180000, 2**20]


@pytest.mark.parametrize("real,ctype", TYPES)
@pytest.mark.parametrize("n", LARGE)
def test_large_lengths(real, ctype, n):
    batch = 2 if n > 100000 else 3
    assert not check_all(real, ctype, n, batch)


# Lengths reaching each strategy (row, tile with every pass, Rader, direct prime, Bluestein)
# at batch sizes around the tile width and pair packing.
@pytest.mark.parametrize("real,ctype", TYPES)
@pytest.mark.parametrize("batch", [1, 2, 3, 8, 9, 17, 33])
def test_batches(real, ctype, batch):
    fails = []
    for n in (1, 2, 15, 16, 22, 34, 37, 41, 44, 47, 88, 100, 141, 202, 250, 1000, 1009, 2048):
        fails += check_all(real, ctype, n, batch)
    assert not fails, fails


# Real lengths of 4 mod 8 taken by the row engine two rows at a time (short ones through the
# pair strategy, long ones from 8192 through their own output rows), with and without a last
# unpaired row.
@pytest.mark.parametrize("real,ctype", TYPES)
@pytest.mark.parametrize("n", [140, 1500, 2940, 8820, 44100])
def test_paired_real_rows(real, ctype, n):
    fails = []
    for batch in (1, 2, 5):
        fails += check_all(real, ctype, n, batch)
    assert not fails, fails


@pytest.mark.parametrize("real,ctype", TYPES)
def test_lengths_one_and_two_match_numpy_exactly(real, ctype):
    for n in (1, 2):
        x = cnoise((5, n), ctype)
        assert np.array_equal(_cpu.cpu_fft(x, False), np.fft.fft(x, axis=1).astype(ctype))
        xr = RNG.standard_normal((5, n)).astype(real)
        assert np.array_equal(_cpu.cpu_rfft(xr), np.fft.rfft(xr, axis=1).astype(ctype))


@pytest.mark.parametrize("real,ctype", TYPES)
@pytest.mark.parametrize("n", [1, 2, 15, 24, 32, 36, 88, 202, 1024, 1009])
def test_irfft_ignores_imaginary_edge_bins(real, ctype, n):
    X = cnoise((5, n // 2 + 1), ctype)
    Y = X.copy()
    Y[:, 0] += 1j * 3.5
    if n % 2 == 0:
        Y[:, -1] -= 1j * 2.25
    assert np.array_equal(_cpu.cpu_irfft(X, n), _cpu.cpu_irfft(Y, n))


@pytest.mark.parametrize("real,ctype", TYPES)
def test_single_rows_equal_batched_rows(real, ctype):
    # Row and tile strategies transform every row alike; pair strategies (odd and Bluestein
    # real lengths) legitimately differ in rounding and are left out of the real check.
    for n in (16, 100, 1024, 22, 44, 141, 1009, 37):
        x = cnoise((19, n), ctype)
        batched = _cpu.cpu_fft(x, False)
        for r in (0, 7, 18):
            assert np.array_equal(_cpu.cpu_fft(x[r:r + 1], False)[0], batched[r])
    for n in (32, 1024, 24, 36, 88):
        xr = RNG.standard_normal((19, n)).astype(real)
        batched = _cpu.cpu_rfft(xr)
        X = batched.copy()
        inv = _cpu.cpu_irfft(X, n)
        for r in (0, 7, 18):
            assert np.array_equal(_cpu.cpu_rfft(xr[r:r + 1])[0], batched[r])
            assert np.array_equal(_cpu.cpu_irfft(X[r:r + 1], n)[0], inv[r])
