"""FLAC streams whose header misstates their length, files joined end to end and a damaged
last frame: every frame the stream holds is decoded, the same on every path (threaded,
serial, load_bytes, int16, windows, AudioStream reads and seeks), checked against the stored
samples, the stream's own MD5 signature and soundfile's decode of each part."""
import hashlib
import io
import os

import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

from load_fixtures import (encode, ffmpeg, ffmpeg_decode, flac_audio_start, flac_frame_starts,
                           flac_frame_renumbered, flac_header, noisy_flac, tone_pcm, write_wav16,
                           xor_frames)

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
    if name == "cat_shorter":  # the second file shorter than the first
        c, rc = parts["c"]
        return a + c, np.concatenate([ra, rc], axis=1)
    if name == "id3v2_front":  # a tagger's ID3v2 tag in front: the header after it is the own
        return id3v2_tag() + a, ra
    raise ValueError(name)


def id3v2_tag():
    """An ID3v2.4 tag holding one text frame (TIT2 "x")."""
    frame = b"TIT2" + (2).to_bytes(4, "big") + b"\0\0" + b"\x03x"
    return b"ID3\x04\0\0" + len(frame).to_bytes(4, "big") + frame


CASES = ["stated_a_third", "stated_one", "cat_two_files", "cat_shorter", "id3v2_front"]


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


@pytest.fixture(scope="module")
def noisy(tmp_path_factory):
    """10 s of stereo tones under noise, as ffmpeg codes it (4608-frame blocks): its bytes, the
    byte offset of each frame and ffmpeg's decode of it."""
    path = tmp_path_factory.mktemp("noisy") / "o.flac"
    ffmpeg("-f", "lavfi", "-i", "aevalsrc=0.3*sin(2*PI*440*t)+0.05*(random(0)*2-1)|"
           "0.3*sin(2*PI*550*t)+0.05*(random(1)*2-1):s=44100:d=10", "-c:a", "flac", path)
    data = open(path, "rb").read()
    return data, flac_frame_starts(data), ffmpeg_decode(str(path)).T


# (frame damaged, bytes XORed with 0x5A counted from that frame's start, or from the next
# frame's start where negative).
DAMAGE = {"first_early": (0, [200, 201]), "first_late": (0, [-1466, -1465, -1461]),
          "middle_early": (47, [200, 201]), "middle_mid": (47, [8000, 8001]),
          "middle_late": (47, [-1466, -1465, -1461]), "middle_crc": (47, [-2, -1]),
          "middle_number": (47, [4]), "middle_sync": (47, [0]), "last": (95, [200, 201])}


def damaged(noisy, where):
    """(bytes, samples every path must give: ffmpeg's decode of the intact file with the
    damaged frame's block silent, block)."""
    data, starts, ref = noisy
    k, offs = DAMAGE[where]
    b = bytearray(data)
    for o in offs:
        b[(starts[k] if o >= 0 else starts[k + 1]) + o] ^= 0x5A
    want = ref.copy()
    want[:, k * 4608: (k + 1) * 4608] = 0
    return bytes(b), want, k


@pytest.mark.parametrize("where", list(DAMAGE))
def test_damage_anywhere_silences_its_frame_alone(noisy, tmp_path, where):
    """Bytes changed in the first, a middle or the last frame, early, late, in its CRC or its
    header: that block is silence of its length and every other block is ffmpeg's decode of
    the intact file, bit for bit, on every path and at every thread count; windows and seeks
    on either side of and inside the damaged block are slices of the whole decode (one long
    enough to be split over threads)."""
    data, want, k = damaged(noisy, where)
    path = str(tmp_path / "d.flac")
    open(path, "wb").write(data)
    n = want.shape[1]
    calls = {"load": lambda: A.load(path), "serial": lambda: A.load(path, serial=True),
             "bytes": lambda: A.load_bytes(data), **{f"threads={t}": lambda t=t: A.load(path, threads=t)
                                                      for t in (1, 2, 8)}}
    for label, call in calls.items():
        np.testing.assert_array_equal(call()[0], want, err_msg=label)
    np.testing.assert_array_equal(A.load(path, dtype="int16")[0], to_i16(want))
    assert A.info(path)["frames"] == A.info_bytes(data)["frames"] == n
    s = A.AudioStream(path)
    assert s.length == n
    np.testing.assert_array_equal(np.concatenate([s.read(30000) for _ in range(15)], axis=1), want)
    start = k * 4608
    for at, count in [(max(start - 100, 0), 4808), (start + 1000, 9000),
                      (max(start - 40 * 4608, 0), 140000), (min(start + 3000, n - 1), -1)]:
        w = want[:, at: at + count] if count >= 0 else want[:, at:]
        for label, y in [("window", A.load(path, offset=at / SR, duration=count / SR)[0]),
                         ("serial", A.load(path, offset=at / SR, duration=count / SR, serial=True)[0]),
                         ("bytes", A.load_bytes(data, offset=at / SR, duration=count / SR)[0])]:
            np.testing.assert_array_equal(y, w, err_msg=f"{label} at {at}")
        assert s.seek(at)
        np.testing.assert_array_equal(s.read(w.shape[1]), w, err_msg=f"seek to {at}")


def windows_are_slices(path, data, want, s, spots):
    """Windows by path and in memory, and seeks of the stream s, at each (frame, count) of
    spots (count -1: to the end), equal the slices of want."""
    for at, count in spots:
        w = want[:, at: at + count] if count >= 0 else want[:, at:]
        for label, y in [("window", A.load(path, offset=at / SR, duration=count / SR)[0]),
                         ("bytes", A.load_bytes(data, offset=at / SR, duration=count / SR)[0])]:
            np.testing.assert_array_equal(y, w, err_msg=f"{label} at {at}")
        assert s.seek(at)
        np.testing.assert_array_equal(s.read(w.shape[1]), w, err_msg=f"seek to {at}")


@pytest.mark.parametrize("between", ["nothing", "junk", "id3v2"])
@pytest.mark.parametrize("frames", [1, 2, 5])
def test_cut_copy_before_the_whole_file(parts, tmp_path, frames, between):
    """The header and first frames of a FLAC (1152-frame blocks), then the whole file, with
    nothing, random bytes or an ID3v2 tag between: its header states the second part's length
    and the end check passes, but the decode holds both parts. Every path gives both; windows
    and seeks anywhere are slices of them, info counts them, and the stream states no length
    it does not have."""
    pcm = tone_pcm(2 * SR, 2, SR, amp=0.5, seed=4)
    path = encode(write_wav16(tmp_path / "w.wav", pcm, SR), tmp_path / "w.flac", "-c:a", "flac",
                  "-frame_size", "1152")
    whole = open(path, "rb").read()
    mid = {"nothing": b"", "id3v2": id3v2_tag(),
           "junk": np.random.default_rng(frames).integers(0, 256, 300, np.uint8).tobytes()}[between]
    data = whole[: flac_frame_starts(whole)[frames]] + mid + whole
    path = str(tmp_path / "cut.flac")
    open(path, "wb").write(data)
    ref = sf.read(str(tmp_path / "w.flac"), dtype="float32")[0].T
    want = np.concatenate([ref[:, : frames * 1152], ref], axis=1)
    n = want.shape[1]
    for label, y in [("load", A.load(path)[0]), ("serial", A.load(path, serial=True)[0]),
                     ("bytes", A.load_bytes(data)[0])]:
        np.testing.assert_array_equal(y, want, err_msg=label)
    np.testing.assert_array_equal(A.load(path, dtype="int16")[0], to_i16(want))
    assert A.info(path)["frames"] == A.info_bytes(data)["frames"] == n
    s = A.AudioStream(path)
    assert s.length in (-1, n)
    windows_are_slices(path, data, want, s, [(500, 1000), (frames * 1152 - 300, 2000),
                                             (n // 2, 5000), (n - 2000, -1)])
    assert not s.seek(n + 1000)


def test_length_behind_an_id3v2_tag_is_proven(parts, tmp_path):
    """A FLAC behind an ID3v2 tag has one stream header, the one after the tag: its length is
    proven, so info, info_bytes and AudioStream.length give it."""
    a, ra = parts["a"]
    data = id3v2_tag() + a
    path = str(tmp_path / "x.flac")
    open(path, "wb").write(data)
    n = ra.shape[1]
    assert A.info(path)["frames"] == A.info_bytes(data)["frames"] == n
    assert A.AudioStream(path).length == n


def test_same_file_joined_to_itself_loads_whole(parts, tmp_path):
    """Two equal copies joined: the end check cannot tell them from one stream (the README
    says so), but a whole load reads every byte and finds the second header."""
    a, ra = parts["a"]
    path = str(tmp_path / "aa.flac")
    open(path, "wb").write(a + a)
    want = np.concatenate([ra, ra], axis=1)
    for y in (A.load(path)[0], A.load(path, serial=True)[0], A.load_bytes(a + a)[0]):
        np.testing.assert_array_equal(y, want)
    np.testing.assert_array_equal(A.load(path, dtype="int16")[0], to_i16(want))


def rchar():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar")).split()[1])


def test_description_window_and_seek_read_near_the_header_and_the_window(tmp_path):
    """A 60 s noise FLAC of several MB: info, a 1 s window and a stream's open + seek + 1 s
    read each read well under a megabyte (bytes handed over by read calls, cache or not),
    and still give the exact length and the slice of the full decode."""
    rng = np.random.default_rng(4)
    pcm = np.clip(rng.normal(0, 6000, (60 * SR, 2)), -32768, 32767).astype(np.int16)
    path = encode(write_wav16(tmp_path / "n.wav", pcm, SR), tmp_path / "n.flac", "-c:a", "flac")
    size = os.path.getsize(path)
    assert size > 8 << 20
    ref = pcm.T / np.float32(32768)

    def stream():
        s = A.AudioStream(path)
        assert s.seek(40 * SR)
        return s.length, s.read(SR)

    for label, call, check in [
            ("info", lambda: A.info(path)["frames"], lambda r: r == 60 * SR),
            ("window", lambda: A.load(path, offset=40, duration=1)[0],
             lambda y: np.array_equal(y, ref[:, 40 * SR: 41 * SR])),
            ("stream", stream,
             lambda r: r[0] == 60 * SR and np.array_equal(r[1], ref[:, 40 * SR: 41 * SR]))]:
        before = rchar()
        r = call()
        got = rchar() - before
        assert check(r), label
        assert got < 1 << 20, f"{label} read {got} of {size} bytes"


def answers(path, data):
    """What each entry point gives for a file (or the error it raises)."""
    def stream():
        s = A.AudioStream(path)
        return s.samplerate, s.length, s.read(10 ** 6)

    out = {}
    for key, call in [("load", lambda: A.load(path)), ("load_bytes", lambda: A.load_bytes(data)),
                      ("window", lambda: A.load(path, offset=0.5, duration=0.25)),
                      ("info", lambda: A.info(path)), ("info_bytes", lambda: A.info_bytes(data)),
                      ("stream", stream)]:
        try:
            out[key] = call()
        except RuntimeError as e:
            out[key] = type(e)
    return out


@pytest.mark.parametrize("name", ["stated_a_third", "rate_1"])
def test_stream_behind_junk_answers_as_at_the_start(parts, tmp_path, name):
    """Random bytes, then a FLAC whose STREAMINFO misstates its length or its rate: the header
    found behind the junk is checked as the one at byte 0 is, so every entry point gives what
    it gives for the stream alone."""
    a = parts["a"][0]
    if name == "stated_a_third":
        body = flac_header(a, total=SR)
    else:
        b = bytearray(a)
        b[18], b[19], b[20] = 0, 0, (b[20] & 0x0F) | 0x10  # 20-bit rate field = 1
        body = bytes(b)
    junk = np.random.default_rng(6).integers(0, 256, 3000, np.uint8).tobytes()
    plain, behind = str(tmp_path / "p.flac"), str(tmp_path / "j.flac")
    open(plain, "wb").write(body)
    open(behind, "wb").write(junk + body)
    want, got = answers(plain, body), answers(behind, junk + body)
    for key, w in want.items():
        g = got[key]
        if key.startswith("info"):
            w, g = {k: v for k, v in w.items() if k != "format"}, {k: v for k, v in g.items()
                                                                    if k != "format"}
        if isinstance(w, tuple):
            assert len(g) == len(w), key
            for x, y in zip(w, g):
                np.testing.assert_array_equal(y, x, err_msg=key)
        else:
            assert g == w, key


@pytest.fixture(scope="module", params=[4096, 1152])
def blocked(request, tmp_path_factory):
    """10 s of noisy tones in blocks of 4096 or 1152 frames (the last one shorter): its bytes,
    the frames' offsets, ffmpeg's decode of it and the block size."""
    path = noisy_flac(tmp_path_factory.mktemp("blocked") / "b.flac", request.param)
    data = open(path, "rb").read()
    return data, flac_frame_starts(data), ffmpeg_decode(path).T, request.param


# frames damaged (counted from the end where negative), where in each the byte lies
RUNS = {"last_2_mid": (range(-2, 0), 0.5), "last_3_early": (range(-3, 0), 0.1),
        "last_5_late": (range(-5, 0), 0.9), "last_2_of_3": ((-3, -2), 0.5),
        "middle_3": (range(40, 43), 0.5), "middle_9_late": (range(50, 59), 0.8),
        "first_2": ((0, 1), 0.5), "runs_mid_and_last": ((20, 21, 22, -4, -3, -2, -1), 0.3)}


def every_path_gives(path, data, want, around):
    """Every path gives want; info and the stream state its length; windows and seeks from
    `around` (one long enough to be split over threads) are its slices."""
    n = want.shape[1]
    for label, y in [("load", A.load(path)[0]), ("serial", A.load(path, serial=True)[0]),
                     ("threads=8", A.load(path, threads=8)[0]), ("bytes", A.load_bytes(data)[0])]:
        np.testing.assert_array_equal(y, want, err_msg=label)
    np.testing.assert_array_equal(A.load(path, dtype="int16")[0], to_i16(want))
    assert A.info(path)["frames"] == A.info_bytes(data)["frames"] == n
    s = A.AudioStream(path)
    assert s.length == n
    np.testing.assert_array_equal(np.concatenate([s.read(50000) for _ in range(9)], axis=1), want)
    windows_are_slices(path, data, want, s, [(max(around - 300, 0), 12000), (around + 2000, -1),
                                             (max(around - 150000, 0), 160000), (n - 5000, -1)])


@pytest.mark.parametrize("run", list(RUNS))
def test_runs_of_damaged_frames_are_silence_in_place(blocked, tmp_path, run):
    """A byte changed in each of several frames in a row, at the end, in the middle or at the
    start: each damaged block is silence of its length where it belongs and every other one
    is ffmpeg's decode of the intact file, on every path, windows and seeks across the
    damage included."""
    data, starts, ref, block = blocked
    frames, where = RUNS[run]
    bad = sorted(k % len(starts) for k in frames)
    data = xor_frames(data, starts, list(frames), where)
    path = str(tmp_path / "r.flac")
    open(path, "wb").write(data)
    want = ref.copy()
    for k in bad:
        want[:, k * block: (k + 1) * block] = 0
    every_path_gives(path, data, want, bad[0] * block)


def tail_case(data, starts, name):
    """The bytes of a case of END_CASES: the end of the stream changed so that each frame
    still holds its CRCs, but the frames or the stated length no longer end the stream."""
    last, before = starts[-1], starts[-2]
    n = len(starts)
    total = int.from_bytes(data[21:26], "big") & ((1 << 36) - 1)
    return {"last_numbered_on_by_one": lambda: flac_frame_renumbered(data, last, len(data), n),
            "last_numbered_as_the_one_before":
                lambda: flac_frame_renumbered(data, last, len(data), n - 2),
            "last_frame_again": lambda: data + data[last:],
            "one_before_after_the_last": lambda: data + data[before:last],
            "id3v1_tag_after": lambda: data + b"TAG" + bytes(125),
            "stated_one_less": lambda: flac_header(data, total=total - 1),
            "stated_one_more": lambda: flac_header(data, total=total + 1),
            "stated_a_block_less": lambda: flac_header(data, total=total - 4608),
            "cut_a_byte": lambda: data[:-1]}[name]()


END_CASES = ["last_numbered_on_by_one", "last_numbered_as_the_one_before", "last_frame_again",
             "one_before_after_the_last", "id3v1_tag_after", "stated_one_less", "stated_one_more",
             "stated_a_block_less", "cut_a_byte"]


@pytest.mark.parametrize("name", END_CASES)
def test_length_stated_only_where_the_end_holds_it(noisy, tmp_path, name):
    """The last frames renumbered with their CRCs made anew, frames or a tag after the last
    one, a stated length one sample or a block off, a file cut by a byte: info, info_bytes and
    the stream's length are the whole decode's length (or unknown), and windows and seeks
    near the end are its slices."""
    data, starts, _ = noisy
    data = tail_case(data, starts, name)
    path = str(tmp_path / "e.flac")
    open(path, "wb").write(data)
    want = A.load(path, serial=True)[0]
    n = want.shape[1]
    np.testing.assert_array_equal(A.load_bytes(data)[0], want)
    assert A.info(path)["frames"] == A.info_bytes(data)["frames"] == n
    s = A.AudioStream(path)
    assert s.length in (-1, n)
    for at in (n - 9000, n - 3000, n - 10):
        w = want[:, at: at + 4000]
        np.testing.assert_array_equal(A.load(path, offset=at / SR, duration=4000 / SR)[0], w)
        assert s.seek(at)
        np.testing.assert_array_equal(s.read(4000), w, err_msg=f"seek to {at}")


# The span written twice: (frame it starts in, fraction into it), (frame it ends in, ...).
REPEATS = {"cut_frame_after": ((30, 0.0), (32, 0.6)), "from_mid_frame": ((40, 0.5), (43, 0.3)),
           "whole_frames": ((50, 0.0), (53, 0.0)), "one_frame_early": ((1, 0.0), (2, 0.0)),
           "near_the_end": ((-4, 0.0), (-2, 0.5))}


@pytest.mark.parametrize("span", list(REPEATS))
def test_bytes_written_twice_in_a_row_leave_the_stream_as_it_was(blocked, tmp_path, span):
    """A span of bytes written twice in a row (a copy that went wrong: the frame where the
    first copy stops is cut short): the frames that come again are numbered within what was
    decoded already and are dropped, so every path gives the intact stream, as STREAMINFO's
    length says (the ffmpeg command plays them twice)."""
    data, starts, ref, block = blocked
    ends = starts[1:] + [len(data)]
    (a, fa), (b, fb) = REPEATS[span]
    lo = starts[a] + int(fa * (ends[a] - starts[a]))
    hi = starts[b] + int(fb * (ends[b] - starts[b]))
    data = data[:hi] + data[lo:hi] + data[hi:]
    path = str(tmp_path / "t.flac")
    open(path, "wb").write(data)
    every_path_gives(path, data, ref, (b % len(starts)) * block)


def test_repeated_frames_file_decodes_as_its_signature_says():
    """A 1 s 24-bit FLAC in which frames 6 and 7 come again after a first copy of frame 7
    cut short: its decode is that of the file without the repeated bytes, and its MD5 is the
    one STREAMINFO holds."""
    path = os.path.join(os.path.dirname(__file__), "data", "flac-repeated-frames.flac")
    data = open(path, "rb").read()
    starts = [i for i in range(len(data) - 1) if data[i] == 0xFF and data[i + 1] == 0xF8]
    repaired = data[:138703] + data[174488:]
    assert 138703 in starts and 174488 in starts
    want = sf.read(io.BytesIO(repaired), dtype="float32", always_2d=True)[0].T
    assert want.shape == (1, 96000)
    for y in (A.load(path)[0], A.load(path, serial=True)[0], A.load_bytes(data)[0],
              A.AudioStream(path).read(200000)):
        np.testing.assert_array_equal(np.atleast_2d(y), want)
    pcm = np.round(np.atleast_2d(A.load(path)[0])[0].astype(np.float64) * 2 ** 23).astype("<i4")
    assert hashlib.md5(pcm.view(np.uint8).reshape(-1, 4)[:, :3].tobytes()).digest() == data[26:42]
    assert A.info(path)["frames"] == A.AudioStream(path).length == 96000
    s = A.AudioStream(path)
    for at in (50000, 60000, 90000):
        assert s.seek(at)
        np.testing.assert_array_equal(np.atleast_2d(s.read(4000)), want[:, at: at + 4000])
        np.testing.assert_array_equal(np.atleast_2d(A.load(path, offset=at / 96000, duration=4000 / 96000)[0]),
                                      want[:, at: at + 4000])
