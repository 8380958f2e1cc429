"""A save or AudioWriter that fails leaves a file it would have replaced as it was; one that
succeeds replaces it whole, keeping its permissions and any symbolic link to it."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

SR = 48000
OLD = b"an earlier file that must survive a failed save\n" * 100


def noise(ch, frames, seed=0):
    return (np.random.default_rng(seed).standard_normal((ch, frames)) * 0.2).astype(np.float32)


def old_file(d, name):
    p = d / name
    p.write_bytes(OLD)
    return p


# Written in a child whose file size limit stops the output part way (as a full disk would).
CHILD = """
import json, os, resource, signal, sys
import numpy as np
from tavrin import _audio as A
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (300000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
path, container, how = sys.argv[1:4]
x = (np.random.default_rng(1).standard_normal((2, 1500000)) * 0.2).astype(np.float32)
out = []
try:
    if how == "save":
        A.save(path, x, 48000, container)
    else:
        w = A.AudioWriter(path, 48000, 2, container)
        try:
            for b in range(0, x.shape[1], 100000):
                w.write(x[:, b:b + 100000])
        except RuntimeError as e:
            out.append(str(e))
        w.close()
except RuntimeError as e:
    out.append(str(e))
print(json.dumps(out))
"""


@pytest.mark.parametrize("how", ["save", "writer"])
@pytest.mark.parametrize("name,container", [("x.wav", "wav"), ("x.flac", "flac"),
                                            ("x.m4a", "m4a")])
def test_output_cut_short_leaves_the_old_file(tmp_path, name, container, how):
    p = old_file(tmp_path, name)
    r = subprocess.run([sys.executable, "-c", CHILD, str(p), container, how],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    errors = json.loads(r.stdout)
    assert errors and all(e.startswith("tavrin") for e in errors)
    if how == "writer" and container == "wav":
        # FFmpeg's buffered output may notice the failure only at the trailer, in close.
        assert errors[-1] == f"tavrin: {p} was left as it was: a write to it failed"
    assert p.read_bytes() == OLD
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("name,sr", [("x.mmf", 48000), ("x.swf", 48000), ("x.opus", 44100)])
def test_refused_output_leaves_the_old_file(tmp_path, name, sr):
    p = old_file(tmp_path, name)
    with pytest.raises(RuntimeError, match=r"^tavrin/libav-write: "):
        A.save(str(p), noise(2, 4800), sr, "x")
    with pytest.raises(RuntimeError, match=r"^tavrin/libav-write: "):
        A.AudioWriter(str(p), sr, 2, "x")
    assert p.read_bytes() == OLD
    assert os.listdir(tmp_path) == [name]


def test_writer_refused_resampler_leaves_the_old_file(tmp_path):
    p = old_file(tmp_path, "x.wav")
    with pytest.raises(RuntimeError, match=r"^tavrin: unknown res_type 'fast' "):
        A.AudioWriter(str(p), SR, 1, "wav", in_sr=44100, res_type="fast")
    assert p.read_bytes() == OLD
    assert os.listdir(tmp_path) == ["x.wav"]


@pytest.mark.parametrize("how", ["save", "writer", "dropped writer"])
@pytest.mark.parametrize("name,container", [("x.wav", "wav"), ("x.flac", "flac")])
def test_success_replaces_whole_keeping_mode_and_links(tmp_path, name, container, how):
    p = old_file(tmp_path, name)
    os.chmod(p, 0o640)
    link = tmp_path / f"link-{name}"
    os.symlink(p.name, link)
    x = noise(2, 30000)
    if how == "save":
        A.save(str(link), x, SR, container)
    else:
        w = A.AudioWriter(str(link), SR, 2, container)
        w.write(x)
        if how == "writer":
            w.close()
        del w
    assert os.path.islink(link) and os.readlink(link) == p.name
    assert os.stat(p).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == sorted([name, link.name])
    y, sr = sf.read(str(p), dtype="float32")
    assert sr == SR
    np.testing.assert_allclose(y.T, x, atol=1 / 32768)
