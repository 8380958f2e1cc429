"""istft_run of ordinary spectra in two or more builds of the module, for a change that must
cost nothing measurable: 4 rows of 30 s at 22.05 kHz, n_fft 2048, hop 512, one thread, float32
and float64. Each build runs in a process of its own (PYTHONPATH set to its build/python), the
builds taking turns for several rounds, and the best time of each is kept: on a shared machine
load hits the builds alike and the best of many calls finds the quiet moments.

    python bench/istft_builds.py [BUILD_DIR ...]

BUILD_DIR is a build tree (its python/ folder holds the tavrin package); the project's own
build/ when none is given. ROUNDS (default 6)
and REPEATS (calls per process, default 10) are taken from the environment.
"""
import os
import subprocess
import sys

CHILD = r"""
import sys, time
import numpy as np
from tavrin import _cpu
_cpu.set_num_threads(1)
dt = np.dtype(sys.argv[1])
sr, n_fft, hop = 22050, 2048, 512
n = 30 * sr
y = np.random.default_rng(0).standard_normal((4, n)).astype(dt)
Z = np.ascontiguousarray(_cpu.stft_run(y, "hann", n_fft, hop, True, "complex").transpose(0, 2, 1))
run = lambda: _cpu.istft_run(Z, "hann", n_fft, hop, True, n)  # noqa: E731
run()
best = float("inf")
for _ in range(int(sys.argv[2])):
    t = time.perf_counter()
    run()
    best = min(best, time.perf_counter() - t)
print(best * 1e3)
"""


def main(builds):
    rounds = int(os.environ.get("ROUNDS", "6"))
    repeats = os.environ.get("REPEATS", "10")
    dtypes = ["float32", "float64"]
    best = {(b, d): float("inf") for b in builds for d in dtypes}
    for r in range(rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for d in dtypes:
            for b in order:
                env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(b), "python"))
                out = subprocess.run([sys.executable, "-c", CHILD, d, repeats], env=env,
                                     check=True, capture_output=True, text=True).stdout
                best[b, d] = min(best[b, d], float(out))
    print(f"{'build':<40}" + "".join(f"{d:>12}" for d in dtypes) + "   (ms, best)")
    for b in builds:
        print(f"{b:<40}" + "".join(f"{best[b, d]:12.2f}" for d in dtypes))
    base = builds[0]
    for b in builds[1:]:
        print(f"{b} / {base}: " +
              ", ".join(f"{d} {best[b, d] / best[base, d]:.3f}" for d in dtypes))


if __name__ == "__main__":
    # (Alone, as `make bench` runs it: the project's own build.)
    main(sys.argv[1:] or [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                       "build")])
