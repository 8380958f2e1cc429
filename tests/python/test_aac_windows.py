"""Windows and seeks of AAC against the slice of the whole decode. Without noise substitution
they are the slice; with it (FFmpeg's encoder substitutes noise-like bands by default) the
substituted bands hold another draw of noise, at the slice's level."""
import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import encode, write_wav16

SR = 44100


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("aac")
    rng = np.random.default_rng(3)
    t = np.arange(3 * SR) / SR
    tone = 0.5 * np.sin(2 * np.pi * 440 * t)[:, None] * np.array([1.0, 0.7])
    noise = 0.3 * rng.standard_normal((3 * SR, 2))
    return {name: write_wav16(d / f"{name}.wav", np.round(x * 32767).astype(np.int16), SR)
            for name, x in (("tone", tone), ("noise", noise))}


def windows(path, start, frames):
    """(slice of the whole decode, load window, AudioStream read after a seek)."""
    whole, _ = A.load(path)
    win, _ = A.load(path, offset=start / SR, duration=frames / SR)
    s = A.AudioStream(path)
    s.seek(start)
    return whole[:, start:start + frames], win, s.read(frames)


CASES = [("tone", []), ("noise", ["-aac_pns", "0"]), ("noise", [])]


@pytest.mark.parametrize("ext", ["m4a", "aac"])
@pytest.mark.parametrize("content,pns", CASES, ids=["tone", "noise-no-pns", "noise-pns"])
def test_windows_and_seeks_against_the_slice(sources, tmp_path, ext, content, pns):
    path = encode(sources[content], tmp_path / f"x.{ext}", "-c:a", "aac", *pns)
    for start, frames in ((12345, 22050), (1024 * 40, 4410), (100001, 20000)):
        want, win, read = windows(path, start, frames)
        for got in (win, read):
            assert got.shape == want.shape
            if content == "noise" and not pns:
                # another draw of noise in the substituted bands: the level holds
                rms = np.sqrt(np.mean(want ** 2))
                assert abs(np.sqrt(np.mean(got ** 2)) - rms) < 0.02 * rms
            else:
                assert np.abs(got - want).max() <= 1e-4
