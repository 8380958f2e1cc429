"""FLAC streams whose header misstates their length, files joined end to end and a damaged
last frame: every frame the stream holds is decoded, the same on every path (threaded,
serial, load_bytes, int16, windows, AudioStream reads and seeks), checked against the stored
samples, the stream's own MD5 signature and soundfile's decode of each part."""
import hashlib

import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

from load_fixtures import (encode, ffmpeg_decode, flac_audio_start, flac_header, tone_pcm,
                           write_wav16)

SR = 44100


def to_i16(y):
    return np.clip(np.round(y * 32768.0), -32768, 32767).astype(np.int16)


@pytest.fixture(scope="module")
def parts(tmp_path_factory):
    """Stereo FLAC files made by ffmpeg: 3 s, 4 s and 1 s; their bytes and stored samples."""
    d = tmp_path_factory.mktemp("flac_length")
    out = {}
    for name, secs, seed in [("a", 3, 1), ("b", 4, 2), ("c", 1, 3)]:
        pcm = tone_pcm(secs * SR, 2, SR, amp=0.5, seed=seed)
        path = encode(write_wav16(d / f"{name}.wav", pcm, SR), d / f"{name}.flac", "-c:a", "flac")
        data = open(path, "rb").read()
        ref = pcm.T / np.float32(32768)
        np.testing.assert_array_equal(sf.read(path, dtype="float32")[0].T, ref)
        out[name] = (data, ref)
    return out


def case(parts, name):
    """(bytes, samples every path must give) for a case of the table."""
    a, ra = parts["a"]
    b, rb = parts["b"]
    joined = np.concatenate([ra, rb], axis=1)
    if name == "stated_a_third":
        return flac_header(a, total=ra.shape[1] // 3), ra
    if name == "stated_one":
        return flac_header(a, total=1), ra
    if name == "cat_two_files":  # cat a.flac b.flac: the second keeps its own header
        return a + b, joined
    raise ValueError(name)


CASES = ["stated_a_third", "stated_one", "cat_two_files"]


@pytest.mark.parametrize("name", CASES)
def test_every_frame_on_every_path(parts, tmp_path, name):
    data, want = case(parts, name)
    path = str(tmp_path / "m.flac")
    open(path, "wb").write(data)
    n = want.shape[1]
    for label, y in [("load", A.load(path)[0]), ("serial", A.load(path, serial=True)[0]),
                     ("bytes", A.load_bytes(data)[0])]:
        np.testing.assert_array_equal(y, want, err_msg=label)
    np.testing.assert_array_equal(A.load(path, dtype="int16")[0], to_i16(want))
    for off, dur in [(0.5, 1.0), (2.9, 0.5), (4.0, -1.0), (2.0, 3.0)]:
        a = int(round(off * SR))
        w = want[:, a: a + int(dur * SR)] if dur >= 0 else want[:, a:]
        for y in (A.load(path, offset=off, duration=dur)[0],
                  A.load_bytes(data, offset=off, duration=dur)[0]):
            np.testing.assert_array_equal(y, w, err_msg=f"window {off} {dur}")
    s = A.AudioStream(path)
    assert s.length in (-1, n)
    np.testing.assert_array_equal(np.concatenate([s.read(70000) for _ in range(6)], axis=1), want)
    for at in (100000, n - 40000, 10, n - 5):
        assert s.seek(at)
        np.testing.assert_array_equal(s.read(3000), want[:, at: at + 3000], err_msg=f"seek {at}")
    assert not s.seek(n + 100000)


def test_threaded_decode_checks_its_seams(parts, tmp_path):
    """b's frames (numbered from 0 again) appended to a's without a header, STREAMINFO
    stating b's length: a seek by sample number to the stated end lands at the end of the
    file, so the length looks right, but each thread's seek lands in b. The seams between the
    threads' ranges disagree and the decode falls back to the serial one, which finds frames
    past the stated end and decodes them all."""
    a, ra = parts["a"]
    b, rb = parts["b"]
    data = flac_header(a, total=rb.shape[1]) + b[flac_audio_start(b):]
    path = str(tmp_path / "j.flac")
    open(path, "wb").write(data)
    want = np.concatenate([ra, rb], axis=1)
    for y in (A.load(path)[0], A.load(path, serial=True)[0], A.load_bytes(data)[0]):
        np.testing.assert_array_equal(y, want)
    np.testing.assert_array_equal(A.load(path, dtype="int16")[0], to_i16(want))


@pytest.mark.parametrize("total", [44100, 1])
def test_understated_length_matches_ffmpeg_and_the_md5_signature(parts, tmp_path, total):
    data = flac_header(parts["a"][0], total=total)
    path = str(tmp_path / "u.flac")
    open(path, "wb").write(data)
    y = A.load(path)[0]
    np.testing.assert_array_equal(y, ffmpeg_decode(path).T)
    assert hashlib.md5(to_i16(y).T.tobytes()).digest() == data[26:42]


def test_damaged_last_frame_is_silence_of_its_length(parts, tmp_path):
    """A flipped bit in the last frame: the frame is silence and the length is kept, as for a
    damaged frame in the middle; FFmpeg decodes it as it can, everything before it matches."""
    data = bytearray(parts["c"][0])
    data[-20] ^= 0x10
    data = bytes(data)
    path = str(tmp_path / "d.flac")
    open(path, "wb").write(data)
    ref = ffmpeg_decode(path).T
    assert ref.shape == (2, SR)
    for y in (A.load(path)[0], A.load(path, serial=True)[0], A.load_bytes(data)[0],
              A.AudioStream(path).read(2 * SR)):
        assert y.shape == (2, SR)
        bad = np.flatnonzero(np.any(y != ref, axis=0))
        assert bad.size and bad[-1] == SR - 1 and SR - bad[0] <= 4608
        assert not np.any(y[:, bad[0]:])
    tail = A.load(path, offset=0.9)[0]
    np.testing.assert_array_equal(tail, A.load(path)[0][:, int(0.9 * SR):])
