"""Damaged raw FLAC read through FFmpeg (backend="libav", load_bytes in memory, load_overlapped,
AudioStream over FFmpeg): one whole decode on every such path and thread count, and every
window and seek a slice of it, before, across and after the damage. FFmpeg dates the frames it
reads from the top by the samples before them but lands a seek by the frames' coded numbers,
so where the numbers do not run on (a frame copied in, a number that jumps, a header lost) the
frames after that place must be counted, not found by a seek."""
import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import flac_frame_starts, noisy_flac, read_all, xor_frames

SR = 44100
SECS = 3


@pytest.fixture(scope="module")
def intact(tmp_path_factory):
    d = tmp_path_factory.mktemp("flac_ffmpeg_windows")
    return {block: open(noisy_flac(d / f"i{block}.flac", block, secs=SECS), "rb").read()
            for block in (1152, 4096)}


def damaged(b, kind):
    """(bytes, frame where the damage lies, frames the whole decode holds more than intact)."""
    s = flac_frame_starts(b)
    e = s[1:] + [len(b)]
    n = len(s)
    mid = n // 2
    frame = lambda k: b[s[k]:e[k]]  # noqa: E731
    return {
        "first": (xor_frames(b, s, [0], 0.5), 0, 0),
        "middle": (xor_frames(b, s, [mid], 0.5), mid, 0),
        "last": (xor_frames(b, s, [-1], 0.5), n - 1, 0),
        "last_two": (xor_frames(b, s, [-2, -1], 0.5), n - 2, 0),
        # its sync code lost: the number jumps past the damaged frame
        "header_lost": (xor_frames(b, s, [mid], 0.0), mid, 0),
        # frame 6 again after itself, past the frames FFmpeg's timing is first checked on
        "copied_after_6": (b[:s[7]] + frame(6) + b[s[7]:], 7, 1),
        # an earlier frame in the middle (the number steps back), and a later one (it jumps
        # ahead, then back)
        "copied_back": (b[:s[mid]] + frame(mid - 5) + b[s[mid]:], mid, 1),
        "copied_ahead": (b[:s[mid]] + frame(mid + 5) + b[s[mid]:], mid, 1),
        # among the first frames
        "copied_before_2": (b[:s[2]] + frame(2) + b[s[2]:], 2, 1),
    }[kind]


KINDS = ["first", "middle", "last", "last_two", "header_lost", "copied_after_6", "copied_back",
         "copied_ahead", "copied_before_2"]


@pytest.mark.parametrize("block", [1152, 4096])
@pytest.mark.parametrize("kind", KINDS)
def test_ffmpeg_windows_of_damaged_flac_are_slices_of_its_whole_decode(intact, tmp_path, kind,
                                                                       block):
    data, at, extra = damaged(intact[block], kind)
    path = tmp_path / f"{kind}.flac"
    path.write_bytes(data)
    p = str(path)
    whole, sr = A.load(p, backend="libav")
    assert sr == SR
    # A damaged frame is silence of its length; a frame copied in plays as well.
    assert whole.shape == (2, SECS * SR + extra * block)
    same = {"threads=1": A.load(p, backend="libav", threads=1)[0],
            "threads=8": A.load(p, backend="libav", threads=8)[0],
            "in memory": A.load_bytes(data, stream=-1)[0],
            "load_overlapped": A.load_overlapped(p, SR)[0],
            "AudioStream": read_all(A.AudioStream(p, stream=-1))}
    for key, y in same.items():
        np.testing.assert_array_equal(np.atleast_2d(y), whole, err_msg=key)

    n = whole.shape[1]
    d = at * block
    # before, across and after the damage (a seek past the end is refused: none there)
    windows = [(block + 5, 2000), (max(d - 1000, 0), 3000),
               (min(d + 3 * block + 17, n - 700), 4000), (n // 2 + 2 * block, 6000), (n - block - 10, 500), (n - 300, -1),
               (n - 2 * block - 50, -1)]
    s = A.AudioStream(p, stream=-1)
    problems = []
    for b0, m in windows:
        want = whole[:, b0:b0 + m if m >= 0 else None]
        dur = m / SR if m >= 0 else -1.0
        got = {"libav": A.load(p, backend="libav", offset=b0 / SR, duration=dur)[0],
               "in memory": A.load_bytes(data, stream=-1, offset=b0 / SR, duration=dur)[0],
               "seek": s.read(want.shape[1]) if s.seek(b0) else None}
        for key, y in got.items():
            if y is None:
                problems.append(f"{key} at {b0}: refused")
                continue
            y = np.atleast_2d(y)
            if y.shape != want.shape or not np.array_equal(y, want):
                problems.append(f"{key} at {b0} of {m}: {y.shape}, the slice {want.shape}")
    assert not problems, "\n".join(problems)
