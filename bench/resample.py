"""One-shot resampling of tavrin._audio against python-soxr (the same libsoxr), measured in one
run: (frames, channels) float32 stereo at 44.1 kHz to common rates, HQ and VHQ recipes.

Columns: milliseconds (best of a few runs) and soxr time / tavrin time (above 1: tavrin is
faster), at all cores and, in a child process with TAVRIN_NUM_THREADS=1, at one thread.
TAVRIN_BENCH_QUICK=1 shortens the signal (30 s instead of 5 min) and the runs.
"""
import json
import os
import subprocess
import sys

import numpy as np

import timing
from timing import QUICK

from tavrin import _audio

try:
    import soxr
except ImportError:
    soxr = None

SR = 44100
SECONDS = 30 if QUICK else 300
RUNS = 3 if QUICK else 5
CASES = [(16000, "soxr_hq", "HQ"), (22050, "soxr_hq", "HQ"), (48000, "soxr_hq", "HQ"),
         (48000, "soxr_vhq", "VHQ")]


def best_ms(fn, runs=RUNS):
    return timing.best_ms(fn, runs)


def measure():
    rng = np.random.default_rng(0)
    x = (0.1 * rng.standard_normal((SECONDS * SR, 2))).astype(np.float32)
    rows = []
    for out_sr, ours, theirs in CASES:
        t = best_ms(lambda: _audio.resample(x, SR, out_sr, ours))
        p = best_ms(lambda: soxr.resample(x, SR, out_sr, quality=theirs)) if soxr else float("nan")
        rows.append([f"{SR} -> {out_sr} {theirs}", t, p])
    return rows


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(measure()))
        return
    if soxr is None:
        print("python-soxr is not installed: its column is skipped")
    env = dict(os.environ, TAVRIN_NUM_THREADS="1")
    one = json.loads(subprocess.run([sys.executable, __file__, "--child"], env=env, check=True,
                                    capture_output=True, text=True).stdout)
    allc = measure()
    print(f"resample, {SECONDS} s stereo float32 (ms; ratio = python-soxr / tavrin)")
    print(f"{'case':<24}{'1 thr':>9}{'soxr':>9}{'ratio':>7}{'all':>9}{'soxr':>9}{'ratio':>7}")
    for (name, t1, p1), (_, ta, pa) in zip(one, allc):
        print(f"{name:<24}{t1:9.1f}{p1:9.1f}{p1 / t1:7.2f}{ta:9.1f}{pa:9.1f}{pa / ta:7.2f}")


if __name__ == "__main__":
    main()
