"""FLAC in Matroska whose block times refute themselves (all at zero, or stepping back as in
parts joined) with damaged blocks among the first frames: every AudioStream seek, fresh or
after reads, reads the slice of the whole decode, bit for bit. (The first decode dropped the
silence of a damaged block among the frames that refuted the timing; a seek, which decodes
from the start again, kept it, and read from up to two blocks off.)"""
import subprocess

import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import ffmpeg, tone_pcm, write_wav16

SR = 48000
FRAMES = SR // 2  # five 4608-frame blocks and a short one

# Block times in milliseconds, by block number N (an ffmpeg setts expression; commas escaped).
LAYOUTS = {"all_at_zero": "0", "step_back": r"if(lt(N\,2)\,N*96\,(N-2)*96)"}
DAMAGE = [(0,), (1,), (2,), (1, 2), (0, 3)]


def packets(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "packet=pos,size", "-of", "csv=p=0", str(path)],
                         capture_output=True, text=True, check=True).stdout
    return [tuple(int(v) for v in line.split(",")[::-1]) for line in out.split()]


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("mka_refuted")
    wav = write_wav16(d / "t.wav", tone_pcm(FRAMES, 1, SR, seed=5), SR)
    ffmpeg("-i", wav, "-c:a", "flac", d / "a.mka")
    out = {}
    for name, ts in LAYOUTS.items():
        p = d / f"{name}.mka"
        ffmpeg("-i", d / "a.mka", "-c", "copy", "-bsf:a", f"setts=ts={ts}", p)
        out[name] = (p.read_bytes(), packets(p))
    return d, out


@pytest.mark.parametrize("damage", DAMAGE, ids=lambda k: "block" + "_".join(map(str, k)))
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_seeks_read_slices_of_the_whole_decode(sources, layout, damage):
    d, out = sources
    data, pk = out[layout]
    b = bytearray(data)
    for k in damage:
        pos, size = pk[k]
        b[pos + size // 2:pos + size // 2 + 8] = bytes(8)  # fails the frame's CRC
    path = d / f"{layout}_{'_'.join(map(str, damage))}.mka"
    path.write_bytes(bytes(b))
    y, sr = A.load(str(path))
    y = np.atleast_1d(y)
    assert sr == SR and y.ndim == 1 and y.size > 0
    n = y.size
    starts = [k for k in (1, 1000, 4608, 4609, 9215, 9300, 14000, n - 700) if 0 < k < n]
    for k in starts:  # a fresh stream's first seek
        s = A.AudioStream(str(path))
        assert s.seek(k)
        np.testing.assert_array_equal(s.read(n), y[k:], err_msg=f"fresh seek to {k}")
    s = A.AudioStream(str(path))  # after reads, forwards and back
    np.testing.assert_array_equal(s.read(3000), y[:3000])
    for k in starts[::-1] + [0]:
        assert s.seek(k)
        np.testing.assert_array_equal(s.read(2000), y[k:k + 2000], err_msg=f"seek to {k}")
