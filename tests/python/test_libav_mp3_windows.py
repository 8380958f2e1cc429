"""MP3 through FFmpeg (the libav backend): a window is the slice of the whole decode, near the
start (past an encoder delay longer than one 576-sample MPEG-2 frame), after small frames
whose bit reservoir reaches further back than a fixed pre-roll, after packets the decoder
refuses, and past a frame of another rate that only a seek comes down on. A pipe and a file
trim the end padding a LAME tag states alike."""
import os
import pathlib
import threading

import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import ffmpeg, ffmpeg_decode, packets

DATA = pathlib.Path(__file__).parent / "data"

SIGNAL = "0.4*sin(2*PI*(300+40*t)*t)+0.01*(random(0)-0.5)"


def encode_mp3(path, sr, bitrate, channels, secs=3):
    expr = SIGNAL if channels == 1 else f"{SIGNAL}|0.3*sin(2*PI*517*t)"
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc={expr}:s={sr}:d={secs}", "-c:a", "libmp3lame",
           "-b:a", bitrate, path)
    return str(path)


def with_bad_headers(src, dst, where, count):
    """The file with the header of `count` packets from `where` (a fraction of the stream)
    on spoiled, so that FFmpeg's decoder refuses them."""
    data = bytearray(pathlib.Path(src).read_bytes())
    ps = packets(src)
    first = int(where * len(ps))
    for p in ps[first:first + count]:
        data[int(p["pos"]) + 1] ^= 0x5A
    pathlib.Path(dst).write_bytes(bytes(data))
    return str(dst)


def slice_errors(path, starts, secs=0.05):
    """(start, what differs) for each window at `starts` (and one from each to the end) that is
    not the slice of the whole decode, both through FFmpeg."""
    whole, sr = A.load(path, backend="libav")
    whole = np.atleast_2d(whole)
    wrong = []
    for a in starts:
        for dur in (secs, -1.0):
            try:
                y = np.atleast_2d(A.load(path, backend="libav", offset=a / sr, duration=dur)[0])
            except RuntimeError as e:
                wrong.append((a, dur, str(e)))
                continue
            want = whole[:, a:a + int(np.floor(dur * sr + 0.5))] if dur >= 0 else whole[:, a:]
            if y.shape != want.shape:
                wrong.append((a, dur, y.shape, want.shape))
            elif want.size and np.abs(y - want).max() > 1e-6:
                wrong.append((a, dur, float(np.abs(y - want).max())))
    return whole, wrong


# (rate, bit rate, channels): MPEG-1, MPEG-2 (576-sample frames) and MPEG-2.5, at bit rates
# whose frames hold a few bytes of main data each.
CLEAN = [(44100, "128k", 2), (48000, "32k", 2), (22050, "64k", 1), (24000, "8k", 1),
         (16000, "8k", 1), (11025, "8k", 1), (8000, "8k", 2)]


@pytest.mark.parametrize("sr,bitrate,channels", CLEAN)
def test_windows_are_slices_of_the_ffmpeg_decode(tmp_path, sr, bitrate, channels):
    path = encode_mp3(tmp_path / f"s{sr}_{bitrate}.mp3", sr, bitrate, channels)
    n = 3 * sr
    whole, wrong = slice_errors(path, [1, 100, 591, 1000, 2000, n // 3, n // 2 + 7, n - 3000])
    assert not wrong, wrong
    # The whole decode is the ffmpeg command's.
    ff = ffmpeg_decode(path).T
    assert whole.shape == ff.shape and np.abs(whole - ff).max() <= 1e-6


# (where the refused packets start, how many): early, in the middle, near the end.
@pytest.mark.parametrize("where,count", [(0.1, 1), (0.4, 3), (0.5, 6), (0.85, 2)])
@pytest.mark.parametrize("sr,bitrate", [(44100, "32k"), (22050, "16k")])
def test_windows_after_refused_packets_are_slices(tmp_path, sr, bitrate, where, count):
    intact = encode_mp3(tmp_path / "intact.mp3", sr, bitrate, 1, secs=4)
    path = with_bad_headers(intact, tmp_path / "bad.mp3", where, count)
    n = 4 * sr
    at = int(where * n)
    starts = sorted({max(at + k, 0) for k in (-3000, -500, 0, 700, 2500, 6000, 12000)})
    _, wrong = slice_errors(path, [a for a in starts if a < n - 2000])
    assert not wrong, wrong


def test_a_frame_of_another_rate_that_only_a_seek_finds_is_no_rate_change():
    # Damaged frames at 44.1 kHz that a seek near the end comes down inside of, where the
    # decoder reads one at 48 kHz: the decode from the start never meets it.
    path = str(DATA / "mp3-rate-only-after-seek.mp3")
    whole, sr = A.load(path, backend="libav")
    n = np.atleast_2d(whole).shape[1]
    assert sr == 44100 and n > 9000
    _, wrong = slice_errors(path, [1, n // 4, n // 2, n - 1000, n - 500, n - 50])
    assert not wrong, wrong


def load_pipe(data, **kw):
    """load of the read end of a pipe that a thread fills with the bytes."""
    r, w = os.pipe()

    def feed():
        try:
            os.write(w, data)
        finally:
            os.close(w)
    t = threading.Thread(target=feed)
    t.start()
    try:
        return np.atleast_2d(A.load(f"/proc/self/fd/{r}", **kw)[0])
    finally:
        t.join()
        os.close(r)


# What follows the stream its LAME tag describes. A file longer than the tag states by more
# than a 16th is taken by FFmpeg as joined and its padding kept; a pipe's size is known only
# at its end.
AFTER = {"nothing": lambda m, o: b"",
         "another file": lambda m, o: o,
         "noise": lambda m, o: np.random.default_rng(3).integers(0, 256, len(m) // 4,
                                                                  np.uint8).tobytes(),
         "zeros, a 5th": lambda m, o: bytes(len(m) // 5),
         "zeros, a 50th": lambda m, o: bytes(len(m) // 50),
         "an ID3v1 tag": lambda m, o: b"TAG" + bytes(125)}


@pytest.mark.parametrize("channels,id3", [(2, True), (1, False)])
def test_a_pipe_trims_the_lame_padding_as_a_file_does(tmp_path, channels, id3):
    src = tmp_path / "a.mp3"
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc={SIGNAL}:s=44100:d=2", "-ac", channels,
           "-c:a", "libmp3lame", "-b:a", "128k", *(() if id3 else ("-id3v2_version", "0")), src)
    other = encode_mp3(tmp_path / "b.mp3", 44100, "96k", channels, secs=1)
    m, o = src.read_bytes(), pathlib.Path(other).read_bytes()
    for name, after in AFTER.items():
        data = m + after(m, o)
        path = tmp_path / "joined.mp3"
        path.write_bytes(data)
        file = np.atleast_2d(A.load(str(path), backend="libav")[0])
        pipe = load_pipe(data)
        assert pipe.shape == file.shape, (name, pipe.shape, file.shape)
        assert np.abs(pipe - file).max() <= 1e-6, name
        if name == "nothing":
            assert file.shape[1] == 88200  # the padding trimmed
