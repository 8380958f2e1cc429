"""Damaged Ogg Opus and Vorbis streams, and granules that jump far into a stream: `AudioStream`
read whole or after a seek, `load` and `load_bytes` (whole and windows) give one decode.
Damage lies in the first audio page, one in the middle or the last; a page fails its
checksum, is cut out (a sequence number skipped), or several pages are lost with the granules
jumping past what they held."""
import struct

import numpy as np
import pytest

from tavrin import _audio as A

import ogg_pages
from load_fixtures import ffmpeg, read_all


def pages_of(data):
    """[(start, end)] of the pages of a well-formed stream."""
    out, i = [], 0
    while i < len(data):
        assert data[i:i + 4] == b"OggS"
        n = data[i + 26]
        end = i + 27 + n + sum(data[i + 27:i + 27 + n])
        out.append((i, end))
        i = end
    return out


def granule(data, at):
    return struct.unpack("<q", data[at + 6:at + 14])[0]


def restamp(data, at, new_granule):
    """The page at `at` with another granule and its checksum made again."""
    start, end = next(p for p in pages_of(data) if p[0] == at)
    p = bytearray(data[start:end])
    p[6:14] = struct.pack("<q", new_granule)
    p[22:26] = bytes(4)
    p[22:26] = struct.pack("<I", ogg_pages.crc(bytes(p)))
    return data[:start] + bytes(p) + data[end:]


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("ogg_damage")
    out = {}
    for name, codec, sr in (("opus", ["-c:a", "libopus", "-b:a", "48k"], 48000),
                            ("vorbis", ["-c:a", "libvorbis", "-q:a", "2"], 44100)):
        path = d / f"src_{name}.ogg"
        ffmpeg("-f", "lavfi", "-i", f"aevalsrc=0.3*sin(2*PI*440*t)|0.2*sin(2*PI*660*t):s={sr}:d=4",
               *codec, "-page_duration", "100000", "-f", "ogg", str(path))
        out[name] = path.read_bytes()
    return out


def audio_pages(data):
    pages = pages_of(data)
    return pages, [k for k, (s, _) in enumerate(pages) if granule(data, s) > 0]


def damage(data, where, kind):
    pages, audio = audio_pages(data)
    k = {"first": audio[0], "middle": audio[len(audio) // 2], "last": audio[-1]}[where]
    start, end = pages[k]
    if kind == "checksum":
        b = bytearray(data)
        b[end - 3] ^= 0x5A  # a byte of its last packet
        return bytes(b)
    if kind == "cut":
        return data[:start] + data[end:]
    if kind == "cut_start_and_jump":
        # The first audio page fails its checksum too (the stream looks cut from a longer
        # one), and pages are lost with a jump after the damage (before it, when it is last).
        i = audio.index(k)
        later = min(max(i + 3, len(audio) * 3 // 4), len(audio) - 4)
        jump = audio[-5] if where == "last" else audio[later]
        out = damage(data, "first", "checksum")
        out = damage(out, where, "checksum")
        return lost_and_jump(out, jump)
    assert kind == "lost_and_jump"
    return lost_and_jump(data, k)


def lost_and_jump(data, k):
    """Page k and the next two cut out, the granules after them 1 s on (as much again as a
    second of packets could hold, past what the lost pages held)."""
    pages = pages_of(data)
    start = pages[k][0]
    last = min(k + 3, len(pages))
    rest = data[pages[last - 1][1]:] if last < len(pages) else b""
    out = data[:start] + rest
    step = 48000 if data.find(b"OpusHead") >= 0 else 44100
    for s, _ in [p for p in pages_of(out) if p[0] >= start]:
        out = restamp(out, s, granule(out, s) + step)
    return out


def near(a, b, tol):
    return a.shape == b.shape and (a.size == 0 or np.abs(a - b).max() <= tol)


def window_problems(path, data, whole, sr, start, frames):
    """A window of `frames` at `start` by load, load_bytes and an AudioStream seek, each
    against the slice of the whole decode: what differs."""
    want = whole[:, start:start + frames]
    problems = []
    for key, got in (
            ("load window", lambda: A.load(path, offset=start / sr, duration=frames / sr)[0]),
            ("load_bytes window",
             lambda: A.load_bytes(data, offset=start / sr, duration=frames / sr)[0])):
        if not near(np.atleast_2d(got()), want, 1e-3):
            problems.append(f"{key} at {start}")
    s = A.AudioStream(path)
    assert s.seek(start)
    if not near(np.atleast_2d(s.read(frames)), want, 1e-3):
        problems.append(f"AudioStream seek to {start}")
    return problems


CASES = [(c, w, k) for c in ("opus", "vorbis") for w in ("first", "middle", "last")
         for k in ("checksum", "cut", "lost_and_jump", "cut_start_and_jump")]


@pytest.mark.parametrize("codec,where,kind", CASES)
def test_damaged_ogg_streams_and_windows_are_slices_of_one_decode(tmp_path, sources, codec,
                                                                  where, kind):
    data = damage(sources[codec], where, kind)
    path = tmp_path / "damaged.ogg"
    path.write_bytes(data)
    path = str(path)
    whole, sr = A.load(path)
    whole = np.atleast_2d(whole)
    n = whole.shape[1]
    assert n > sr, "most of the stream decodes"
    problems = []
    if not near(np.atleast_2d(A.load_bytes(data)[0]), whole, 1e-6):
        problems.append("load_bytes whole")
    streamed = read_all(A.AudioStream(path), 4096)
    if not near(streamed, whole, 1e-6):
        problems.append(f"AudioStream whole {streamed.shape} against {whole.shape}")
    # Windows and seeks before the damage, across it, past it, and to the end.
    for start in (n // 10, n // 2 - sr // 5, n * 3 // 4, n - sr // 3):
        problems += window_problems(path, data, whole, sr, start, sr // 2)
        s = A.AudioStream(path)
        assert s.seek(start)
        rest = read_all(s, 4096)
        if not near(rest, whole[:, start:], 1e-3):
            problems.append(f"AudioStream seek to {start} read to the end {rest.shape}")
    assert not problems, problems


@pytest.fixture(scope="module")
def far_jumps(tmp_path_factory):
    """Streams of over 1 MiB whose granules jump once by 30 s (more than the packets of a page
    could hold) well past their first MiB."""
    d = tmp_path_factory.mktemp("ogg_far_jump")
    out = {}
    for name, sr, codec in (("opus", 48000, ["-c:a", "libopus", "-b:a", "160k"]),
                            ("vorbis", 44100, ["-c:a", "libvorbis", "-q:a", "8"])):
        src = d / f"src_{name}.ogg"
        noise = f"anoisesrc=d=120:c=pink:r={sr}:a=0.3,aformat=channel_layouts=stereo"
        ffmpeg("-f", "lavfi", "-i", noise, *codec, "-f", "ogg", str(src))
        data = src.read_bytes()
        assert len(data) > 1.3 * (1 << 20)
        # (Every page from the one past 1.2 MB on: granules 30 s on.)
        cut = next(s for s, _ in pages_of(data) if s > 1_200_000)
        for s, _ in [p for p in pages_of(data) if p[0] >= cut]:
            data = restamp(data, s, granule(data, s) + 30 * sr)
        path = d / f"jump_{name}.ogg"
        path.write_bytes(data)
        out[name] = (str(path), cut, sr)
    return out


@pytest.mark.parametrize("codec", ["opus", "vorbis"])
def test_windows_past_a_granule_jump_beyond_the_first_mib_are_slices(far_jumps, codec):
    path, cut, sr = far_jumps[codec]
    whole, sr = A.load(path)
    whole = np.atleast_2d(whole)
    n = whole.shape[1]
    # The jump puts in no silence: the decode is the 120 s encoded.
    assert abs(n - 120 * sr) < sr // 10
    data = open(path, "rb").read()
    problems = []
    for start in (n // 3, n - 10 * sr, n - sr):
        problems += window_problems(path, data, whole, sr, start, sr // 4)
    streamed = read_all(A.AudioStream(path), 1 << 16)
    if not near(streamed, whole, 1e-6):
        problems.append(f"AudioStream whole {streamed.shape} against {whole.shape}")
    assert not problems, problems
