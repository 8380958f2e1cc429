"""A short tour of tavrin's native core on audio generated here."""
import os
import sys

from tavrin import _cpu


def section(title):
    print(f"\n== {title}")


section("runtime")
print(f"_cpu abi_version      : {_cpu.abi_version()}")
print(f"threads (setting)     : {_cpu.get_num_threads()} (0 = automatic)")
print(f"max_parallelism       : {_cpu.max_parallelism()}")
print(f"TAVRIN_NUM_THREADS    : {os.environ.get('TAVRIN_NUM_THREADS', '(unset)')}")
sys.stdout.flush()

section("fft")
import numpy as np  # noqa: E402  (import after the runtime section: importing _cpu needs no numpy)

sr = 22050
t = np.arange(sr) / sr
tones = np.stack([np.sin(2 * np.pi * f * t) for f in (440.0, 1000.0, 3150.0)])
spec = _cpu.cpu_rfft(tones)
peaks = np.argmax(np.abs(spec), axis=1) * sr / tones.shape[1]
print(f"rfft of 3 tones {tones.shape} -> {spec.shape} {spec.dtype}; peaks at {peaks.tolist()} Hz")
back = _cpu.cpu_irfft(spec, tones.shape[1])
print(f"irfft round trip max error : {np.max(np.abs(back - tones)):.2e}")
x = (tones[:, :1009] + 1j * tones[:, 1:1010]).astype(np.complex64)
X = _cpu.cpu_fft(x, False)
err = np.linalg.norm(X - np.fft.fft(x.astype(np.complex128), axis=1)) / np.linalg.norm(X)
print(f"cpu_fft of a prime length (1009, Bluestein) vs numpy: rel. error {err:.1e}")
out = np.empty_like(x)
assert _cpu.cpu_fft(X, True, out=out) is out
print(f"inverse into a caller's array, max error : {np.max(np.abs(out - x)):.2e}")
sys.stdout.flush()
