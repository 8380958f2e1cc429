"""cpu_fft / cpu_rfft / cpu_irfft: precision rules, shapes and messages, out handling, empty
rows, concurrency, and independence from the engine's thread count and store mode."""
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

from tavrin import _cpu

RNG = np.random.default_rng(7)


def cnoise(shape, dtype=np.complex128):
    return (RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)).astype(dtype)


@pytest.mark.parametrize("fn,x,want", [
    (lambda x: _cpu.cpu_fft(x, False), cnoise((2, 8)), np.complex128),
    (lambda x: _cpu.cpu_fft(x, False), cnoise((2, 8), np.complex64), np.complex64),
    (lambda x: _cpu.cpu_fft(x, False), RNG.standard_normal((2, 8)), np.complex64),
    (lambda x: _cpu.cpu_fft(x, False), RNG.standard_normal((2, 8)).astype(np.float16), np.complex64),
    (lambda x: _cpu.cpu_fft(x, False), cnoise((2, 8)).astype(">c16"), np.complex128),
    (lambda x: _cpu.cpu_rfft(x), RNG.standard_normal((3, 8)), np.complex128),
    (lambda x: _cpu.cpu_rfft(x), RNG.standard_normal((3, 7)).astype(np.float32), np.complex64),
    (lambda x: _cpu.cpu_rfft(x), np.arange(12, dtype=np.int64).reshape(2, 6), np.complex64),
    (lambda x: _cpu.cpu_rfft(x), RNG.standard_normal((3, 8)).astype(">f8"), np.complex128),
    (lambda x: _cpu.cpu_rfft(x), RNG.standard_normal((3, 8)).astype(">f4"), np.complex64),
    (lambda x: _cpu.cpu_irfft(x, 8), cnoise((3, 5)), np.float64),
    (lambda x: _cpu.cpu_irfft(x, 9), cnoise((3, 5)), np.float64),
    (lambda x: _cpu.cpu_irfft(x, 8), cnoise((3, 5), np.complex64), np.float32),
    (lambda x: _cpu.cpu_irfft(x, 8), cnoise((3, 5)).astype(">c16"), np.float64),
])
def test_precision_follows_dtype(fn, x, want):
    got = fn(x)
    assert got.dtype == want
    assert got.ctypes.data % 64 == 0


# Byte order is no part of the precision: a big-endian float64 or complex128 array used to run
# in single precision (errors near 1e-6 instead of 1e-15). Nor is a width past double: long
# double input ran in single precision too.
@pytest.mark.parametrize("n", [8, 45, 64, 97])
@pytest.mark.parametrize("fn,make,numpy_fn", [
    (lambda x, n: _cpu.cpu_fft(x, False), lambda n: cnoise((3, n)), lambda x, n: np.fft.fft(x)),
    (lambda x, n: _cpu.cpu_rfft(x), lambda n: RNG.standard_normal((3, n)),
     lambda x, n: np.fft.rfft(x)),
    (lambda x, n: _cpu.cpu_irfft(x, n), lambda n: cnoise((3, n // 2 + 1)),
     lambda x, n: np.fft.irfft(x, n)),
])
def test_big_endian_and_long_double_input_keep_double_precision(fn, make, numpy_fn, n):
    x = make(n)
    want = numpy_fn(x, n)
    wide = np.clongdouble if x.dtype.kind == "c" else np.longdouble
    for v in (x, x.astype(x.dtype.newbyteorder(">")), x.astype(wide)):
        got = fn(v, n)
        assert got.dtype == want.dtype
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max())


def test_float64_input_to_cpu_fft_matches_numpy_in_single_precision():
    x = RNG.standard_normal((3, 32))
    got = _cpu.cpu_fft(x, False)
    assert got.dtype == np.complex64
    np.testing.assert_allclose(got, np.fft.fft(x, axis=1), rtol=0, atol=1e-4)


@pytest.mark.parametrize("call,msg", [
    (lambda: _cpu.cpu_fft(cnoise((4,)), False), "fft: x must be [B, N] complex"),
    (lambda: _cpu.cpu_fft(cnoise((2, 3, 4)), False), "fft: x must be [B, N] complex"),
    (lambda: _cpu.cpu_rfft(np.zeros(4)), "rfft: x must be [B, n] real"),
    (lambda: _cpu.cpu_rfft(np.zeros((3, 0))), "rfft: x must be [B, n] real"),
    (lambda: _cpu.cpu_irfft(cnoise((3, 5)), 10), "irfft: X must be [B, n // 2 + 1] complex"),
    (lambda: _cpu.cpu_irfft(cnoise((5,)), 8), "irfft: X must be [B, n // 2 + 1] complex"),
    (lambda: _cpu.cpu_irfft(cnoise((3, 1)), -1), "array dimension must be non-negative"),
    (lambda: _cpu.cpu_irfft(cnoise((3, 0)), -3), "array dimension must be non-negative"),
    (lambda: _cpu.cpu_fft(cnoise((2, 8)), False, out=np.zeros((2, 4), np.complex128)),
     "out must have shape"),
    (lambda: _cpu.cpu_fft(cnoise((2, 8)), False, out=np.zeros((16,), np.complex128)),
     "out must have shape"),
    (lambda: _cpu.cpu_fft(np.zeros((0, 2**31), np.complex64), False), "too large"),
    (lambda: _cpu.cpu_irfft(np.zeros((0, 268435462), np.complex64), 536870923), "too large"),
])
def test_bad_shapes_raise_value_error(call, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        call()


@pytest.mark.parametrize("call", [
    lambda: _cpu.cpu_fft([[1, 2]], False),
    lambda: _cpu.cpu_rfft([[1.0, 2.0]]),
    lambda: _cpu.cpu_fft(cnoise((2, 8))),
])
def test_argument_matching_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_empty_rows_never_reach_the_engine():
    assert _cpu.cpu_fft(np.zeros((3, 0), np.complex128), False).shape == (3, 0)
    assert _cpu.cpu_fft(np.zeros((0, 5), np.complex64), True).shape == (0, 5)
    y = _cpu.cpu_irfft(np.zeros((3, 1), np.complex128), 0)
    assert y.shape == (3, 0) and y.dtype == np.float64
    assert _cpu.cpu_rfft(np.zeros((0, 6))).shape == (0, 4)
    assert _cpu.cpu_irfft(np.zeros((0, 4), np.complex64), 6).shape == (0, 6)


def test_out_written_in_place_when_it_has_the_result_type():
    x = cnoise((4, 12))
    out = np.empty((4, 12), np.complex128)
    res = _cpu.cpu_fft(x, False, out=out)
    assert res is out
    np.testing.assert_allclose(out, np.fft.fft(x, axis=1), atol=1e-12)


def test_out_of_another_type_gets_a_converted_copy():
    x = cnoise((4, 12))
    out = np.zeros((4, 12), np.complex64)
    res = _cpu.cpu_fft(x, False, out=out)
    assert res is not out and res.dtype == np.complex128
    assert not out.any()
    np.testing.assert_allclose(res, np.fft.fft(x, axis=1), atol=1e-12)
    strided = np.zeros((4, 24), np.complex128)[:, ::2]
    res = _cpu.cpu_fft(x, False, out=strided)
    assert res is not strided and not strided.any()


def test_out_unsafe_cast_and_read_only():
    x = cnoise((2, 8), np.complex64)
    with pytest.raises(TypeError):
        _cpu.cpu_fft(x, False, out=np.zeros((2, 8), np.complex128))
    ro = np.zeros((2, 8), np.complex64)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="array is not writeable"):
        _cpu.cpu_fft(x, False, out=ro)


@pytest.mark.parametrize("n", [16, 22, 41, 1024])
def test_out_may_be_the_input(n):
    x = cnoise((9, n))
    want = np.fft.fft(x, axis=1)
    res = _cpu.cpu_fft(x, False, out=x)
    assert res is x
    np.testing.assert_allclose(x, want, atol=1e-10)


# An out that overlaps x one or more rows along (either way) gives what a separate out gives;
# rows used to be overwritten before they were read (errors near 1e5).
@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("n", [16, 22, 41, 1024])
@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize("shift", [1, -1, 2, -3])
def test_out_overlapping_the_input_gives_the_separate_result(dtype, n, inverse, shift):
    rows = 4
    xs = cnoise((rows + abs(shift), n), dtype)
    xi, oi = (slice(0, rows), slice(shift, shift + rows)) if shift > 0 else \
        (slice(-shift, -shift + rows), slice(0, rows))
    x = xs[xi]
    want = (np.fft.ifft if inverse else np.fft.fft)(x.astype(np.complex128), axis=1)
    separate = _cpu.cpu_fft(x, inverse, out=np.empty_like(x))
    res = _cpu.cpu_fft(x, inverse, out=xs[oi])
    assert np.shares_memory(res, xs)
    np.testing.assert_array_equal(res, separate)
    tol = 1e-4 if dtype == np.complex64 else 1e-12
    np.testing.assert_allclose(res, want, rtol=0, atol=tol * np.abs(want).max())


def test_concurrent_callers_match_serial_results():
    cases = [cnoise((64, n), np.complex64) for n in (100, 1024, 1009, 22)] + \
            [cnoise((40, n)) for n in (44, 4096, 37)]
    want = [_cpu.cpu_fft(x, False) for x in cases]
    errors = []

    def work(k):
        for i in range(30):
            j = (k + i) % len(cases)
            if not np.array_equal(_cpu.cpu_fft(cases[j], False), want[j]):
                errors.append((k, j))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


CHILD = r"""
import sys, numpy as np
from tavrin import _cpu
rng = np.random.default_rng(3)
out = []
for n in (16, 64, 128, 100, 300, 22050, 1009, 4096, 37, 45, 3**7, 1000, 3000):
    for ct in (np.complex64, np.complex128):
        x = (rng.standard_normal((18, n)) + 1j * rng.standard_normal((18, n))).astype(ct)
        out += [_cpu.cpu_fft(x, False), _cpu.cpu_fft(x, True)]
        xr = x.real.copy()
        X = _cpu.cpu_rfft(xr)
        out += [X, _cpu.cpu_irfft(X, n)]
# Batches smaller than the pool: long rows are split over the threads.
# Long row-engine rows: a last partial round of rows may run with its passes split.
for n, rows in ((65537, 3), (65539, 2), (1 << 18, 2), (44100, 2), (44100, 5), (2940, 7),
                (65536, 16), (65536, 7), (32768, 3), (40000, 1), (131072, 3)) if len(sys.argv) > 2 else ():
    for ct in (np.complex64, np.complex128):
        x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(ct)
        X = _cpu.cpu_rfft(x.real.copy())
        out += [_cpu.cpu_fft(x, False), _cpu.cpu_fft(x, True), X, _cpu.cpu_irfft(X, n)]
np.savez(sys.argv[1], *out)
"""


def run_child(tmp_path, name, long_rows=False, **env):
    path = tmp_path / f"{name}.npz"
    full = dict(os.environ)
    for k in ("TAVRIN_CPU_THREADS", "TAVRIN_NT", "TAVRIN_BLUE_MULT"):
        full.pop(k, None)
    full.update(env)
    args = [sys.executable, "-c", CHILD, str(path)] + (["long"] if long_rows else [])
    subprocess.run(args, env=full, check=True)
    with np.load(path) as z:
        return [z[k] for k in sorted(z.files, key=lambda s: int(s.split("_")[1]))]


def test_results_do_not_depend_on_threads_or_store_mode(tmp_path):
    base = run_child(tmp_path, "base", True)
    for name, env in (("one", {"TAVRIN_CPU_THREADS": "1"}), ("nt", {"TAVRIN_NT": "1"}),
                      ("nont", {"TAVRIN_NT": "0", "TAVRIN_CPU_THREADS": "3"}),
                      ("six", {"TAVRIN_CPU_THREADS": "6"}), ("many", {"TAVRIN_CPU_THREADS": "16"})):
        other = run_child(tmp_path, name, True, **env)
        assert all(np.array_equal(a, b) for a, b in zip(base, other)), name


def test_bluestein_multiplier_changes_only_the_path(tmp_path):
    base = run_child(tmp_path, "base")
    for mult in ("0", "abc", "1e9"):
        other = run_child(tmp_path, "m" + mult, TAVRIN_BLUE_MULT=mult)
        for a, b in zip(base, other):
            tol = 3e-6 if a.dtype in (np.complex64, np.float32) else 1e-13
            assert np.linalg.norm(a - b) <= tol * max(np.linalg.norm(a), 1e-30), mult


MEMORY_CHILD = r"""
import resource, numpy as np
from tavrin import _cpu
resource.setrlimit(resource.RLIMIT_AS, (1536 << 20, 1536 << 20))
n = 2 * 5000011  # tile length without a split: a 16-row tile needs 2.5 GB of scratch
x = np.zeros((1, n), np.complex64)
try:
    _cpu.cpu_fft(x, False)
except MemoryError:
    y = _cpu.cpu_fft(np.ones((3, 64), np.complex64), False)  # engine still usable
    print("MemoryError", float(y[0, 0].real))
"""


def test_allocation_failure_in_a_job_raises_memory_error():
    env = dict(os.environ, TAVRIN_BLUE_MULT="1e9")
    res = subprocess.run([sys.executable, "-c", MEMORY_CHILD], env=env, capture_output=True,
                         text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["MemoryError", "64.0"]
