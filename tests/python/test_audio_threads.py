"""_audio's thread count: no setter; its runtime pool follows TAVRIN_NUM_THREADS, else
OMP_NUM_THREADS, as read when it is imported, apart from _cpu's setting; load and load_bytes
take threads= for the FFmpeg decoder."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import encode, tone_pcm, write_wav16

# Worker threads the pool starts for one measurement split over eight parts (2**24 samples).
CHILD = textwrap.dedent("""
    import os
    import numpy as np
    from tavrin import _audio as A, _cpu as C
    os.environ["TAVRIN_NUM_THREADS"] = "8"  # read at import only: no effect now
    C.set_num_threads(8)                    # _cpu's own pool
    x = np.ones(1 << 24, np.float32)
    before = len(os.listdir("/proc/self/task"))
    A.peak_rms(x)
    print(len(os.listdir("/proc/self/task")) - before)
""")


@pytest.mark.skipif((os.cpu_count() or 1) < 4, reason="needs 4 hardware threads")
@pytest.mark.parametrize("tavrin,omp,workers", [("1", None, 0), ("3", None, 2), (None, "2", 1),
                                                ("3", "2", 2), ("1", "4", 0)])
def test_pool_follows_the_environment_at_import(tavrin, omp, workers):
    names = ("TAVRIN_NUM_THREADS", "OMP_NUM_THREADS")
    env = {k: v for k, v in os.environ.items() if k not in names}
    env.update({k: v for k, v in zip(names, (tavrin, omp)) if v})
    r = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) == workers


def test_no_thread_setter_and_decoder_threads_argument(tmp_path):
    assert not any("thread" in k for k in dir(A))
    wav = write_wav16(tmp_path / "t.wav", tone_pcm(48000, 2, 48000), 48000)
    path = encode(wav, tmp_path / "t.flac")
    data = open(path, "rb").read()
    ref, sr = A.load(path, backend="ffmpeg", threads=1)
    for th in (0, 2, 4):
        np.testing.assert_array_equal(A.load(path, backend="ffmpeg", threads=th)[0], ref)
        np.testing.assert_array_equal(A.load_bytes(data, threads=th)[0], ref)
