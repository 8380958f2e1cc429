"""What writers store for samples they cannot keep as they are: NaN and infinity are refused
before anything is written (no encoder may abort the interpreter), values past full scale
clip to the end codes of integer formats."""
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

from load_fixtures import ffmpeg_decode

SR = 44100
NON_FINITE_MSG = r"^tavrin: cannot write a non-finite sample \(NaN or infinity\)$"


def noise(ch, frames, seed=0, amp=0.2):
    return (np.random.default_rng(seed).standard_normal((ch, frames)) * amp).astype(np.float32)


def run_child(code):
    """Runs code in a fresh interpreter: an encoder that aborts must not take the tests with it."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("name,subtype", [("a.wav", "PCM_16"), ("a.wav", "FLOAT"),
                                          ("a.flac", ""), ("a.aiff", ""), ("a.m4a", ""),
                                          ("a.ogg", "")])
def test_non_finite_refused_before_anything_is_written(tmp_path, name, subtype, value):
    x = noise(2, 5000)
    x[1, 4321] = value
    container = name.split(".")[1]
    with pytest.raises(RuntimeError, match=NON_FINITE_MSG):
        A.save_bytes(x, SR, container, subtype)
    p = tmp_path / name
    with pytest.raises(RuntimeError, match=NON_FINITE_MSG):
        A.save(str(p), x, SR, container, subtype)
    assert not p.exists()
    # A refused block leaves the writer as it was: the file holds the other blocks only.
    w = A.AudioWriter(str(p), SR, 2, container, subtype)
    w.write(x[:, :1000])
    with pytest.raises(RuntimeError, match=NON_FINITE_MSG):
        w.write(x)
    w.write(x[:, :1000])
    w.close()
    y = ffmpeg_decode(p)
    assert y.shape[1] == 2 and abs(y.shape[0] - 2000) < 3000
    if container in ("wav", "flac", "aiff"):
        assert y.shape[0] == 2000
        tol = 0 if subtype == "FLOAT" else 2 / 32768
        np.testing.assert_allclose(y.T, np.concatenate([x[:, :1000]] * 2, axis=1), atol=tol)


@pytest.mark.parametrize("value", ["float('nan')", "float('inf')", "1e30", "-1e9"])
def test_mp3_encoder_never_aborts(value):
    """LAME asserts on NaN, infinity and samples past about 6e4: refused or clipped first."""
    code = f"""
import numpy as np
from tavrin import _audio as A
x = np.full((2, 20000), 0.1, np.float32)
x[0, 5000] = {value}
for br in (0, 8000):
    try:
        b = A.save_bytes(x, 44100, "mp3", bitrate=br)
    except RuntimeError as e:
        print("refused:", e)
    else:
        y, sr = A.load_bytes(b)
        print("written", y.shape[0], sr, bool(np.isfinite(y).all()))
"""
    r = run_child(code)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 2
    for line in lines:
        if value.startswith("float"):
            assert line == "refused: tavrin: cannot write a non-finite sample (NaN or infinity)"
        else:
            assert line == "written 2 44100 True"


OUT_OF_RANGE = np.array([1e5, -1e5, 1e30, -1e30, 65536.0, -65536.0, 1.0, -1.0, 1.5, -7.0,
                         0.25, 3.0e38, -3.0e38], np.float32)


@pytest.mark.parametrize("name", ["a.flac", "a.aiff", "a.caf", "a.au", "a.w64"])
def test_integer_formats_clip_to_the_end_codes(tmp_path, name):
    """Past full scale is the nearest code, never a wrapped or sign-flipped one."""
    p = tmp_path / name
    A.save(str(p), OUT_OF_RANGE, SR, "wav" if name.endswith(".wav") else "ffmpeg")
    got = sf.read(str(p), dtype="int16")[0][:OUT_OF_RANGE.size]
    want = np.clip(np.round(OUT_OF_RANGE.astype(np.float64) * 32768), -32768, 32767)
    np.testing.assert_array_equal(got, want.astype(np.int16))
