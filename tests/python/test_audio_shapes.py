"""What the _audio readers and resample return: (channels, frames), or (frames,) for one channel
(a mono file, or one mixed with mono=True); resample's (array, rate)."""
import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import encode, tone_pcm, write_wav16

SR = 22050


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("shapes")
    out = {}
    for ch in (1, 2):
        wav = write_wav16(d / f"c{ch}.wav", tone_pcm(SR, ch, SR), SR)
        out[ch, "wav"] = wav
        out[ch, "flac"] = encode(wav, d / f"c{ch}.flac")
        out[ch, "mp3"] = encode(wav, d / f"c{ch}.mp3")
        out[ch, "ogg"] = encode(wav, d / f"c{ch}.ogg", "-c:a", "libvorbis")
        out[ch, "m4a"] = encode(wav, d / f"c{ch}.m4a", "-c:a", "aac")
    return out


def readers(path):
    """Every reader of a whole file, the one-channel mixes of a two-channel file included."""
    data = open(path, "rb").read()

    def stream(**kw):
        s = A.AudioStream(path, **kw)
        return s.read(1 << 20), s.samplerate

    return {
        "load": lambda mono: A.load(path, mono=mono),
        "load int16": lambda mono: A.load(path, mono=mono, dtype="int16"),
        "load window": lambda mono: A.load(path, offset=0.25, duration=0.5, mono=mono),
        "load resampled": lambda mono: A.load(path, sr=16000, mono=mono),
        "load_bytes": lambda mono: A.load_bytes(data, mono=mono),
        "load_overlapped": lambda mono: A.load_overlapped(path, 16000, mono=mono),
        "AudioStream.read": lambda mono: stream(mono=mono),
    }


@pytest.mark.parametrize("fmt", ["wav", "flac", "mp3", "ogg", "m4a"])
def test_one_channel_is_one_dimensional(files, fmt):
    for name, read in readers(files[1, fmt]).items():
        a, rate = read(False)
        assert a.ndim == 1 and a.shape[0] > 0, (name, a.shape)
        assert rate in (SR, 16000), name
    for name, read in readers(files[2, fmt]).items():
        a, _ = read(False)
        assert a.ndim == 2 and a.shape[0] == 2, (name, a.shape)
        m, _ = read(True)
        assert m.shape == a.shape[1:], (name, m.shape)


def test_load_wav_planar_of_one_channel(files):
    a, rate = A.load_wav_planar(files[1, "wav"], 0.0, -1.0)
    assert a.shape == (SR,) and rate == SR
    assert A.load_wav_planar(files[2, "wav"], 0.0, -1.0)[0].shape == (2, SR)


@pytest.mark.parametrize("shape,out_shape", [((4410, 2), (8000, 2)), ((4410,), (8000,)),
                                             ((4410, 1), (8000,)), ((4410, 3), (8000, 3))])
def test_resample_returns_the_array_and_its_rate(shape, out_shape):
    t = np.arange(shape[0]) / 4410
    x = np.sin(2 * np.pi * 100 * t).astype(np.float32)
    x = np.broadcast_to(x.reshape((-1,) + (1,) * (len(shape) - 1)), shape).copy()
    res = A.resample(x, 4410, 8000)
    assert isinstance(res, tuple) and len(res) == 2
    y, rate = res
    assert rate == 8000 and y.shape == out_shape and y.dtype == np.float32
    # the 100 Hz sine at the new rate, away from the edges
    t8 = np.arange(out_shape[0]) / 8000
    want = np.sin(2 * np.pi * 100 * t8)
    mid = y.reshape(out_shape[0], -1)[500:-500]
    np.testing.assert_allclose(mid, np.broadcast_to(want[500:-500, None], mid.shape), atol=2e-3)
