"""_cpu module entry and runtime settings, as Python sees them."""
import os
import subprocess
import sys
import textwrap

import pytest

from tavrin import _cpu


def run_py(code, **env):
    full = dict(os.environ)
    for k in ("TAVRIN_NUM_THREADS", "OMP_NUM_THREADS"):
        full.pop(k, None)
    full.update({k: v for k, v in env.items()})
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_module_surface():
    assert _cpu.__doc__ == "tavrin CPU backend (AVX2 real FFT, numpy in/out)"
    assert callable(_cpu.abi_version) and _cpu.abi_version() == 1
    for name in ("set_num_threads", "get_num_threads", "max_parallelism", "drain_pool"):
        assert callable(getattr(_cpu, name))


def test_thread_setting_roundtrip():
    saved = _cpu.get_num_threads()
    try:
        _cpu.set_num_threads(-5)
        assert _cpu.get_num_threads() == 0
        default = _cpu.max_parallelism()
        assert default >= 1
        _cpu.set_num_threads(3)
        assert (_cpu.get_num_threads(), _cpu.max_parallelism()) == (3, 3)
        _cpu.set_num_threads(n=0)
        assert _cpu.max_parallelism() == default
        for bad in (2.0, 2 ** 40, "2"):
            with pytest.raises(TypeError):
                _cpu.set_num_threads(bad)
    finally:
        _cpu.set_num_threads(saved)


@pytest.mark.parametrize("tavrin,omp,want", [
    (None, None, 0), ("4", None, 4), ("0", "3", 0), ("5000", "3", 3),
    ("abc", "3", 3), (None, "0", 0), (None, "6", 6), ("7junk", None, 7),
])
def test_thread_setting_from_environment(tavrin, omp, want):
    env = {}
    if tavrin is not None:
        env["TAVRIN_NUM_THREADS"] = tavrin
    if omp is not None:
        env["OMP_NUM_THREADS"] = omp
    got = run_py("from tavrin import _cpu; print(_cpu.get_num_threads())", **env)
    assert int(got) == want


def test_import_starts_no_thread_and_no_numpy():
    out = run_py("""
        import sys, threading, os
        before = len(os.listdir('/proc/self/task'))
        from tavrin import _cpu
        after = len(os.listdir('/proc/self/task'))
        print(before == after, 'numpy' in sys.modules, threading.active_count())
    """)
    assert out == "True False 1"


def test_results_live_in_aligned_cached_blocks():
    import numpy as np
    x = np.random.default_rng(0).standard_normal((3, 1000)).astype(np.float32)
    _cpu.drain_pool()  # free blocks left by earlier tests would be a better fit than tmp's
    keep = _cpu.cpu_rfft(x)
    want = np.fft.rfft(x.astype(np.float64))
    assert keep.ctypes.data % 64 == 0
    assert type(keep.base).__name__ == "PyCapsule"
    assert not keep.flags.owndata and keep.flags.writeable
    address = keep.ctypes.data
    # A dropped result's block is served again for the next result of that size ...
    tmp = _cpu.cpu_rfft(x)
    tmp_address = tmp.ctypes.data
    del tmp
    again = _cpu.cpu_rfft(x)
    assert again.ctypes.data == tmp_address != address
    # ... and drain_pool frees only cached blocks: live results stay intact.
    del again
    _cpu.drain_pool()
    np.testing.assert_allclose(keep, want, rtol=0, atol=1e-3)
    view = keep[1:, ::2]
    del keep
    _cpu.drain_pool()
    np.testing.assert_allclose(view, want[1:, ::2], rtol=0, atol=1e-3)
