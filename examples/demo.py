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

section("audio: write a WAV with the wave module, load it back")
import tempfile
import wave

import numpy as np

from tavrin import _audio

print(_audio.__doc__)
sr = 44100
t = np.arange(sr) / sr  # one second
stereo = np.stack([0.5 * np.sin(2 * np.pi * 440 * t), 0.3 * np.sin(2 * np.pi * 660 * t)], 1)
pcm = np.round(stereo * 32767).astype("<i2")
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "tone.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(sr)
        w.writeframes(pcm.tobytes())
    print(f"info                  : {_audio.info(path)}")
    y, rate = _audio.load(path)
    err = np.abs(y - pcm.T / 32768).max()
    print(f"load                  : shape {y.shape} {y.dtype} at {rate} Hz, max error {err:.1e}")
    y16, _ = _audio.load(path, dtype="int16")
    print(f"load int16            : shape {y16.shape}, exact: {bool((y16 == pcm.T).all())}")
    r, rate = _audio.load(path, sr=16000)
    print(f"load sr=16000         : shape {r.shape} at {rate} Hz")
    m, rate = _audio.load(path, sr=22050, mono=True)
    print(f"load sr=22050 mono    : shape {m.shape} at {rate} Hz, peak {np.abs(m).max():.3f}")
    win, rate = _audio.load(path, offset=0.25, duration=0.5)
    print(f"window 0.25 s + 0.5 s : shape {win.shape}")
sys.stdout.flush()
